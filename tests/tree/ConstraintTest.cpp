#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "support/RunProgram.h"
#include "support/SearchSupport.h"
#include "tree/Constraint.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"

namespace {

// Resets the constraint list before and after each test, so that the random trees of other
// tests in the same process stay unconstrained, and captures the console.
class ConstraintTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    moves.constraints.Clear();
    MessageLog::Instance().SetConsole(&console);
  }
  void TearDown() override {
    moves.constraints.Clear();
    MessageLog::Instance().SetConsole(nullptr);
  }
  std::ostringstream console;
};

std::string ReadError(const std::string& text, const HKYData& data) {
  try {
    ReadConstraints(text, data);
    return "";
  } catch (const ErrorException& e) {
    return e.Message();
  }
}

// "+**---" style: the sign, then the standardized split.
std::vector<std::string> Describe(const std::vector<Constraint>& list) {
  std::vector<std::string> text;
  for (const Constraint& c : list)
    text.push_back((c.positive ? "+" : "-") + std::string(c.split.Output()));
  return text;
}

Constraint Make(bool positive, const std::string& marks) {
  return Constraint{Bipartition::FromString(marks, static_cast<int>(marks.size())), positive};
}

void ComputeSets(Tree& tree) {
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
}

// The splits of the internal branches, as marks, identifying an unrooted topology.
std::set<std::string> Topology(Tree& tree) {
  ComputeSets(tree);
  std::set<std::string> splits;
  for (const auto& node : tree.allNodes)
    if (node.get() != tree.root && !node->IsTip()) splits.insert(node->bipart.Output());
  return splits;
}

// An unrooted copy of a tree as lists of neighbours, to make moves without the tree code.
struct Graph {
  std::vector<std::vector<int>> links;  // by node number

  explicit Graph(const Tree& tree) : links(tree.allNodes.size()) {
    for (const auto& node : tree.allNodes)
      if (node.get() != tree.root) Link(node->nodeNum, node->anc->nodeNum);
  }
  void Link(int a, int b) {
    links[static_cast<size_t>(a)].push_back(b);
    links[static_cast<size_t>(b)].push_back(a);
  }
  void Unlink(int a, int b) {
    auto& la = links[static_cast<size_t>(a)];
    auto& lb = links[static_cast<size_t>(b)];
    la.erase(std::find(la.begin(), la.end(), b));
    lb.erase(std::find(lb.begin(), lb.end(), a));
  }
  // Cuts the edge (x, y), joins y's two remaining neighbours and puts y, still linked to x,
  // into the edge (a, b).
  void Move(int x, int y, int a, int b) {
    Unlink(x, y);
    const int u = links[static_cast<size_t>(y)][0], w = links[static_cast<size_t>(y)][1];
    Unlink(y, u);
    Unlink(y, w);
    Link(u, w);
    Unlink(a, b);
    Link(a, y);
    Link(y, b);
    Link(x, y);
  }
  // Every split, standardized, as marks.
  std::set<std::string> Splits(int n) const {
    std::set<std::string> splits;
    for (size_t a = 0; a < links.size(); ++a)
      for (const int b : links[a]) {
        Bipartition side(n);
        std::vector<std::pair<int, int>> stack = {{static_cast<int>(a), b}};
        while (!stack.empty()) {
          const auto [v, from] = stack.back();
          stack.pop_back();
          if (v >= 1 && v <= n) side.AddTaxon(v);
          for (const int w : links[static_cast<size_t>(v)])
            if (w != from) stack.push_back({w, v});
        }
        side.Standardize();
        splits.insert(side.Output());
      }
    return splits;
  }
};

bool IsBelow(const TreeNode* node, const TreeNode* ancestor) {
  for (const TreeNode* nd = node; nd != nullptr; nd = nd->anc)
    if (nd == ancestor) return true;
  return false;
}

// A random split with at least two taxa on each side, as marks.
std::string RandomSplit(RandomSource& random, int n) {
  for (;;) {
    std::string marks;
    int inside = 0;
    for (int t = 0; t < n; ++t) {
      const bool in = random.Uniform() < 0.5;
      marks += in ? '*' : '.';
      inside += in ? 1 : 0;
    }
    if (inside >= 2 && n - inside >= 2) return marks;
  }
}

// ---------------------------------------------------------------------------------------
// The constraint file

struct ReadCase {
  const char* name;
  int taxa;
  const char* text;
  std::vector<std::string> expected;
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ConstraintReading : public ConstraintTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConstraintReading, GivesTheSplitsInFileOrder) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(Describe(ReadConstraints(c.text, SetTaxa(c.taxa))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ConstraintReading,
    ::testing::Values(ReadCase{"PositiveRow", 5, "+**...\n", {"+**---"}},
        ReadCase{"NegativeRowIsStandardized", 5, "-..**.\n", {"-**--*"}},
        ReadCase{"AnyOtherMarkIsTheOtherSide", 5, "+*.*x-", {"+*-*--"}},
        ReadCase{
            "TreeGivesEachInternalBranchInPostorder", 5, "+((1,2),3,(4,5));", {"+**---", "+***--"}},
        ReadCase{"TreeWithNames", 5, "+((t1,t2),t3,(t4,t5));\n", {"+**---", "+***--"}},
        ReadCase{"DeeperTreeLeftToRight", 7, "+(1,((2,3),4),(5,(6,7)));",
            {"+*--****", "+*---***", "+*****--", "+****---"}},
        ReadCase{"PolytomiesAllowed", 6, "+(1,(2,3,4),5,6);", {"+*---**"}},
        ReadCase{"RootedTreeIsUnrooted", 5, "+((1,2),(3,4,5));", {"+**---"}},
        ReadCase{"BlanksAndLengthsWithExponents", 5, "+((1:1e-3, 2:2E-2):0.1, 3, (4,5)); \n",
            {"+**---", "+***--"}},
        ReadCase{
            "CarriageReturnsAndEmptyLines", 5, "\r\n+**...\r\n\n+***..\r\n", {"+**---", "+***--"}},
        ReadCase{"LastLineWithoutNewline", 5, "+**...\n+***..", {"+**---", "+***--"}},
        ReadCase{"ByteOrderMark", 5, "\xEF\xBB\xBF+**...\n", {"+**---"}},
        ReadCase{"NegativeTreeWithOneSplit", 5, "-((1,2),3,4,5);", {"-**---"}},
        ReadCase{"StarTreeGivesNothing", 5, "+(1,2,3,4,5);", {}},
        ReadCase{"PositiveSingleTaxonEveryTreeHas", 5, "+*....", {"+*----"}},
        ReadCase{"EmptyFile", 5, "", {}},
        // Trees as other programs write them: support values and comments; and a Nexus tree
        // file, each of its trees (through the translate table) giving positive constraints.
        ReadCase{"SupportValuesAndComments", 5, "+((t1:0.1,'t2':0.2)95:0.3[note],t3,(t4,t5)88);",
            {"+**---", "+***--"}},
        ReadCase{"NexusTreeFile", 5,
            "#NEXUS\nbegin trees;\n translate 1 t5, 2 t4, 3 t3, 4 t2, 5 t1;\n tree a = "
            "((4,5),3,2,1);\n tree b = (1,2,(3,4,5));\nend;\n",
            {"+**---", "+***--"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct ErrorCase {
  const char* name;
  int taxa;
  const char* text;
  const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class ConstraintFileErrors : public ConstraintTest,
                             public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ConstraintFileErrors, EndInTheirMessage) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(ReadError(c.text, SetTaxa(c.taxa)), c.message);
}

constexpr const char* kHelp =
    "constraint strings must start with \n'+' (positive constraint) or '-' (negative "
    "constraint)\nfollowed by either a ...*** type specification\nor a constraint in newick "
    "format";

const std::string kTooShort =
    std::string("constraint # 0 does not have the correct number of characters!\n(has 6) ") + kHelp;
const std::string kTooLong =
    std::string("constraint # 1 does not have the correct number of characters!\n(has 8) ") + kHelp;
const std::string kProblem0 = std::string("problem with constraint # 0\n") + kHelp;
const std::string kProblem2 = std::string("problem with constraint # 2\n") + kHelp;

INSTANTIATE_TEST_SUITE_P(Files, ConstraintFileErrors,
    ::testing::Values(
        ErrorCase{"NoSign", 5, "**...\n",
            "constraint string must start with '+' (positive constraint) or '-' (negative "
            "constraint)"},
        ErrorCase{"RowOneShort", 6, "+**...\n", kTooShort.c_str()},
        ErrorCase{"RowOneLong", 6, "+**....\n+**.....\n", kTooLong.c_str()},
        ErrorCase{"UnknownForm", 5, "+x....", kProblem0.c_str()},
        ErrorCase{"SignAlone", 5, "+", kProblem0.c_str()},
        ErrorCase{"ThirdLineCounted", 5, "+**...\n+***..\n+[1,2]", kProblem2.c_str()},
        ErrorCase{"NegativeTreeWithTwoSplits", 5, "-((1,2),3,(4,5));",
            "Sorry, ORMEL can currently only handle a single negatively (conversely) "
            "constrainted branch (bipartition):-("},
        ErrorCase{"TwoNegativeLines", 5, "-**...\n-*.*..\n",
            "Sorry, ORMEL can currently only handle a single negatively (conversely) "
            "constrainted branch :-("},
        ErrorCase{
            "MixedSigns", 5, "+**...\n-..**.\n", "cannot mix positive and negative constraints!"},
        ErrorCase{"Incompatible", 5, "+**...\n+*.*..\n",
            "constraints are not compatible with one another!"},
        ErrorCase{"IncompatibleAcrossForms", 6, "+((1,2),3,4,5,6);\n+*.*...\n",
            "constraints are not compatible with one another!"},
        ErrorCase{"TaxonNumberOutOfRange", 5, "+((1,2),3,(4,6));",
            "Taxon number 6 in the tree description is out of range (1 to 5)!"},
        ErrorCase{"UnknownName", 5, "+((t1,t2),t3,(t4,zz));",
            "Unknown taxon \"zz\" encountered in tree description!"},
        ErrorCase{"TreeNotClosed", 5, "+((1,2),3",
            "The tree description ends before all of its parentheses are closed: \"((1,2),3\""},
        ErrorCase{"TaxonMissingFromTree", 5, "+((1,2),3,4);",
            "Taxon 5 (\"t5\") is missing from the tree description!"},
        ErrorCase{"TaxonTwiceInTree", 5, "+((1,2),3,(4,1));",
            "Taxon \"1\" appears more than once in the tree description!"},
        ErrorCase{"NoTaxonMarked", 5, "+.....",
            "constraint # 0 puts every taxon on the same side, so it is no split of the taxa!"},
        ErrorCase{"EveryTaxonMarked", 5, "-*****",
            "constraint # 0 puts every taxon on the same side, so it is no split of the taxa!"},
        ErrorCase{"NegativeSingleTaxon", 5, "-..*..",
            "constraint # 0 separates a single taxon from the others, and every tree has such a "
            "branch, so it cannot be a negative constraint!"},
        ErrorCase{"NegativeAllButOne", 5, "-****.",
            "constraint # 0 separates a single taxon from the others, and every tree has such a "
            "branch, so it cannot be a negative constraint!"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// Loading

TEST_F(ConstraintTest, NoneOrAnEmptySettingLoadsNothingAndSaysNothing) {
  const HKYData& data = SetTaxa(5);
  for (const char* name : {"", "none"}) {
    moves.constraints.Replace({Make(true, "**---")});
    LoadConstraints(moves.constraints, name, data);
    EXPECT_TRUE(moves.constraints.Empty()) << name;
  }
  EXPECT_EQ(console.str(), "");
}

TEST_F(ConstraintTest, LoadingAFileSaysSoAndFillsTheList) {
  const HKYData& data = SetTaxa(8);
  const std::string name = std::string(TEST_DATA_DIR) + "/constraints/backbone_crlf.txt";
  LoadConstraints(moves.constraints, name, data);
  EXPECT_EQ(console.str(), "Loading constraints from file " + name + "\n");
  EXPECT_EQ(Describe(moves.constraints.Items()),
      (std::vector<std::string>{"+**------", "+**--****", "+******--", "+*****---", "+**------"}));
}

TEST_F(ConstraintTest, FilesThatCannotBeReadEndInAMessage) {
  const HKYData& data = SetTaxa(5);
  ScratchDir dir;
  struct {
    std::string name, message;
  } cases[] = {
      {dir.File("missing.txt"), "Could not open constraint file " + dir.File("missing.txt") + "!"},
      {dir.Path(), "Could not read constraint file " + dir.Path() + "!"},
      {std::string(TEST_DATA_DIR) + "/constraints/mixed_signs.txt",
          "cannot mix positive and negative constraints!"},
      {dir.File("empty.nex"), "No tree found in the Nexus file " + dir.File("empty.nex") + "!"}};
  dir.Write("empty.nex", "#NEXUS\nbegin trees;\nend;\n");
  for (const auto& c : cases) {
    try {
      LoadConstraints(moves.constraints, c.name, data);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const ErrorException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_TRUE(moves.constraints.Empty());
  }
}

// A whole run on eight primates: the file is loaded after the setup, the result honours
// it, and a broken file ends the run in its message.
TEST_F(ConstraintTest, RunsLoadTheFileAndTheirBestTreeMeetsIt) {
  SetTaxa(8);
  const auto data = MakeTaxa({"Tarsius_syrichta", "Lemur_catta", "Homo_sapiens", "Pan", "Gorilla",
      "Pongo", "Hylobates", "Macaca_fuscata"});
  // Homo with Gorilla, against the data; Homo apart from Pan, also against them.
  const std::pair<const char*, Constraint> cases[] = {
      {"+..*.*...\n", Make(true, "--*-*---")}, {"-..**....\n", Make(false, "--**----")}};
  for (const auto& [row, c] : cases) {
    SearchDir dir(With(kSearchGeneral, "constraintfile", "c.txt"));
    dir.Write("c.txt", row);
    std::string output;
    ASSERT_EQ(dir.Run(output), 0) << output;
    EXPECT_NE(output.find("Loading constraints from file c.txt\n"), std::string::npos) << output;
    std::string best = dir.Read("out.best.tre.phy");
    best.erase(best.find_last_not_of("\r\n") + 1);
    Tree tree(*data, best, false, false);
    ComputeSets(tree);
    EXPECT_TRUE(TreeMeetsConstraint(tree, c)) << best;
  }
  for (const auto& [file, message] :
      {std::pair<std::string, std::string>{"+**...\n",
           "ERROR: constraint # 0 does not have the correct number of characters!\n(has 6) "},
          {"", "ERROR: Could not open constraint file c.txt!"}}) {
    SearchDir dir(With(kSearchGeneral, "constraintfile", "c.txt"));
    if (!file.empty()) dir.Write("c.txt", file);
    std::string output;
    EXPECT_EQ(dir.Run(output), 1);
    EXPECT_NE(output.find(message), std::string::npos) << output;
  }
}

// ---------------------------------------------------------------------------------------
// Tests on finished trees

TEST_F(ConstraintTest, ContainsSplitFindsEveryBranchWhateverItsOrientation) {
  Tree tree(SetTaxa(6), "((1,2),3,(4,(5,6)));", true, false);
  ComputeSets(tree);
  struct {
    const char* marks;
    bool expected;
  } cases[] = {{"**----", true}, {"---***", true}, {"***---", true}, {"----**", true},
      {"*-----", true}, {"-*----", true}, {"*****-", true}, {"*-*---", false}, {"--**--", false},
      {"***-*-", false}, {"******", false}};
  for (const auto& c : cases) {
    Bipartition raw(6);
    for (int t = 1; t <= 6; ++t)
      if (c.marks[t - 1] == '*') raw.AddTaxon(t);
    EXPECT_EQ(ContainsSplit(tree, raw), c.expected) << c.marks;
    // Complementing sets the unused bits after taxon 6; they must not matter.
    raw.Complement();
    EXPECT_EQ(ContainsSplit(tree, raw), c.expected) << "complement of " << c.marks;
  }
}

TEST_F(ConstraintTest, StartingTreeMustHoldPositiveAndLackNegativeSplits) {
  Tree tree(SetTaxa(6), "((1,2),3,(4,(5,6)));", true, false);
  ComputeSets(tree);
  moves.constraints.Replace({Make(true, "**----"), Make(true, "*-*---")});
  try {
    CheckStartingTreeConstraints(moves.constraints, tree);
    ADD_FAILURE() << "accepted";
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.Message(), "Starting tree not compatible with constraint number 2!!!");
  }
  moves.constraints.Replace({Make(false, "*-*---")});
  EXPECT_NO_THROW(CheckStartingTreeConstraints(moves.constraints, tree));
  moves.constraints.Replace({Make(false, "----**")});
  EXPECT_THROW(CheckStartingTreeConstraints(moves.constraints, tree), ErrorException);
}

struct MoveCase {
  const char* name;
  const char* tree;
  const char* marks;
  bool positive;
  int pruned, target;
  bool allowed;
};
void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class ConstraintMoves : public ConstraintTest, public ::testing::WithParamInterface<MoveCase> {};

// The trees name their internal nodes, so that the cases can point at them.
TEST_P(ConstraintMoves, FollowTheSplitsOfTheMovedTree) {
  const MoveCase& c = GetParam();
  Tree tree(SetTaxa(static_cast<int>(std::string(c.marks).size())), c.tree, true, false);
  ComputeSets(tree);
  EXPECT_EQ(ConstraintAllowsMove(
                tree, Make(c.positive, c.marks), tree.Node(c.pruned), tree.Node(c.target)),
      c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Examples, ConstraintMoves,
    ::testing::Values(
        // 6(1,2) 3 7(4,5): moving 1 out of its cherry, or 4 into it, breaks {1,2}; moving 3
        // elsewhere does not.
        MoveCase{
            "PositiveBrokenByLeavingTheClade", "(6(1,2),3,7(4,5));", "**---", true, 1, 3, false},
        MoveCase{
            "PositiveBrokenByEnteringTheClade", "(6(1,2),3,7(4,5));", "**---", true, 4, 1, false},
        MoveCase{"PositiveKeptByAMoveOutside", "(6(1,2),3,7(4,5));", "**---", true, 3, 4, true},
        // The new branch itself would be the forbidden split {2,4,5}.
        MoveCase{"NegativeAsTheNewBranch", "(6(1,2),3,7(4,5));", "*-*--", false, 2, 7, false},
        // 6(2,3): moving 3 onto 4 gives ((4,3),5) and the branch above it, {3,4,5}, which is
        // {1,2}: an old branch that gains the moved taxon, not the new one.
        MoveCase{"NegativeAsAnOldBranchGainingTheMovedTaxon", "(1,6(2,3),7(4,5));", "**---", false,
            3, 4, false},
        MoveCase{"NegativeAvoided", "(1,6(2,3),7(4,5));", "**---", false, 3, 1, true},
        // Re-rooting the subtree 9(4,10(5,11(6,7))) at 6 carries the rest of the tree onto the
        // branch above 6, to the side of {6,7}: the branch between 10 and 11 becomes
        // {4,5} | {1,2,3,6,7}. At 5 that branch keeps {4,5} and the rest together.
        MoveCase{"NegativeFromARerootingMove", "(1,2,8(3,9(4,10(5,11(6,7)))));", "---**--", false,
            9, 6, false},
        MoveCase{"NegativeRerootingAvoided", "(1,2,8(3,9(4,10(5,11(6,7)))));", "---**--", false, 9,
            5, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Every move on many random trees, against the same move made on an unrooted copy: a
// negative split is forbidden exactly when the moved tree would have it, and a positive
// split that the tree holds is kept exactly when the move is allowed.
TEST_F(ConstraintTest, MoveTestAgreesWithTheMovedTreeOnEveryMove) {
  moves.random.SetSeed(2024);
  int compared = 0, forbidden = 0;
  for (int round = 0; round < 60; ++round) {
    const int n = 5 + round % 6;
    Tree tree(SetTaxa(n));
    // The last round's constraints are of other taxa.
    moves.constraints.Replace({});
    tree.BuildRandomTree(moves.random, moves.constraints);
    ComputeSets(tree);
    std::vector<Constraint> constraints = {Make(false, RandomSplit(moves.random, n))};
    for (const auto& node : tree.allNodes)
      if (node.get() != tree.root && !node->IsTip() && moves.random.Uniform() < 0.5)
        constraints.push_back(Constraint{node->bipart, true});
    // The list test sees the positive ones together.
    moves.constraints.Replace({constraints.begin() + 1, constraints.end()});
    for (const auto& pruned : tree.allNodes) {
      if (pruned.get() == tree.root) continue;
      for (const auto& target : tree.allNodes) {
        if (target.get() == tree.root || target == pruned) continue;
        const bool inside = IsBelow(target.get(), pruned.get());
        const int x = inside ? pruned->anc->nodeNum : pruned->nodeNum;
        const int y = inside ? pruned->nodeNum : pruned->anc->nodeNum;
        // A target next to the joint gives back the same tree; no move proposes it.
        if (target->nodeNum == y || target->anc->nodeNum == y) continue;
        Graph moved(tree);
        moved.Move(x, y, target->nodeNum, target->anc->nodeNum);
        const std::set<std::string> splits = moved.Splits(n);
        bool allPositiveKept = true;
        for (const Constraint& c : constraints) {
          const bool present = splits.count(c.split.Output()) > 0;
          const bool allowed = ConstraintAllowsMove(tree, c, pruned.get(), target.get());
          EXPECT_EQ(allowed, c.positive ? present : !present)
              << tree.MakeTopologyString() << " pruned " << pruned->nodeNum << " target "
              << target->nodeNum << (c.positive ? " +" : " -") << c.split.Output();
          ++compared;
          forbidden += allowed ? 0 : 1;
          allPositiveKept = allPositiveKept && (!c.positive || present);
        }
        EXPECT_EQ(ConstraintsAllowMove(moves.constraints, tree, pruned.get(), target.get()),
            allPositiveKept);
      }
    }
  }
  EXPECT_GT(compared, 10000);
  EXPECT_GT(forbidden, compared / 10);  // the cases are not all trivially allowed
}

// ---------------------------------------------------------------------------------------
// Random constrained trees

// Many random constraint sets (a random share of the splits of a random tree, or one random
// negative split, over 4 to 40 taxa, up to two words of bits), each with random trees built
// under it: every tree is a whole binary tree and meets every constraint.
TEST_F(ConstraintTest, RandomConstrainedTreesMeetEveryConstraint) {
  moves.random.SetSeed(777);
  RandomSource& random = moves.random;
  int trees = 0;
  for (int round = 0; round < 400; ++round) {
    const int n = round % 10 == 9 ? 40 : 4 + round % 17;
    const HKYData& data = SetTaxa(n);
    moves.constraints.Clear();  // the source tree is unconstrained
    std::vector<Constraint> constraints;
    if (round % 3 == 0) {
      constraints.push_back(Make(false, RandomSplit(moves.random, n)));
    } else {
      Tree source(data);
      source.BuildRandomTree(moves.random, moves.constraints);
      ComputeSets(source);
      const double share = random.Uniform();
      for (const auto& node : source.allNodes)
        if (node.get() != source.root && !node->IsTip() && random.Uniform() < share)
          constraints.push_back(Constraint{node->bipart, true});
    }
    moves.constraints.Replace(constraints);
    for (int k = 0; k < 8; ++k) {
      Tree tree(data);
      tree.BuildRandomTree(moves.random, moves.constraints);
      ComputeSets(tree);
      int reached = 0;
      for (const auto& node : tree.allNodes) reached += node->attached ? 1 : 0;
      ASSERT_EQ(reached, 2 * n - 2);
      ASSERT_EQ(tree.numBranchesAdded, 2 * n - 3);
      for (const Constraint& c : constraints)
        ASSERT_TRUE(TreeMeetsConstraint(tree, c)) << tree.MakeTopologyString() << " round " << round
                                                  << (c.positive ? " +" : " -") << c.split.Output();
      ++trees;
    }
  }
  EXPECT_EQ(trees, 3200);
}

// Of the 15 trees of five taxa, 3 hold {1,2}: a positive constraint allows exactly those,
// a negative one exactly the other 12, and random building reaches all of them.
TEST_F(ConstraintTest, RandomTreesReachEveryTopologyTheConstraintAllows) {
  const HKYData& data = SetTaxa(5);
  for (const bool positive : {true, false}) {
    moves.constraints.Replace({Make(positive, "**---")});
    std::set<std::set<std::string>> seen;
    for (int k = 0; k < 600; ++k) {
      Tree tree(data);
      tree.BuildRandomTree(moves.random, moves.constraints);
      seen.insert(Topology(tree));
    }
    EXPECT_EQ(seen.size(), positive ? 3u : 12u);
    for (const auto& topology : seen) EXPECT_EQ(topology.count("**---") > 0, positive);
  }
}

// A constraint that never refuses a branch leaves the draws, and so the tree, as they are
// without constraints.
TEST_F(ConstraintTest, ConstrainedBuildingDrawsLikeTheUnconstrainedOne) {
  const HKYData& data = SetTaxa(9);
  moves.random.SetSeed(99);
  Tree plain(data);
  plain.BuildRandomTree(moves.random, moves.constraints);
  std::string plainText;
  plain.MakeNewick(plain.root, plainText, true, true, true);

  moves.constraints.Replace({Make(true, "*--------")});
  moves.random.SetSeed(99);
  Tree constrained(data);
  constrained.BuildRandomTree(moves.random, moves.constraints);
  std::string constrainedText;
  constrained.MakeNewick(constrained.root, constrainedText, true, true, true);
  EXPECT_EQ(constrainedText, plainText);
}

// Lists that the reader refuses cannot reach the builder; if one did, building ends in a
// message instead of drawing branches forever.
TEST_F(ConstraintTest, PlacementThatNoBranchAllowsEndsInAMessage) {
  const HKYData& data = SetTaxa(4);
  moves.constraints.Replace({Make(true, "**--"), Make(true, "*-*-")});
  Tree tree(data);
  try {
    tree.BuildRandomTree(moves.random, moves.constraints);
    ADD_FAILURE() << "built " << tree.MakeTopologyString();
  } catch (const ErrorException& e) {
    EXPECT_EQ(
        std::string(e.Message()).rfind("No branch of the partial random tree can take taxon ", 0),
        0u)
        << e.Message();
  }
}

}  // namespace
