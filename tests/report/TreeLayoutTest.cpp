#include <gtest/gtest.h>

#include <string>

#include "base/ErrorException.h"
#include "report/Svg.h"
#include "report/TreeLayout.h"

namespace {

// Rows: A 0, B 1, C 2, D 3. Node indices in the order of the text: root 0, (A,B) 1, A 2,
// B 3, C 4, D 5.
const char* const kSmallTree = "((A:1,'B ''x''':2)87:1,C:1,D:3);";

TEST(DisplayTree, ReadsLabelsLengthsSupportsAndComments) {
  const DisplayTree tree = ReadDisplayTree("[&U] ( (A:1 , 'B ''x''':2e0)87:1,C:1.5,D)[c];");
  ASSERT_EQ(tree.nodes.size(), 6u);
  EXPECT_EQ(tree.NumLeaves(), 4);
  EXPECT_EQ(tree.nodes[0].children, (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(tree.nodes[1].label, "87");
  EXPECT_EQ(tree.nodes[3].label, "B 'x'");
  EXPECT_DOUBLE_EQ(tree.nodes[3].length, 2);
  EXPECT_DOUBLE_EQ(tree.nodes[4].length, 1.5);
  EXPECT_DOUBLE_EQ(tree.nodes[5].length, 0);
  EXPECT_EQ(tree.nodes[2].parent, 1);
}

TEST(DisplayTree, RefusesWhatIsNotATreeNamingWhereItStopped) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {{"", "a tree starts with \"(\" at character 1"},
      {"A;", "a tree starts with \"(\" at character 1"},
      {"(A,B", "\",\" or \")\" expected at character 5"},
      {"(A,,B);", "a leaf without a name at character 4"},
      {"(A:x,B);", "a branch length expected at character 4"},
      {"('A,B);", "a quoted label without its closing quote at character 8"},
      {"(A,B)C D;", "text after the tree at character 8"},
      {"(A,B[x);", "a comment without \"]\" at character 5"}};
  for (const auto& c : cases) {
    try {
      ReadDisplayTree(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ErrorException& e) {
      EXPECT_EQ(std::string(e.Message()),
          std::string("The tree for the report could not be read: ") + c.message + ".")
          << c.text;
    }
  }
}

TEST(TreeLayout, PutsNodesAtTheirRootDistanceAndLeavesInTextOrder) {
  const DisplayTree tree = ReadDisplayTree(kSmallTree);
  const TreeLayout layout = LayOutPhylogram(tree);
  EXPECT_EQ(layout.leafOfRow, (std::vector<int>{2, 3, 4, 5}));
  const double depth[] = {0, 1, 2, 3, 1, 3};
  const double row[] = {1.75, 0.5, 0, 1, 2, 3};  // halfway between first and last child
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_DOUBLE_EQ(layout.depth[i], depth[i]) << i;
    EXPECT_DOUBLE_EQ(layout.row[i], row[i]) << i;
  }
  EXPECT_DOUBLE_EQ(layout.maxDepth, 3);
}

TEST(TreeLayout, DrawsBranchesNamesAndScaleBarAtThoseCoordinates) {
  const DisplayTree tree = ReadDisplayTree(kSmallTree);
  TreeDrawOptions options;
  options.branchWidth = 300;
  options.rowHeight = 20;
  options.fontSize = 12;
  const TreePicture p = PlaceTree(tree, LayOutPhylogram(tree), options);
  EXPECT_DOUBLE_EQ(p.scale, 100);
  EXPECT_DOUBLE_EQ(p.x[3], p.left + 300);  // B, the deepest with D
  EXPECT_DOUBLE_EQ(p.x[1], p.left + 100);
  EXPECT_DOUBLE_EQ(p.y[2], p.top + 10);
  EXPECT_DOUBLE_EQ(p.y[5], p.top + 70);
  EXPECT_DOUBLE_EQ(p.y[0], p.top + 45);
  // Room for the longest name ("B 'x'", five characters) right of the deepest tip.
  EXPECT_GT(p.width, p.x[3] + 5 * 12 * 0.5);

  const std::string svg = TreeSvg(tree, options);
  const auto n = [](double v) { return SvgNumber(v); };
  // Node B's branch: from its parent's x, at its own row, to its own x.
  EXPECT_NE(svg.find("M" + n(p.x[1]) + " " + n(p.y[3]) + "H" + n(p.x[3])), std::string::npos)
      << svg;
  // The root's bar joins its first and last child's rows.
  EXPECT_NE(svg.find("M" + n(p.x[0]) + " " + n(p.y[1]) + "V" + n(p.y[5])), std::string::npos);
  EXPECT_NE(svg.find("<text x=\"" + n(p.x[3] + 5) + "\" y=\"" + n(p.y[3] + 12 * 0.35) +
                     "\">B &#39;x&#39;</text>"),
      std::string::npos);
  EXPECT_NE(svg.find(">0.5 substitutions per site</text>"), std::string::npos);
  // Supports only when asked for.
  EXPECT_EQ(svg.find(">87</text>"), std::string::npos);
}

TEST(TreeLayout, ShowsSupportsAndMarksSplitsOnEitherSide) {
  const DisplayTree tree = ReadDisplayTree("((A,B)0.87,(C,D)0.4,E);");
  const std::vector<double> supports = SupportValues(tree);
  EXPECT_DOUBLE_EQ(supports[1], 87);  // proportions read as percent
  EXPECT_DOUBLE_EQ(supports[4], 40);
  EXPECT_LT(supports[0], 0);
  EXPECT_LT(supports[2], 0);

  // Nodes: root 0, (A,B) 1, A 2, B 3, (C,D) 4, C 5, D 6, E 7. {A, B, E} is the other side of
  // node 4's split; a name not in the tree marks nothing.
  const std::vector<bool> marked = MarkSplits(tree, {{"A", "B"}, {"A", "B", "E"}, {"Q"}});
  EXPECT_EQ(marked, (std::vector<bool>{false, true, false, false, true, false, false, false}));

  TreeDrawOptions options;
  options.showSupports = true;
  options.supports = supports;
  options.constrained = marked;
  const std::string svg = TreeSvg(tree, options);
  EXPECT_NE(svg.find(">87</text>"), std::string::npos);
  EXPECT_NE(svg.find(">40</text>"), std::string::npos);
  EXPECT_NE(svg.find("class=\"branch s70\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"branch slow\""), std::string::npos);
  EXPECT_NE(svg.find("<title>constrained split</title>"), std::string::npos);
}

TEST(TreeLayout, ScaleBarIsARoundLengthNearAFifthOfTheDepth) {
  const struct {
    double depth, length;
    const char* label;
  } cases[] = {
      {3, 0.5, "0.5"}, {0.37, 0.05, "0.05"}, {1, 0.2, "0.2"}, {12, 2, "2"}, {0, 0.2, "0.2"}};
  for (const auto& c : cases) {
    const ScaleBar bar = ChooseScaleBar(c.depth);
    EXPECT_DOUBLE_EQ(bar.length, c.length) << c.depth;
    EXPECT_EQ(bar.label, c.label) << c.depth;
  }
}

// A caterpillar of 20,000 taxa nests 20,000 deep: read and drawn without recursion, every
// name a row of its own.
TEST(TreeLayout, DeepTreesNeitherOverflowNorOverlap) {
  const int n = 20000;
  std::string text;
  for (int i = 1; i < n; ++i) text += "(t" + std::to_string(i) + ":0.1,";
  text += "t" + std::to_string(n) + ":0.1";
  for (int i = 1; i < n; ++i) text += "):0.1";
  text += ";";
  const DisplayTree tree = ReadDisplayTree(text);
  EXPECT_EQ(tree.NumLeaves(), n);
  TreeDrawOptions options;
  const TreeLayout layout = LayOutPhylogram(tree);
  const TreePicture p = PlaceTree(tree, layout, options);
  for (size_t r = 1; r < layout.leafOfRow.size(); ++r)
    EXPECT_GE(p.y[static_cast<size_t>(layout.leafOfRow[r])] -
                  p.y[static_cast<size_t>(layout.leafOfRow[r - 1])],
        options.fontSize);
  EXPECT_GT(p.height, n * options.rowHeight);
  EXPECT_FALSE(TreeSvg(tree, options).empty());
}

}  // namespace
