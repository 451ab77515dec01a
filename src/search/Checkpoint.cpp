/*
 * Saves the state of a search to a set of checkpoint files and reads it back, refusing whatever
 * does not fit the current run. The Add methods turn the schedule, the population and the swap
 * records into bytes in memory; nothing reaches the disk until Commit hands the whole set over at
 * once. On a restart the Read methods do not look for the commit mark, so a half-replaced set has
 * to be completed by FinishCommit before they run. Each reader tells three cases apart: a file
 * that is missing, one that is damaged, and one that is whole but belongs to other data or
 * settings. Failures while writing are only logged, while failures while reading throw.
 */
#include "search/Checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "model/Model.h"
#include "model/ModelOutput.h"
#include "search/Individual.h"
#include "search/MutationSchedule.h"
#include "search/RunSettings.h"
#include "tree/Bipartition.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "util/RandomSource.h"

namespace {

// Floating-point numbers of the population file: every double comes back unchanged, so a
// restarted search goes on from the state the interrupted one had and ends as it would have.
constexpr int kCheckpointDigits = 17;
constexpr int kLargestSwapField = 65535;  // the swap record's fields are 16 bits wide
// The generation and the elapsed seconds go on counting in ints after a restart; half the
// range (a thousand million generations, 34 years) leaves them room.
constexpr long kLargestCounter = INT32_MAX / 2;
// Rounding lets shares that add up to 1 come out a hair above it.
constexpr double kProbabilitySlack = 1e-9;

ErrorException MissingFile(const std::string& name) {
  return ErrorException(
      "Could not find checkpoint file %s!\nEither the previous run was not writing checkpoints "
      "(checkpoint = 0),\nthe file was moved/deleted or the ofprefix setting\nin the config file "
      "was changed.",
      name.c_str());
}

// A whole decimal number that fits an int, and nothing else, at the start of `text`;
// `end` is set past it.
bool ParseInt(const char* text, const char*& end, long& value) {
  // strtol skips leading blanks, newlines included, so without this test an empty field would
  // silently take the next one's number: in "5\t\t7" the second field would read as 7.
  if (*text == '\0' || *text == ' ' || *text == '\t' || *text == '\n') return false;
  char* stop = nullptr;
  // strtol reports overflow only through errno and does not reset it on success, so a stale ERANGE
  // would reject a good number. The explicit int range is needed as well where long has 64 bits.
  errno = 0;
  value = std::strtol(text, &stop, 10);
  if (stop == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  end = stop;
  return true;
}

// The tab-separated whole numbers of one line, which must hold exactly `wanted` of them.
bool ParseIntFields(const std::string& line, size_t wanted, std::vector<long>& fields) {
  fields.clear();
  const char* at = line.c_str();
  while (fields.size() < wanted) {
    // The same pointer serves as input and output: the text is passed by value, the end by
    // reference, so a success moves `at` just past the number and a failure leaves it alone.
    long value = 0;
    if (!ParseInt(at, at, value)) return false;
    fields.push_back(value);
    if (fields.size() < wanted) {
      if (*at != '\t') return false;
      ++at;
    }
  }
  // Anything left after the last wanted number fails the line, so "1\t2\t3" does not pass as two
  // fields. ReadPopulationHeader relies on this to tell a line of six numbers from one of five.
  return *at == '\0';
}

// The lines come without their newlines. "a\nb\n" gives a, b and true; "a\nb" gives the same lines
// and false, the sign of a file cut short within a line; an empty text gives no lines and true, so
// callers that need a first line must test for that themselves.
std::vector<std::string> SplitLines(const std::string& text, bool& endsWithNewline) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t stop = text.find('\n', start);
    if (stop == std::string::npos) {
      lines.push_back(text.substr(start));
      endsWithNewline = false;
      return lines;
    }
    lines.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  endsWithNewline = true;
  return lines;
}

// A number that changes with the data (labels, patterns and their weights) and with the model
// settings that give the saved values their meaning. A restart on other data with the same
// labels, or under another model, would otherwise read the saved trees and go on searching.
// Folded to 31 bits, so that it is a whole number like the other counters of the line.
long Fingerprint(const HKYData& data, const RunSettings& s) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  const auto add = [&hash](const void* bytes, size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ at[i]) * 1099511628211ull;
  };
  // The terminating zero byte is hashed too, which keeps neighbouring texts apart: "ab" then "c"
  // gives other bytes than "a" then "bc".
  const auto addText = [&](const std::string& text) { add(text.c_str(), text.size() + 1); };
  // Copies of fixed width, so that the number of bytes hashed does not depend on the return types
  // of these calls.
  const int32_t numTaxa = data.NTax(), numPatterns = data.NChar();
  add(&numTaxa, sizeof numTaxa);
  add(&numPatterns, sizeof numPatterns);
  for (int t = 0; t < numTaxa; ++t) {
    addText(data.TaxonLabel(t));
    for (int p = 0; p < numPatterns; ++p) {
      const unsigned char datum = data.Datum(t, p);
      add(&datum, 1);
    }
  }
  // The counts go in as they stand at the time of the call. A restart inside a bootstrap replicate
  // must therefore have the replicate's weights in place before ReadPopulationHeader compares
  // fingerprints.
  for (const int weight : data.Counts()) add(&weight, sizeof weight);
  for (const std::string* text :
      {&s.ratehetmodel, &s.statefrequencies, &s.ratematrix, &s.invariantsites})
    addText(*text);
  add(&s.numratecats, sizeof s.numratecats);
  // The higher bits are folded into the lowest 31 rather than dropped. The result lies in 0 to
  // 2147483647, which ParseInt accepts when the header is read back.
  return static_cast<long>((hash ^ (hash >> 31) ^ (hash >> 62)) & 0x7fffffff);
}

// The image is raw numbers, so a damaged one can hold values the generation loop cannot
// work with: an interval of 0 generations divides by zero, and a NaN precision, probability
// or improvement steers every later choice. Empty when the values are usable.
std::string ScheduleProblem(const MutationSchedule& s, int numIndivs) {
  // Tested first because the bound on the mutation counts below is computed from this length.
  if (s.intervalLength < 1)
    return "its interval length is " + std::to_string(s.intervalLength) + " generations";
  // Finiteness has to be settled before the range tests: every ordered comparison with a NaN is
  // false, so a NaN probability would pass `p < 0 || p > 1` unnoticed.
  const double scalars[] = {s.lastGenScore, s.intervalStartScore, s.recentImprovement,
      s.startPrecision, s.precision, s.minPrecision, s.precisionStep, s.topoWeight, s.modelWeight,
      s.brlenWeight, s.randNniWeight, s.randSprWeight, s.limSprWeight, s.topoProb, s.nniProb,
      s.randSprProb, s.limSprProb, s.modelProb};
  for (const double v : scalars)
    if (!std::isfinite(v)) return "it holds a value that is not a finite number";
  for (const double v : s.intervalImprovement)
    if (!std::isfinite(v)) return "it holds an improvement that is not a finite number";
  // The probabilities of the mutation types, and the weights they come from.
  for (const double p : {s.topoProb, s.modelProb, s.nniProb, s.randSprProb, s.limSprProb})
    if (p < 0 || p > 1) return "it holds a probability outside 0 to 1";
  if (s.topoProb + s.modelProb > 1 + kProbabilitySlack)
    return "its topology and model probabilities add up to more than 1";
  for (const double w : {s.topoWeight, s.modelWeight, s.brlenWeight, s.randNniWeight,
           s.randSprWeight, s.limSprWeight})
    if (w < 0) return "it holds a negative mutation weight";
  for (int k = 0; k < MutationSchedule::kNumClasses; ++k) {
    for (const double v : s.improvement[k])
      if (!std::isfinite(v)) return "it holds an improvement that is not a finite number";
    // With an interval of 100 generations and 4 individuals, a count of 400 still passes and 401
    // is refused. The product is formed in long, not in int.
    for (const int32_t n : s.count[k]) {
      if (n < 0) return "it holds a negative count of mutations";
      // Each generation of an interval mutates at most every individual once.
      if (n > static_cast<long>(s.intervalLength) * numIndivs)
        return "it holds a count of mutations larger than an interval can make";
    }
  }
  return "";
}

}  // namespace

// An empty file is a success with empty contents; false means that the file could not be opened or
// that reading it failed. Binary mode keeps the bytes as they are, which the schedule image needs.
bool ReadWholeFile(const std::string& name, std::string& contents) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  contents = text.str();
  return !in.bad();
}

ErrorException DamagedCheckpoint(const std::string& name, const std::string& what) {
  return ErrorException(
      "Checkpoint file %s is damaged or incomplete: %s.\nIt cannot be used "
      "to restart the run.",
      name.c_str(), what.c_str());
}

// For a file that is readable but was written under other data or settings. The distinction from
// DamagedCheckpoint matters to the user: here the run can still be continued by restoring the
// matching input, there it cannot.
ErrorException CheckpointFiles::Mismatched(const std::string& name, const std::string& what) {
  return ErrorException(
      "Checkpoint file %s does not match this run: %s.\nRestart with the data "
      "and settings of the run that wrote it.",
      name.c_str(), what.c_str());
}

// `count` numbers are read into `header`, and `countWord` is the same number spelled out for the
// message. The returned lines still include the header line, so a caller's own records start at
// index 1. A file that cannot be opened sets no bad bit and yields no lines, so it is reported as
// incomplete; whether it exists is for the caller to test beforehand.
std::vector<std::string> ReadCheckpointLines(
    const std::string& name, int count, const char* countWord, std::vector<long>& header) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) throw DamagedCheckpoint(name, "it cannot be read");
  bool complete = false;
  std::vector<std::string> lines = SplitLines(whole.str(), complete);
  if (!complete || lines.empty()) throw DamagedCheckpoint(name, "its last line is incomplete");

  header.assign(static_cast<size_t>(count), 0);
  const char* at = lines[0].c_str();
  for (int k = 0; k < count; ++k) {
    const bool last = k == count - 1;
    char* end = nullptr;
    errno = 0;
    header[k] = std::strtol(at, &end, 10);
    // The character after each number enforces the exact count: a tab after every number but the
    // last, the end of the line after the last. For a count of 3, both "7\t2" and "7\t2\t1\t9" are
    // refused.
    if (end == at || errno == ERANGE || *end != (last ? '\0' : '\t'))
      throw DamagedCheckpoint(name, std::string("its first line must hold ") + countWord +
                                        " whole numbers separated by tabs");
    at = end + (last ? 0 : 1);
  }
  return lines;
}

namespace {

// The lines of a checkpoint file that must exist; `complete` tells whether the last one ended.
std::vector<std::string> LinesOfCheckpoint(const std::string& name, bool& complete) {
  // Tested before reading so that an absent file gets the message about checkpoint settings and
  // ofprefix instead of being called damaged.
  if (!FileExists(name)) throw MissingFile(name);
  std::string text;
  if (!ReadWholeFile(name, text)) throw DamagedCheckpoint(name, "it cannot be read");
  return SplitLines(text, complete);
}

}  // namespace

CheckpointFiles::CheckpointFiles(const RunSettings& s, const HKYData& d)
    : settings(s), data(d), prefix(s.ofprefix) {}

CheckpointFiles::CheckpointFiles(const RunSettings& s, const HKYData& d, std::string p)
    : settings(s), data(d), prefix(std::move(p)) {}

// The middle argument stays empty, where other output names may carry a restart suffix: a
// restarted run has to find the files under the names the interrupted run gave them.
std::string CheckpointFiles::Name(const char* suffix) const {
  return OutputFileName(prefix, "", suffix);
}

// Only queues the bytes. They are a snapshot, so changes to the search state after this call do
// not reach the checkpoint.
void CheckpointFiles::Add(const char* suffix, std::string bytes) {
  pending.push_back({Name(suffix), std::move(bytes)});
}

void CheckpointFiles::AddSchedule(const MutationSchedule& schedule) {
  const std::vector<unsigned char> image = schedule.Image();
  // Built from the iterator range, not from a C string, because the image may contain zero bytes.
  Add(".adap.check", std::string(image.begin(), image.end()));
}

// Writes one header line, then one line for each of the first `count` individuals: the model text
// followed directly by the tree and ";". ReadPopulationHeader depends on this layout, since it
// takes the number of lines less one as the number of individuals and expects each to end in ";".
void CheckpointFiles::AddPopulation(const CheckpointCounters& c,
    const std::vector<std::unique_ptr<Individual>>& individuals, int count) {
  std::ostringstream pop;
  pop.precision(kCheckpointDigits);
  pop << c.randomValue << '\t' << c.generation << '\t' << c.elapsedSeconds << '\t'
      << c.lastTopoImprovement << '\t' << c.lastPrecReduction << '\t' << Fingerprint(data, settings)
      << '\n';
  std::string newick;
  for (int i = 0; i < count; ++i) {
    const Individual& individual = *individuals[static_cast<size_t>(i)];
    OutputModel(individual.GetModel(), pop);
    newick.clear();
    individual.tree->MakeNewick(individual.tree->root, newick, true, true, true);
    pop << newick << ";\n";
  }
  Add(".pop.check", pop.str());
}

// The order of the fields must stay the same as in ReadSwaps, which assigns them by position. An
// empty list gives an empty file, which reads back as no records.
void CheckpointFiles::AddSwaps(const SwapList& swapList) {
  std::ostringstream swaps;
  for (const SwapRecord& record : swapList.Records())
    swaps << record.bipartition.Output() << '\t' << record.count << '\t' << record.prunedNode
          << '\t' << record.attachmentNode << '\t' << record.distance << '\n';
  Add(".swaps.check", swaps.str());
}

namespace {

// Its existence commits a checkpoint set whose renames may not all have been made.
std::string CommitMarkName(const std::string& ofprefix) {
  return OutputFileName(ofprefix, "", ".checkpoint.commit");
}

}  // namespace

void CheckpointFiles::Commit() {
  std::vector<PendingFile> files;
  bool withReplicates = false, withBootstrap = false;
  for (const Pending& file : pending) {
    withReplicates = withReplicates || file.name == Name(".reps.check");
    withBootstrap = withBootstrap || file.name == Name(".boot.check");
    files.push_back({file.name, file.bytes});
  }
  // A phase that queues no replicate or bootstrap file must also remove the one an earlier phase
  // left. The presence of .boot.check alone makes a restart take up the bootstrap, so a stale file
  // would send it to the wrong place.
  std::vector<std::string> removed;
  if (!withReplicates) removed.push_back(Name(".reps.check"));
  if (!withBootstrap) removed.push_back(Name(".boot.check"));

  SetFailure failure;
  if (ReplaceFileSet(CommitMarkName(settings.ofprefix), files, removed, failure)) return;
  // At this step some files may already be the new ones, so the message makes no promise that the
  // last checkpoint is kept, as the one for the earlier steps does.
  if (failure.step == WriteFailure::kReplace) {
    MessageLog::Print("Could not replace checkpoint file %s (%s).\nThe search goes on.",
        failure.path.c_str(), std::strerror(failure.error));
    return;
  }
  const std::string problem =
      std::string(failure.step == WriteFailure::kCreate ? "could not create " : "could not write ") +
      failure.path + ": " + std::strerror(failure.error);
  MessageLog::Print("Could not write the checkpoint (%s).\nThe last complete checkpoint is "
                    "kept; the search goes on.",
      problem.c_str());
}

// Throws where Commit only logs: a running search can do without a new checkpoint, but a restart
// from files of two different checkpoints would combine states that never existed together.
void CheckpointFiles::FinishCommit(const std::string& ofprefix) {
  SetFailure failure;
  if (FinishFileSet(CommitMarkName(ofprefix), failure)) return;
  throw ErrorException("The checkpoint that a stopped run had begun to replace cannot be "
                       "completed (%s: %s).\nIts files are a mix of two checkpoints; move them "
                       "away and start afresh (--redo).",
      failure.path.c_str(), std::strerror(failure.error));
}

// The image is restored into `schedule` first and judged afterwards, so after an exception the
// schedule may already hold the rejected values and must not be used.
void CheckpointFiles::ReadSchedule(MutationSchedule& schedule, int numIndivs) const {
  const std::string adapName = Name(".adap.check");
  if (!FileExists(adapName)) throw MissingFile(adapName);
  std::string image;
  if (!ReadWholeFile(adapName, image)) throw DamagedCheckpoint(adapName, "it cannot be read");
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
  if (!schedule.RestoreImage(bytes, image.size())) {
    // Looks for a more helpful reason before calling the file damaged: another intervalstostore
    // also makes the image unfit. The stored value is taken from bytes 4 to 7, hence the minimum
    // of 8 bytes.
    if (image.size() >= 8) {
      int32_t stored = 0;
      // Puts the number together with the lowest byte first in the file: bytes 100, 0, 0, 0 give
      // 100, and 44, 1, 0, 0 give 1 * 256 + 44 = 300.
      for (int b = 3; b >= 0; --b) stored = static_cast<int32_t>((stored << 8) | bytes[4 + b]);
      if (stored != schedule.intervalsToStore)
        throw Mismatched(
            adapName, "it was written with intervalstostore = " + std::to_string(stored) +
                          ", the settings give " + std::to_string(schedule.intervalsToStore));
    }
    throw DamagedCheckpoint(adapName, "it holds " + std::to_string(image.size()) + " bytes where " +
                                          std::to_string(schedule.ImageSize()) + " are expected");
  }
  const std::string scheduleProblem = ScheduleProblem(schedule, numIndivs);
  if (!scheduleProblem.empty()) throw DamagedCheckpoint(adapName, scheduleProblem);
  // The precision only steps from startoptprec to minoptprec. One far below what the settings
  // allow keeps branch-length optimisation chasing rounding noise for minutes per generation.
  if (schedule.startPrecision != settings.startoptprec ||
      schedule.minPrecision != settings.minoptprec) {
    char written[160];
    std::snprintf(written, sizeof written,
        "it was written with startoptprec = %g and minoptprec = %g, the settings give %g and %g",
        schedule.startPrecision, schedule.minPrecision, settings.startoptprec, settings.minoptprec);
    throw Mismatched(adapName, written);
  }
  // min and max let the test hold whichever of the two limits is larger. With limits of 0.5 and
  // 0.01, a precision of 0.05 passes and 0.005 is refused.
  if (!(schedule.precision >= std::min(schedule.startPrecision, schedule.minPrecision) &&
          schedule.precision <= std::max(schedule.startPrecision, schedule.minPrecision)))
    throw DamagedCheckpoint(adapName, "its precision lies outside startoptprec to minoptprec");
}

// Checks the whole file's outline but returns only the counters; the models and trees are not
// parsed here.
CheckpointCounters CheckpointFiles::ReadPopulationHeader(int numIndivs) const {
  const std::string popName = Name(".pop.check");
  bool complete = false;
  const std::vector<std::string> lines = LinesOfCheckpoint(popName, complete);
  std::vector<long> counters;
  // Files of earlier versions have no fingerprint: five numbers instead of six.
  if (lines.empty() ||
      !(ParseIntFields(lines[0], 6, counters) || ParseIntFields(lines[0], 5, counters)))
    throw DamagedCheckpoint(
        popName, "its first line must hold five whole numbers separated by tabs");
  if (counters[0] < 1 || counters[0] > RandomSource::kLargestSeed || counters[1] < 0 ||
      counters[1] > kLargestCounter || counters[2] < 0 || counters[2] > kLargestCounter ||
      counters[3] < 0 || counters[4] < 0)
    throw DamagedCheckpoint(popName, "a number of its first line is out of range");
  if (!complete) throw DamagedCheckpoint(popName, "its last line is incomplete");
  // A header of five numbers has nothing to compare, so such a file gets past this point whatever
  // the data and model settings are.
  if (counters.size() == 6 && counters[5] != Fingerprint(data, settings))
    throw Mismatched(popName,
        "it was written for other data, or under other model settings (ratehetmodel, "
        "numratecats, statefrequencies, ratematrix, invariantsites)");
  // The header line is not an individual: a file of 5 lines holds 4.
  const int savedIndivs = static_cast<int>(lines.size()) - 1;
  if (savedIndivs != numIndivs)
    throw Mismatched(popName, "it holds " + std::to_string(savedIndivs) +
                                  " individuals, but nindivs is " + std::to_string(numIndivs));
  for (size_t j = 1; j < lines.size(); ++j)
    if (lines[j].empty() || lines[j].back() != ';')
      throw DamagedCheckpoint(popName,
          "the line of individual " + std::to_string(j - 1) + " does not end its tree with \";\"");
  // The narrowing casts lose nothing, because ParseInt has already refused numbers outside the
  // range of a 32-bit int.
  CheckpointCounters c;
  c.randomValue = static_cast<int32_t>(counters[0]);
  c.generation = static_cast<int>(counters[1]);
  c.elapsedSeconds = static_cast<int>(counters[2]);
  c.lastTopoImprovement = static_cast<int>(counters[3]);
  c.lastPrecReduction = static_cast<int>(counters[4]);
  return c;
}

void CheckpointFiles::ReadSwaps(SwapList& swaps) const {
  const std::string swapsName = Name(".swaps.check");
  bool complete = false;
  const std::vector<std::string> records = LinesOfCheckpoint(swapsName, complete);
  if (!complete) throw DamagedCheckpoint(swapsName, "its last line is incomplete");
  const size_t nTax = static_cast<size_t>(data.NTax());
  std::vector<long> fields;
  for (size_t k = 0; k < records.size(); ++k) {
    const std::string& line = records[k];
    const size_t tab = line.find('\t');
    const std::string split = line.substr(0, tab);
    const std::string where = "record " + std::to_string(k + 1);
    // The order of the tests matters: without a tab, `split` is the whole line and `tab + 1` wraps
    // round to 0, so the fields are parsed only once a tab is known to exist.
    if (tab == std::string::npos || split.find_first_not_of("*-") != std::string::npos ||
        !ParseIntFields(line.substr(tab + 1), 4, fields))
      throw DamagedCheckpoint(swapsName, where + " is not a split and four whole numbers");
    // A well-formed split of another length points to other data rather than to damage. This also
    // has to come before FromString, which is told to expect data.NTax() taxa.
    if (split.size() != nTax)
      throw Mismatched(swapsName, where + " is for " + std::to_string(split.size()) +
                                      " taxa, the data have " + std::to_string(nTax));
    // Without this bound the casts below would wrap silently: 65536 would become 0.
    for (long field : fields)
      if (field < 0 || field > kLargestSwapField)
        throw DamagedCheckpoint(swapsName, where + " has a number outside 0 to 65535");
    SwapRecord record;
    record.bipartition = Bipartition::FromString(split, data.NTax());
    record.count = static_cast<uint16_t>(fields[0]);
    record.prunedNode = static_cast<uint16_t>(fields[1]);
    record.attachmentNode = static_cast<uint16_t>(fields[2]);
    record.distance = static_cast<uint16_t>(fields[3]);
    swaps.AppendRestored(record);
  }
  // Done once after the last record, since the records were appended as restored ones and the
  // index has to cover all of them.
  swaps.RebuildIndex();
}
