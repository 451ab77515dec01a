/*
 * Checks the tree class by reading, building, changing and writing trees and comparing the results
 * with numbers worked out by hand or from the text alone. The helpers at the top turn a tree into
 * something comparable: a Newick string, a list of child numbers, a set of splits, or a map from
 * split to branch length. A test gets its taxa from the fixture's SetTaxa before it makes a tree,
 * and the tests with random trees also draw on the fixture's generator and constraints. Node 0 is
 * the root, nodes 1 to n are the tips and higher numbers are internal nodes, which nearly every
 * expected value relies on.
 */
#include "tree/Tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "support/RunProgram.h"
#include "tree/TreeFixture.h"

namespace {

// Adds up the tips below a node by recursion, a tip counting as 1. The call depth equals the depth
// of the tree, so it suits small trees, not the 3000-taxon caterpillar below.
int CountTips(const TreeNode* node) {
  if (node->IsTip()) return 1;
  int count = 0;
  for (const TreeNode* c = node->left; c != nullptr; c = c->next) count += CountTips(c);
  return count;
}

// Message of the ErrorException that reading `text` raises, "" when it is accepted.
std::string ReadError(const HKYData& data, const std::string& text, bool numerical = true,
    bool allowPolytomies = false) {
  // Only ErrorException is turned into text; another exception type leaves the helper and fails
  // the calling test.
  try {
    Tree tree(data, text, numerical, allowPolytomies);
    return "";
  } catch (const ErrorException& e) {
    return e.Message();
  }
}

// Writes from the root down. The result carries no closing semicolon, so callers add ";" before
// they read it back.
std::string Newick(const Tree& tree, bool labels, bool lengths, bool highPrecision = false) {
  std::string text;
  tree.MakeNewick(tree.root, text, labels, lengths, highPrecision);
  return text;
}

// Follows left and then the next links, so the numbers come in sibling order and a tip gives an
// empty list.
std::vector<int> ChildNumbers(const TreeNode* node) {
  std::vector<int> numbers;
  for (const TreeNode* c = node->left; c != nullptr; c = c->next) numbers.push_back(c->nodeNum);
  return numbers;
}

// Everything a finished unrooted binary tree over all taxa must satisfy.
void ExpectValidBinaryTree(const Tree& tree) {
  // With n tips there are n - 2 internal nodes, the root among them: five taxa give 8 nodes, the
  // root 0, tips 1 to 5 and internal nodes 6 and 7. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  const int n = tree.numTipsTotal;
  ASSERT_EQ(tree.numNodesTotal, 2 * n - 2);
  ASSERT_EQ(tree.allNodes.size(), static_cast<size_t>(2 * n - 2));
  EXPECT_EQ(tree.root, tree.Node(0));
  EXPECT_EQ(tree.root->anc, nullptr);
  EXPECT_EQ(ChildNumbers(tree.root).size(), 3u);
  int reached = 0;
  // An explicit stack instead of recursion lets the same check run on a tree thousands of levels
  // deep.
  std::vector<const TreeNode*> stack = {tree.root};
  while (!stack.empty()) {
    const TreeNode* nd = stack.back();
    stack.pop_back();
    ++reached;
    EXPECT_TRUE(nd->attached) << nd->nodeNum;
    // The number stored in a node and its place in the tree's node table must agree; rerooting has
    // to keep both in step.
    EXPECT_EQ(nd, tree.Node(nd->nodeNum));
    const bool tip = nd->nodeNum >= 1 && nd->nodeNum <= n;
    EXPECT_EQ(nd->IsTip(), tip) << nd->nodeNum;
    if (nd != tree.root && !tip) {
      EXPECT_EQ(ChildNumbers(nd).size(), 2u) << nd->nodeNum;
      // Together with the count of two, this ties the sibling chain to the right pointer.
      EXPECT_EQ(nd->left->next, nd->right);
    }
    const TreeNode* previous = nullptr;
    for (const TreeNode* c = nd->left; c != nullptr; c = c->next) {
      EXPECT_EQ(c->anc, nd);
      EXPECT_EQ(c->prev, previous);
      EXPECT_GE(c->dlen, TreeSettings::minBrlen);
      previous = c;
      stack.push_back(c);
    }
    // After the loop `previous` is the last child, which the right pointer must name. For a tip
    // both sides become null, so a tip's right pointer is not examined.
    EXPECT_EQ(nd->IsTip() ? nullptr : nd->right, nd->IsTip() ? nullptr : previous);
  }
  // A node that is in the table but not linked below the root would make this count too small.
  EXPECT_EQ(reached, 2 * n - 2);
  EXPECT_EQ(tree.numNodesAdded, 2 * n - 2);
  // Every node but the root owns the branch above it, hence one less than the number of nodes.
  EXPECT_EQ(tree.numBranchesAdded, 2 * n - 3);
}

// The standardized split of every clade of a Newick text, found from the text alone: each
// ")" closes a clade whose taxa are the numbers read since its "(".
std::multiset<std::string> SplitsFromText(const std::string& text, int n) {
  // A multiset keeps repeats, so a split that occurs twice is not hidden in the comparison.
  std::multiset<std::string> splits;
  // One list of taxa for each parenthesis still open, the innermost last.
  std::vector<std::vector<int>> open;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      open.emplace_back();
    } else if (c == ')') {
      std::vector<int> clade = open.back();
      open.pop_back();
      if (open.empty()) break;  // the root
      // The taxa of a closed clade belong to the enclosing clade as well, so they are handed up
      // before the split is recorded.
      open.back().insert(open.back().end(), clade.begin(), clade.end());
      std::string marks(static_cast<size_t>(n), '-');
      for (int t : clade) marks[static_cast<size_t>(t - 1)] = '*';
      // A split has two equivalent sides; the one with taxon 1 is chosen. For n = 5 the clade
      // (4,5) gives "---**", which is turned into "***--".
      if (marks[0] != '*')
        for (char& m : marks) m = m == '*' ? '-' : '*';
      splits.insert(marks);
    } else if (c >= '0' && c <= '9' && (i == 0 || text[i - 1] == '(' || text[i - 1] == ',')) {
      // Only a digit right after "(" or "," gets here, so branch lengths and the later digits of a
      // number are passed over. In "(1:0.05,12)" the numbers taken are 1 and 12.
      size_t end = i;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // In "6(1,2)" the 6 is the number of the clade that follows, not a taxon.
      if (end < text.size() && text[end] == '(') continue;  // an internal label
      open.back().push_back(std::stoi(text.substr(i, end - i)));
    }
  }
  return splits;
}

// Gives the same form as SplitsFromText, so the two can be compared directly. The sets must be
// calculated and then standardized before Output is read; this rewrites the bipartitions stored in
// the nodes, which is why the tree is not const.
std::multiset<std::string> SplitsOfTree(Tree& tree) {
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  std::multiset<std::string> splits;
  for (const auto& node : tree.allNodes)
    if (node.get() != tree.root && !node->IsTip()) splits.insert(node->bipart.Output());
  return splits;
}

// Branch lengths keyed by the split each branch makes, which no rerooting changes.
std::map<std::string, double> LengthsBySplit(Tree& tree) {
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  // Tips are included here, unlike in SplitsOfTree, so a length lost from a terminal branch shows
  // too.
  std::map<std::string, double> lengths;
  for (const auto& node : tree.allNodes)
    if (node.get() != tree.root) lengths[node->bipart.Output()] = node->dlen;
  return lengths;
}

// ---------------------------------------------------------------------------------------

TEST_F(TreeTest, FreshTreeHasUnlinkedNodesAndAnAttachedRoot) {
  Tree tree(SetTaxa(6));
  EXPECT_EQ(tree.numNodesTotal, 10);
  EXPECT_EQ(tree.numNodesAdded, 1);
  EXPECT_EQ(tree.lnL, 0.0);
  for (int i = 0; i < 10; ++i) {
    const TreeNode* nd = tree.Node(i);
    EXPECT_EQ(nd->nodeNum, i);
    EXPECT_EQ(nd->attached, i == 0);
    EXPECT_EQ(nd->claIndexDown, -1);
    EXPECT_EQ(nd->anc, nullptr);
    EXPECT_EQ(nd->tipData != nullptr, i >= 1 && i <= 6);
  }
  // Tip nodes count from 1 and TipString from 0. Comparing pointers shows that the node refers to
  // the taxon data itself and holds no copy.
  EXPECT_EQ(tree.Node(3)->tipData, taxaData->TipString(2).data());
}

TEST_F(TreeTest, InternalNodesAreNumberedInTheOrderOfTheirParentheses) {
  Tree tree(SetTaxa(5), "((1,2),3,(4,5));", true, false);
  // The outermost parenthesis is the root, number 0; the next two to open become 6 and 7, the
  // first numbers after the five tips.
  EXPECT_EQ(ChildNumbers(tree.root), (std::vector<int>{6, 3, 7}));
  EXPECT_EQ(ChildNumbers(tree.Node(6)), (std::vector<int>{1, 2}));
  EXPECT_EQ(ChildNumbers(tree.Node(7)), (std::vector<int>{4, 5}));
  // The text gives no lengths, so all seven branches must carry the default.
  for (int i = 1; i < 8; ++i) EXPECT_DOUBLE_EQ(tree.Node(i)->dlen, 0.05) << i;
  ExpectValidBinaryTree(tree);
}

TEST_F(TreeTest, LengthsAreClampedBelowButNotAbove) {
  Tree tree(SetTaxa(4), "((1:0,2:-0.5):0.2,3:25,4:1e-05);", true, false);
  // Zero and negative lengths are raised to the minimum of 1e-8 instead of being refused; 1e-05
  // lies above it and stays.
  EXPECT_EQ(tree.Node(1)->dlen, 1e-8);
  EXPECT_EQ(tree.Node(2)->dlen, 1e-8);
  EXPECT_EQ(tree.Node(3)->dlen, 25.0);
  EXPECT_EQ(tree.Node(4)->dlen, 1e-5);
  EXPECT_EQ(tree.numNodesTotal, 6);
}

TEST_F(TreeTest, RootedInputIsUnrooted) {
  const HKYData& taxa = SetTaxa(4);
  {
    // First child internal: it goes, the other child's branch takes its length.
    Tree tree(taxa, "((1,2):0.1,(3,4):0.2);", true, false);
    EXPECT_EQ(ChildNumbers(tree.root), (std::vector<int>{1, 2, 5}));
    // The two branches at the old root are really one, so the lengths add up: 0.1 + 0.2. That sum
    // is not exactly 0.3 in binary, hence the tolerant comparison. Of the two clades in the text
    // one internal node remains, and it must have number 5, the only one four taxa leave free.
    EXPECT_DOUBLE_EQ(tree.Node(5)->dlen, 0.3);
    EXPECT_EQ(ChildNumbers(tree.Node(5)), (std::vector<int>{3, 4}));
    ExpectValidBinaryTree(tree);
  }
  {
    // First child a tip: the other child goes and the tip's branch takes its length.
    Tree tree(taxa, "(1:0.1,((2,3):0.4,4):0.2);", true, false);
    EXPECT_EQ(ChildNumbers(tree.root), (std::vector<int>{1, 5, 4}));
    // Again 0.1 + 0.2. The clade that held 4 is dissolved, and its members (2,3) and 4 move up to
    // the root in their old order.
    EXPECT_DOUBLE_EQ(tree.Node(1)->dlen, 0.3);
    EXPECT_DOUBLE_EQ(tree.Node(5)->dlen, 0.4);
    ExpectValidBinaryTree(tree);
  }
}

TEST_F(TreeTest, PolytomiesBelowTheRootAreRefusedUnlessAllowed) {
  const HKYData& taxa = SetTaxa(5);
  EXPECT_EQ(ReadError(taxa, "(1,(2,3,4),5);"),
      "Error: Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  EXPECT_EQ(ReadError(taxa, "(1,(2,3,4),5);", true, true), "");
  // The likelihood needs exactly three root subtrees; constraint trees may have more.
  EXPECT_NE(ReadError(taxa, "(1,2,3,4,5);").find("basal polytomy"), std::string::npos);
  EXPECT_EQ(ReadError(taxa, "(1,2,3,4,5);", true, true), "");
}

TEST_F(TreeTest, NamesAreLookedUpAmongTheTaxonLabels) {
  const auto named = MakeTaxa({"alpha", "beta", "Gamma_1", "d.4"});
  Tree tree(*named, "(beta:0.2,(alpha,d.4:0.3):0.1,Gamma_1);", false, false);
  // A name becomes its place in the label list counted from 1: beta is 2, alpha 1, d.4 is 4 and
  // Gamma_1 is 3.
  EXPECT_EQ(Newick(tree, false, false), "(2,(1,4),3)");
  EXPECT_DOUBLE_EQ(tree.Node(4)->dlen, 0.3);
  EXPECT_EQ(ReadError(*named, "(beta,(alpha,delta),Gamma_1);", false),
      "Unknown taxon \"delta\" encountered in tree description!");
}

TEST_F(TreeTest, WriterFormatsLengthsWithEightDecimalsOrExactly) {
  Tree tree(SetTaxa(4), "((1:0.1,2:0.1):0.1,3:0.1,4:0.1);", true, false);
  EXPECT_EQ(Newick(tree, false, true),
      "((1:0.10000000,2:0.10000000):0.10000000,3:0.10000000,4:0.10000000)");
  // The internal number 5 stands before its parenthesis. Seventeen significant digits are enough
  // to tell any two doubles apart.
  EXPECT_EQ(Newick(tree, true, true, true),
      "(5(1:0.10000000000000001,2:0.10000000000000001):0.10000000000000001,3:0.10000000000000001,"
      "4:0.10000000000000001)");
  // High precision is what checkpoints store: every length, the smallest too, comes back
  // bit for bit.
  const double lengths[] = {1e-8, 0.123456789012345678, 3.0 / 7.0, 9.87654321e-3, 10.0};
  Tree odd(SetTaxa(4), "((1:0.1,2:0.1):0.1,3:0.1,4:0.1);", true, false);
  // Four taxa have the nodes 1 to 5 below the root, so each of the five lengths is used once.
  for (int i = 1; i < odd.numNodesTotal; ++i) odd.Node(i)->dlen = lengths[(i - 1) % 5];
  const Tree back(SetTaxa(4), Newick(odd, true, true, true) + ";", true, false);
  for (int i = 1; i < odd.numNodesTotal; ++i)
    EXPECT_EQ(back.Node(i)->dlen, odd.Node(i)->dlen) << "node " << i;
  EXPECT_EQ(Newick(tree, true, false), "(5(1,2),3,4)");  // the root's 0 is never written
  EXPECT_EQ(tree.MakeTopologyString(), "((1,2),3,4);");
  std::string sub;
  // Started below the root, the writer also gives the starting node's own number and length.
  tree.MakeNewick(tree.Node(5), sub, true, true, false);
  EXPECT_EQ(sub, "5(1:0.10000000,2:0.10000000):0.10000000");
}

TEST_F(TreeTest, TextReadAndWrittenAgainIsIdentical) {
  const HKYData& taxa = SetTaxa(30);
  Tree random(taxa);
  random.BuildRandomTree(moves.random, moves.constraints);
  for (bool labels : {false, true})
    for (bool lengths : {false, true})
      for (bool high : {false, true}) {
        const std::string text = Newick(random, labels, lengths, high);
        Tree again(taxa, text + ";", true, false);
        // Text is compared, not lengths: eight decimals round the lengths on the first writing,
        // and a second pass must then change nothing.
        EXPECT_EQ(Newick(again, labels, lengths, high), text) << labels << lengths << high;
        // Without labels the reader numbers internal nodes by their parentheses, which need not
        // match the numbering of the random tree.
        if (labels) {
          // Internal labels bring back the numbering itself.
          EXPECT_EQ(Newick(again, true, false), Newick(random, true, false));
        }
      }
}

TEST_F(TreeTest, DeepCaterpillarIsReadAndWrittenWithoutRecursion) {
  const int n = 3000;
  const HKYData& taxa = SetTaxa(n);
  // Each pass of the loop closes one of the n - 4 parentheses after adding a taxon. With n = 6
  // this gives "(((1,2),3),4)", and the last step wraps it with 5 and 6 to "((((1,2),3),4),5,6)".
  std::string text = std::string(n - 4, '(') + "(1,2)";
  for (int t = 3; t <= n - 2; ++t) text += "," + std::to_string(t) + ")";
  text = "(" + text + "," + std::to_string(n - 1) + "," + std::to_string(n) + ")";
  Tree tree(taxa, text + ";", true, false);
  ExpectValidBinaryTree(tree);
  EXPECT_EQ(Newick(tree, false, false), text);
}

struct BadCase {
  // Becomes the last part of the test's name, so it must be unique and consist of letters, digits
  // and underscores only.
  const char* name;
  const char* text;
  const char* message;  // a part of the expected message
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadCase.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class TreeBadInput : public TreeTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(TreeBadInput, EndsInAClearMessage) {
  const HKYData& taxa = SetTaxa(5);
  // Some of these inputs make the reader write treestring.log into the current directory, so the
  // test runs inside a scratch directory. `inside` is declared after `dir` and therefore ends
  // first.
  ScratchDir dir;
  InDirectory inside(dir.Path());
  const std::string message = ReadError(taxa, GetParam().text);
  // If the text were accepted, the message would be empty and the search would fail too.
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// All rows are read against five taxa, so 1 to 5 are tips and only 6 and 7 are valid internal
// labels: 2 and 9 are out of range. Positions in messages count from 1; the surplus parenthesis at
// index 15 is reported as position 16. A blank ends the description, so "blankInside" gives the
// message of an unclosed tree.
INSTANTIATE_TEST_SUITE_P(Descriptions, TreeBadInput,
    ::testing::Values(BadCase{"empty", "", "must begin with \"(\""},
        BadCase{"noParenthesis", "1,2,(3,4),5;", "must begin with \"(\""},
        BadCase{"unclosed", "((1,2),3,(4,5);", "before all of its parentheses are closed"},
        BadCase{"closedOnceTooOften", "((1,2),3,(4,5)));", "Unexpected character ')' at position 16"},
        BadCase{"secondTreeAfterTheFirst", "((1,2),3,(4,5))(1,2);", "Unexpected character '('"},
        BadCase{"endsInTip", "((1,2),3,(4,5", "before all of its parentheses are closed"},
        BadCase{"blankInside", "((1,2),3, (4,5));", "before all of its parentheses are closed"},
        BadCase{"emptyMember", "((1,2),,3,(4,5));", "Unexpected character ','"},
        BadCase{"colonWithoutTip", "((1,2),:0.1,3,(4,5));", "Unexpected character ':'"},
        BadCase{"letterForNumber", "((1,2),x,(4,5));", "Unexpected character 'x'"},
        BadCase{"characterAfterTip", "((1,2),3a,(4,5));", "Unexpected character 'a' after taxon \"3\""},
        BadCase{"characterAfterClade", "((1,2)x,3,(4,5));", "Unexpected character 'x'"},
        BadCase{"taxonOutOfRange", "((1,2),6,(4,5));", "Taxon number 6"},
        BadCase{"hugeTaxonNumber", "((1,2),99999999999999999999,(4,5));", "out of range (1 to 5)"},
        BadCase{"duplicateTaxon", "((1,2),2,(4,5));", "Taxon \"2\" appears more than once"},
        BadCase{"missingTaxon", "((1,2),3,4);", "Taxon 5 (\"t5\") is missing"},
        BadCase{"singleMemberClade", "((1,2),(3),(4,5));", "only one member"},
        BadCase{"singleMemberRoot", "((1,2,3,4,5));", "only one member"},
        BadCase{"badLength", "((1,2),3:0.1x,(4,5));", "branch length \"0.1x\""},
        BadCase{"emptyLength", "((1,2),3:,(4,5));", "branch length \"\""},
        BadCase{"nanLength", "((1,2),3:nan,(4,5));", "branch length \"nan\""},
        BadCase{"infiniteLength", "((1,2),3:1e999,(4,5));", "branch length \"1e999\""},
        BadCase{"internalLabelOutOfRange", "(2(1,2),3,(4,5));", "Internal node number 2"},
        BadCase{"internalLabelTwice", "(6(1,2),3,6(4,5));", "Internal node number 6 appears more"},
        BadCase{"internalLabelTooLarge", "(9(1,2),3,(4,5));", "Internal node number 9 in the tree"},
        BadCase{"tooManyClades", "((((((((1,2))))))),3,4,5);", "more internal nodes"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(TreeTest, AbsurdlyLongDescriptionsEndInAShortMessage) {
  const HKYData& taxa = SetTaxa(5);
  // No parenthesis is ever closed, yet the message expected is the one about too many nodes: the
  // limit has to be noticed before the end of the text matters.
  const std::string deep(1000000, '(');
  EXPECT_NE(ReadError(taxa, deep).find("more internal nodes"), std::string::npos);
  const std::string name(200000, 'q');
  const std::string message = ReadError(taxa, "(" + name + ",t2,t3);", false);
  // rfind with start 0 can match only at the beginning, so this means "starts with". The size
  // limit below shows that the 200000-letter name is cut in the message.
  EXPECT_EQ(message.rfind("Unknown taxon \"qqq", 0), 0u);
  EXPECT_LT(message.size(), 200u);
}

TEST_F(TreeTest, UnexpectedCharacterAfterATipIsLoggedToTreestringLog) {
  const HKYData& taxa = SetTaxa(5);
  ScratchDir dir;
  // Declared outside the block so that the messages outlive the stay in the scratch directory.
  std::string first, second;
  {
    InDirectory inside(dir.Path());
    first = ReadError(taxa, "((1,2),3a,(4,5));");
    second = ReadError(taxa, "((1,2),3,(4,57b));");
  }
  EXPECT_NE(first, "");
  EXPECT_NE(second.find("after taxon \"57\""), std::string::npos) << second;
  // Each entry starts one character before the unexpected one: "3a" keeps its whole number, "57b"
  // only the 7, though the message names taxon 57. The second entry is appended to the first.
  EXPECT_EQ(dir.Read("treestring.log"), "3a,(4,5));\n7b));\n");
}

TEST_F(TreeTest, RandomTreesAreValidAndReproducible) {
  for (int n : {3, 4, 5, 17, 64, 200}) {
    const HKYData& taxa = SetTaxa(n);
    Tree first(taxa), second(taxa);
    // Both builds share one generator, so it is set back to the same seed before each; otherwise
    // the second tree would continue the sequence of the first.
    moves.random.SetSeed(977);
    first.BuildRandomTree(moves.random, moves.constraints);
    moves.random.SetSeed(977);
    second.BuildRandomTree(moves.random, moves.constraints);
    ExpectValidBinaryTree(first);
    EXPECT_EQ(Newick(first, true, true, true), Newick(second, true, true, true)) << n;
    if (n == 3) {
      EXPECT_EQ(Newick(first, true, false).size(), 7u);  // (a,b,c): no internal node
    }
    // Each internal branch is defaultBrlen times a gamma(100) multiplier: near 0.05.
    for (int i = n + 1; i < 2 * n - 2; ++i) {
      // A gamma variable of shape 100 has a standard deviation of a tenth of its mean, here 0.005,
      // so the limits lie five deviations from 0.05. With three taxa the loop is empty.
      EXPECT_GT(first.Node(i)->dlen, 0.025);
      EXPECT_LT(first.Node(i)->dlen, 0.075);
    }
    // Terminal branches get the default itself, without a multiplier, so the comparison is exact.
    for (int t = 1; t <= n; ++t) EXPECT_EQ(first.Node(t)->dlen, 0.05);
  }
}

TEST_F(TreeTest, RandomFourTaxonTopologiesAreEquallyLikely) {
  const HKYData& taxa = SetTaxa(4);
  Tree tree(taxa);
  std::map<std::string, int> counts;
  const int draws = 3000;
  for (int i = 0; i < draws; ++i) {
    // The same tree is built again and again, so a build has to discard all links of the one
    // before.
    tree.BuildRandomTree(moves.random, moves.constraints);
    const auto splits = SplitsOfTree(tree);
    // Four taxa have a single internal branch, so its split alone identifies the topology: "**--",
    // "*-*-" or "*--*". The ASSERT also protects the dereference below from an empty set.
    ASSERT_EQ(splits.size(), 1u);
    ++counts[*splits.begin()];
  }
  ASSERT_EQ(counts.size(), 3u);
  // 1000 expected per topology; the binomial standard deviation is about 26.
  for (const auto& [split, count] : counts) EXPECT_NEAR(count, draws / 3, 120) << split;
}

TEST_F(TreeTest, BipartitionsMatchTheSplitsOfTheText) {
  for (int n : {40, 70, 129}) {
    const HKYData& taxa = SetTaxa(n);
    Tree tree(taxa);
    tree.BuildRandomTree(moves.random, moves.constraints);
    const std::string text = Newick(tree, true, true);
    const auto expected = SplitsFromText(text, n);
    // An unrooted binary tree has n - 3 internal branches, 37 for 40 taxa. This also checks the
    // text parser before its result is used as the standard.
    ASSERT_EQ(expected.size(), static_cast<size_t>(n - 3));
    EXPECT_EQ(SplitsOfTree(tree), expected) << n;
    // A tip's set is the tip itself, standardized.
    Bipartition tip(n);
    // Tip 2 is on the side without taxon 1, so standardizing really has to turn its set over. The
    // tree's own sets were standardized by SplitsOfTree just before.
    tip.SetTip(2);
    tip.Standardize();
    EXPECT_TRUE(Bipartition::Equals(tree.Node(2)->bipart, tip));
  }
}

TEST_F(TreeTest, CopyTopologyReproducesLinksAndLengths) {
  const HKYData& taxa = SetTaxa(25);
  Tree source(taxa), copy(taxa);
  source.BuildRandomTree(moves.random, moves.constraints);
  // The target starts with a different tree, so old links that survive the copying would show.
  copy.BuildRandomTree(moves.random, moves.constraints);
  copy.Node(30)->claIndexDown = 7;
  copy.CopyTopology(source);
  EXPECT_EQ(Newick(copy, true, true, true), Newick(source, true, true, true));
  ExpectValidBinaryTree(copy);
  EXPECT_EQ(copy.Node(30)->claIndexDown, 7);  // holders are the pool's business
  for (const auto& node : copy.allNodes) {
    if (node->anc != nullptr) {
      // The parent must be a node of the copy. A pointer into the source tree would produce the
      // same Newick text and go unnoticed there.
      EXPECT_EQ(node->anc, copy.Node(node->anc->nodeNum));
    }
  }
}

TEST_F(TreeTest, PreorderPositionsWalkChildrenThenSiblings) {
  Tree tree(SetTaxa(5), "((1,2),3,(4,5));", true, false);
  const std::vector<int> fromRoot = {0, 6, 1, 2, 3, 7, 4, 5};
  for (size_t k = 0; k < fromRoot.size(); ++k)
    EXPECT_EQ(Tree::FindNodeByPreorderPosition(tree.root, static_cast<int>(k))->nodeNum,
        fromRoot[k]);
  // The tree has eight nodes at positions 0 to 7, so 8 is past the end and gives null.
  EXPECT_EQ(Tree::FindNodeByPreorderPosition(tree.root, 8), nullptr);
  // From the root's first child the walk goes on through its siblings, never up.
  EXPECT_EQ(Tree::FindNodeByPreorderPosition(tree.Node(6), 4)->nodeNum, 7);
  // Starting at 6 the walk is 6, 1, 2, 3, 7, 4, 5, which ends at position 6.
  EXPECT_EQ(Tree::FindNodeByPreorderPosition(tree.Node(6), 7), nullptr);
  EXPECT_EQ(Tree::FindNodeByPreorderPosition(tree.Node(7), 2)->nodeNum, 5);
  EXPECT_EQ(Tree::FindNodeByPreorderPosition(tree.Node(7), 3), nullptr);
}

TEST_F(TreeTest, ClearAttachedCoversTheSubtreeAndOptionallyLaterSiblings) {
  Tree tree(SetTaxa(5), "((1,2),3,(4,5));", true, false);
  // True limits the clearing to node 6 and what is below it; false, used further down on node 3,
  // goes on to the later sibling 7 and its tips.
  Tree::ClearAttached(tree.Node(6), true);
  for (int i : {6, 1, 2}) EXPECT_FALSE(tree.Node(i)->attached) << i;
  for (int i : {0, 3, 7, 4, 5}) EXPECT_TRUE(tree.Node(i)->attached) << i;
  Tree::ClearAttached(tree.Node(3), false);
  for (int i : {3, 7, 4, 5}) EXPECT_FALSE(tree.Node(i)->attached) << i;
  EXPECT_TRUE(tree.root->attached);
}

TEST_F(TreeTest, ReplaceNodeTakesOverTheOldPlace) {
  Tree tree(SetTaxa(5));
  for (int t = 1; t <= 3; ++t) tree.AddRandomTaxon(moves.random, t);  // below the root, no draws
  EXPECT_EQ(ChildNumbers(tree.root), (std::vector<int>{1, 2, 3}));
  TreeNode* middle = tree.Node(2);
  // The replaced node is returned, with its links cleared, and can be used again: node 2 goes back
  // into the tree below.
  EXPECT_EQ(tree.ReplaceNode(middle, tree.Node(6)), middle);
  EXPECT_EQ(ChildNumbers(tree.root), (std::vector<int>{1, 6, 3}));
  EXPECT_TRUE(tree.Node(6)->attached);
  EXPECT_FALSE(middle->attached);
  EXPECT_EQ(middle->anc, nullptr);
  EXPECT_EQ(middle->prev, nullptr);
  EXPECT_EQ(middle->next, nullptr);
  // Replacing the first and the last child must also update the parent's left and right pointers,
  // which replacing the middle one does not touch.
  tree.ReplaceNode(tree.Node(1), tree.Node(7));
  tree.ReplaceNode(tree.Node(3), tree.Node(2));
  EXPECT_EQ(ChildNumbers(tree.root), (std::vector<int>{7, 6, 2}));
  EXPECT_EQ(tree.root->left, tree.Node(7));
  EXPECT_EQ(tree.root->right, tree.Node(2));
  EXPECT_EQ(tree.Node(2)->prev, tree.Node(6));
}

TEST_F(TreeTest, RebalanceRootKeepsEverySplitAndItsLength) {
  const int n = 12;
  const HKYData& taxa = SetTaxa(n);
  // A caterpillar rooted at one end: the root's largest subtree holds 10 of 12 taxa.
  std::string text = "(1:0.01,2:0.02";
  // Each pass wraps the text so far into a clade and adds one taxon, starting with
  // "((1:0.01,2:0.02):0.03,3:0.1". The clade lengths run from 0.03 to 0.09, then 0.010 and 0.011.
  for (int t = 3; t < n; ++t) text = "(" + text + "):0.0" + std::to_string(t) + "," + std::to_string(t) + ":0.1";
  text += "," + std::to_string(n) + ":0.3);";
  Tree tree(taxa, text, true, false);
  const auto before = LengthsBySplit(tree);
  EXPECT_EQ(CountTips(tree.root->left), 10);
  tree.RebalanceRoot(nullptr);
  ExpectValidBinaryTree(tree);
  // Lengths are compared exactly, so rerooting may move them between nodes but not recompute them.
  EXPECT_EQ(LengthsBySplit(tree), before);
  int largest = 0;
  for (TreeNode* c = tree.root->left; c != nullptr; c = c->next) largest = std::max(largest, CountTips(c));
  // A binary tree has an internal node none of whose three subtrees holds more than half of the
  // tips, so a limit of 6 out of 12 can be met.
  EXPECT_LE(largest, n / 2);
}

TEST_F(TreeTest, RerootAtMakesTheChildTheRootAndTheOldRootItsMiddleChild) {
  Tree tree(SetTaxa(5), "((1,2):0.2,3,(4,5));", true, false);
  TreeNode* child = tree.Node(6);
  TreeNode* oldRoot = tree.root;
  // Two different values, so that an exchange can be told from indices left in place or copied one
  // way.
  const int childUL = 11, rootUL = 12;
  child->claIndexUL = childUL;
  oldRoot->claIndexUL = rootUL;
  RecordingMarker stale;
  tree.RerootAt(child, &stale);
  EXPECT_EQ(tree.root, child);
  // The root keeps number 0, so the two nodes swap numbers and also their places in the node
  // table.
  EXPECT_EQ(child->nodeNum, 0);
  EXPECT_EQ(oldRoot->nodeNum, 6);
  EXPECT_EQ(tree.Node(6), oldRoot);
  // The old root takes the place between the new root's own children 1 and 2, and keeps 3 and 7
  // after losing 6.
  EXPECT_EQ(ChildNumbers(tree.root), (std::vector<int>{1, 6, 2}));
  EXPECT_EQ(ChildNumbers(oldRoot), (std::vector<int>{3, 7}));
  // A length is stored at the lower end of its branch. The branch between the two nodes is now
  // reversed, so its 0.2 moves from the child to the old root.
  EXPECT_DOUBLE_EQ(oldRoot->dlen, 0.2);
  // The holders are exchanged, and what they held no longer applies to either node.
  EXPECT_EQ(child->claIndexUL, rootUL);
  EXPECT_EQ(oldRoot->claIndexUL, childUL);
  EXPECT_EQ(stale.reports, (std::vector<std::string>{"node 0", "node 6"}));
  ExpectValidBinaryTree(tree);
}

}  // namespace
