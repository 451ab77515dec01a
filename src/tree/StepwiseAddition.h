#pragma once
#include <cstdint>

class ConstraintList;
class RandomSource;
class Tree;

// A starting tree by stepwise addition under parsimony. The taxa are taken in a random order;
// the first three hang from the root and each later one goes on the branch of the partial
// tree where it adds the fewest Fitch steps, a tie going to a branch drawn at random among
// the best. Steps are counted on the 4-bit state codes of the data's compressed patterns and
// weighted by the pattern weights, so an ambiguity costs nothing where it overlaps and a
// bootstrap replicate is scored on its own weights.
//
// `tree` must be freshly constructed (no taxon attached); it ends as a finished tree with the
// usual numbering (internal nodes n+1.. in the order the taxa created them, each new tip the
// first child of its connector) and every length defaultBrlen. With `constraints` a taxon
// only goes where the placement test of random constrained addition allows, so the tree meets
// every constraint. Draws from `random`: one draw per taxon for the order, then one
// per taxon placed with more than one best branch. Allocates its work arrays once per call.
// Returns the tree's parsimony length (weighted steps).
int64_t BuildStepwiseTree(Tree& tree, RandomSource& random, const ConstraintList& constraints);
