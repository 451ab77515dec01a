#include "search/ResultFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "base/DurableWrite.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/ModelOptimizer.h"
#include "model/ModelOutput.h"
#include "search/Population.h"
#include "tree/Tree.h"

namespace {

// The final optimisation's precision halves from pass to pass down to this floor.
constexpr double kFinalPrecisionFloor = 1e-10;
// Passes 1 to 9 always run; later ones only while a pass still gains more than this.
constexpr int kFinalMinimumPasses = 10;
constexpr double kFinalGainToContinue = 0.00001;
// A guard against a surface so flat that every round still gains a little: the rounds stop
// here whatever they gain.
constexpr int kMaxFinalRounds = 200;

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& text, std::string& problem) {
  WriteFailure failure;
  if (WriteDurably(path, text, failure)) return true;
  const char* step = failure.step == WriteFailure::kCreate  ? "create"
                     : failure.step == WriteFailure::kWrite ? "write"
                                                            : "replace";
  problem = "Could not " + std::string(step) + " result file " + path + ": " +
            std::strerror(failure.error);
  return false;
}

void Population::MakeTreeText(const Individual& individual) {
  treeText.clear();
  individual.tree->MakeNewick(individual.tree->root, treeText, false, true, false);
}

void Population::FinalOptimization() {
  Individual& best = Best();
  MessageLog::Print("Current score = %.4f", best.score);
  CondLikePool& pool = context.likelihood.pool;
  for (int i = 0; i < numIndivs; ++i)
    if (i != bestIndex && Indiv(i).tree != nullptr) pool.ReturnAllHolders(*Indiv(i).tree);
  if (finalModelOpt)
    OptimizeToConvergence(best);
  else
    FinalBranchPasses(best);
  MessageLog::Print("Final score = %.4f", best.score);
  const int t = ElapsedSeconds();
  MessageLog::Print(
      "Time used = %d hours, %d minutes and %d seconds", t / 3600, (t % 3600) / 60, t % 60);
  runLog << "Score after final optimization: " << best.score << "\n";
  runLog.flush();
  if (!bootstrapReplicate) {
    // Search replicates write the result files once, from the best of them.
    if (!replicateMode) WriteBestTree(bestTreeFileName);
    if (userTerminated)
      MessageLog::Print(
          "NOTE: ***Run was terminated before termination condition was reached!\nLikelihood "
          "scores, topologies and model estimates obtained may not\nbe fully optimal!***");
  }
}

void Population::FinalBranchPasses(Individual& best) {
  MessageLog::Print("Performing final branch optimization...");
  for (int pass = 1;; ++pass) {
    double precision = std::ldexp(schedule->precision, -pass);
    if (!(precision > kFinalPrecisionFloor)) precision = kFinalPrecisionFloor;
    const double gain = OptimizeAllBranches(context.likelihood, *best.tree, precision);
    best.dirty = true;
    best.UpdateScore(context.likelihood);
    MessageLog::Print("\tpass %d %.4f", pass, best.score);
    if (!(gain > kFinalGainToContinue || pass + 1 < kFinalMinimumPasses)) break;
  }
}

void Population::OptimizeToConvergence(Individual& best) {
  // A model the search was told to leave alone (model weight 0, every value from the starting
  // file) keeps its values here too; its branch lengths still converge.
  const bool optimizeModel = schedule->modelWeight != 0;
  MessageLog::Print(optimizeModel ? "Performing final model and branch optimization..."
                                  : "Performing final branch optimization...");
  // Each branch stops once a Newton step would gain less than its share of the round's
  // threshold, so a pass over all branches leaves less than the threshold behind.
  const int numBranches = 2 * data->NTax() - 3;
  const double precision = std::max(kFinalPrecisionFloor, finalOptPrec / std::max(1, numBranches));
  best.dirty = true;
  best.UpdateScore(context.likelihood);
  for (int round = 1;; ++round) {
    const double before = best.score;
    const OptimizationPoint start(*best.tree);
    OptimizeAllBranches(context.likelihood, *best.tree, precision);
    best.dirty = true;
    best.UpdateScore(context.likelihood);
    const double branchGain = best.score - before;
    double modelGain = 0.0, jointGain = 0.0;
    if (optimizeModel) {
      modelGain = OptimizeModelParameters(context.likelihood, *best.tree);
      jointGain = ExtrapolateRound(context.likelihood, *best.tree, start);
      best.score = best.tree->lnL;
      best.dirty = false;
      best.UpdateScore(context.likelihood);
    }
    if (optimizeModel)
      MessageLog::Print("\tround %d %.4f (branches=%.4f model=%.4f joint=%.4f)", round, best.score,
          branchGain, modelGain, jointGain);
    else
      MessageLog::Print("\tround %d %.4f", round, best.score);
    if (!(best.score - before >= finalOptPrec)) break;
    if (round == kMaxFinalRounds) {
      MessageLog::Print(
          "\tstopped after %d rounds, the last one still gaining %.6f", round, best.score - before);
      break;
    }
  }
}

std::string Population::BestTreeFileText(const std::string& fileName) const {
  const Individual& best = *indiv[static_cast<size_t>(bestIndex)];
  std::ostringstream out;
  out.precision(8);
  out << "#nexus\n\n";
  out << "begin trees;\ntranslate\n";
  const int n = data->NTax();
  for (int i = 1; i <= n; ++i) {
    std::string label = data->TaxonLabel(i - 1);
    for (char& c : label)
      if (c == ' ') c = '_';
    out << "  " << i << "  " << DataMatrix::TreeLabel(label) << (i < n ? ",\n" : ";\n");
  }
  if (userTerminated)
    out << "[NOTE: ORMEL Run was terminated before termination condition was reached!\nLikelihood "
           "scores, topologies and model estimates obtained may not be fully optimal!]"
        << "\n";
  out << "tree best = [&U][" << best.score << "][";
  OutputModel(best.GetModel(), out);
  out << "]";
  // From the tree on, numbers are fixed with eight decimals: the PAUP* block gets the model
  // values in the same digits as the branch lengths.
  out << std::fixed << std::setprecision(8);
  out << treeText << ";\n";
  out << "end;\n";
  OutputPaupBlock(best.GetModel(), fileName, out);
  if (userTerminated)
    out << "[! ****NOTE: ORMEL Run was terminated before termination condition was "
           "reached!\nLikelihood scores, topologies and model estimates obtained may not be "
           "fully optimal!****]"
        << "\n";
  return out.str();
}

std::string PhylipTreeText(const std::string& tree, const DataMatrix& data) {
  std::string out;
  out.reserve(tree.size() * 2);
  for (size_t at = 0; at < tree.size();) {
    const char c = tree[at];
    if (c == ':') {
      // A branch length, digits and all, up to the next separator.
      while (at < tree.size() && tree[at] != ',' && tree[at] != ')') out += tree[at++];
    } else if (c >= '0' && c <= '9') {
      int taxon = 0;
      while (at < tree.size() && tree[at] >= '0' && tree[at] <= '9')
        taxon = taxon * 10 + (tree[at++] - '0');
      out += DataMatrix::TreeLabel(data.TaxonLabel(taxon - 1));
    } else {
      out += c;
      ++at;
    }
  }
  out += ';';
  return out;
}

bool Population::WriteBestTree(const std::string& fileName) {
  MakeTreeText(Best());
  std::string problem;
  bool written = ReplaceFile(fileName, BestTreeFileText(fileName), problem);
  if (written && outputPhylipTree)
    written = ReplaceFile(fileName + ".phy", PhylipTreeText(treeText, *data), problem);
  resultWriteError = written ? std::string() : problem;
  return written;
}
