#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "model/BaseParameter.h"  // the model mutation codes MUT_RATES, MUT_PIS, MUT_ALPHA, MUT_PINV

class CondLikePool;
class HKYData;
class LikelihoodContext;
class Model;
class ModelSpecification;
class MutationSchedule;
class Tree;
struct SearchContext;

// Mutation codes: the bits an individual's mutationType collects in one generation (with the
// model codes 256 to 2048). Several bits at once only come from a model mutation that
// changed more than one group.
constexpr int MUT_RANDNNI = 1;      // a move over one branch (every requested NNI, too)
constexpr int MUT_RANDSPR_NEG = 2;  // unlimited move inside the pruned subtree, beyond the range
constexpr int MUT_RANDSPR = 4;      // unlimited SPR beyond the limited range
constexpr int MUT_LIMSPR = 8;       // SPR within the limited range
constexpr int MUT_LIMSPR_NEG = 16;  // move inside the pruned subtree within the range
constexpr int MUT_BRLEN = 128;      // a branch-length mutation that changed at least one branch
constexpr int MUT_TOPOLOGY =
    MUT_RANDNNI | MUT_RANDSPR_NEG | MUT_RANDSPR | MUT_LIMSPR | MUT_LIMSPR_NEG;

// One candidate solution: a tree, its own model and the log-likelihood of the tree under the
// model. Its tree's arrays live in the pool of the search's likelihood context, which every
// operation that scores or copies is handed. The model is owned and never shared. The tree is only
// worked on: Tree objects belong to the population, which passes them from parent to child, so
// `tree` may be null (no tree yet, or handed on) and is never deleted here. Whoever gives an
// individual a tree points the tree's `mod` at this individual's model.
class Individual {
 public:
  // A model of `modelSpec` at its initial values, and no tree.
  explicit Individual(const ModelSpecification& modelSpec);
  ~Individual();
  Individual(const Individual&) = delete;
  Individual& operator=(const Individual&) = delete;

  // Scores the tree at its root when dirty; afterwards, at memory levels above 0, the arrays
  // the scoring held for itself are released.
  void UpdateScore(LikelihoodContext& lc);
  // Becomes a copy of `source` on `spare`, a tree that holds no arrays: same topology,
  // lengths, model values and score, sharing every array of the source's tree.
  void CopyFrom(CondLikePool& pool, const Individual& source, Tree* spare);
  // Becomes a copy of `source` on the tree of `holder`, which has the source's topology:
  // only the branch lengths are copied and the holder's arrays exchanged for the source's.
  // The caller marks the holder's tree as handed on.
  void CopyReusingTree(CondLikePool& pool, const Individual& source, Individual& holder);
  // A random stepwise-addition tree over every taxon of `data` (placed as the constraints
  // allow) in `slot`, which owns the Tree object (reused when there is one), with fresh
  // holders; it becomes this individual's tree and the individual is dirty.
  void MakeRandomTree(SearchContext& context, std::unique_ptr<Tree>& slot, const HKYData& data);
  // As MakeRandomTree, but a parsimony stepwise-addition tree in a new Tree object; returns
  // its parsimony length (weighted steps).
  int64_t MakeStepwiseTree(
      SearchContext& context, std::unique_ptr<Tree>& slot, const HKYData& data);
  // Model values and tree from line `lineIndex` of a starting-conditions (or checkpoint) file,
  // the tree into `slot` as above; true when the line held a tree. Throws ErrorException.
  bool ReadStartingConditions(SearchContext& context, std::unique_ptr<Tree>& slot,
      const HKYData& data, const std::string& fileName, int lineIndex, bool restart);
  // The same from checkpoint text held in memory (ReadCheckpointText), named `name`.
  void ReadCheckpointText(SearchContext& context, std::unique_ptr<Tree>& slot,
      const HKYData& data, const std::string& text, const std::string& name, int lineIndex);
  // Exactly one mutation drawn with the schedule's probabilities (branch lengths, topology or
  // model), then the score brought up to date. mutationType must have been cleared. A
  // topology move is abandoned early, scored, when it leaves the tree more than
  // treeRejectionThreshold below `bestScore`, the population's best.
  void Mutate(
      SearchContext& context, const MutationSchedule& schedule, double precision, double bestScore);
  // The refinement of starting branch lengths (and, with `optimizeModel`, the gamma shape)
  // in passes until a pass gains no more than `precision`; prints every pass. What the
  // context's model settings say was read from the starting file is left as it is. Leaves the
  // tree's arrays stale and the individual dirty.
  void RefineStart(SearchContext& context, bool optimizeModel, double precision);

  // Points the tree (if any) at this individual's model.
  void AttachModel();

  Model& GetModel() { return *model; }
  const Model& GetModel() const { return *model; }

  double score = 0.0;  // valid only while dirty is false
  bool dirty = true;
  int mutationType = 0;
  int brlenMutationCount = 0;  // branches changed by the last branch-length mutation
  Tree* tree = nullptr;
  bool treeHandedOn = false;  // during reproduction: a child of the next generation took the tree
  bool hasOffspring = false;
  int parent = -1;
  int topologyIndex = -1;

 private:
  std::unique_ptr<Model> model;
};
