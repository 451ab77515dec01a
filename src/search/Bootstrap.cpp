#include <ctime>
#include <sstream>

#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "model/ModelOutput.h"
#include "search/Interrupt.h"
#include "search/Population.h"
#include "util/RandomSource.h"

namespace {
// Significant digits of the scores, as in the other logs.
constexpr int kBootTreeDigits = 10;
}  // namespace

void Population::RunBootstrap() {
  // Every replicate draws from the weights as read, never from an earlier replicate's.
  data->SaveWeights();
  // One start for all replicates: time limits and reported times cover the whole bootstrap.
  startTime = std::time(nullptr);
  bootstrapReplicate = true;
  InstallInterruptHandler();

  for (int replicate = 1; replicate <= bootstrapReps; ++replicate) {
    generation = 0;
    lastTopoImprovement = 0;
    lastPrecReduction = 0;
    // The stream is never re-seeded, so this value tells where the replicate's draws begin
    // and, with the settings, reproduces the replicate.
    MessageLog::Print("bootstrap replicate %d (seed %d)", replicate,
        RandomSource::Instance().CurrentValue());
    data->ResampleWeights();
    SetStartingConditions();
    Run();
    if (userTerminated) {
      MessageLog::Print("abandoning bootstrap rep %d ....terminating", replicate);
      break;
    }
    schedule->precision = schedule->startPrecision;
    WriteBootstrapTree(replicate);
    MessageLog::Print("finished with bootstrap rep %d\n", replicate);
  }
  CloseLogs();
}

void Population::WriteBootstrapTree(int replicate) {
  const Individual& best = Best();
  MakeTreeText(best);
  std::ostringstream line;
  line.precision(kBootTreeDigits);
  line << "  tree bootrep" << replicate << "= [&U] [" << best.score << " ";
  OutputModel(best.GetModel(), line);
  line << "] " << treeText << ";" << "\n";
  bootTreeText += line.str();
  WriteBootstrapFile();
}
