#pragma once
#include <string>
#include <vector>

// A tree as drawn: read from Newick text with names, and laid out as a rectangular
// phylogram (x from the distance to the root, y by the order of the leaves).

struct DisplayNode {
  std::string label;  // a leaf's name; an internal node's label (a support value), may be empty
  double length = 0;  // of the branch above, substitutions per site; 0 when the text has none
  int parent = -1;    // -1 for the root
  std::vector<int> children;
};

// Node 0 is the root (the outermost parentheses); children in the order of the text.
struct DisplayTree {
  std::vector<DisplayNode> nodes;
  bool IsLeaf(int node) const { return nodes[static_cast<size_t>(node)].children.empty(); }
  int NumLeaves() const;
};

// Reads Newick text: nested parentheses, labels bare or in single quotes ('' for a quote),
// ":" lengths, [comments], up to the ";" (which may be missing). Raises ErrorException naming
// the problem and its position when the text is not a tree.
DisplayTree ReadDisplayTree(const std::string& newick);

struct TreeLayout {
  std::vector<double> depth;  // per node: distance from the root, tree units
  // Per node: a leaf's row 0, 1, ... in the order the text meets them; an internal node sits
  // halfway between its first and last child's rows.
  std::vector<double> row;
  std::vector<int> leafOfRow;  // node index of every row
  double maxDepth = 0;         // of the deepest leaf
};
TreeLayout LayOutPhylogram(const DisplayTree& tree);

// A scale bar of a round length (1, 2 or 5 times a power of ten) near a fifth of the tree's
// depth, and its text.
struct ScaleBar {
  double length = 0;
  std::string label;
};
ScaleBar ChooseScaleBar(double maxDepth);

// Per node, whether the branch above it carries one of the splits (sets of leaf names, on
// either side of the split; names not in the tree are ignored). The root is never marked.
std::vector<bool> MarkSplits(
    const DisplayTree& tree, const std::vector<std::vector<std::string>>& sides);

// Per node, the internal label read as a support in percent, or a negative value where there
// is none. Labels are proportions (0 to 1) with kProportion, percentages with kPercent; with
// kGuess a tree whose labels are all at most 1 is taken to hold proportions.
enum class SupportScale { kGuess, kPercent, kProportion };
std::vector<double> SupportValues(
    const DisplayTree& tree, SupportScale scale = SupportScale::kGuess);

struct TreeDrawOptions {
  double branchWidth = 640;  // pixels for the deepest root-to-leaf path
  double rowHeight = 16;     // pixels per leaf, above the font size, so names never overlap
  double fontSize = 12;
  bool showSupports = false;
  std::vector<double> supports;   // per node, as SupportValues gives (used with showSupports)
  std::vector<bool> constrained;  // per node, as MarkSplits gives; may be empty
};

// The pixel geometry of a drawing: the position of every node, and the whole size.
struct TreePicture {
  std::vector<double> x, y;
  double width = 0, height = 0;
  double left = 0, top = 0,
         scale = 0;  // x = left + depth * scale, y = top + (row + 0.5) * rowHeight
};
TreePicture PlaceTree(
    const DisplayTree& tree, const TreeLayout& layout, const TreeDrawOptions& options);

// The drawing as an <svg>: branches, leaf names, supports (a number at the node and the
// branch's colour by class) and marked splits, and a scale bar under the tree.
std::string TreeSvg(const DisplayTree& tree, const TreeDrawOptions& options);

// The colour class of a support in percent: "s95" (95 and above), "s70", "s50", "slow".
const char* SupportClass(double percent);
