#pragma once
// SEAM: stand-ins for the tree mutations, which another subsystem is building right now.
// Each is called from exactly one place in src/search; when the real operation lands, that
// call site switches to it and the stand-in here is deleted. The stand-ins change nothing,
// so a run with them is a valid (if aimless) search.
class Tree;

namespace seam {

inline int BrlenMutate(Tree&) { return 0; }
// Pretends to have made a nearest-neighbour interchange that left the tree as it was.
inline int TopologyMutate(Tree&, int, double) { return 1; }

}  // namespace seam
