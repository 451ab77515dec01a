#pragma once
#include "likelihood/LikelihoodContext.h"
#include "model/ModelSpecification.h"
#include "tree/TreeMutations.h"

// Everything one search works with beyond its individuals and settings: the random stream,
// the moves' settings, constraints and swap memory (moves), the arrays and scratch of the
// likelihood, and the model settings its models are built from. Owned by the search and handed down
// to what needs it, so that two searches in one process keep apart.
struct SearchContext {
  MoveContext moves;
  LikelihoodContext likelihood;
  // Set before the first Model of the search is built (ApplyModelSettings); afterwards only
  // the starting-conditions reader writes to it, its got...FromFile flags.
  ModelSpecification modelSpec;
  // The shape of every model mutation multiplier (the setting gammashapemodel).
  double modelMutationShape = 1000.0;
};
