/*
 * Checks the probabilities of the four bases that the likelihood code infers at internal nodes of
 * a tree whose model and branch lengths are fixed. Data rows become a compressed matrix, a small
 * holder class ties that matrix to a model, an array pool and a tree, and the inference calls then
 * take that holder's context and tree. The results are compared with a brute-force sum, with
 * stored IQ-TREE output, with the files written from them, and between a large and a small pool.
 * Results are held per compressed pattern, so comparisons by alignment column first go through
 * OrigPos.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "data/DataReader.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/InternalStates.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "support/FixedModel.h"
#include "support/PeerData.h"
#include "support/RunProgram.h"
#include "tree/Tree.h"
#include "tree/TreeFixture.h"

namespace {

// Empty fields in the middle are kept, but a separator at the very end adds none: "a\nb\n" gives
// two lines, not three. The line counts asserted below depend on this. Empty text gives an empty
// vector.
std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

std::vector<std::string> Lines(const std::string& text) { return SplitOn(text, '\n'); }

// A file that cannot be opened comes back as an empty string, not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rows of bases and IUPAC codes with labels, compressed as a run compresses them.
std::unique_ptr<HKYData> MatrixOf(
    const std::vector<std::string>& rows, const std::vector<std::string>& labels) {
  auto data = std::make_unique<HKYData>();
  // The width comes from the first row, so there must be at least one row and no row may be longer
  // than the first.
  data->NewMatrix(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    data->SetTaxonLabel(static_cast<int>(i), labels[i]);
    for (size_t j = 0; j < rows[i].size(); ++j)
      data->SetDatum(static_cast<int>(i), static_cast<int>(j), data->CharToDatum(rows[i][j]));
  }
  // From Compress on, NChar and Datum work in patterns, not alignment columns. OrigPos leads from
  // a 0-based column to its pattern and gives -1 for a column that is missing in every taxon.
  data->Summarize();
  data->Compress();
  data->FindConstantPatterns();
  data->MakeTipStrings();
  return data;
}

// One tree with a fully fixed model and a pool of its own.
class Fixed {
 public:
  // numClas 0: one array per direction of every internal node (memory level 0).
  Fixed(const HKYData& data, const ModelItems& items, int ncat, const std::string& newick,
      bool numericalTaxa, int numClas = 0, int memLevel = 0) {
    model = MakeFixedModel(items, ncat);
    const int n = data.NTax();
    // An unrooted binary tree of n tips has n - 2 internal nodes with three directions each, so
    // the default for 4 taxa is 3 * 2 = 6 arrays and for 11 taxa 27.
    lc.pool.Build(n, data.NChar(), ncat, 1, numClas > 0 ? numClas : 3 * (n - 2), memLevel);
    lc.Prepare(data);
    tree = std::make_unique<Tree>(data, newick, numericalTaxa, false);
    // The pool must be built and the tree must exist before this point, since the holders come
    // from the one and are attached to the other.
    lc.pool.AssignFreshHolders(*tree);
    tree->mod = model.get();
  }
  // The body runs while the members are still alive, so the tree can give its holders back before
  // the pool is cleared.
  ~Fixed() {
    lc.pool.ReturnAllHolders(*tree);
    lc.pool.Clear();
  }
  // The tree refers to this object's model and its holders belong to this object's pool, so the
  // three have to stay together under one owner.
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;

  // The root comes first, then the internal nodes numbered after the tips. With 11 tips that is
  // node 0 followed by 12 to 19, nine nodes. The order depends only on the numbering, so two
  // objects built from the same tree text can be compared index by index.
  std::vector<TreeNode*> InternalNodes() const {
    std::vector<TreeNode*> nodes{tree->root};
    for (int i = tree->numTipsTotal + 1; i < tree->numNodesTotal; ++i)
      nodes.push_back(tree->Node(i));
    return nodes;
  }

  // Members are destroyed in reverse order: the tree goes first, then the model its raw pointer
  // refers to, and the context with the pool last.
  LikelihoodContext lc;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tree> tree;
};

class InternalStatesTest : public TreeTest {};

// ---------------------------------------------------------------------------------------
// The base written as the most probable one

struct BestCase {
  const char* name;
  // Relative weights in the order A, C, G, T; they need not sum to one.
  double values[4];
  char best;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct. The other PrintTo overloads do the same.
void PrintTo(const BestCase& c, std::ostream* out) { *out << c.name; }

class BestBase : public ::testing::TestWithParam<BestCase> {};

// In each tie among the cases the expected base is the later one in the order A, C, G, T: A and C
// tied give C, and four equal values give T.
TEST_P(BestBase, FollowsTheTieRules) {
  const BestCase& c = GetParam();
  const StateProbs s = StateProbsOfValues(c.values);
  EXPECT_EQ(s.best, c.best);
  const double total = c.values[0] + c.values[1] + c.values[2] + c.values[3];
  // Only ratios count. Values 2, 2, 1, 1 sum to 6 and give 1/3, 1/3, 1/6, 1/6; the case with
  // values near 1e-300 must still give A 4/7, which rules out treating tiny totals as zero.
  for (int b = 0; b < 4; ++b) EXPECT_DOUBLE_EQ(s.probs[b], c.values[b] / total) << b;
}

INSTANTIATE_TEST_SUITE_P(Values, BestBase,
    ::testing::Values(BestCase{"allEqual", {1, 1, 1, 1}, 'T'},
        BestCase{"acTiePicksC", {2, 2, 1, 1}, 'C'}, BestCase{"gtTiePicksT", {1, 1, 2, 2}, 'T'},
        BestCase{"acGtTiePicksG", {3, 1, 3, 1}, 'G'}, BestCase{"cEqualsTPicksT", {1, 3, 1, 3}, 'T'},
        BestCase{"largestA", {4e-300, 1e-300, 1e-300, 1e-300}, 'A'},
        BestCase{"largestC", {0, 0.5, 0.2, 0.3}, 'C'}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// Against a brute-force sum over the internal states

struct BruteCase {
  const char* name;
  const char* model;
  // Number of rate categories. It must fit the model text, and it sizes the matrices below at 16
  // entries per category.
  int ncat;
};
void PrintTo(const BruteCase& c, std::ostream* out) { *out << c.name; }

// The tree fixture is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second test base.
class BruteForce : public InternalStatesTest, public ::testing::WithParamInterface<BruteCase> {};

// Columns 13 and 15 hold the codes R, N, Y and M, so some tip factors sum over several bases
// instead of picking a single matrix entry.
const std::vector<std::string> kFourRows = {
    "ACGTAAGGTTCCRAYAAAAC", "ACGTCAGGTTCAAAYAAAAC", "ATGTAAGCTTCCGACAAAAC", "ACGAAAGGATCCNAMAAAAG"};

// With tips 1, 2 below internal node u and 3, 4 at the root: for every root state x and
// state y at u, every category r contributes w(r) pi(x) P_r(x, y; b_u) times the four tip
// factors (the row sums of P over the bases a tip may hold). The invariable class is left
// out, as the probabilities claim.
TEST_P(BruteForce, SumOverBothInternalStatesGivesTheProbabilities) {
  const BruteCase& c = GetParam();
  const auto data = MatrixOf(kFourRows, {"t1", "t2", "t3", "t4"});
  Fixed f(
      *data, ParseModelItems(c.model, c.ncat), c.ncat, "((1:0.1,2:0.25):0.07,3:0.3,4:0.15);", true);
  Tree& tree = *f.tree;
  TreeNode* u = tree.root->left;
  // The sum below is written out for this one topology, so the test stops here if the parsed tree
  // puts its nodes elsewhere.
  ASSERT_FALSE(u->IsTip());
  ASSERT_EQ(u->left->nodeNum, 1);
  // One 4 by 4 block per category, with rows for the base at the upper end and columns for the
  // base at the lower end. Category 1 from C to G is entry 16 * 1 + 4 * 1 + 2 = 22.
  const auto matrices = [&](double length) {
    std::vector<double> p(static_cast<size_t>(16 * c.ncat));
    f.model->CalcPmat(length, p.data());
    return p;
  };
  const std::vector<double> pu = matrices(u->dlen), p1 = matrices(tree.Node(1)->dlen),
                            p2 = matrices(tree.Node(2)->dlen), p3 = matrices(tree.Node(3)->dlen),
                            p4 = matrices(tree.Node(4)->dlen);
  // A datum is a bit set in which bit t stands for base t, so R (A or G) has bits 0 and 2 and adds
  // two entries of the row. Taxon numbers start at 1 while matrix rows start at 0, hence the
  // subtraction.
  const auto tipFactor = [&](const std::vector<double>& p, int r, int from, int taxon,
                             int pattern) {
    const unsigned char code = data->Datum(taxon - 1, pattern);
    double sum = 0;
    for (int t = 0; t < 4; ++t)
      if (code & (1 << t)) sum += p[static_cast<size_t>(16 * r + 4 * from + t)];
    return sum;
  };

  const std::vector<StateProbs> atRoot = InferStateProbsAt(f.lc, tree, tree.root);
  const std::vector<StateProbs> atU = InferStateProbsAt(f.lc, tree, u);
  ASSERT_EQ(atRoot.size(), static_cast<size_t>(data->NChar()));
  bool frequenciesMatter = false;
  for (int pattern = 0; pattern < data->NChar(); ++pattern) {
    double rootSum[4] = {0, 0, 0, 0}, uSum[4] = {0, 0, 0, 0}, unweighted[4] = {0, 0, 0, 0};
    for (int r = 0; r < c.ncat; ++r)
      for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
          const double tips = tipFactor(p1, r, y, 1, pattern) * tipFactor(p2, r, y, 2, pattern) *
                              tipFactor(p3, r, x, 3, pattern) * tipFactor(p4, r, x, 4, pattern);
          // One joint term serves both nodes: summed over y it belongs to root state x, and summed
          // over x to state y at u.
          const double joint = f.model->RateProbs()[r] * f.model->StateFreq(x) *
                               pu[static_cast<size_t>(16 * r + 4 * x + y)] * tips;
          rootSum[x] += joint;
          uSum[y] += joint;
          // Dividing the frequency and the category weight back out gives what an implementation
          // that forgot them would compute.
          unweighted[x] += joint / f.model->StateFreq(x) / f.model->RateProbs()[r];
        }
    // These sums are not normalised; StateProbsOfValues divides by their total, so a constant
    // factor common to the four states drops out.
    const StateProbs fromRoot = StateProbsOfValues(rootSum), fromU = StateProbsOfValues(uSum);
    const StateProbs careless = StateProbsOfValues(unweighted);
    for (int b = 0; b < 4; ++b) {
      // Both are sums of a few dozen positive terms; rounding stays far below 1e-12.
      EXPECT_NEAR(atRoot[static_cast<size_t>(pattern)].probs[b], fromRoot.probs[b], 1e-12)
          << "root, pattern " << pattern << ", base " << b;
      EXPECT_NEAR(atU[static_cast<size_t>(pattern)].probs[b], fromU.probs[b], 1e-12)
          << "node " << u->nodeNum << ", pattern " << pattern << ", base " << b;
      // One clear difference at the root is enough to show that agreement with the brute-force sum
      // really depends on the weighting.
      if (std::fabs(careless.probs[b] - fromRoot.probs[b]) > 1e-3) frequenciesMatter = true;
    }
    EXPECT_EQ(atRoot[static_cast<size_t>(pattern)].best, fromRoot.best) << pattern;
    EXPECT_EQ(atU[static_cast<size_t>(pattern)].best, fromU.best) << pattern;
  }
  // The model is one where leaving out frequencies and weights gives other numbers.
  EXPECT_TRUE(frequenciesMatter);
}

INSTANTIATE_TEST_SUITE_P(Models, BruteForce,
    ::testing::Values(
        BruteCase{"gammaAndInvariable", "r 2 5 1 1.5 6 b 0.3 0.2 0.1 0.4 a 0.6 p 0.25", 4},
        // Unequal proportions: the category weights no longer cancel.
        BruteCase{"flex", "r 2 5 1 1.5 6 b 0.3 0.2 0.1 0.4 f 0.4 0.5 1.0 0.3 2.5 0.2", 3},
        BruteCase{"oneCategory", "r 1 3 1 1 3 b 0.4 0.1 0.2 0.3", 1}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------
// Against IQ-TREE

// nodes.tsv names each IQ-TREE node by the taxa away from the alignment's first taxon; in our
// tree those are the taxa below the node when taxon 1 is not below it, and otherwise all but
// those below the node's child towards taxon 1.
std::map<std::string, TreeNode*> NodesByTaxaAway(const Fixed& f) {
  const Tree& tree = *f.tree;
  const int n = tree.numTipsTotal;
  std::map<const TreeNode*, std::vector<bool>> below;
  // The lambda receives itself as an argument because it cannot name itself while its type is
  // being deduced. The references it returns point into the map, and std::map keeps them valid
  // while later nodes are inserted.
  const auto fill = [&](const TreeNode* top, auto& self) -> const std::vector<bool>& {
    // One slot more than there are taxa, so taxon numbers index directly and slot 0 stays unused.
    std::vector<bool> set(static_cast<size_t>(n) + 1, false);
    if (top->IsTip()) set[static_cast<size_t>(top->nodeNum)] = true;
    for (const TreeNode* c = top->left; c != nullptr; c = c->next) {
      const std::vector<bool>& sub = self(c, self);
      for (int t = 1; t <= n; ++t)
        if (sub[static_cast<size_t>(t)]) set[static_cast<size_t>(t)] = true;
    }
    return below[top] = set;
  };
  fill(tree.root, fill);
  std::map<std::string, TreeNode*> byTaxa;
  for (TreeNode* node : f.InternalNodes()) {
    std::vector<bool> away = below[node];
    // In ((1,2),3,4) the inner node has taxon 1 below it and its child towards 1 is that tip, so
    // its key lists taxa 2, 3 and 4. The root's child towards 1 is the inner node, which leaves 3
    // and 4.
    if (away[1]) {
      const TreeNode* towards = node->left;
      while (!below[towards][1]) towards = towards->next;
      for (int t = 1; t <= n; ++t)
        away[static_cast<size_t>(t)] = !below[towards][static_cast<size_t>(t)];
    }
    // The set sorts the labels, so the key does not depend on the order of branches in the tree.
    // It is matched as plain text, which means nodes.tsv must list its taxa in the same sorted
    // order, joined by commas.
    std::set<std::string> names;
    for (int t = 1; t <= n; ++t)
      if (away[static_cast<size_t>(t)]) names.insert(tree.Data().TaxonLabel(t - 1));
    std::string key;
    for (const std::string& name : names) key += (key.empty() ? "" : ",") + name;
    byTaxa[key] = node;
  }
  return byTaxa;
}

struct IqtreeSite {
  // The base IQ-TREE reports as most probable, followed by the four probabilities in the order A,
  // C, G, T.
  char state;
  double probs[4];
};

// IQ-TREE 2.0.7, tree and GTR+I+G4 fixed at the values of trees/NAME.ml.params:
//   iqtree2 -s ALN -te TREE -blfix --keep-ident -m 'GTR{...}+F{...}+I{p}+G4{a}' -T 1 --seed 1
//           --prefix asr -redo -blmin 1e-10 -asr
// Per IQ-TREE node name, its sites in column order.
std::map<std::string, std::vector<IqtreeSite>> ReadIqtreeStates(const std::string& dataset) {
  std::map<std::string, std::vector<IqtreeSite>> states;
  std::ifstream in(PeerFile("reference/asr/" + dataset + ".state"));
  std::string line;
  while (std::getline(in, line)) {
    // Comments, blank lines and the column header are skipped. Searching backwards from position 0
    // is a prefix test.
    if (line.empty() || line[0] == '#' || line.rfind("Node\t", 0) == 0) continue;
    const std::vector<std::string> fields = SplitOn(line, '\t');
    if (fields.size() != 7) throw ErrorException("bad line in %s.state", dataset.c_str());
    std::vector<IqtreeSite>& sites = states[fields[0]];
    // Site numbers start at 1 and must follow each other within a node, which lets the tests use
    // the 0-based column as the index into the vector.
    if (std::stoi(fields[1]) != static_cast<int>(sites.size()) + 1)
      throw ErrorException("sites out of order in %s.state", dataset.c_str());
    IqtreeSite site{fields[2][0], {}};
    for (int b = 0; b < 4; ++b) site.probs[b] = std::stod(fields[static_cast<size_t>(3 + b)]);
    sites.push_back(site);
  }
  return states;
}

// IQ-TREE node name -> taxa away from the first taxon, for one data set.
std::map<std::string, std::string> ReadNodeTable(const std::string& dataset) {
  std::map<std::string, std::string> table;
  std::ifstream in(PeerFile("reference/asr/nodes.tsv"));
  std::string line;
  // The first line is the header.
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitOn(line, '\t');
    // The table covers several data sets, so rows are filtered by the first field; the second is
    // the IQ-TREE node name and the last the list of taxa.
    if (fields.size() == 4 && fields[0] == dataset) table[fields[1]] = fields[3];
  }
  return table;
}

std::string ModelItemsOf(const std::string& dataset) {
  std::ifstream in(PeerFile("reference/trees/" + dataset + ".ml.params"));
  std::string line;
  const std::string key = "model_items = ";
  // The first matching line wins, and what follows the key is passed on unchanged as model text.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  throw ErrorException("no model_items in %s.ml.params", dataset.c_str());
}

std::string TreeOf(const std::string& dataset) {
  std::string text;
  // Whitespace, including the final line break, is dropped. The cast is needed because
  // std::isspace is undefined for negative char values.
  for (char c : ReadFile(PeerFile("reference/trees/" + dataset + ".ml.tree")))
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  return text;
}

struct PeerCase {
  const char* dataset;
  // Columns without information in any taxon; they have no pattern and so nothing to compare.
  int allMissingColumns;
};
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.dataset; }

class AgainstIqtree : public InternalStatesTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(AgainstIqtree, EveryNodeAndColumnAgreesToTheFilesRounding) {
  const std::string dataset = GetParam().dataset;
  // An empty reason means the reference file is there; otherwise the test is skipped, not failed.
  if (const std::string why = SkipWithoutPeerFile("reference/asr/" + dataset + ".state");
      !why.empty())
    GTEST_SKIP() << why;
  const HKYData& data = PeerAlignment(dataset);
  Fixed f(data, ParseModelItems(ModelItemsOf(dataset), 4), 4, TreeOf(dataset), false);
  const auto iqtree = ReadIqtreeStates(dataset);
  const auto nodeTable = ReadNodeTable(dataset);
  const auto ours = NodesByTaxaAway(f);
  // A tree of n taxa has n - 2 internal nodes, so these two checks make sure that no node is left
  // out of the comparison.
  ASSERT_EQ(nodeTable.size(), static_cast<size_t>(data.NTax() - 2));
  ASSERT_EQ(iqtree.size(), nodeTable.size());
  double largest = 0;
  int columnsCompared = 0, missing = 0;
  for (const auto& [name, taxa] : nodeTable) {
    ASSERT_EQ(ours.count(taxa), 1u) << name << " is not a node of our tree";
    TreeNode* node = ours.at(taxa);
    const std::vector<StateProbs> probs = InferStateProbsAt(f.lc, *f.tree, node);
    const std::vector<IqtreeSite>& sites = iqtree.at(name);
    ASSERT_EQ(sites.size(), static_cast<size_t>(data.OrigNChar()));
    for (int k = 0; k < data.OrigNChar(); ++k) {
      const int pattern = data.OrigPos(k);
      // Counted once per node, so 9 such columns must add up to 9 times the number of nodes at the
      // end.
      if (pattern < 0) {
        ++missing;
        continue;
      }
      ++columnsCompared;
      const StateProbs& s = probs[static_cast<size_t>(pattern)];
      const IqtreeSite& peer = sites[static_cast<size_t>(k)];
      double secondBest = 0, top = 0;
      for (int b = 0; b < 4; ++b) {
        // IQ-TREE prints 5 decimals: 5e-6 of rounding, the rest is for its arithmetic.
        EXPECT_NEAR(s.probs[b], peer.probs[b], 1e-5)
            << name << " column " << k + 1 << " base " << b;
        largest = std::max(largest, std::fabs(s.probs[b] - peer.probs[b]));
        // Keeps the two largest values. For 0.2, 0.5, 0.3, 0 the top becomes 0.5 with 0.2 behind
        // it, then 0.3 moves up to second place.
        if (s.probs[b] > top) {
          secondBest = top;
          top = s.probs[b];
        } else {
          secondBest = std::max(secondBest, s.probs[b]);
        }
      }
      // When two bases are nearly tied, small arithmetic differences or another tie rule may
      // change the letter, so it is compared only where the gap is well above the tolerance on the
      // probabilities.
      if (top - secondBest > 1e-4) {
        EXPECT_EQ(s.best, peer.state) << name << " column " << k + 1;
      }
    }
  }
  EXPECT_EQ(missing, GetParam().allMissingColumns * static_cast<int>(nodeTable.size()));
  EXPECT_GT(columnsCompared, 0);
  // For information only; the limits are enforced by the expectations above.
  std::printf("largest difference from IQ-TREE on %s: %.3g\n", dataset.c_str(), largest);
}

INSTANTIATE_TEST_SUITE_P(Sets, AgainstIqtree,
    ::testing::Values(PeerCase{"primates", 0}, PeerCase{"DS1", 9}),
    [](const auto& row) { return std::string(row.param.dataset); });

// The written file holds the same numbers: IQ-TREE's five decimals and our five significant
// digits round the same value, so they differ by at most one unit of the fifth decimal.
TEST_F(InternalStatesTest, TheFileOfPrimatesMatchesIqtree) {
  const HKYData& data = PeerAlignment("primates");
  Fixed f(data, ParseModelItems(ModelItemsOf("primates"), 4), 4, TreeOf("primates"), false);
  ScratchDir dir;
  InferInternalStateProbs(f.lc, *f.tree, dir.File("primates"));
  const auto iqtree = ReadIqtreeStates("primates");
  const auto nodeTable = ReadNodeTable("primates");
  std::map<int, std::string> iqtreeNameOfNode;
  // The file identifies its blocks by our node numbers, so the IQ-TREE names are looked up through
  // the taxa sets once more.
  for (const auto& [name, taxa] : nodeTable)
    iqtreeNameOfNode[NodesByTaxaAway(f).at(taxa)->nodeNum] = name;
  const std::vector<std::string> lines = Lines(dir.Read("primates.internalstates.log"));
  // Each node has a header line and then one line per original column, not per pattern.
  ASSERT_EQ(lines.size(), static_cast<size_t>((data.NTax() - 2) * (data.OrigNChar() + 1)));
  const std::vector<IqtreeSite>* sites = nullptr;
  for (const std::string& line : lines) {
    const std::vector<std::string> fields = SplitOn(line, '\t');
    if (line.rfind("node ", 0) == 0) {
      // Reading starts after "node " and std::stoi stops at the tab, so the trees later in the
      // header do no harm. The chosen sites apply to the lines up to the next header.
      sites = &iqtree.at(iqtreeNameOfNode.at(std::stoi(line.substr(5))));
      continue;
    }
    ASSERT_NE(sites, nullptr);
    // Column, base and four probabilities. An uninformative column would have only two fields, but
    // this data set has none.
    ASSERT_EQ(fields.size(), 6u) << line;
    const IqtreeSite& peer = (*sites)[static_cast<size_t>(std::stoi(fields[0]) - 1)];
    // The extra 1e-12 lets a difference of exactly one unit in the fifth decimal pass despite
    // binary rounding.
    for (int b = 0; b < 4; ++b)
      EXPECT_NEAR(std::stod(fields[static_cast<size_t>(2 + b)]), peer.probs[b], 1e-5 + 1e-12)
          << line;
  }
}

// The table holds the same numbers in IQ-TREE's layout (five decimals each), and its tree names
// every internal node as the table does.
TEST_F(InternalStatesTest, TheTableOfPrimatesMatchesIqtreeAndItsTreeNamesTheSameNodes) {
  const HKYData& data = PeerAlignment("primates");
  Fixed f(data, ParseModelItems(ModelItemsOf("primates"), 4), 4, TreeOf("primates"), false);
  ScratchDir dir;
  WriteInternalStateTable(f.lc, *f.tree, dir.File("primates"));
  const auto iqtree = ReadIqtreeStates("primates");
  std::map<std::string, std::string> iqtreeNameOf;
  for (const auto& [name, taxa] : ReadNodeTable("primates"))
    iqtreeNameOf["Node" + std::to_string(NodesByTaxaAway(f).at(taxa)->nodeNum)] = name;
  const std::vector<std::string> lines = Lines(dir.Read("primates.states.tsv"));
  // Unlike the log, the table has a single header line and repeats the node name in each row.
  ASSERT_EQ(lines.size(), 1 + static_cast<size_t>((data.NTax() - 2) * data.OrigNChar()));
  EXPECT_EQ(lines[0], "Node\tSite\tState\tp_A\tp_C\tp_G\tp_T");
  std::set<std::string> tableNodes;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = SplitOn(lines[i], '\t');
    ASSERT_EQ(fields.size(), 7u) << lines[i];
    tableNodes.insert(fields[0]);
    const IqtreeSite& peer =
        iqtree.at(iqtreeNameOf.at(fields[0]))[static_cast<size_t>(std::stoi(fields[1]) - 1)];
    for (int b = 0; b < 4; ++b)
      EXPECT_NEAR(std::stod(fields[static_cast<size_t>(3 + b)]), peer.probs[b], 1e-5 + 1e-12)
          << lines[i];
  }
  const std::string tree = dir.Read("primates.states.tre");
  std::set<std::string> treeNodes;
  // Internal labels directly follow a closing parenthesis. In ")Node12:0.1" the match is at 0 and
  // the colon at 7, so 7 - 0 - 1 = 6 characters from position 1 give "Node12".
  for (size_t at = tree.find(")Node"); at != std::string::npos; at = tree.find(")Node", at + 1))
    treeNodes.insert(tree.substr(at + 1, tree.find_first_of(":,);", at + 1) - at - 1));
  EXPECT_EQ(treeNodes, tableNodes);
  EXPECT_NE(tree.find("Homo_sapiens:"), std::string::npos) << tree;
  EXPECT_EQ(tree.substr(tree.size() - 2), ";\n");
}

// ---------------------------------------------------------------------------------------
// The file

TEST_F(InternalStatesTest, FileHasOneBlockPerInternalNodeInVisitOrder) {
  // Column 3 is missing everywhere, column 5 repeats column 1, column 6 holds ambiguities.
  std::vector<std::string> rows = {"AC?GAR", "AC-GAA", "GCNGGA", "GT?AGY", "AT?AAC", "AT?CAT",
      "CT?CCT", "CT?CCN", "CA?CCK", "TA?TTA", "TA?TTG"};
  const std::vector<std::string> labels = {
      "Ant", "Bat", "Cat", "Dog", "Eel", "Fox", "Gnu", "Hen", "Ibis", "Jay", "Kiwi"};
  const auto data = MatrixOf(rows, labels);
  // Confirms that column 3, with index 2, was dropped as a pattern, which the placeholder line
  // checked below relies on.
  ASSERT_EQ(data->OrigPos(2), -1);
  Fixed f(*data, ParseModelItems("r 2 5 1 1.5 6 b 0.3 0.2 0.1 0.4 a 0.6 p 0.25", 4), 4,
      "(((1:0.1,2:0.2):0.05,3:0.1):0.1,(4:0.1,5:0.2):0.1,((6:0.3,7:0.1):0.1,"
      "((8:0.1,9:0.1):0.05,(10:0.1,11:0.2):0.05):0.1):0.2);",
      true);
  ScratchDir dir;
  // An older file is put in place first, so the exact line count below also proves that the output
  // replaces it and is not appended.
  dir.Write("out.internalstates.log", "an earlier run's file\n");
  InferInternalStateProbs(f.lc, *f.tree, dir.File("out"));
  const std::vector<std::string> lines = Lines(dir.Read("out.internalstates.log"));
  EXPECT_FALSE(FileExists(dir.File("out.internalstates.log.tmp")));
  ASSERT_EQ(lines.size(), 9u * 7u);

  // Each node after the nodes below it and below its later siblings; the root last.
  const std::vector<std::string> subtrees = {"(1,2);", "(10,11);", "(8,9);", "((8,9),(10,11));",
      "(6,7);", "((6,7),((8,9),(10,11)));", "(4,5);", "((1,2),3);",
      "(((1,2),3),(4,5),((6,7),((8,9),(10,11))));"};
  std::set<int> numbers;
  for (size_t block = 0; block < subtrees.size(); ++block) {
    // The header holds the node number, the subtree with taxon numbers and the same subtree with
    // labels.
    const std::vector<std::string> header = SplitOn(lines[7 * block], '\t');
    ASSERT_EQ(header.size(), 3u) << lines[7 * block];
    EXPECT_EQ(header[1], subtrees[block]);
    ASSERT_EQ(header[0].rfind("node ", 0), 0u);
    numbers.insert(std::stoi(header[0].substr(5)));
  }
  EXPECT_EQ(lines[7 * 8],
      "node 0\t(((1,2),3),(4,5),((6,7),((8,9),(10,11))));\t(((Ant,Bat),Cat),"
      "(Dog,Eel),((Fox,Gnu),((Hen,Ibis),(Jay,Kiwi))));");
  // Runs of digits are taxon numbers, however many digits they have.
  EXPECT_EQ(lines[7].substr(lines[7].find('\t')), "\t(10,11);\t(Jay,Kiwi);");
  EXPECT_EQ(numbers.size(), 9u);  // every internal node once
  EXPECT_EQ(*numbers.begin(), 0);
  // Eleven tips and nine internal nodes make 20 nodes, numbered 0 to 19.
  EXPECT_EQ(*numbers.rbegin(), 2 * 11 - 3);

  for (size_t block = 0; block < subtrees.size(); ++block) {
    TreeNode* node = f.tree->Node(std::stoi(lines[7 * block].substr(5)));
    const std::vector<StateProbs> probs = InferStateProbsAt(f.lc, *f.tree, node);
    for (int k = 1; k <= 6; ++k) {
      const std::string& line = lines[7 * block + static_cast<size_t>(k)];
      const std::vector<std::string> fields = SplitOn(line, '\t');
      EXPECT_EQ(fields[0], std::to_string(k));
      if (k == 3) {
        EXPECT_EQ(line, "3\tEntirely uninformative character (gaps,N's or ?'s)");
        continue;
      }
      ASSERT_EQ(fields.size(), 6u) << line;
      // Lines count original columns from 1, so the column is turned into a 0-based index and then
      // into its pattern.
      const StateProbs& s = probs[static_cast<size_t>(data->OrigPos(k - 1))];
      EXPECT_EQ(fields[1], std::string(1, s.best));
      for (int b = 0; b < 4; ++b) {
        const std::string& text = fields[static_cast<size_t>(2 + b)];
        // Five significant digits, general notation: at most five digits before any exponent.
        const std::string mantissa = text.substr(0, text.find('e'));
        int digits = 0;
        bool leading = true;
        for (char c : mantissa) {
          // Zeros before the first other digit are not significant, and the decimal point does not
          // end the leading run: "0.012345" counts as five digits.
          if (c == '0' && leading) continue;
          if (std::isdigit(static_cast<unsigned char>(c))) {
            leading = false;
            ++digits;
          }
        }
        EXPECT_LE(digits, 5) << text;
        // Rounding to five significant digits is off by at most half a unit of the fifth digit,
        // which relative to the value is worst near 1.0000, at 5e-5.
        EXPECT_NEAR(std::stod(text), s.probs[b], 5e-5 * s.probs[b]) << text;
      }
    }
    // Columns merged into one pattern repeat its line.
    EXPECT_EQ(lines[7 * block + 5].substr(1), lines[7 * block + 1].substr(1));
  }
}

TEST_F(InternalStatesTest, AFileThatCannotBeCreatedEndsTheRun) {
  const auto data = MatrixOf(kFourRows, {"t1", "t2", "t3", "t4"});
  Fixed f(*data, ParseModelItems("b 0.3 0.2 0.1 0.4", 1), 1, "((1:0.1,2:0.25):0.07,3:0.3,4:0.15);",
      true);
  ScratchDir dir;
  // The folder in the middle of the path does not exist, so opening the output fails.
  const std::string prefix = dir.File("no-such-folder/out");
  std::string error;
  try {
    InferInternalStateProbs(f.lc, *f.tree, prefix);
  } catch (const ErrorException& e) {
    error = e.Message();
  }
  // The message has to name the final file, not the temporary one. Had nothing been thrown, the
  // text would still be empty and the comparison would fail.
  EXPECT_EQ(error, "Error: could not open file \"" + prefix + ".internalstates.log\"");
}

// A pool as small as scoring allows still gives every node its combined array, by reclaiming
// arrays of other directions, and the same probabilities as a generous one.
TEST_F(InternalStatesTest, ATightPoolGivesTheProbabilitiesOfAGenerousOne) {
  const HKYData& data = PeerAlignment("primates");
  const ModelItems items = ParseModelItems(ModelItemsOf("primates"), 4);
  std::vector<std::vector<StateProbs>> generous;
  {
    // The scope releases the generous pool before the tight ones are built; only the copied
    // probabilities are kept.
    Fixed f(data, items, 4, TreeOf("primates"), false);
    for (TreeNode* node : f.InternalNodes())
      generous.push_back(InferStateProbsAt(f.lc, *f.tree, node));
  }
  const int j = data.NTax() - 2;
  for (int level : {1, 2, 3}) {
    // In integer arithmetic this is 3 * j / 2, half of the default: with j = 10 there are 15
    // arrays instead of 30.
    Fixed f(data, items, 4, TreeOf("primates"), false, 2 + 3 * j / 2 - 2, level);
    const std::vector<TreeNode*> nodes = f.InternalNodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The nodes share one pool and are asked in turn, so later ones have to cope with arrays
      // that earlier ones left in use.
      const std::vector<StateProbs> tight = InferStateProbsAt(f.lc, *f.tree, nodes[i]);
      for (size_t p = 0; p < tight.size(); ++p)
        for (int b = 0; b < 4; ++b)
          ASSERT_NEAR(tight[p].probs[b], generous[i][p].probs[b], 1e-12)
              << "level " << level << ", node " << nodes[i]->nodeNum << ", pattern " << p;
    }
  }
}

}  // namespace
