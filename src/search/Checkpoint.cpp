#include <unistd.h>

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
#include <vector>

#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "model/Model.h"
#include "model/ModelOutput.h"
#include "search/Population.h"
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

std::string CheckpointName(const std::string& ofprefix, const char* fixedSuffix) {
  // No restart suffix: a restarted run must find, and then extend, the same checkpoint.
  return OutputFileName(ofprefix, "", fixedSuffix);
}

ErrorException MissingFile(const std::string& name) {
  return ErrorException(
      "Could not find checkpoint file %s!\nEither the previous run was not writing checkpoints "
      "(checkpoint = 0),\nthe file was moved/deleted or the ofprefix setting\nin the config file "
      "was changed.",
      name.c_str());
}

ErrorException DamagedFile(const std::string& name, const std::string& what) {
  return ErrorException("Checkpoint file %s is damaged or incomplete: %s.\nIt cannot be used "
                        "to restart the run.",
      name.c_str(), what.c_str());
}

ErrorException MismatchedFile(const std::string& name, const std::string& what) {
  return ErrorException("Checkpoint file %s does not match this run: %s.\nRestart with the data "
                        "and settings of the run that wrote it.",
      name.c_str(), what.c_str());
}

bool ReadWholeFile(const std::string& name, std::string& contents) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  contents = text.str();
  return !in.bad();
}

// A whole decimal number that fits an int, and nothing else, at the start of `text`;
// `end` is set past it.
bool ParseInt(const char* text, const char*& end, long& value) {
  if (*text == '\0' || *text == ' ' || *text == '\t' || *text == '\n') return false;
  char* stop = nullptr;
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
    long value = 0;
    if (!ParseInt(at, at, value)) return false;
    fields.push_back(value);
    if (fields.size() < wanted) {
      if (*at != '\t') return false;
      ++at;
    }
  }
  return *at == '\0';
}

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
  const auto addText = [&](const std::string& text) { add(text.c_str(), text.size() + 1); };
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
  for (const int weight : data.Counts()) add(&weight, sizeof weight);
  for (const std::string* text :
      {&s.ratehetmodel, &s.statefrequencies, &s.ratematrix, &s.invariantsites})
    addText(*text);
  add(&s.numratecats, sizeof s.numratecats);
  return static_cast<long>((hash ^ (hash >> 31) ^ (hash >> 62)) & 0x7fffffff);
}

// The image is raw numbers, so a damaged one can hold values the generation loop cannot
// work with: an interval of 0 generations divides by zero, and a NaN precision, probability
// or improvement steers every later choice. Empty when the values are usable.
std::string ScheduleProblem(const MutationSchedule& s, int numIndivs) {
  if (s.intervalLength < 1)
    return "its interval length is " + std::to_string(s.intervalLength) + " generations";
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

void Population::WriteCheckpoint() {
  const std::string& prefix = settings->ofprefix;
  struct Pending {
    std::string name;
    std::string bytes;
  };
  std::vector<Pending> files;

  const std::vector<unsigned char> image = schedule->Image();
  files.push_back({CheckpointName(prefix, ".adap.check"), std::string(image.begin(), image.end())});

  std::ostringstream pop;
  pop.precision(kCheckpointDigits);
  pop << context.moves.random.CurrentValue() << '\t' << generation << '\t' << ElapsedSeconds()
      << '\t' << lastTopoImprovement << '\t' << lastPrecReduction << '\t'
      << Fingerprint(*data, *settings) << '\n';
  std::string newick;
  for (int i = 0; i < numIndivs; ++i) {
    const Individual& individual = Indiv(i);
    OutputModel(individual.GetModel(), pop);
    newick.clear();
    individual.tree->MakeNewick(individual.tree->root, newick, true, true, true);
    pop << newick << ";\n";
  }
  files.push_back({CheckpointName(prefix, ".pop.check"), pop.str()});

  if (settings->uniqueswapbias > 0) {
    std::ostringstream swaps;
    for (const SwapRecord& record : context.moves.swaps.Records())
      swaps << record.bipartition.Output() << '\t' << record.count << '\t' << record.prunedNode
            << '\t' << record.attachmentNode << '\t' << record.distance << '\n';
    files.push_back({CheckpointName(prefix, ".swaps.check"), swaps.str()});
  }
  if (replicateMode)
    files.push_back({CheckpointName(prefix, ".reps.check"), ReplicateCheckpointText()});
  if (bootstrapPhase)
    files.push_back({CheckpointName(prefix, ".boot.check"), BootstrapCheckpointText()});

  // Every file is complete before the first rename, so the files on disk are never a mix of
  // a finished and an unfinished checkpoint; only a kill between two renames (microseconds)
  // can pair a newer schedule with an older population, which still restarts soundly.
  WriteFailure failure;
  for (size_t k = 0; k < files.size(); ++k) {
    if (WriteTemporary(files[k].name, files[k].bytes, failure)) continue;
    for (size_t done = 0; done < k; ++done) ::unlink(TemporaryName(files[done].name).c_str());
    const std::string problem = std::string(failure.step == WriteFailure::kCreate
                                                ? "could not create "
                                                : "could not write ") +
                                TemporaryName(files[k].name) + ": " + std::strerror(failure.error);
    MessageLog::Print("Could not write the checkpoint (%s).\nThe last complete checkpoint is "
                      "kept; the search goes on.",
        problem.c_str());
    return;
  }
  for (size_t k = 0; k < files.size(); ++k) {
    if (!ReplaceWithTemporary(files[k].name, failure)) {
      MessageLog::Print("Could not replace checkpoint file %s (%s).\nThe search goes on.",
          files[k].name.c_str(), std::strerror(failure.error));
      for (size_t left = k + 1; left < files.size(); ++left)
        ::unlink(TemporaryName(files[left].name).c_str());
      return;
    }
  }
  // Left by an earlier run of replicates with this prefix, it would pair with this run's files.
  if (!replicateMode) ::unlink(CheckpointName(prefix, ".reps.check").c_str());
  if (!bootstrapPhase) ::unlink(CheckpointName(prefix, ".boot.check").c_str());
  SyncFolderOf(files.front().name);
}

void Population::ReadCheckpoint() {
  MessageLog::Print("Reading checkpoint from previous run....\n");
  const std::string& prefix = settings->ofprefix;
  // Inside a bootstrap replicate the population was saved on its resampled weights, which
  // must be in place before the population file is compared with the data.
  if (bootstrapAfterSearch) ReadBootstrapCheckpoint();

  const std::string adapName = CheckpointName(prefix, ".adap.check");
  if (!FileExists(adapName)) throw MissingFile(adapName);
  std::string image;
  if (!ReadWholeFile(adapName, image)) throw DamagedFile(adapName, "it cannot be read");
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
  if (!schedule->RestoreImage(bytes, image.size())) {
    if (image.size() >= 8) {
      int32_t stored = 0;
      for (int b = 3; b >= 0; --b) stored = static_cast<int32_t>((stored << 8) | bytes[4 + b]);
      if (stored != schedule->intervalsToStore)
        throw MismatchedFile(adapName,
            "it was written with intervalstostore = " + std::to_string(stored) +
                ", the settings give " + std::to_string(schedule->intervalsToStore));
    }
    throw DamagedFile(adapName, "it holds " + std::to_string(image.size()) + " bytes where " +
                                    std::to_string(schedule->ImageSize()) + " are expected");
  }
  const std::string scheduleProblem = ScheduleProblem(*schedule, numIndivs);
  if (!scheduleProblem.empty()) throw DamagedFile(adapName, scheduleProblem);
  // The precision only steps from startoptprec to minoptprec. One far below what the settings
  // allow keeps branch-length optimisation chasing rounding noise for minutes per generation.
  if (schedule->startPrecision != settings->startoptprec ||
      schedule->minPrecision != settings->minoptprec) {
    char written[160];
    std::snprintf(written, sizeof written,
        "it was written with startoptprec = %g and minoptprec = %g, the settings give %g and %g",
        schedule->startPrecision, schedule->minPrecision, settings->startoptprec,
        settings->minoptprec);
    throw MismatchedFile(adapName, written);
  }
  if (!(schedule->precision >= std::min(schedule->startPrecision, schedule->minPrecision) &&
          schedule->precision <= std::max(schedule->startPrecision, schedule->minPrecision)))
    throw DamagedFile(adapName, "its precision lies outside startoptprec to minoptprec");

  const std::string popName = CheckpointName(prefix, ".pop.check");
  if (!FileExists(popName)) throw MissingFile(popName);
  std::string text;
  if (!ReadWholeFile(popName, text)) throw DamagedFile(popName, "it cannot be read");
  bool complete = false;
  const std::vector<std::string> lines = SplitLines(text, complete);
  std::vector<long> counters;
  // Files of earlier versions have no fingerprint: five numbers instead of six.
  if (lines.empty() ||
      !(ParseIntFields(lines[0], 6, counters) || ParseIntFields(lines[0], 5, counters)))
    throw DamagedFile(popName, "its first line must hold five whole numbers separated by tabs");
  if (counters[0] < 1 || counters[0] > RandomSource::kLargestSeed || counters[1] < 0 ||
      counters[1] > kLargestCounter || counters[2] < 0 || counters[2] > kLargestCounter ||
      counters[3] < 0 || counters[4] < 0)
    throw DamagedFile(popName, "a number of its first line is out of range");
  if (!complete) throw DamagedFile(popName, "its last line is incomplete");
  if (counters.size() == 6 && counters[5] != Fingerprint(*data, *settings))
    throw MismatchedFile(popName,
        "it was written for other data, or under other model settings (ratehetmodel, "
        "numratecats, statefrequencies, ratematrix, invariantsites)");
  const int savedIndivs = static_cast<int>(lines.size()) - 1;
  if (savedIndivs != numIndivs)
    throw MismatchedFile(popName, "it holds " + std::to_string(savedIndivs) +
                                      " individuals, but nindivs is " + std::to_string(numIndivs));
  for (size_t j = 1; j < lines.size(); ++j)
    if (lines[j].empty() || lines[j].back() != ';')
      throw DamagedFile(popName, "the line of individual " + std::to_string(j - 1) +
                                     " does not end its tree with \";\"");

  const auto value = static_cast<int32_t>(counters[0]);
  context.moves.random.Restore(value, value);
  generation = static_cast<int>(counters[1]);
  startTime -= static_cast<std::time_t>(counters[2]);
  lastTopoImprovement = static_cast<int>(counters[3]);
  lastPrecReduction = static_cast<int>(counters[4]);

  for (int j = 0; j < numIndivs; ++j) {
    Individual& individual = Indiv(j);
    individual.GetModel().SetDefaultModelParameters(*data);
    try {
      individual.ReadStartingConditions(
          context, StoreSlotOf(individual.tree), *data, popName, j, true);
    } catch (const ErrorException& error) {
      // The reader's message says what is wrong but not that a checkpoint is the cause.
      throw MismatchedFile(
          popName, "individual " + std::to_string(j) + " cannot be read: " + error.Message());
    }
    individual.AttachModel();
    individual.dirty = true;
    individual.UpdateScore(context.likelihood);
    // A base frequency of 0 for a base of the data, or a branch length far beyond any the
    // search makes, leaves a likelihood of 0 or an overflow that no generation recovers from.
    if (!std::isfinite(individual.score)) {
      char score[32];
      std::snprintf(score, sizeof score, "%g", individual.score);
      throw MismatchedFile(popName, "individual " + std::to_string(j) +
                                        " gives the data a log-likelihood of " + score);
    }
  }

  SwapList& swaps = context.moves.swaps;
  swaps.Clear();
  if (settings->uniqueswapbias > 0) {
    const std::string swapsName = CheckpointName(prefix, ".swaps.check");
    if (!FileExists(swapsName)) throw MissingFile(swapsName);
    if (!ReadWholeFile(swapsName, text)) throw DamagedFile(swapsName, "it cannot be read");
    const std::vector<std::string> records = SplitLines(text, complete);
    if (!complete) throw DamagedFile(swapsName, "its last line is incomplete");
    const size_t nTax = static_cast<size_t>(data->NTax());
    std::vector<long> fields;
    for (size_t k = 0; k < records.size(); ++k) {
      const std::string& line = records[k];
      const size_t tab = line.find('\t');
      const std::string split = line.substr(0, tab);
      const std::string where = "record " + std::to_string(k + 1);
      if (tab == std::string::npos || split.find_first_not_of("*-") != std::string::npos ||
          !ParseIntFields(line.substr(tab + 1), 4, fields))
        throw DamagedFile(swapsName, where + " is not a split and four whole numbers");
      if (split.size() != nTax)
        throw MismatchedFile(swapsName, where + " is for " + std::to_string(split.size()) +
                                            " taxa, the data have " + std::to_string(nTax));
      for (long field : fields)
        if (field < 0 || field > kLargestSwapField)
          throw DamagedFile(swapsName, where + " has a number outside 0 to 65535");
      SwapRecord record;
      record.bipartition = Bipartition::FromString(split);
      record.count = static_cast<uint16_t>(fields[0]);
      record.prunedNode = static_cast<uint16_t>(fields[1]);
      record.attachmentNode = static_cast<uint16_t>(fields[2]);
      record.distance = static_cast<uint16_t>(fields[3]);
      swaps.AppendRestored(record);
    }
    swaps.RebuildIndex();
  }

  if (replicateMode) ReadReplicateCheckpoint();
  restoredFromCheckpoint = true;

  // As after fresh starting conditions: two Tree objects per individual.
  while (treeStore.size() < 2 * static_cast<size_t>(numIndivs)) {
    treeStore.push_back(std::make_unique<Tree>(*data));
    spareTrees.push_back(treeStore.back().get());
  }
  RebuildTopologyRecords(indiv);
  CalcFitness();
}
