#pragma once
// SEAM: stand-ins for operations other subsystems are building right now (branch-length
// optimisation, tree mutations, the swap list, constraints, the published best score).
// Each is called from exactly one place in src/search; when the real operation lands, that
// call site switches to it and the stand-in here is deleted. The stand-ins change nothing,
// so a run with them is a valid (if aimless) search.
class Tree;

namespace seam {

inline double OptimizeAllBranches(Tree&, double) { return 0.0; }
inline double OptimizeTreeScale(Tree&, double) { return 0.0; }
inline double OptimizeAlpha(Tree&) { return 0.0; }
inline void ClearRevisitList() {}
inline int BrlenMutate(Tree&) { return 0; }
// Pretends to have made a nearest-neighbour interchange that left the tree as it was.
inline int TopologyMutate(Tree&, int, double) { return 1; }
inline void PublishBestScore(double) {}

}  // namespace seam
