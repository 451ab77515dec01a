#pragma once
#include <vector>

#include "search/Individual.h"
#include "tree/TreeMutations.h"

class Bipartition;
class LikelihoodContext;
struct SearchContext;
class Tree;

// What one hill-climb (with or without a kick before it) did.
struct SprRoundOutcome {
  int movesTried = 0;
  int movesTaken = 0;
  double startScore = 0;     // the score the climb started from (of the kicked copy after a kick)
  double climbedScore = 0;   // the score the climb ended at
  bool improved = false;     // the best individual got a better tree
  bool newTopology = false;  // ... and one of another topology
};

// A way out of local optima inside the genetic algorithm. The population's random moves
// sample the neighbourhood of the best tree, and with many taxa they can miss the one
// improving move for thousands of generations.
//
// Climb tries every subtree prune-and-regraft move of the best tree within a radius, each with
// the branch lengths around it optimised, takes every move that gains, and repeats until a
// whole pass over the tree gains nothing: afterwards the best tree is a local optimum of those
// moves. Kick perturbs a copy of the best by a few random moves of another radius (mostly
// larger: a perturbation the climb cannot simply undo), climbs from there, and keeps the result
// only when it beats the best: the way off an optimum that no single move improves.
//
// Candidates are those of the mutations (constraints honoured), tried in node order; only the
// kick draws random numbers, so a seed still gives one sequence of trees. A move whose score
// after the first branches around it are optimised is far below the climb's start is given up
// early, as the population gives up hopeless children.
class SprRound {
 public:
  // `radius`: the largest distance of a move in branch steps (at least 1; 1 gives the
  // nearest-neighbour interchanges). `kickMoves`: random moves of a kick (0: no kicks), each
  // within `kickRadius` (negative: anywhere). `numNodes`: nodes of the run's trees, for the
  // room the candidate list needs. Call after the context's model settings are set. Works
  // in the search's `context`, which must outlive the round.
  // With `floorFree`, steps off branches at the floor count nothing towards the radius.
  SprRound(SearchContext& context, int radius, int kickMoves, int kickRadius, int numNodes,
      bool floorFree = false);

  // Climbs from `best`, which must be scored; a move is taken when it gains more than
  // `minGain`. Trial moves use `spare`, a tree holding no arrays; when best gets a moved tree,
  // the tree it had goes back, without arrays, to `spare`. best.score never drops. The best
  // tree's bipartitions are computed and standardized afterwards.
  SprRoundOutcome Climb(Individual& best, Tree*& spare, double precision, double minGain);
  // A kick and a climb from the kicked copy of `best`, whose branches are then optimised in a
  // few passes over the tree; it replaces best when it scores higher by more than `minGain`
  // (perhaps with the same topology). Two spare trees without arrays, which are spare again
  // afterwards (one of them perhaps best's former tree). best.score never drops.
  SprRoundOutcome Kick(
      Individual& best, Tree*& spare, Tree*& otherSpare, double precision, double minGain);

  int Radius() const { return radius; }
  int KickMoves() const { return kickMoves; }

 private:
  SprRoundOutcome ClimbFrom(Individual& start, Tree*& spare, double precision, double minGain);
  // Gives `individual` the tree of `from` (the model values are the same in both) and puts the
  // tree `individual` had, emptied, into `spare`. Reservations of arrays for the best tree
  // are left to the population, which renews them when it next looks for the best.
  void TakeTree(Individual& individual, Individual& from, Tree*& spare) const;
  // Whether the two trees have the same splits (their bipartitions are recomputed).
  bool SameSplits(Tree& a, Tree& b);

  SearchContext& context;
  LikelihoodContext& lc;
  int radius;
  int kickMoves;
  int kickRadius;
  double freeBelow;                       // GatherCandidates' freeBelow for the climb
  std::vector<SwapCandidate> candidates;  // of the prune point being tried
  std::vector<const Bipartition*> splitsA, splitsB;
  Individual trial;   // carries each trial move
  Individual kicked;  // the perturbed copy of a kick
};
