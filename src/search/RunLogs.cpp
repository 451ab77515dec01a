/*
 * Opens a run's log streams, appends rows to them and closes them with their end notes. Open
 * writes each column header once, so a row writer has to keep its fields in the same order as the
 * header there. The swap and tree writers return quietly when their log is not open, while the
 * fate and problog writers make no such check. The tree log is a block that starts with the
 * translate table and ends with the "end;" from Close, so tree lines must fall between those two
 * calls.
 */
#include "search/RunLogs.h"

#include <cerrno>
#include <cstring>

#include "base/ErrorException.h"
#include "data/DataMatrix.h"
#include "model/ModelOutput.h"
#include "search/Individual.h"
#include "search/MutationSchedule.h"
#include "search/ResultFiles.h"
#include "tree/SwapList.h"

namespace {
// Significant digits of the logs' numbers (general notation).
constexpr int kLogDigits = 10;
constexpr int kProbLogDigits = 6;
// The fate log is flushed after the rows of every generation that is a multiple of this.
constexpr int kFateFlushEvery = 20;
}  // namespace

void RunLogs::Open(const ResultFiles& names, const DataMatrix& data,
    const MutationSchedule& schedule, int32_t initialSeed, const Choice& choice) {
  // The swap log is nested under this choice, so `swapLog` alone creates nothing.
  if (choice.mostlyUselessFiles) {
    // The problog keeps its own message, so it is checked before the fate log.
    const bool fateOpened = fateLog.TryOpen(names.Name(".fate00.log"));
    // The message reads errno, so nothing that could change it may come between the attempt and
    // the throw. When both logs fail, this message is the one raised.
    if (!probLog.TryOpen(names.Name(".problog00.log")))
      throw ErrorException("problem opening problog %s: %s", probLog.Name().c_str(),
          errno != 0 ? std::strerror(errno) : "the stream failed");
    // A failed fate log was only remembered until here; the second attempt goes through Open and
    // reuses the name kept from the first.
    if (!fateOpened) fateLog.Open(fateLog.Name());
    fateLog.precision(kLogDigits);
    fateLog << "gen\tind\tparent\tscore\tMutType\t#brlen\tTime\tprecision\n";
    probLog.precision(kProbLogDigits);
    probLog << "gen\tmod\ttopo\tbrlen\tNNI\trandSPR\tlimSPR\n";
    WriteProbLogLine(0, schedule);
    if (choice.swapLog) {
      swapLog.Open(names.Name(".swap.log"));
      swapLog << "gen\tuniqueSwaps\ttotalSwaps\n";
    }
  }
  runLog.Open(names.Name(".log00.log"));
  runLog.precision(kLogDigits);
  runLog << "random seed = " << initialSeed << "\n";
  runLog << "gen\tbest_like\ttime\toptPrecision\n";
  if (choice.eachBetterTopology) {
    treeLog.Open(names.Name(".treelog00.log"));
    treeLog.precision(kLogDigits);
    data.WriteTranslateTable(treeLog);
  }
}

// The list also holds logs the run did not choose, so LogFile::Flush has to accept one that was
// not opened. Its order decides which failing log is named first.
void RunLogs::Flush() {
  for (LogFile* log : {&fateLog, &probLog, &swapLog, &runLog, &treeLog}) log->Flush();
}

void RunLogs::WriteRunLogLine(
    int generation, double bestScore, int elapsedSeconds, double precision) {
  if (generation == -1)
    runLog << "Final\t";
  else
    runLog << generation << "\t";
  runLog << bestScore << "\t" << elapsedSeconds << "\t" << precision << "\n";
  runLog.Flush();
}

// Repeats the two header lines of Open so that each section of the run log can be read alone. It
// does not flush; the text goes out with a later flush, such as that of the next WriteRunLogLine.
void RunLogs::BeginRunLogSection(int32_t seed, const char* kind, int number) {
  runLog << "random seed = " << seed << " (" << kind << " " << number << ")\n";
  runLog << "gen\tbest_like\ttime\toptPrecision\n";
}

void RunLogs::WriteFinalScore(double score) {
  runLog << "Score after final optimization: " << score << "\n";
  runLog.flush();
}

// `count` must not exceed the size of `individuals`, and the first `count` pointers must be set,
// as neither is checked.
void RunLogs::WriteFateLogRows(int generation,
    const std::vector<std::unique_ptr<Individual>>& individuals, int count, int elapsedSeconds,
    double precision) {
  for (int i = 0; i < count; ++i) {
    const Individual& ind = *individuals[static_cast<size_t>(i)];
    fateLog << generation << "\t" << i << "\t" << ind.parent << "\t" << ind.score << "\t"
            << ind.mutationType << "\t" << ind.brlenMutationCount << "\t" << elapsedSeconds << "\t"
            << precision << "\n";
  }
  // Generations 0, 20 and 40 flush; rows of 41 to 59 are not flushed here until 60.
  if (generation % kFateFlushEvery == 0) fateLog.Flush();
}

// The brlen column is the remainder of the other two: with modelProb 0.05 and topoProb 0.25 it
// shows 0.7.
void RunLogs::WriteProbLogLine(int generation, const MutationSchedule& s) {
  probLog << generation << "\t" << s.modelProb << "\t" << s.topoProb << "\t"
          << 1.0 - s.modelProb - s.topoProb << "\t" << s.nniProb << "\t" << s.randSprProb << "\t"
          << s.limSprProb << "\n";
  probLog.Flush();
}

void RunLogs::WriteSwapLogLine(int generation, const SwapList& swaps) {
  if (!swapLog.is_open()) return;
  swapLog << generation << "\t" << swaps.UniqueSwaps() << "\t" << swaps.TotalSwaps() << "\n";
  swapLog.Flush();
}

void RunLogs::WriteTreeLogLine(int generation, int mutationCode, double score, const Model& model,
    const std::string& treeText) {
  if (!treeLog.is_open()) return;
  // The final tree (generation -1) is named "final": "gen-1" holds Nexus punctuation.
  if (generation < 0)
    treeLog << "  tree final";
  else
    treeLog << "  tree gen" << generation;
  // Generation 250 with score -1234.5 and code 3 gives "tree gen250= [&U] [-1234.5", a tab,
  // "mut=3][ ", the model and "]" before the tree. In Nexus, square brackets hold comments, so
  // programs reading the tree skip the score and model.
  treeLog << "= [&U] [" << score << "\tmut=" << mutationCode << "][ ";
  OutputModel(model, treeLog);
  treeLog << "]" << treeText << ";"
          << "\n";
  treeLog.Flush();
}

void RunLogs::Close(bool userTerminated, int generation, double finalScore, const Model& finalModel,
    const std::string& finalTreeText) {
  if (userTerminated) {
    runLog << "***NOTE: Run was terminated before termination condition was reached!\nLikelihood "
              "scores, topologies and model estimates obtained may not be fully optimal!***"
           << "\n";
    if (treeLog.is_open())
      treeLog << "[! ***NOTE: ORMEL run was terminated before termination condition was "
                 "reached!\nLikelihood scores, topologies and model estimates obtained may not "
                 "be fully optimal!***]"
              << "\n";
  }
  fateLog.Close();
  runLog.Close();
  if (treeLog.is_open()) {
    // Must come before "end;" and before the log is closed, because WriteTreeLogLine writes
    // nothing to a closed log.
    if (!finalTreeText.empty()) WriteTreeLogLine(generation, -1, finalScore, finalModel, finalTreeText);
    treeLog << "end;\n";
    treeLog.Close();
  }
  probLog.Close();
  swapLog.Close();
}
