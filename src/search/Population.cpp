#include "search/Population.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "likelihood/BranchOptimizer.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/InternalStates.h"
#include "likelihood/KernelThreads.h"
#include "likelihood/ModelOptimizer.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "search/Checkpoint.h"
#include "search/Interrupt.h"
#include "search/RunSettings.h"
#include "search/SprRound.h"
#include "tree/Bipartition.h"
#include "tree/Constraint.h"
#include "tree/SwapList.h"
#include "tree/Tree.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// A child that falls this far (in units of 1 / selectionintensity) below the best has a
// selection weight below e^-11.5, about 1e-5: its arrays are worth more to the others.
constexpr double kHopelessDistance = 11.5;

// A bound on the rounds of model and branch optimisation at a precision step; they
// usually converge in two or three, and the final optimisation finishes the job.
constexpr int kMaxStallRounds = 10;

// The final optimisation's precision halves from pass to pass down to this floor.
constexpr double kFinalPrecisionFloor = 1e-10;
// Passes 1 to 9 always run; later ones only while a pass still gains more than this.
constexpr int kFinalMinimumPasses = 10;
constexpr double kFinalGainToContinue = 0.00001;
// A guard against a surface so flat that every round still gains a little: the rounds stop
// here whatever they gain.
constexpr int kMaxFinalRounds = 200;
// Substitutions per alignment (lengths times sites) given to floor branches for the second
// try of the final optimisation.
constexpr double kLiftedSubstitutions = 3.0;
constexpr double kRoundsStillToGain = 20.0;

// Settings whose values would make the loop divide by zero or index nothing.
void CheckSearchSettings(const RunSettings& s) {
  const struct {
    const char* key;
    int value;
  } atLeastOne[] = {{"nindivs", s.nindivs}, {"logevery", s.logevery}, {"saveevery", s.saveevery},
      {"intervallength", s.intervallength}, {"intervalstostore", s.intervalstostore}};
  for (const auto& setting : atLeastOne)
    if (setting.value < 1)
      throw ErrorException("%s must be at least 1 (it is %d)", setting.key, setting.value);
}

}  // namespace

Population::Population()
    : bestScore(std::numeric_limits<double>::lowest()),
      prevBestScore(std::numeric_limits<double>::lowest()),
      startTime(std::time(nullptr)) {}

Population::~Population() {
  // The trees go first: their holders index into the pool, which goes after them.
  indiv.clear();
  newIndiv.clear();
  spareTrees.clear();
  treeStore.clear();
  keptBest.reset();
  keptBestTree.reset();
}

int Population::ElapsedSeconds() const { return static_cast<int>(std::time(nullptr) - startTime); }

void Population::Setup(const RunSettings& s, HKYData& d) {
  settings = &s;
  data = &d;
  startTime = std::time(nullptr);
  CheckSearchSettings(s);
  // Before anything is allocated for the population: the pool and the trees need these.
  if (d.NTax() < Tree::kMinTaxa)
    throw ErrorException("A tree needs at least %d taxa; the data matrix has %d.", Tree::kMinTaxa,
        d.NTax());
  CondLikePool::CheckPopulationSize(s.nindivs, d.NTax());
  numIndivs = s.nindivs;

  ApplyModelSettings(s, context.modelSpec);

  schedule = std::make_unique<MutationSchedule>(s);

  refineStart = s.refinestart;
  outputEachBetterTopology = s.outputeachbettertopology;
  outputMostlyUselessFiles = s.outputmostlyuselessfiles;
  outputPhylipTree = s.outputphyliptree;
  enforceTermConditions = s.enforcetermconditions;
  genThreshForTopoTerm = s.genthreshfortopoterm;
  precisionWait = s.intervallength * s.intervalstostore;
  sprClimbStall = s.sprclimbstall;
  if (s.stallgenpertaxon > 0) {
    const double intervals =
        std::ceil(std::min(s.stallgenpertaxon * d.NTax(), 1e9) / s.intervallength);
    const int scaled = static_cast<int>(std::min(std::max(1.0, intervals) * s.intervallength, 1e9));
    genThreshForTopoTerm = std::min(genThreshForTopoTerm, scaled);
    precisionWait = std::min(precisionWait, scaled);
    sprClimbStall = std::min(sprClimbStall, scaled);
    recentIntervals = std::max(1, std::min(s.intervalstostore, scaled / s.intervallength));
  }
  if (s.genthreshpertaxon > 0)
    genThreshForTopoTerm = std::max(genThreshForTopoTerm,
        static_cast<int>(std::min(std::ceil(s.genthreshpertaxon * d.NTax()), 1e9)));
  scoreThreshForTerm = s.scorethreshforterm;
  searchGenThreshForTopoTerm = genThreshForTopoTerm;
  searchScoreThreshForTerm = scoreThreshForTerm;
  significantTopoChange = s.significanttopochange;
  bootstrapReps = s.bootstrapreps;
  inferInternalStateProbs = s.inferinternalstateprobs;
  bootstrapAfterSearch = s.bootstrapreps > 0 && s.bootstrapsearch;
  replicateMode =
      (s.bootstrapreps == 0 || bootstrapAfterSearch) && (s.searchreps > 1 || s.searchtime > 0);
  runSeed = context.moves.random.InitialSeed();
  checkpointPrefix = s.ofprefix;
  finalModelOpt = s.finalmodelopt;
  finalOptPrec = s.finaloptprec;

  OpenLogs();
  d.MakeTipStrings();
  d.CalcEmpiricalFreqs(s.empiricalambiguity == "proportional"
                           ? HKYData::AmbiguityShare::kProportional
                           : HKYData::AmbiguityShare::kEven);

  // The pool comes before the individuals: a population its memory budget cannot hold is
  // refused before anything is allocated for it.
  const int rateCats = context.modelSpec.numRateCats;
  context.likelihood.pool.Setup(s.MemoryBudget(), d.NTax(), d.NChar(), rateCats);

  const size_t n = static_cast<size_t>(numIndivs);
  indiv.clear();
  newIndiv.clear();
  for (size_t i = 0; i < n; ++i) {
    indiv.push_back(std::make_unique<Individual>(context.modelSpec));
    newIndiv.push_back(std::make_unique<Individual>(context.modelSpec));
  }
  selectionTable.assign(n, SelectionEntry{});
  topologies.assign(n, TopologyRecord{});
  for (size_t i = 0; i < n; ++i) {
    topologies[i].members.reserve(n);
    topologies[i].members.push_back(static_cast<int>(i));
    indiv[i]->topologyIndex = static_cast<int>(i);
  }
  numTopologies = numIndivs;
  treeStore.reserve(2 * n);
  spareTrees.reserve(2 * n);
  splitsA.reserve(static_cast<size_t>(d.NTax()));
  splitsB.reserve(static_cast<size_t>(d.NTax()));
  // Room for every length at ten decimals and every taxon number, so the text never grows.
  treeText.reserve(static_cast<size_t>(d.NTax()) * 40);

  // Before the evaluation is set up, which sizes the threads' per-block scratch.
  SetKernelThreadCount(ChooseKernelThreadCount(s.numthreads, d.NChar(), AvailableCores()));
  context.likelihood.Prepare(d);

  ResetMoveSettings();
  context.modelMutationShape = s.gammashapemodel;
  // A kick radius of 0 lets the kick move subtrees anywhere.
  sprRound.reset(s.sprclimbradius > 0 ? new SprRound(context, s.sprclimbradius, s.sprkickmoves,
                                            s.sprkickradius > 0 ? s.sprkickradius : -1,
                                            2 * d.NTax(), s.sprclimbfloorfree)
                                      : nullptr);
}

void Population::ResetMoveSettings() {
  context.moves.settings = settings->TreeMoveSettings();
  context.likelihood.treeRejectionThreshold = settings->treerejectionthreshold;
  context.likelihood.rescaleEvery = LikelihoodContext::kInitialRescaleEvery;
}

void Population::ResetSearchState() {
  schedule = std::make_unique<MutationSchedule>(*settings);
  context.moves.swaps.Clear();
  ResetMoveSettings();
  generation = 0;
  lastTopoImprovement = 0;
  lastPrecReduction = 0;
  bestIndex = 0;
  bestScore = prevBestScore = std::numeric_limits<double>::lowest();
  repeatedStart = true;
}

std::unique_ptr<Tree>& Population::StoreSlotOf(const Tree* tree) {
  for (auto& slot : treeStore)
    if (slot.get() == tree) return slot;
  treeStore.emplace_back();
  return treeStore.back();
}

Tree* Population::TakeSpareTree() {
  if (spareTrees.empty()) {
    treeStore.push_back(std::make_unique<Tree>(*data));
    return treeStore.back().get();
  }
  Tree* tree = spareTrees.back();
  spareTrees.pop_back();
  return tree;
}

void Population::SetStartingConditions() {
  CondLikePool& pool = context.likelihood.pool;
  for (auto* array : {&indiv, &newIndiv})
    for (auto& individual : *array)
      if (individual->tree != nullptr) pool.ReturnAllHolders(*individual->tree);

  Individual& first = *indiv[0];
  first.GetModel().SetDefaultModelParameters(*data);
  const ModelSpecification& modelSpec = context.modelSpec;
  std::unique_ptr<Tree>& slot = StoreSlotOf(first.tree);
  // Both starts without a file take the model's default values, so neither can supply a
  // fixed one.
  const bool stepwise = settings->streefname == "stepwise";
  if (settings->streefname == "random" || stepwise) {
    if (modelSpec.fixStateFreqs && !modelSpec.empiricalStateFreqs && !modelSpec.equalStateFreqs)
      throw ErrorException(
          "state frequencies specified as fixed, but no\nstarting condition file (streefname) "
          "specified!!");
    if (modelSpec.fixAlpha)
      throw ErrorException(
          "alpha parameter specified as fixed, but no\nstarting condition file (streefname) "
          "specified!!");
    if (modelSpec.fixInvariantSites)
      throw ErrorException(
          "proportion of invariant sites specified as fixed, but no\nstarting condition file "
          "(streefname) specified!!");
    if (modelSpec.fixRelativeRates)
      throw ErrorException(
          "relative rate matrix specified as fixed, but no\nstarting condition file "
          "(streefname) specified!!");
    const bool constrained = !context.moves.constraints.Empty();
    if (stepwise) {
      if (constrained)
        MessageLog::Print(
            "creating parsimony stepwise-addition starting tree (compatible with constraints)...");
      else
        MessageLog::Print("creating parsimony stepwise-addition starting tree...");
      const int64_t steps = first.MakeStepwiseTree(context, slot, *data);
      MessageLog::Print("parsimony length of starting tree: %lld", static_cast<long long>(steps));
    } else {
      if (constrained)
        MessageLog::Print("creating random starting tree (compatible with constraints)...");
      else
        MessageLog::Print("creating random starting tree...");
      first.MakeRandomTree(context, slot, *data);
    }
  } else {
    MessageLog::Print("Obtaining starting conditions from file %s", settings->streefname.c_str());
    first.ReadStartingConditions(context, slot, *data, settings->streefname, 0, false);
  }

  if (schedule->modelWeight == 0) {
    if (!modelSpec.empiricalStateFreqs && !modelSpec.equalStateFreqs &&
        !modelSpec.gotStateFreqsFromFile)
      throw ErrorException(
          "If model mutation weight is set to zero, state frequencies must be\nset to equal, set "
          "to empirical or specified in a starting file!");
    if (modelSpec.numRateCats > 1 && !modelSpec.flexRates && !modelSpec.gotAlphaFromFile)
      throw ErrorException(
          "If model mutation weight is set to zero, alpha parameter must be\nspecified in a "
          "starting file!");
    if (modelSpec.numRateCats > 1 && modelSpec.flexRates && !modelSpec.gotFlexFromFile)
      throw ErrorException(
          "If model mutation weight is set to zero, flex rates must be\nspecified in a starting "
          "file!");
    if (modelSpec.includeInvariantSites && !modelSpec.gotPinvFromFile)
      throw ErrorException(
          "If model mutation weight is set to zero, proportion of invariant sites must be\n"
          "specified in a starting file!");
    if (modelSpec.nst > 1 && !modelSpec.gotRmatFromFile)
      throw ErrorException(
          "If model mutation weight is set to zero, relative rate matrix must be\n specified in "
          "a starting file!");
  }

  first.tree->CheckForPolytomies();
  first.tree->RebalanceRoot(&context.likelihood.pool);
  first.AttachModel();
  first.dirty = true;
  first.UpdateScore(context.likelihood);
  // A base frequency of 0 for a base of the data, or a branch length far beyond any the
  // search makes, leaves a likelihood of 0 or an overflow; no generation could improve on it
  // and branch-length optimisation would fail with a message that blames the program.
  if (!std::isfinite(first.score))
    throw ErrorException(
        "The starting tree and model give the data a log-likelihood of %g, so no search can start "
        "from them.\nCheck the base frequencies and branch lengths in %s.",
        first.score, settings->streefname.c_str());

  if (!bootstrapReplicate) {
    if (!repeatedStart) modelSpec.PrintModelReport();
    if (first.GetModel().ParamsToMutate().empty()) {
      if (!repeatedStart)
        MessageLog::Print(
            "NOTE: Model contains no mutable parameters!\nSetting model mutation weight to "
            "zero.\n");
      schedule->modelWeight = 0;
      schedule->Recompute();
    }
  }
  MessageLog::Print("Initial ln Likelihood: %.4f", first.score);

  first.tree->CalcBipartitions();
  first.tree->StandardizeBipartitions();

  if (refineStart) {
    first.RefineStart(context, schedule->modelWeight != 0, schedule->precision);
    first.UpdateScore(context.likelihood);
    MessageLog::Print("lnL after optimization: %.4f", first.score);
  }

  bestScore = prevBestScore = first.score;

  for (int i = 1; i < numIndivs; ++i) {
    Individual& other = *indiv[static_cast<size_t>(i)];
    other.CopyFrom(
        context.likelihood.pool, first, other.tree != nullptr ? other.tree : TakeSpareTree());
    other.AttachModel();
  }
  // Two Tree objects per individual cover every generation: a child needs a spare only when
  // its parent's tree went to a sibling, and at most one tree per child is in use.
  while (treeStore.size() < 2 * static_cast<size_t>(numIndivs)) {
    treeStore.push_back(std::make_unique<Tree>(*data));
    spareTrees.push_back(treeStore.back().get());
  }

  RebuildTopologyRecords(indiv);
  CalcFitness();
}

void Population::SortSelection(int lo, int hi) {
  auto at = [this](int k) -> SelectionEntry& { return selectionTable[static_cast<size_t>(k)]; };
  for (;;) {
    const double pivot = at((lo + hi) / 2).value;
    int i = lo, j = hi;
    do {
      while (at(i).value < pivot && i < hi) ++i;
      while (pivot < at(j).value && j > lo) --j;
      if (j < i) break;
      std::swap(at(i), at(j));
      ++i;
      if (j != 0) --j;
    } while (i <= j);
    if (lo < j) SortSelection(lo, j);
    lo = i;
    if (i >= hi) return;
  }
}

void Population::CalcFitness() {
  const size_t n = static_cast<size_t>(numIndivs);
  for (size_t i = 0; i < n; ++i) {
    Individual& individual = *indiv[i];
    if (individual.dirty) individual.UpdateScore(context.likelihood);
    selectionTable[i] = {static_cast<int>(i), individual.score};
  }
  SortSelection(0, numIndivs - 1);
  bestIndex = selectionTable[n - 1].index;
  const double best = Best().score;
  if (prevBestScore < best) {
    prevBestScore = bestScore;
    bestScore = best;
  }
  CondLikePool& pool = context.likelihood.pool;
  if (pool.MemLevel() > 0) {
    // With the holdover copies gone (holdover 0) the best may get worse; the arrays kept
    // must be those of the tree that is best now.
    prevBestScore = bestScore = best;
    for (size_t i = 0; i < n; ++i)
      if (static_cast<int>(i) != bestIndex) pool.ReleaseTreeReservation(*indiv[i]->tree);
    pool.ReserveTree(*Best().tree);
  }

  const double s = settings->selectionintensity;
  double total = 0;
  for (size_t k = 0; k < n; ++k) {
    SelectionEntry& entry = selectionTable[k];
    entry.value =
        k + 1 < n ? std::exp(-s * (best - entry.value)) : std::exp(-s * settings->holdoverpenalty);
    total += entry.value;
  }
  double running = 0;
  for (auto& entry : selectionTable) {
    running += entry.value / total;
    entry.value = running;
  }
}

void Population::SelectParents() {
  RandomSource& random = context.moves.random;
  const size_t n = static_cast<size_t>(numIndivs);
  for (size_t i = 0; i < n; ++i) {
    int p;
    if (static_cast<int>(i) < settings->holdover) {
      p = bestIndex;
    } else {
      const double r = random.Uniform();
      size_t k = 0;
      while (k + 1 < n && !(selectionTable[k].value > r)) ++k;
      p = selectionTable[k].index;
    }
    Individual& child = *newIndiv[i];
    Individual& parent = *indiv[static_cast<size_t>(p)];
    child.parent = p;
    child.topologyIndex = parent.topologyIndex;
    parent.hasOffspring = true;
  }
  for (auto& record : topologies) record.cursor = 0;
}

void Population::Reproduce() {
  for (auto& slot : newIndiv) {
    Individual& child = *slot;
    Individual& p = *indiv[static_cast<size_t>(child.parent)];
    if (!p.treeHandedOn) {
      child.tree = p.tree;
      child.score = p.score;
      child.GetModel().CopyModel(p.GetModel());
      child.dirty = p.dirty;
      child.topologyIndex = p.topologyIndex;
      p.treeHandedOn = true;
      continue;
    }
    TopologyRecord& record = topologies[static_cast<size_t>(p.topologyIndex)];
    Individual* holder = nullptr;
    if (record.members.size() > 1) {
      // Members passed over stay unusable for the rest of the generation (they are parents
      // or gave their tree away already), so the walk never needs to look back.
      while (record.cursor < record.members.size()) {
        Individual& k = *indiv[static_cast<size_t>(record.members[record.cursor++])];
        if (!k.hasOffspring && !k.treeHandedOn && &k != &p) {
          holder = &k;
          break;
        }
      }
    }
    if (holder != nullptr) {
      child.CopyReusingTree(context.likelihood.pool, p, *holder);
      holder->treeHandedOn = true;
    } else {
      child.CopyFrom(context.likelihood.pool, p, TakeSpareTree());
    }
  }
}

void Population::RebuildTopologyRecords(std::vector<std::unique_ptr<Individual>>& array) {
  for (auto& individual : array)
    if (individual->topologyIndex == -1) individual->topologyIndex = numTopologies++;
  for (auto& record : topologies) record.members.clear();
  for (size_t i = 0; i < array.size(); ++i)
    topologies[static_cast<size_t>(array[i]->topologyIndex)].members.push_back(static_cast<int>(i));
  for (int r = 0; r < numTopologies;) {
    if (!topologies[static_cast<size_t>(r)].members.empty()) {
      ++r;
      continue;
    }
    // Swapping the empty record to the end moves the member lists without copying them.
    std::rotate(topologies.begin() + r, topologies.begin() + r + 1, topologies.end());
    --numTopologies;
    for (int later = r; later < numTopologies; ++later)
      for (int member : topologies[static_cast<size_t>(later)].members)
        array[static_cast<size_t>(member)]->topologyIndex = later;
  }
}

void Population::DropArraysOfUnusedTree(Tree& tree) {
  CondLikePool& pool = context.likelihood.pool;
  auto drop = [&pool](int& index) {
    if (index < 0) return;
    const CondLikeHolder& holder = pool.Holder(index);
    if (holder.numAssigned == 1 && holder.theArray != nullptr) index = pool.MakeHolderStale(index);
  };
  auto dropNode = [&drop](TreeNode* node) {
    drop(node->claIndexDown);
    drop(node->claIndexUL);
    drop(node->claIndexUR);
  };
  dropNode(tree.root);
  for (int i = tree.numTipsTotal + 1; i < tree.numNodesTotal; ++i) dropNode(tree.Node(i));
}

void Population::NextGeneration() {
  SelectParents();
  Reproduce();
  RebuildTopologyRecords(newIndiv);

  CondLikePool& pool = context.likelihood.pool;
  for (auto& individual : indiv) {
    if (individual->treeHandedOn || individual->tree == nullptr) continue;
    pool.ReturnAllHolders(*individual->tree);
    spareTrees.push_back(individual->tree);
    individual->tree = nullptr;
  }
  for (auto& child : newIndiv) child->AttachModel();

  const double outgoingBest = Best().score;
  const double hopeless = kHopelessDistance / settings->selectionintensity;
  for (int i = std::max(settings->holdover, 0); i < numIndivs; ++i) {
    Individual& child = *newIndiv[static_cast<size_t>(i)];
    child.Mutate(context, *schedule, schedule->precision, bestScore);
    if (child.score < outgoingBest - hopeless) DropArraysOfUnusedTree(*child.tree);
    if ((child.mutationType & MUT_TOPOLOGY) != 0) {
      auto& members = topologies[static_cast<size_t>(child.topologyIndex)].members;
      if (members.size() > 1) {
        members.erase(std::find(members.begin(), members.end(), i));
        child.topologyIndex = numTopologies++;
        topologies[static_cast<size_t>(child.topologyIndex)].members.assign(1, i);
      }
    }
  }
  RebuildTopologyRecords(newIndiv);

  for (auto& individual : indiv) {
    individual->hasOffspring = false;
    individual->treeHandedOn = false;
    individual->mutationType = 0;
    individual->brlenMutationCount = 0;
    // A tree handed on belongs to the child now; nothing may reach it from here.
    individual->tree = nullptr;
  }
  indiv.swap(newIndiv);
  CalcFitness();
}

void Population::StepGeneration() {
  ++generation;
  NextGeneration();
  RecordGeneration();
}

void Population::SortedSplits(Tree& tree, std::vector<const Bipartition*>& splits) {
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  splits.clear();
  for (int i = tree.numTipsTotal + 1; i < tree.numNodesTotal; ++i)
    splits.push_back(&tree.Node(i)->bipart);
  std::sort(splits.begin(), splits.end(),
      [](const Bipartition* a, const Bipartition* b) { return Bipartition::Compare(*a, *b) < 0; });
}

void Population::RecordGeneration() {
  GenerationOutcome outcome;
  outcome.generation = generation;
  outcome.startingScore = OutgoingIndiv(0).score;
  outcome.significantTopoChange = significantTopoChange;
  outcome.individuals = &indiv;
  outcome.bestIndex = bestIndex;
  outcome.sameTopologyAsFirst = [this](const Individual& other) {
    return SameTopology(Indiv(0), other);
  };
  outcome.swaps = &context.moves.swaps;
  const ScheduleFindings found = schedule->Record(outcome);
  if (found.topologyImproved) lastTopoImprovement = generation;
  if (found.bestImprovedTopology) WriteTreeLogLine(Best().mutationType);
  if (found.recomputed && outputMostlyUselessFiles) WriteProbLogLine(generation);
  if (found.recomputed) TraceShares();
}

void Population::TraceShares() {
  const MutationSchedule& m = *schedule;
  RunTrace::Shares shares{};
  shares.topology = m.topoProb;
  shares.model = m.modelProb;
  shares.branchLengths = 1.0 - m.topoProb - m.modelProb;
  shares.nni = m.nniProb;
  shares.randomSpr = m.randSprProb;
  shares.limitedSpr = m.limSprProb;
  trace.AddShares(generation, shares);
}

bool Population::SameTopology(const Individual& a, const Individual& b) {
  if (a.tree == b.tree) return true;
  SortedSplits(*a.tree, splitsA);
  SortedSplits(*b.tree, splitsB);
  if (splitsA.size() != splitsB.size()) return false;
  for (size_t k = 0; k < splitsA.size(); ++k)
    if (!Bipartition::Equals(*splitsA[k], *splitsB[k])) return false;
  return true;
}

int Population::SecondsLeftAtLeast() const {
  const int elapsed = ElapsedSeconds();
  if (generation < 1 || elapsed < 1) return -1;
  const double perGeneration = static_cast<double>(elapsed) / generation;
  // The fewest generations the termination rule needs from here: each step the precision
  // still has to go down waits for a whole history without improvement, and the last one for
  // the topology threshold.
  long generations = static_cast<long>(settings->stopgen) - generation;
  if (enforceTermConditions) {
    const double steps = schedule->precisionStep > 0
                             ? std::ceil((schedule->precision - schedule->minPrecision) /
                                         schedule->precisionStep - 1e-9)
                             : 0.0;
    const int last = std::max(lastTopoImprovement, lastPrecReduction);
    const long rule = static_cast<long>(steps) * precisionWait +
                      std::max(0L, static_cast<long>(last) + genThreshForTopoTerm - generation);
    generations = std::min(generations, rule);
  }
  double seconds = static_cast<double>(std::max(0L, generations)) * perGeneration;
  seconds = std::min(seconds, static_cast<double>(settings->stoptime - kTimeLimitMargin - elapsed));
  return static_cast<int>(std::max(0.0, seconds));
}

void Population::PrintProgressLine() {
  char left[32] = "";
  if (!bootstrapReplicate)
    if (const int seconds = SecondsLeftAtLeast(); seconds >= 0)
      std::snprintf(left, sizeof left, ">= %d s", seconds);
  MessageLog::Print("\t%-10d%-15.4f%-10.3f\t%-10d%-10d%s", generation, Best().score,
      schedule->precision, lastTopoImprovement, ElapsedSeconds(), left);
}

bool Population::AskToStop() {
  const char key = PromptKey("Perform final branch-length optimization and terminate now? (y/n)");
  if (key == 'y') {
    userTerminated = true;
    RestoreDefaultInterrupt();
    return true;
  }
  interruptRequested = 0;
  InstallInterruptHandler();
  MessageLog::Print("continuing ...");
  return false;
}

int Population::SprRoundDue() const {
  if (sprRound == nullptr) return 0;
  const int stall = generation - lastTopoImprovement, every = sprClimbStall;
  if (stall < every || stall / every == (stall - schedule->intervalLength) / every) return 0;
  return stall / every;
}

void Population::RunSprRound(bool kick) {
  Individual& best = Best();
  const double before = best.score;
  Tree* spare = TakeSpareTree();
  SprRoundOutcome outcome;
  if (kick) {
    Tree* otherSpare = TakeSpareTree();
    outcome = sprRound->Kick(best, spare, otherSpare, schedule->precision, significantTopoChange);
    spareTrees.push_back(otherSpare);
    MessageLog::Print(
        "SPR kick (%d moves, then radius %d): %d moves tried, %d taken, kicked lnL "
        "%.4f -> %.4f, best %.4f -> %.4f",
        sprRound->KickMoves(), sprRound->Radius(), outcome.movesTried, outcome.movesTaken,
        outcome.startScore, outcome.climbedScore, before, best.score);
  } else {
    outcome = sprRound->Climb(best, spare, schedule->precision, significantTopoChange);
    MessageLog::Print("SPR round (radius %d): %d moves tried, %d taken, lnL %.4f -> %.4f",
        sprRound->Radius(), outcome.movesTried, outcome.movesTaken, before, best.score);
  }
  spareTrees.push_back(spare);
  if (!outcome.improved) return;
  if (!outcome.newTopology) {
    // Better branch lengths on the same topology: the stall of the topology goes on.
    CalcFitness();
    return;
  }
  // Its holdover copies still have the old topology: the best needs a record of its own.
  auto& members = topologies[static_cast<size_t>(best.topologyIndex)].members;
  if (members.size() > 1) {
    members.erase(std::find(members.begin(), members.end(), bestIndex));
    best.topologyIndex = numTopologies++;
    topologies[static_cast<size_t>(best.topologyIndex)].members.assign(1, bestIndex);
  }
  RebuildTopologyRecords(indiv);
  lastTopoImprovement = generation;
  // As after any topology improvement of the best: the moves remembered were those of the
  // tree left behind.
  context.moves.swaps.Clear();
  CalcFitness();
  WriteTreeLogLine(MUT_LIMSPR);
}

bool Population::EndOfInterval() {
  const int history = schedule->intervalLength * schedule->intervalsToStore;
  if (const int due = SprRoundDue(); due == 1 || (due > 1 && sprRound->KickMoves() > 0))
    RunSprRound(due > 1);
  const int last = std::max(lastTopoImprovement, lastPrecReduction);
  if (generation - last >= precisionWait && schedule->ReducePrecision()) {
    const double before = bestScore;
    lastPrecReduction = generation;
    trace.AddPrecision(generation, schedule->precision);
    OptimizeAllBranches(context.likelihood, *Best().tree, schedule->precision);
    Best().dirty = true;
    // Once the topology has stalled, the population's small model mutations creep towards the
    // optimum of the model for thousands of generations, and the termination rule waits for
    // that creep to end; one pass of the optimiser gets there at once and scores the
    // topology moves that follow under the better model.
    if (settings->stallmodelopt && schedule->modelWeight != 0) OptimizeModelAndBranches(Best());
    CalcFitness();
    // What the step's own optimisation gained would hold the termination rule back for a
    // whole history, however short the waits for a small tree are.
    if (settings->stallgenpertaxon > 0) schedule->intervalStartScore += bestScore - before;
    MessageLog::Print(
        "opt. precision reduced, optimizing branchlengths:%.4f -> %.4f", before, bestScore);
  }
  const bool terminate = enforceTermConditions && TerminationReached(history);
  // After the precision step, and only while the search goes on: a restart continues with the
  // next generation from exactly the state the search itself continued with, and a run
  // killed after it ended replays from the checkpoint before and ends at the same generation.
  if (!terminate && settings->writecheckpoints && generation % history == 0) WriteCheckpoint();
  return terminate;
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
  logs.WriteFinalScore(best.score);
  if (!bootstrapReplicate) {
    // Search replicates write the result files once, from the best of them.
    if (!replicateMode) WriteBestTree(resultFiles.BestTreeFileName());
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
  best.dirty = true;
  best.UpdateScore(context.likelihood);
  int round = ConvergeRounds(best, optimizeModel, 1);
  if (round > kMaxFinalRounds) return;

  // Branches at the floor are where the rounds most often stop at an optimum that is not the
  // tree's best: the length the floor branch lacks sits on a neighbour (a cherry's branch
  // long, one of its tips at the floor, where the tip long and the cherry branch at the floor
  // is higher), and no step on one branch at a time crosses between the two. Started again
  // with those branches a few substitutions long, the rounds fall to whichever side is
  // higher (batrabv: 0.29 ln L on one topology, found from 2 to 10 substitutions).
  const Tree& tree = *best.tree;
  std::vector<double> lengths(static_cast<size_t>(tree.numNodesTotal));
  int atFloor = 0;
  for (int i = 1; i < tree.numNodesTotal; ++i) {
    lengths[static_cast<size_t>(i)] = tree.Node(i)->dlen;
    if (tree.Node(i)->dlen < TreeSettings::floorLikeBrlen) ++atFloor;
  }
  if (atFloor == 0) return;
  const double lifted = kLiftedSubstitutions / std::max(1, data->TotalNChar());
  Model model(best.tree->mod->Settings());
  model.CopyModel(*best.tree->mod);
  const double firstScore = best.score;
  for (int i = 1; i < tree.numNodesTotal; ++i)
    if (tree.Node(i)->dlen < TreeSettings::floorLikeBrlen) best.tree->Node(i)->dlen = lifted;
  context.likelihood.pool.MakeAllHoldersStale(*best.tree);
  best.dirty = true;
  best.UpdateScore(context.likelihood);
  MessageLog::Print(
      "\t%d branches at the floor lengthened to %.6f: %.4f", atFloor, lifted, best.score);
  ConvergeRounds(best, optimizeModel, round, firstScore);
  if (best.score > firstScore) return;
  for (int i = 1; i < tree.numNodesTotal; ++i)
    best.tree->Node(i)->dlen = lengths[static_cast<size_t>(i)];
  best.tree->mod->CopyModel(model);
  context.likelihood.pool.MakeAllHoldersStale(*best.tree);
  best.dirty = true;
  best.UpdateScore(context.likelihood);
  MessageLog::Print("\tthe lengths before are kept: %.4f", best.score);
}

int Population::ConvergeRounds(Individual& best, bool optimizeModel, int round, double toBeat) {
  const int first = round;
  const RoundsEnd end = OptimizeInRounds(context.likelihood, *best.tree, finalOptPrec,
      optimizeModel, kMaxFinalRounds - first + 1, [&](const OptimizationRound& r) {
        const int number = first + r.round - 1;
        if (optimizeModel)
          MessageLog::Print("\tround %d %.4f (branches=%.4f model=%.4f joint=%.4f)", number,
              r.lnL, r.branchGain, r.modelGain, r.jointGain);
        else
          MessageLog::Print("\tround %d %.4f", number, r.lnL);
        // Rounds gain less and less: one that leaves the score below toBeat by more than many
        // times its own gain will not get there.
        return r.gain >= finalOptPrec && r.lnL + kRoundsStillToGain * r.gain < toBeat;
      });
  best.score = best.tree->lnL;
  best.dirty = false;
  const int last = first + end.rounds - 1;
  if (!end.stoppedByCaller && last == kMaxFinalRounds && end.lastGain >= finalOptPrec)
    MessageLog::Print(
        "\tstopped after %d rounds, the last one still gaining %.6f", last, end.lastGain);
  return last + 1;
}

bool Population::WriteBestTree(const std::string& fileName) {
  MakeTreeText(Best());
  return resultFiles.WriteBestTree(
      fileName, Best().score, Best().GetModel(), treeText, userTerminated, outputPhylipTree);
}

void Population::OpenLogs() {
  resultFiles.SetNames(settings->ofprefix, settings->restart, *data);
  RunLogs::Choice choice;
  choice.mostlyUselessFiles = outputMostlyUselessFiles;
  choice.eachBetterTopology = outputEachBetterTopology;
  choice.swapLog = settings->uniqueswapbias != 1.0;
  logs.Open(resultFiles, *data, *schedule, context.moves.random.InitialSeed(), choice);
  if (bootstrapReps > 0) resultFiles.BeginBootstrapFiles();
  // The headers are on disk (or the run stops here) before any search work is spent.
  logs.Flush();
}

void Population::WriteRunLogLine() {
  logs.WriteRunLogLine(generation, Best().score, ElapsedSeconds(), schedule->precision);
}

void Population::WriteFateLogRows() {
  logs.WriteFateLogRows(generation, indiv, numIndivs, ElapsedSeconds(), schedule->precision);
}

void Population::WriteProbLogLine(int gen) { logs.WriteProbLogLine(gen, *schedule); }

void Population::WriteSwapLogLine() { logs.WriteSwapLogLine(generation, context.moves.swaps); }

void Population::WriteTreeLogLine(int mutationCode) {
  if (!logs.HasTreeLog()) return;
  MakeTreeText(Best());
  logs.WriteTreeLogLine(generation, mutationCode, Best().score, Best().GetModel(), treeText);
}

void Population::CloseLogs() {
  // Rank 0 of a bootstrap spread over processes holds no tree of its own: no final line.
  if (logs.HasTreeLog() && Best().tree != nullptr)
    MakeTreeText(Best());
  else
    treeText.clear();
  logs.Close(userTerminated, generation, Best().score, Best().GetModel(), treeText);
}

CheckpointCounters Population::Counters() const {
  return {context.moves.random.CurrentValue(), generation, ElapsedSeconds(), lastTopoImprovement,
      lastPrecReduction};
}

void Population::RestoreCounters(const CheckpointCounters& counters) {
  context.moves.random.Restore(counters.randomValue, counters.randomValue);
  generation = counters.generation;
  startTime -= static_cast<std::time_t>(counters.elapsedSeconds);
  lastTopoImprovement = counters.lastTopoImprovement;
  lastPrecReduction = counters.lastPrecReduction;
}

void Population::WriteCheckpoint() {
  if (sharedReplicates) {
    WriteSharedCheckpoint();
    return;
  }
  CheckpointFiles files(*settings, *data);
  files.AddSchedule(*schedule);
  files.AddPopulation(Counters(), indiv, numIndivs);
  if (settings->uniqueswapbias > 0) files.AddSwaps(context.moves.swaps);
  if (replicateMode) files.Add(".reps.check", ReplicateCheckpointText());
  if (bootstrapPhase) files.Add(".boot.check", BootstrapCheckpointText() + BootstrapSearchText());
  files.Commit();
}

void Population::ReadCheckpoint() {
  MessageLog::Print("Reading checkpoint from previous run....\n");
  CheckpointFiles::FinishCommit(settings->ofprefix);
  const CheckpointFiles files(*settings, *data);
  // Inside a bootstrap replicate the population was saved on its resampled weights, which
  // must be in place before the population file is compared with the data.
  if (bootstrapReps > 0) ReadBootstrapCheckpoint();
  ReadSearchState(files, false);
  if (replicateMode) ReadReplicateCheckpoint();
  restoredFromCheckpoint = true;
}

void Population::ReadSearchState(const CheckpointFiles& files, bool fromNow) {
  files.ReadSchedule(*schedule, numIndivs);
  if (fromNow) startTime = std::time(nullptr);
  RestoreCounters(files.ReadPopulationHeader(numIndivs));

  const std::string popName = files.Name(".pop.check");
  for (int j = 0; j < numIndivs; ++j) {
    Individual& individual = Indiv(j);
    individual.GetModel().SetDefaultModelParameters(*data);
    try {
      individual.ReadStartingConditions(
          context, StoreSlotOf(individual.tree), *data, popName, j, true);
    } catch (const ErrorException& error) {
      // The reader's message says what is wrong but not that a checkpoint is the cause.
      throw CheckpointFiles::Mismatched(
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
      throw CheckpointFiles::Mismatched(popName,
          "individual " + std::to_string(j) + " gives the data a log-likelihood of " + score);
    }
  }

  context.moves.swaps.Clear();
  if (settings->uniqueswapbias > 0) files.ReadSwaps(context.moves.swaps);

  // As after fresh starting conditions: two Tree objects per individual.
  while (treeStore.size() < 2 * static_cast<size_t>(numIndivs)) {
    treeStore.push_back(std::make_unique<Tree>(*data));
    spareTrees.push_back(treeStore.back().get());
  }
  RebuildTopologyRecords(indiv);
  CalcFitness();
}

void Population::OptimizeModelAndBranches(Individual& best) {
  // Rounds until one gains less than the search's precision: lengths left short of their
  // optimum would be found by every later kick's own branch passes, a few hundredths at a
  // time, each of which the termination rule counts as progress (beast_anolis: 18 kicks of
  // such gains, 10600 generations where 6000 found the same tree).
  best.UpdateScore(context.likelihood);
  for (int round = 0; round < kMaxStallRounds; ++round) {
    const double before = best.score;
    OptimizeModelParameters(context.likelihood, *best.tree);
    best.score = best.tree->lnL;
    best.dirty = false;
    OptimizeAllBranches(context.likelihood, *best.tree, schedule->precision);
    best.dirty = true;
    best.UpdateScore(context.likelihood);
    if (!(best.score - before >= schedule->precision)) break;
  }
}

bool Population::TerminationReached(int history) const {
  const int sinceImprovement = generation - std::max(lastTopoImprovement, lastPrecReduction);
  // With the waits scaled to the taxa, the improvement is that of as many intervals as the
  // wait is long: the creep of the lengths over a whole history would hold a small tree's
  // search for all of it.
  double recent = schedule->recentImprovement;
  if (recentIntervals > 0) {
    recent = 0;
    for (int k = 0; k < recentIntervals; ++k)
      recent += schedule->intervalImprovement[static_cast<size_t>(k)];
    recent = std::max(0.0, recent);
    history = recentIntervals * schedule->intervalLength;
  }
  if ((sinceImprovement > genThreshForTopoTerm || schedule->topoProb == 0) &&
      recent < scoreThreshForTerm && schedule->precision == schedule->minPrecision) {
    if (schedule->topoProb > 0)
      MessageLog::Print("Reached termination condition!\nlast topological improvement at gen %d",
          lastTopoImprovement);
    else
      MessageLog::Print("Reached termination condition!\n");
    MessageLog::Print("Improvement over last %d gen = %.5f", history, recent);
    return true;
  }
  return false;
}

void Population::Run() {
  Search();
  FinishRun();
}

void Population::RunSearches() {
  if (replicateMode)
    RunReplicates();
  else
    Run();
}

bool Population::SavesBestTreeNow() {
  return !replicateMode || replicates.Empty() || Best().score > replicates.Best().lnL;
}

void Population::Search() {
  const bool continuing = restoredFromCheckpoint;
  if (restoredFromCheckpoint) {
    restoredFromCheckpoint = false;
    MessageLog::Print("Restarting Genetic Algorithm from checkpoint");
    MessageLog::Print("generation %d, seed %d, best lnL %.3f", generation,
        context.moves.random.InitialSeed(), bestScore);
  } else if (!bootstrapReplicate) {
    MessageLog::Print(
        "Running Genetic Algorithm with initial seed=%d", context.moves.random.InitialSeed());
  }
  CalcFitness();
  // Bootstrap replicates are numbered by the trace itself: the population counts only the
  // search replicates.
  // The further searches of a bootstrap replicate go on in its trace: the report counts
  // replicates.
  if (bootstrapReplicate) {
    if (bootstrapSearch == 1 || continuing) trace.BeginBootstrapReplicate();
  } else {
    trace.BeginReplicate(replicateNumber);
  }
  trace.AddScore(generation, Best().score, true);
  trace.AddPrecision(generation, schedule->precision);
  TraceShares();
  MessageLog::Print("\t%-10s%-15s%-10s%-10s  %-10s%s", "gen", "current_lnL", "precision",
      "last_tree_improvement", "seconds", "left (estimate)");
  PrintProgressLine();
  WriteRunLogLine();
  if (outputMostlyUselessFiles) WriteFateLogRows();
  InstallInterruptHandler();

  for (++generation; generation <= settings->stopgen; ++generation) {
    NextGeneration();
    RecordGeneration();
    trace.AddScore(generation, Best().score);
    if (outputMostlyUselessFiles) WriteFateLogRows();
    if (generation % settings->logevery == 0) WriteRunLogLine();
    if (generation % settings->saveevery == 0) {
      if (!bootstrapReplicate && SavesBestTreeNow() &&
          !WriteBestTree(resultFiles.BestTreeFileName()))
        MessageLog::Print(
            "\nERROR: %s\nThe search goes on; the file is tried again at the next "
            "save and at the end.\n",
            resultFiles.WriteError().c_str());
      PrintProgressLine();
      if (outputMostlyUselessFiles) WriteSwapLogLine();
    }
    if (interruptRequested == 1 && AskToStop()) break;
    if (generation % schedule->intervalLength == 0 && EndOfInterval()) break;
    if (settings->stoptime - ElapsedSeconds() < kTimeLimitMargin) {
      MessageLog::Print("time limit of %d seconds reached...", settings->stoptime);
      break;
    }
  }

  // A loop that ran out of generations left the counter one past the last.
  finishedGenerations = generation > settings->stopgen ? generation - 1 : generation;
  trace.AddScore(finishedGenerations, Best().score, true);
  FinalOptimization();
  trace.AddScore(finishedGenerations, Best().score, true);
  generation = -1;
  WriteRunLogLine();
}

void Population::FinishRun() {
  // The bootstrap of a combined run follows with the same logs; it ends the run itself.
  const bool last = !bootstrapReplicate && !bootstrapAfterSearch;
  if (last) CloseLogs();
  if (inferInternalStateProbs && !bootstrapReplicate) {
    MessageLog::Print("Inferring internal state probabilities....");
    if (settings->internalstatesformat == "blocks")
      InferInternalStateProbs(
          context.likelihood, *Best().tree, settings->ofprefix, resultFiles.RestartSuffix());
    else
      WriteInternalStateTable(
          context.likelihood, *Best().tree, settings->ofprefix, resultFiles.RestartSuffix());
  }
  if (last) MessageLog::Print("finished");
  if (!resultFiles.WriteError().empty())
    throw ErrorException("%s", resultFiles.WriteError().c_str());
}
