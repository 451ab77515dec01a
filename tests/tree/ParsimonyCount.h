#pragma once
#include <cstdint>

#include "data/HKYData.h"
#include "tree/Tree.h"

// Fitch's count of a finished tree written apart from the program's builder: one pattern at
// a time, straight from the matrix codes and weights, by recursion from the root (test trees
// are small).
inline int FitchSet(const TreeNode* node, int pattern, const HKYData& data, int64_t& steps) {
  if (node->IsTip()) return data.Datum(node->nodeNum - 1, pattern);
  int set = FitchSet(node->left, pattern, data, steps);
  for (const TreeNode* c = node->left->next; c != nullptr; c = c->next) {
    const int other = FitchSet(c, pattern, data, steps);
    if ((set & other) != 0) {
      set &= other;
    } else {
      set |= other;
      steps += data.Count(pattern);
    }
  }
  return set;
}

inline int64_t FitchLength(const Tree& tree) {
  int64_t steps = 0;
  for (int p = 0; p < tree.Data().NChar(); ++p) FitchSet(tree.root, p, tree.Data(), steps);
  return steps;
}
