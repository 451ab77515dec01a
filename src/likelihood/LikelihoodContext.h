#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "likelihood/CondLikePool.h"
#include "likelihood/Kernels.h"
#include "likelihood/TipMasks.h"
#include "likelihood/TransitionCache.h"

class HKYData;
struct TreeNode;

// The work of one combination or evaluation: the transition matrices of its two sides and,
// for a side that is a tip, that side's tip table, from a cache of recent lengths. They are
// looked up only after both inputs have been fetched (which may recurse), so one pair serves
// every level of the recursion; the kernels only read them.
struct EvaluationScratch {
  TransitionCache transitions;
  const double* pmats[2] = {nullptr, nullptr};
  const double* tipTables[2] = {nullptr, nullptr};
  int slots[2] = {-1, -1};
};

// Combinations a recursion has decided on but not run yet. Arrays of several blocks of
// patterns are combined in batches (CombineBatch): the arrays a recursion computes feed one
// another, and one pass over the patterns reads each from cache where one call per array
// would read it back from memory. A batch runs when the recursion hands an array to its
// caller, when its room is full, and before the pool reclaims arrays. Each step keeps its own
// copy of its matrices and tip tables, since the transition cache may reuse their slots
// before the batch runs.
struct PendingCombines {
  // Batches are used when set (Prepare chooses: see there).
  bool enabled = false;
  std::vector<CombineStep> steps;  // at most kPendingSteps
  std::vector<int> holders;        // the holder each step fills
  // The copies: 16 R doubles for an internal side, TipTableSize(R) for a tip, kTableDoubles
  // in all. Eight tip-tip steps fill it at four categories, or 32 steps of two internal arrays:
  // enough that most arrays are read by a later step of their own batch, while a larger room
  // would cost memory (touched as the steps use it) and no speed.
  std::vector<double> tables;
  size_t used = 0;
  static constexpr int kPendingSteps = 64;
  static constexpr size_t kTableDoubles = 4096;
  void Clear() {
    steps.clear();
    holders.clear();
    used = 0;
  }
};

// A whole-tree score that stores no array (ScoreStreamed, ScoreWithoutArrays): the plan of
// one score. Its slots and the copies of its matrices live in free arrays of the pool (the
// tree's own, freed when it was made stale), so it costs no memory of its own; where too few
// are free the score is stored as usual. Enabled only for data of several blocks of
// patterns, where the arrays' writes to memory cost more than their arithmetic.
struct StreamScratch {
  bool enabled = false;
  int maxSlots = 0;  // per thread, enough for any tree of the data's taxa
  std::vector<StreamStep> steps;
  // Per thread and slot (index seat * slots + slot) the slot's values and counts.
  std::vector<double*> slotValues;
  std::vector<int*> slotCounts;
  // Where the next copy of matrices or a tip table goes, and the room left there; the copies
  // are needed since the transition cache may reuse a slot before the score runs.
  double* room = nullptr;
  size_t roomLeft = 0;
  int nextFree = 0;  // the next free array (from the top of the pool's stack) to borrow
  // Per node number: slots the node's subtree needs, and its array's rescale rank.
  std::vector<int> need, rank;
  std::vector<int> freeSlots;
};

// The work arrays of branch-length optimisation, one branch at a time.
struct BranchScratch {
  // The eigenbasis buffer of the internal branch under way (valid from its first Newton step
  // to its last: only the branch's own length changes in between, which the buffer does not
  // depend on), and the exponential factors of the current length.
  std::vector<double> branchBuffer;
  std::vector<double> eigenFactors[3];
  // The tip tables of P, dP/dt and d2P/dt2 of tips' branches at recent lengths.
  TransitionCache derivativeTables;
  // Per node number: optimised in the current pass.
  std::vector<unsigned char> marks;
  // Reserved for every branch at set-up: a node enters at most once per local optimisation.
  std::vector<TreeNode*> revisit;
};

// Statistics of the search since they were last set to zero.
struct LikelihoodCounts {
  int64_t claCalcs = 0;          // conditional-likelihood arrays computed
  int64_t branches = 0;          // branches optimised
  int64_t newtonSteps = 0;       // Newton steps taken on them
  int64_t modelEvaluations = 0;  // likelihood evaluations of the model optimiser
};

// Everything likelihood computation needs beyond trees and models, owned by one search and
// handed down to every scoring and optimisation call, so that two searches keep apart and
// nothing is computed from hidden state. Three kinds of contents:
// - the pool of conditional-likelihood arrays (the trees' holders index into it);
// - the data as the kernels read it, read-only once prepared: any number of threads working
//   on one evaluation may share it;
// - scratch written by every evaluation and optimisation step: one evaluation under way at a
//   time uses it, so work that runs evaluations side by side needs a set of its own each.
// Nothing is allocated after Prepare.
class LikelihoodContext {
 public:
  LikelihoodContext() = default;
  LikelihoodContext(const LikelihoodContext&) = delete;
  LikelihoodContext& operator=(const LikelihoodContext&) = delete;

  // Decodes every taxon's tip string once and sizes the scratch for the pool's rate
  // categories and the data's patterns and taxa. Call once the pool is built and the data
  // has its tip strings; raises ErrorException for a tip string that cannot be decoded.
  // Pattern counts are read at every evaluation, so bootstrap weights need no new set-up.
  void Prepare(const HKYData& data);
  // Whether combinations run in batches (PendingCombines); results are the same either way.
  // Prepare chooses from the data and the process's kernel threads (set those first); tests
  // may choose otherwise afterwards, when no evaluation is under way.
  void SetCombineBatches(bool enabled);
  // Whether whole-tree scores after changes that touch every branch store no arrays
  // (ScoreWithoutArrays); results are the same either way. Prepare chooses from the data;
  // tests may choose otherwise afterwards, when no evaluation is under way.
  void SetStreamedScores(bool enabled);

  CondLikePool pool;

  static constexpr int kInitialRescaleEvery = 16;
  // An array is rescaled once its rescale rank (combination steps since its last rescaling)
  // reaches this; every failure to keep values representable lowers it, for the rest of the
  // search (RescaleMoreOften).
  int rescaleEvery = kInitialRescaleEvery;
  // Local optimisation after a move gives up on a tree this far below the population's best.
  double treeRejectionThreshold = 100.0;
  // Called as every score and every branch's optimisation begins, so often that a process
  // whose search shares its time with other work (answering the other processes of a job)
  // gets to it within a fraction of a second even in the longest optimisation. It must leave
  // this context alone. Empty for none.
  std::function<void()> poll;

  // Read-only once prepared.
  const HKYData* data = nullptr;
  int numPatterns = 0;
  int numRates = 0;
  TipMasks tips;

  // Written by each evaluation and optimisation step.
  EvaluationScratch evaluation;
  PendingCombines pending;
  StreamScratch stream;
  BranchScratch branch;

  LikelihoodCounts counts;
};
