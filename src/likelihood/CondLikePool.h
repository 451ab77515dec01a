#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "tree/StaleMarker.h"

class Tree;
struct TreeNode;

// The conditional likelihoods of one direction of one node: per pattern, rate category and
// state, at index (p * numRates + r) * 4 + s, so that all categories of a pattern are
// contiguous with the states innermost. Allocated once with the pool, never resized.
struct CondLikeArray {
  CondLikeArray(int patterns, int rates);

  int numPatterns;
  int numRates;
  int numStates = 4;
  // Left uninitialised: the memory is touched only when an array is first computed, so a
  // generous budget costs nothing until it is used.
  std::unique_ptr<double[]> values;
  // Per pattern: how many natural-log units its values were scaled up by.
  std::unique_ptr<int[]> underflows;
  // Combination steps since the array (or its inputs) was last rescaled.
  int16_t rescaleRank = 0;
};

// A reference-counted slot that may own an array. Node directions hold holder indices, so
// trees that share a subtree share its arrays; a holder without an array is stale and its
// contents are computed on demand.
struct CondLikeHolder {
  int numAssigned = 0;   // node directions, over all trees, that refer to the holder
  int reclaimLevel = 0;  // 1 down array, 2 up array, 4 temporary array, 0 no array
  bool tempReserved = false;  // in use by the computation under way
  bool reserved = false;      // belongs to the best tree
  CondLikeArray* theArray = nullptr;
};

// How much memory the arrays may take and how eagerly they are reclaimed (0 to 3), chosen
// once from the budget; -1 means not even level 3 fits.
struct MemoryPlan {
  double bytesPerArray = 0;
  int memLevel = -1;
  int numClas = 0;
  // Arrays needed for each level (L0 .. L3).
  double levelArrays[4] = {0, 0, 0, 0};
};

// The memory settings the pool is built from.
struct PoolBudget {
  double availableMegs = -1;  // the machine's memory as set; reported when above 0
  double megsclaMegs = -1;    // the memory set aside for the arrays; reported otherwise
  double budgetMegs = 0;      // what the arrays may take
  int numIndivs = 0;          // individuals in the population
};

// The store of conditional-likelihood arrays of one search: a fixed number of arrays and of
// holders, allocated at set-up. Invariant: every array is either on the free-array stack or
// owned by exactly one holder; every holder with numAssigned 0 is on the free-holder stack.
// Trees report their changes to it as their StaleMarker.
class CondLikePool final : public StaleMarker {
 public:
  // Empty: no arrays or holders until Setup or Build.
  CondLikePool() = default;

  // Arrays of numPatterns x numRates x 4 doubles and 4 bytes of counts per pattern.
  static double BytesPerArray(int numPatterns, int numRates);
  // The memory level and number of arrays for a budget in megabytes, K individuals, n taxa.
  static MemoryPlan PlanMemory(
      double budgetMegs, int numIndivs, int numTaxa, int numPatterns, int numRates);

  // Prints the memory report, chooses the level and builds the pool from the budget; fails
  // with "Not enough memory specified in config file (megsclamemory)!" below level 3, and
  // raises Failure::kNoMemory when the arrays cannot be allocated.
  void Setup(const PoolBudget& budget, int numTaxa, int numPatterns, int numRates);
  // Raises ErrorException when a population of numIndivs trees of numTaxa taxa would need
  // more holders than an int can address; Setup checks it too, callers may check it before
  // they allocate anything for the population.
  static void CheckPopulationSize(int numIndivs, int numTaxa);
  // A pool of numClas arrays and 6 (n-2) K holders at the given level; raises
  // Failure::kNoMemory when the arrays cannot be allocated. Replaces any earlier pool (its holders must no
  // longer be in use by any tree).
  void Build(int numTaxa, int numPatterns, int numRates, int numIndivs, int numClas, int level);
  // Frees every array and holder.
  void Clear();

  int MemLevel() const { return memLevel; }
  int NumClas() const { return static_cast<int>(arrays.size()); }
  int NumHolders() const { return static_cast<int>(holders.size()); }
  int NumPatterns() const { return numPatterns; }
  int NumRates() const { return numRates; }
  int NumFreeArrays() const { return static_cast<int>(freeArrays.size()); }
  int NumFreeHolders() const { return static_cast<int>(freeHolders.size()); }
  CondLikeHolder& Holder(int index) { return holders[static_cast<size_t>(index)]; }

  // A free array; runs Reclaim first when none is left (which may raise
  // Failure::kNothingToReclaim).
  CondLikeArray* TakeFreeArray();
  // The free array `fromTop` places below the top of the free stack (0 the top, below
  // NumFreeArrays()), left on the stack: its memory is scratch for whoever looks it up, until
  // the next array is taken. The top ones were freed last, so their memory is already touched.
  CondLikeArray* FreeArray(int fromTop) const {
    return freeArrays[freeArrays.size() - 1 - static_cast<size_t>(fromTop)];
  }
  // Hands back the arrays of holders nobody needs at the moment; raises
  // Failure::kNothingToReclaim when it finds none.
  void Reclaim();
  int AssignFreeHolder();
  void DecrementHolder(int index);
  // Returns the index the caller uses from now on: the same one emptied when it was the
  // only user, a fresh one when the holder is shared (the others keep the array).
  int MakeHolderStale(int index);

  // Empties a holder whose array was left unusable by a failed computation, whoever else
  // shares it, so that nobody reads the half-computed values.
  void DiscardArray(int index);

  // Three fresh holders for the root and every internal node, in the order root down,
  // up-left, up-right, then each internal node's three.
  void AssignFreshHolders(Tree& tree);
  // After a change that touches every branch (model, whole-tree scaling).
  void MakeAllHoldersStale(Tree& tree) override;
  // The node's down, up-left and up-right holders, in that order.
  void MakeNodeHoldersStale(TreeNode* node) override;
  // Before a tree is discarded or rebuilt: every index goes back, and becomes -1.
  void ReturnAllHolders(Tree& tree);
  // Makes `to` share every holder of `from` (all down indices, then up-left, then up-right),
  // optionally giving back the old ones of `to` first.
  void CopyClaIndices(Tree& to, const Tree& from, bool releaseOld);
  // Makes stale exactly the arrays that depend on the branch above `node`; `from` is null on
  // the first call.
  void SweepStaleness(Tree& tree, TreeNode* node, TreeNode* from) override;
  void ReserveTree(Tree& tree);
  void ReleaseTreeReservation(Tree& tree);
  void ClearTempReservations(Tree& tree);

  CondLikePool(const CondLikePool&) = delete;
  CondLikePool& operator=(const CondLikePool&) = delete;

 private:
  // The array goes back on the free stack and the holder keeps no contents.
  void ReturnArray(CondLikeHolder& holder);
  void MakeStale(int& index) { index = MakeHolderStale(index); }

  int memLevel = 0;
  int numPatterns = 0;
  int numRates = 0;
  std::vector<CondLikeArray> arrays;
  std::vector<CondLikeHolder> holders;
  std::vector<CondLikeArray*> freeArrays;  // the back is the top
  std::vector<int> freeHolders;            // the back is the top
};
