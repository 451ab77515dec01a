#pragma once
#include "likelihood/LikelihoodContext.h"
#include "tree/TreeMutations.h"

// Everything one search works with beyond its individuals and settings: the random stream,
// the moves' settings, constraints and swap memory (moves), and the arrays and scratch of
// the likelihood. Owned by the search and handed down to what needs it, so that two searches
// in one process keep apart.
struct SearchContext {
  MoveContext moves;
  LikelihoodContext likelihood;
  // The shape of every model mutation multiplier (the setting gammashapemodel).
  double modelMutationShape = 1000.0;
};
