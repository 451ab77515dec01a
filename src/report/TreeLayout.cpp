/*
 * Turns Newick text into an SVG phylogram. NewickParser fills a flat node vector in which a parent
 * has a lower index than its children, and later passes use that order or the children-first order
 * of PostOrder. TreeSvg runs the drawing: LayOutPhylogram gives depths and rows in tree units,
 * PlaceTree turns them into pixels, and the SVG is written from those. SupportValues and
 * MarkSplits work apart from it; their results come in through TreeDrawOptions and must be indexed
 * by the nodes of the same tree.
 */
#include "report/TreeLayout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/ErrorException.h"
#include "report/Svg.h"

namespace {

// Average advance of a character in the sans-serif fonts browsers pick, in ems; a little
// generous, so the estimate of a name's width errs toward room to spare.
constexpr double kCharWidthEm = 0.62;
constexpr double kMarginLeft = 12, kMarginTop = 8, kLabelGap = 5, kScaleBarRoom = 36;

// Good for one Parse: it moves the tree out and leaves the read position where it stopped.
class NewickParser {
 public:
  explicit NewickParser(const std::string& s) : text(s) {}

  DisplayTree Parse() {
    if (!Peek('(')) Fail("a tree starts with \"(\"");
    // Iterative, not recursive: a caterpillar tree of many thousands of taxa nests as deep.
    int current = -1;
    // The innermost parenthesis still open is current. Each outer turn starts a subtree, and the
    // inner loop closes as many levels as the text does. For ((A,B),C) the nodes come out as 0 the
    // root, 1 the inner pair, 2 A, 3 B and 4 C.
    for (;;) {
      if (Peek('(')) {
        ++at;
        current = NewNode(current);
        continue;
      }
      const int leaf = NewNode(current);
      ReadLabelAndLength(leaf);
      if (tree.nodes[static_cast<size_t>(leaf)].label.empty()) Fail("a leaf without a name");
      for (;;) {
        if (Peek(',')) {
          ++at;
          break;
        }
        if (!Peek(')')) Fail("\",\" or \")\" expected");
        ++at;
        // What follows a closing parenthesis belongs to the node it closes, so it is read before
        // current moves to the parent.
        ReadLabelAndLength(current);
        current = tree.nodes[static_cast<size_t>(current)].parent;
        if (current < 0) {
          SkipBlanks();
          if (at < text.size() && text[at] != ';') Fail("text after the tree");
          return std::move(tree);
        }
      }
    }
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw ErrorException(
        "The tree for the report could not be read: %s at character %zu.", what, at + 1);
  }

  void SkipBlanks() {
    for (;;) {
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
      if (at < text.size() && text[at] == '[') {
        // A comment ends at the first "]", so comments do not nest.
        const size_t close = text.find(']', at);
        if (close == std::string::npos) Fail("a comment without \"]\"");
        at = close + 1;
        continue;
      }
      return;
    }
  }

  // Moves past blanks and comments but leaves c itself unread; a caller that takes it must advance
  // the position.
  bool Peek(char c) {
    SkipBlanks();
    return at < text.size() && text[at] == c;
  }

  int NewNode(int parent) {
    const int index = static_cast<int>(tree.nodes.size());
    tree.nodes.emplace_back();
    tree.nodes.back().parent = parent;
    if (parent >= 0) tree.nodes[static_cast<size_t>(parent)].children.push_back(index);
    return index;
  }

  void ReadLabelAndLength(int node) {
    DisplayNode& n = tree.nodes[static_cast<size_t>(node)];
    n.label = ReadLabel();
    if (!Peek(':')) return;
    ++at;
    SkipBlanks();
    const char* start = text.c_str() + at;
    char* end = nullptr;
    const double length = std::strtod(start, &end);
    // strtod also reads inf and nan, and turns an overflowing 1e999 into infinity; the finite test
    // turns them all down.
    if (end == start || !std::isfinite(length)) Fail("a branch length expected");
    at += static_cast<size_t>(end - start);
    // A negative length counts as 0, so a child never lies left of its parent.
    n.length = std::max(0.0, length);
  }

  std::string ReadLabel() {
    SkipBlanks();
    std::string label;
    if (at < text.size() && text[at] == '\'') {
      // A doubled quote stands for one, so 'a''b' gives a'b; a single one ends the label.
      for (++at;; ++at) {
        if (at >= text.size()) Fail("a quoted label without its closing quote");
        if (text[at] == '\'') {
          if (at + 1 < text.size() && text[at + 1] == '\'') {
            label += '\'';
            ++at;
            continue;
          }
          ++at;
          return label;
        }
        label += text[at];
      }
    }
    while (at < text.size() && std::string("(),:;[").find(text[at]) == std::string::npos &&
           !std::isspace(static_cast<unsigned char>(text[at])))
      label += text[at++];
    return label;
  }

  const std::string& text;
  size_t at = 0;
  DisplayTree tree;
};

// Post-order without recursion: a caterpillar tree of thousands of taxa is thousands deep.
std::vector<int> PostOrder(const DisplayTree& tree) {
  std::vector<int> order, stack{0};
  order.reserve(tree.nodes.size());
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    order.push_back(node);
    for (const int child : tree.nodes[static_cast<size_t>(node)].children) stack.push_back(child);
  }
  // The walk met each parent before its children, last child first; reversed, children come first
  // and in text order. For ((A,B),C) the walk 0, 4, 1, 3, 2 becomes 2, 3, 1, 4, 0.
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

int DisplayTree::NumLeaves() const {
  int n = 0;
  for (const DisplayNode& node : nodes)
    if (node.children.empty()) ++n;
  return n;
}

DisplayTree ReadDisplayTree(const std::string& newick) { return NewickParser(newick).Parse(); }

TreeLayout LayOutPhylogram(const DisplayTree& tree) {
  TreeLayout layout;
  const size_t n = tree.nodes.size();
  layout.depth.assign(n, 0.0);
  layout.row.assign(n, 0.0);
  // Parents come before children in the text, so one pass in index order sets every depth;
  // the leaves' rows follow the text's order, which is index order too.
  for (size_t i = 0; i < n; ++i) {
    const DisplayNode& node = tree.nodes[i];
    if (node.parent >= 0)
      layout.depth[i] = layout.depth[static_cast<size_t>(node.parent)] + node.length;
    if (node.children.empty()) {
      layout.row[i] = static_cast<double>(layout.leafOfRow.size());
      layout.leafOfRow.push_back(static_cast<int>(i));
      layout.maxDepth = std::max(layout.maxDepth, layout.depth[i]);
    }
  }
  // An internal row needs its children's rows, hence a second pass. In ((A,B),C) the leaves take
  // 0, 1 and 2, the inner node 0.5 and the root (0.5 + 2) / 2 = 1.25.
  for (const int node : PostOrder(tree)) {
    const auto& children = tree.nodes[static_cast<size_t>(node)].children;
    if (!children.empty())
      layout.row[static_cast<size_t>(node)] =
          (layout.row[static_cast<size_t>(children.front())] +
              layout.row[static_cast<size_t>(children.back())]) /
          2;
  }
  return layout;
}

ScaleBar ChooseScaleBar(double maxDepth) {
  ScaleBar bar;
  // The logarithm below needs a positive number, so a tree without depth, or a NaN, is treated as
  // depth 1.
  if (!(maxDepth > 0)) maxDepth = 1;
  const double rough = maxDepth / 5;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  const double f = rough / power;
  // Here f lies between 1 and 10 and goes to the nearest round step. Depth 0.8 gives rough 0.16,
  // power 0.1 and f 1.6, so the bar is 0.2.
  bar.length = (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
  char text[32];
  // The small addend keeps a power of ten whose logarithm comes out just too low from gaining a
  // digit. A bar of 0.2 gets one decimal, 1 or more gets none.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(bar.length) + 1e-9)));
  std::snprintf(text, sizeof text, "%.*f", decimals, bar.length);
  bar.label = text;
  return bar;
}

std::vector<bool> MarkSplits(
    const DisplayTree& tree, const std::vector<std::vector<std::string>>& sides) {
  const size_t n = tree.nodes.size();
  std::vector<bool> marked(n, false);
  std::unordered_map<std::string, size_t> leafByName;
  for (size_t i = 0; i < n; ++i)
    if (tree.nodes[i].children.empty()) leafByName.emplace(tree.nodes[i].label, i);
  const std::vector<int> order = PostOrder(tree);
  const int numLeaves = static_cast<int>(leafByName.size());
  std::vector<int> size(n), inside(n);
  std::vector<char> member(n);
  for (const auto& side : sides) {
    std::fill(member.begin(), member.end(), 0);
    int m = 0;
    for (const std::string& name : side) {
      const auto found = leafByName.find(name);
      // A name listed twice must count once in m, or the comparison below would miss its split.
      if (found != leafByName.end() && !member[found->second]) {
        member[found->second] = 1;
        ++m;
      }
    }
    for (const int node : order) {
      const size_t i = static_cast<size_t>(node);
      const auto& children = tree.nodes[i].children;
      size[i] = children.empty() ? 1 : 0;
      inside[i] = member[i];
      for (const int c : children) {
        size[i] += size[static_cast<size_t>(c)];
        inside[i] += inside[static_cast<size_t>(c)];
      }
      // A branch carries the split when the leaves below it are exactly the side or exactly all
      // the others. With leaves A to E and side {A, B}, m is 2: a node over A and B has inside 2
      // and size 2, one over C, D and E has inside 0 and size 5 - 2 = 3.
      if (node != 0 &&
          ((inside[i] == m && size[i] == m) || (inside[i] == 0 && size[i] == numLeaves - m)))
        marked[i] = true;
    }
  }
  return marked;
}

std::vector<double> SupportValues(const DisplayTree& tree, SupportScale scale) {
  std::vector<double> support(tree.nodes.size(), -1.0);
  bool proportions = true, any = false;
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const DisplayNode& node = tree.nodes[i];
    if (node.children.empty() || node.label.empty()) continue;
    char* end = nullptr;
    const double v = std::strtod(node.label.c_str(), &end);
    // The whole label must be a number: 95/100 stays at -1, and so does a negative value, since
    // below zero means no support.
    if (end == node.label.c_str() || *end != '\0' || !std::isfinite(v) || v < 0) continue;
    support[i] = v;
    any = true;
    // One value above 1 settles the guess: 0.95 and 1 become 95 and 100, but 0.95 beside 80 stays
    // as it is.
    if (v > 1) proportions = false;
  }
  if (scale != SupportScale::kGuess) proportions = scale == SupportScale::kProportion;
  if (any && proportions)
    for (double& v : support)
      if (v >= 0) v *= 100;
  return support;
}

const char* SupportClass(double percent) {
  // TreeSvg picks its branch class with the same three limits, so change them in both places.
  return percent >= 95 ? "s95" : percent >= 70 ? "s70" : percent >= 50 ? "s50" : "slow";
}

TreePicture PlaceTree(
    const DisplayTree& tree, const TreeLayout& layout, const TreeDrawOptions& options) {
  TreePicture picture;
  size_t longest = 0;
  for (const int leaf : layout.leafOfRow)
    longest = std::max(longest, tree.nodes[static_cast<size_t>(leaf)].label.size());
  const double labelWidth = static_cast<double>(longest) * options.fontSize * kCharWidthEm;
  picture.left = kMarginLeft;
  picture.top = kMarginTop;
  // With no depth at all the scale is 0 and every node lands on the left margin, which avoids a
  // division by zero.
  picture.scale = layout.maxDepth > 0 ? options.branchWidth / layout.maxDepth : 0;
  picture.width = kMarginLeft + options.branchWidth + kLabelGap + labelWidth + kMarginLeft;
  picture.height =
      kMarginTop + static_cast<double>(layout.leafOfRow.size()) * options.rowHeight + kScaleBarRoom;
  const size_t n = tree.nodes.size();
  picture.x.resize(n);
  picture.y.resize(n);
  for (size_t i = 0; i < n; ++i) {
    picture.x[i] = picture.left + layout.depth[i] * picture.scale;
    // Half a row centres the node in its band: with rowHeight 16, row 0 lies at 8 + 8 = 16.
    picture.y[i] = picture.top + (layout.row[i] + 0.5) * options.rowHeight;
  }
  return picture;
}

std::string TreeSvg(const DisplayTree& tree, const TreeDrawOptions& options) {
  const TreeLayout layout = LayOutPhylogram(tree);
  const TreePicture p = PlaceTree(tree, layout, options);
  const size_t n = tree.nodes.size();
  auto supportOf = [&](size_t i) {
    return options.showSupports && i < options.supports.size() ? options.supports[i] : -1.0;
  };
  auto isConstrained = [&](size_t i) {
    return i < options.constrained.size() && options.constrained[i];
  };

  // One path per class of branch keeps a tree of thousands of taxa a handful of elements.
  // A node's own branch and the vertical bar joining its children share its class.
  const char* const classes[] = {"branch", "branch s95", "branch s70", "branch s50", "branch slow"};
  PathData paths[5];
  // The root has no branch and its parent is -1, so this loop starts at 1.
  for (size_t i = 1; i < n; ++i) {
    const double support = supportOf(i);
    int k = 0;
    if (!tree.nodes[i].children.empty() && support >= 0)
      k = support >= 95 ? 1 : support >= 70 ? 2 : support >= 50 ? 3 : 4;
    const size_t parent = static_cast<size_t>(tree.nodes[i].parent);
    paths[k].MoveTo(p.x[parent], p.y[i]).HorizontalTo(p.x[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& children = tree.nodes[i].children;
    // A single child lies on its parent's own row, so there is no bar to draw.
    if (children.size() < 2) continue;
    paths[0]
        .MoveTo(p.x[i], p.y[static_cast<size_t>(children.front())])
        .VerticalTo(p.y[static_cast<size_t>(children.back())]);
  }

  SvgWriter svg(
      p.width, p.height, {{"class", "tree"}, {"role", "img"}, {"aria-label", "best tree"}});
  for (int k = 0; k < 5; ++k) svg.Path(paths[k].Text(), {{"class", classes[k]}, {"fill", "none"}});

  // SVG paints in document order, so the marks, written after the branches, lie on top of them.
  PathData marks;
  for (size_t i = 1; i < n; ++i)
    if (isConstrained(i)) {
      const size_t parent = static_cast<size_t>(tree.nodes[i].parent);
      marks.MoveTo(p.x[parent], p.y[i]).HorizontalTo(p.x[i]);
    }
  if (!marks.Empty()) {
    svg.Begin("g", {{"class", "constrained"}});
    svg.Title("constrained split");
    svg.Path(marks.Text(), {{"fill", "none"}});
    svg.End();
  }

  svg.Begin("g", {{"class", "taxa"}, {"font-size", options.fontSize}});
  for (const int leaf : layout.leafOfRow) {
    const size_t i = static_cast<size_t>(leaf);
    svg.Text(p.x[i] + kLabelGap, p.y[i] + options.fontSize * 0.35, tree.nodes[i].label);
  }
  svg.End();

  if (options.showSupports) {
    svg.Begin("g",
        {{"class", "supports"}, {"font-size", options.fontSize * 0.75}, {"text-anchor", "end"}});
    for (size_t i = 1; i < n; ++i) {
      const double support = supportOf(i);
      if (tree.nodes[i].children.empty() || support < 0) continue;
      char text[16];
      std::snprintf(text, sizeof text, "%.0f", support);
      svg.Text(p.x[i] - 2, p.y[i] - 2, text);
    }
    svg.End();
  }

  const ScaleBar bar = ChooseScaleBar(layout.maxDepth);
  const double barY = p.height - kScaleBarRoom / 2;
  svg.Begin("g", {{"class", "scale-bar"}});
  // The bar uses the branches' own scale, so it measures them: at depth 0.8 and width 640 the
  // scale is 800, and a bar of 0.2 is 160 pixels long.
  svg.Line(p.left, barY, p.left + bar.length * p.scale, barY, {{"stroke-width", 2}});
  svg.Text(p.left + bar.length * p.scale + 6, barY + 4, bar.label + " substitutions per site");
  svg.End();
  return svg.Finish();
}
