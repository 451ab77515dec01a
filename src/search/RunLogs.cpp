#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "data/HKYData.h"
#include "model/ModelOutput.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "search/RunSettings.h"
#include "tree/SwapList.h"
#include "util/RandomSource.h"

namespace {
// Significant digits of the logs' numbers (general notation).
constexpr int kLogDigits = 10;
constexpr int kProbLogDigits = 6;
// The fate log is flushed after the rows of every generation that is a multiple of this.
constexpr int kFateFlushEvery = 20;
}  // namespace

void Population::OpenLogs() {
  const std::string& prefix = settings->ofprefix;
  resultFiles.SetNames(prefix, settings->restart, *data);
  auto name = [&](const char* fixed) { return resultFiles.Name(fixed); };

  if (outputMostlyUselessFiles) {
    // The problog keeps its own message, so it is checked before the fate log.
    const bool fateOpened = fateLog.TryOpen(name(".fate00.log"));
    if (!probLog.TryOpen(name(".problog00.log")))
      throw ErrorException("problem opening problog %s: %s", probLog.Name().c_str(),
          errno != 0 ? std::strerror(errno) : "the stream failed");
    if (!fateOpened) fateLog.Open(fateLog.Name());
    fateLog.precision(kLogDigits);
    fateLog << "gen\tind\tparent\tscore\tMutType\t#brlen\tTime\tprecision\n";
    probLog.precision(kProbLogDigits);
    probLog << "gen\tmod\ttopo\tbrlen\tNNI\trandSPR\tlimSPR\n";
    WriteProbLogLine(0);
    if (settings->uniqueswapbias != 1.0) {
      swapLog.Open(name(".swap.log"));
      swapLog << "gen\tuniqueSwaps\ttotalSwaps\n";
    }
  }
  runLog.Open(name(".log00.log"));
  runLog.precision(kLogDigits);
  runLog << "random seed = " << context.moves.random.InitialSeed() << "\n";
  runLog << "gen\tbest_like\ttime\toptPrecision\n";
  if (outputEachBetterTopology) {
    treeLog.Open(name(".treelog00.log"));
    treeLog.precision(kLogDigits);
    data->WriteTranslateTable(treeLog);
  }
  if (bootstrapReps > 0) resultFiles.BeginBootstrapFiles();
  // The headers are on disk (or the run stops here) before any search work is spent.
  for (LogFile* log : {&fateLog, &probLog, &swapLog, &runLog, &treeLog}) log->Flush();
}

void Population::WriteRunLogLine() {
  if (generation == -1)
    runLog << "Final\t";
  else
    runLog << generation << "\t";
  runLog << Best().score << "\t" << ElapsedSeconds() << "\t" << schedule->precision << "\n";
  runLog.Flush();
}

void Population::WriteFateLogRows() {
  const int t = ElapsedSeconds();
  for (int i = 0; i < numIndivs; ++i) {
    const Individual& ind = Indiv(i);
    fateLog << generation << "\t" << i << "\t" << ind.parent << "\t" << ind.score << "\t"
            << ind.mutationType << "\t" << ind.brlenMutationCount << "\t" << t << "\t"
            << schedule->precision << "\n";
  }
  if (generation % kFateFlushEvery == 0) fateLog.Flush();
}

void Population::WriteProbLogLine(int gen) {
  const MutationSchedule& s = *schedule;
  probLog << gen << "\t" << s.modelProb << "\t" << s.topoProb << "\t"
          << 1.0 - s.modelProb - s.topoProb << "\t" << s.nniProb << "\t" << s.randSprProb << "\t"
          << s.limSprProb << "\n";
  probLog.Flush();
}

void Population::WriteSwapLogLine() {
  if (!swapLog.is_open()) return;
  swapLog << generation << "\t" << context.moves.swaps.UniqueSwaps() << "\t"
          << context.moves.swaps.TotalSwaps() << "\n";
  swapLog.Flush();
}

void Population::WriteTreeLogLine(int mutationCode) {
  if (!treeLog.is_open()) return;
  const Individual& best = Best();
  MakeTreeText(best);
  // The final tree (generation -1) is named "final": "gen-1" holds Nexus punctuation.
  if (generation < 0)
    treeLog << "  tree final";
  else
    treeLog << "  tree gen" << generation;
  treeLog << "= [&U] [" << best.score << "\tmut=" << mutationCode
          << "][ ";
  OutputModel(best.GetModel(), treeLog);
  treeLog << "]" << treeText << ";"
          << "\n";
  treeLog.Flush();
}

void Population::CloseLogs() {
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
    WriteTreeLogLine(-1);
    treeLog << "end;\n";
    treeLog.Close();
  }
  probLog.Close();
  swapLog.Close();
}
