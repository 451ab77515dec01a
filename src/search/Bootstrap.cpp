#include <ctime>
#include <sstream>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "model/ModelOutput.h"
#include "search/Interrupt.h"
#include "search/Population.h"
#include "search/ResultFiles.h"
#include "search/RunSettings.h"
#include "tree/Supports.h"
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
  WriteSupportFiles(nullptr);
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
  bootTrees.push_back(treeText);
  WriteBootstrapFile();
}

void Population::WriteSupportFiles(const std::string* mlTree) {
  if (bootTrees.empty()) return;
  std::vector<std::string> labels;
  for (int t = 0; t < data->NTax(); ++t) labels.push_back(data->TaxonLabel(t));
  TaxonNames taxa(labels);
  SplitCounts counts;
  for (size_t k = 0; k < bootTrees.size(); ++k) {
    size_t at = 0;
    counts.Add(ReadLabelledTree(bootTrees[k] + ";", at, taxa, false, true,
        "Bootstrap tree " + std::to_string(k + 1)));
  }
  std::string problem;
  const auto write = [&](const char* suffix, const std::string& text) {
    if (!ReplaceFile(OutputFileName(settings->ofprefix, restartSuffix, suffix), text + "\n", problem))
      throw ErrorException("%s", problem.c_str());
  };
  write(".consensus.tre", WriteLabelledTree(counts.Consensus(), taxa));
  if (mlTree == nullptr) return;
  size_t at = 0;
  const LabelledTree best = ReadLabelledTree(*mlTree + ";", at, taxa, false, true, "The best tree");
  const SupportMeasure measure = settings->supportmeasure == "tbe"
                                     ? SupportMeasure::kTransfer
                                     : SupportMeasure::kBootstrapProportion;
  write(".support.tre", WriteLabelledTree(WithSupports(best, counts, measure), taxa));
}
