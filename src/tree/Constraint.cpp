#include "tree/Constraint.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/ErrorException.h"
#include "base/MessageLog.h"
#include "data/HKYData.h"
#include "tree/Tree.h"
#include "tree/TreeText.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// Taxon sets as plain words, always masked to taxa 1..n, so that the set algebra of the
// tests below is ordinary word arithmetic and equality is plain ==. `lastWordMask` is the
// Bipartition's of the n taxa.
using Bits = std::vector<uint32_t>;

uint32_t MaskOf(size_t i, size_t n, uint32_t lastWordMask) {
  return i + 1 == n ? lastWordMask : Bipartition::allBits;
}

Bits BitsOf(const Bipartition& b) {
  Bits w = b.Words();
  if (!w.empty()) w.back() &= b.LastWordMask();
  return w;
}

Bits Not(Bits a, uint32_t lastWordMask) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = ~a[i] & MaskOf(i, a.size(), lastWordMask);
  return a;
}

Bits And(Bits a, const Bits& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] &= b[i];
  return a;
}

Bits Or(Bits a, const Bits& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] |= b[i];
  return a;
}

bool IsEmpty(const Bits& a) {
  for (const uint32_t w : a)
    if (w != 0) return false;
  return true;
}

// a is a subset of b.
bool SubsetOf(const Bits& a, const Bits& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] & ~b[i]) != 0) return false;
  return true;
}

bool Disjoint(const Bits& a, const Bits& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] & b[i]) != 0) return false;
  return true;
}

int CountOf(const Bits& a) {
  int count = 0;
  for (uint32_t w : a)
    for (; w != 0; w &= w - 1) ++count;
  return count;
}

bool HasTaxon(const Bits& a, int t) {
  return (a[static_cast<size_t>((t - 1) / Bipartition::blockBits)] &
             (Bipartition::highBit >> ((t - 1) % Bipartition::blockBits))) != 0;
}

// Lowest taxon in the set, 0 when it is empty.
int LowestOf(const Bits& a) {
  for (size_t i = 0; i < a.size(); ++i)
    for (int bit = 0; bit < Bipartition::blockBits; ++bit)
      if ((a[i] & (Bipartition::highBit >> bit)) != 0)
        return static_cast<int>(i) * Bipartition::blockBits + bit + 1;
  return 0;
}

// The node's set compared with s, masked, without copying the node's words.
bool NodeEquals(const TreeNode* node, const Bits& s) {
  const auto& w = node->bipart.Words();
  for (size_t i = 0; i < s.size(); ++i)
    if ((w[i] & MaskOf(i, s.size(), node->bipart.LastWordMask())) != s[i]) return false;
  return true;
}

bool NodeWithin(const TreeNode* node, const Bits& s) {
  const auto& w = node->bipart.Words();
  for (size_t i = 0; i < s.size(); ++i)
    if ((w[i] & ~s[i] & MaskOf(i, s.size(), node->bipart.LastWordMask())) != 0) return false;
  return true;
}

bool NodeHoldsAll(const TreeNode* node, const Bits& s) {
  const auto& w = node->bipart.Words();
  for (size_t i = 0; i < s.size(); ++i)
    if ((s[i] & ~w[i]) != 0) return false;
  return true;
}

bool ContainsSplitBits(const Tree& tree, Bits s) {
  const uint32_t mask = tree.root->bipart.LastWordMask();
  if (!HasTaxon(s, 1)) s = Not(std::move(s), mask);
  // With both sides in standard orientation a node whose subtree is the split lies above
  // the tip of taxon 1, and a node whose subtree is the other side lies above the tip of
  // the lowest taxon outside; along each path the sets grow, so each walk stops as soon as
  // the set has left the side. The walks start at the tips themselves, since a branch to a
  // tip is a split like any other.
  for (const TreeNode* nd = tree.Node(1); nd != tree.root; nd = nd->anc) {
    if (NodeEquals(nd, s)) return true;
    if (!NodeWithin(nd, s)) break;
  }
  const int outside = LowestOf(Not(s, mask));
  if (outside == 0) return false;
  for (const TreeNode* nd = tree.Node(outside); nd != tree.root; nd = nd->anc) {
    if (NodeEquals(nd, s)) return true;
    if (!NodeHoldsAll(nd, s)) break;
  }
  return false;
}

// Does the tree hold the split c once the taxa q (one side of a branch, moving as one
// piece) are taken off and attached on the branch of the remaining tree one of whose sides
// is `far`? The moving piece keeps its inner shape and so does the rest, so c survives
// exactly when it lies within the piece and the tree has it now, or when q sits wholly on
// one side of c, the rest has the branch that c becomes without q, and q lands on c's own
// side of that branch (or on the branch itself). q landing strictly inside the other side
// is what breaks c.
bool TreeHasSplitAfterMove(const Tree& tree, const Bits& c, const Bits& q, const Bits& far) {
  const Bits notC = Not(c, tree.root->bipart.LastWordMask());
  if (SubsetOf(c, q) || SubsetOf(notC, q)) return ContainsSplitBits(tree, c);
  const bool cMeetsQ = !Disjoint(c, q), notCMeetsQ = !Disjoint(notC, q);
  if (cMeetsQ && notCMeetsQ) return false;  // q is one side of a branch, and c would split it
  const Bits& other = cMeetsQ ? notC : c;   // the side of c away from q
  // Without q the branch of c is the split (other | rest); in the tree it shows up with q
  // on either side.
  if (!ContainsSplitBits(tree, other) && !ContainsSplitBits(tree, Or(other, q))) return false;
  return Disjoint(far, other) || SubsetOf(other, far);
}

// Why a negative split of one taxon against the others, or a split with an empty side, is
// refused: every tree has the first, no tree has the second.
void CheckSatisfiable(const Bipartition& split, bool positive, int number) {
  const int inside = split.CountTaxa(), n = split.NTax();
  if (inside == n)
    throw ErrorException(
        "constraint # %d puts every taxon on the same side, so it is no split of the taxa!",
        number);
  if (!positive && (inside == 1 || inside == n - 1))
    throw ErrorException(
        "constraint # %d separates a single taxon from the others, and every tree has such a "
        "branch, so it cannot be a negative constraint!",
        number);
}

// A letter in a taxon label (or a quote) means names; letters inside branch lengths (an exponent, say)
// do not count.
bool HasLetterInLabels(const std::string& text) {
  bool inLength = false;
  for (const char ch : text) {
    if (ch == ':')
      inLength = true;
    else if (ch == ',' || ch == ')' || ch == '(' || ch == ';')
      inLength = false;
    else if (!inLength && (std::isalpha(static_cast<unsigned char>(ch)) || ch == '\''))
      return true;  // a quoted label is a name, whatever it holds
  }
  return false;
}

// The splits of the internal branches of a Newick constraint tree, each internal node after
// its subtree, children in their order.
std::vector<Bipartition> NewickSplits(const std::string& line, const HKYData& data) {
  const CleanTree clean = CleanNewick(line, data);
  std::string text;
  for (const char ch : clean.newick)
    if (ch != ' ' && ch != '\t') text += ch;
  Tree tree(data, text, clean.numbered || !HasLetterInLabels(text), true);
  tree.CalcBipartitions();
  tree.StandardizeBipartitions();
  std::vector<Bipartition> splits;
  const TreeNode* nd = tree.root->left;
  while (nd != nullptr) {
    if (!nd->IsTip()) {
      nd = nd->left;
      continue;
    }
    while (nd->next == nullptr) {
      nd = nd->anc;
      if (nd == tree.root) return splits;
      splits.push_back(nd->bipart);
    }
    nd = nd->next;
  }
  return splits;
}

constexpr const char* kFormHelp =
    "constraint strings must start with \n'+' (positive constraint) or '-' (negative "
    "constraint)\nfollowed by either a ...*** type specification\nor a constraint in newick "
    "format";

// Reads the whole file: a folder opens like a file on some systems but cannot be read.
std::string ReadConstraintFile(const std::string& name) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(name.c_str(), "rb"), std::fclose);
  if (!file) throw ErrorException("Could not open constraint file %s!", name.c_str());
  MessageLog::Print("Loading constraints from file %s", name.c_str());
  std::string text;
  char chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  if (std::ferror(file.get()))
    throw ErrorException("Could not read constraint file %s!", name.c_str());
  return text;
}

}  // namespace

void LoadConstraints(ConstraintList& list, const std::string& name, const HKYData& data) {
  list.Clear();
  if (name.empty() || name == "none") return;
  list.Replace(ReadConstraints(ReadConstraintFile(name), data, name));
}

std::vector<Constraint> ReadConstraints(
    const std::string& text, const HKYData& data, const std::string& fileName) {
  // A Nexus tree file: every tree in it is a positive constraint, one per split.
  if (IsNexusText(text)) {
    std::string lines;
    for (const CleanTree& tree : NexusTrees(text, data, fileName))
      lines += "+" + tree.newick + "\n";
    return ReadConstraints(lines, data);
  }
  const size_t n = static_cast<size_t>(data.NTax());
  std::vector<Constraint> list;
  // Some editors start a text file with the byte order mark of UTF-8.
  size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // A carriage return (a file from another system) and trailing blanks are invisible in
    // an editor, so they are not part of the constraint.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line.empty()) continue;

    const int number = static_cast<int>(list.size());
    if (line[0] != '+' && line[0] != '-')
      throw ErrorException(
          "constraint string must start with '+' (positive constraint) or '-' (negative "
          "constraint)");
    const bool positive = line[0] == '+';
    const char second = line.size() > 1 ? line[1] : '\0';
    if (second == '.' || second == '*') {
      if (line.size() != n + 1)
        throw ErrorException(
            "constraint # %d does not have the correct number of characters!\n(has %d) %s", number,
            static_cast<int>(line.size()), kFormHelp);
      Bipartition split(static_cast<int>(n));
      for (size_t i = 1; i <= n; ++i)
        if (line[i] == '*') split.AddTaxon(static_cast<int>(i));
      split.Standardize();
      CheckSatisfiable(split, positive, number);
      list.push_back(Constraint{split, positive});
    } else if (second == '(') {
      const std::vector<Bipartition> splits = NewickSplits(line.substr(1), data);
      if (!positive && splits.size() > 1)
        throw ErrorException(
            "Sorry, ORMEL can currently only handle a single negatively (conversely) "
            "constrainted branch (bipartition):-(");
      for (const Bipartition& split : splits) {
        CheckSatisfiable(split, positive, static_cast<int>(list.size()));
        list.push_back(Constraint{split, positive});
      }
    } else {
      throw ErrorException("problem with constraint # %d\n%s", number, kFormHelp);
    }
  }

  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (list[i].positive != list[j].positive)
        throw ErrorException("cannot mix positive and negative constraints!");
      if (!list[i].positive)
        throw ErrorException(
            "Sorry, ORMEL can currently only handle a single negatively (conversely) "
            "constrainted branch :-(");
      if (!Bipartition::IsCompatible(list[i].split, list[j].split))
        throw ErrorException("constraints are not compatible with one another!");
    }
  return list;
}

bool ContainsSplit(const Tree& tree, const Bipartition& split) {
  return ContainsSplitBits(tree, BitsOf(split));
}

namespace {

// The move test once the move split s is known.
bool AllowsMove(const Tree& tree, const Constraint& constraint, const TreeNode* pruned,
    const TreeNode* target, const Bipartition& s) {
  // A tree that holds a positive split keeps it exactly when the one new split of the move
  // is compatible with it.
  if (constraint.positive) return Bipartition::IsCompatible(constraint.split, s);
  if (Bipartition::Equals(constraint.split, s) ||
      Bipartition::ComplementEquals(constraint.split, s))
    return false;
  // Every other split of the moved tree is one the tree has now, with the moving piece
  // perhaps carried to the other side; which of them survive follows from the two branches
  // alone, so no copy of the tree is moved. The piece that moves is the side of the pruned
  // branch away from the target: the pruned subtree for a target outside it, the rest of
  // the tree for a target inside it. Of two different branches of one tree exactly one side
  // of the first lies within one side of the second; the other side of the second is the
  // far side of the target branch.
  const Bits p = BitsOf(pruned->bipart), t = BitsOf(target->bipart);
  const uint32_t mask = pruned->bipart.LastWordMask();
  const bool pieceIsP = SubsetOf(p, t) || Disjoint(p, t);
  const bool farIsT = pieceIsP ? Disjoint(p, t) : !SubsetOf(Not(p, mask), t);
  return !TreeHasSplitAfterMove(
      tree, BitsOf(constraint.split), pieceIsP ? p : Not(p, mask), farIsT ? t : Not(t, mask));
}

}  // namespace

bool ConstraintAllowsMove(const Tree& tree, const Constraint& constraint, const TreeNode* pruned,
    const TreeNode* target) {
  return AllowsMove(
      tree, constraint, pruned, target, Bipartition::MoveSplit(target->bipart, pruned->bipart));
}

bool ConstraintsAllowMove(const ConstraintList& constraints, const Tree& tree,
    const TreeNode* pruned, const TreeNode* target) {
  const auto& items = constraints.Items();
  if (items.empty()) return true;
  const Bipartition s = Bipartition::MoveSplit(target->bipart, pruned->bipart);
  for (const Constraint& c : items)
    if (!AllowsMove(tree, c, pruned, target, s)) return false;
  return true;
}

bool TreeMeetsConstraint(const Tree& tree, const Constraint& constraint) {
  return ContainsSplit(tree, constraint.split) == constraint.positive;
}

void CheckStartingTreeConstraints(const ConstraintList& constraints, const Tree& tree) {
  const auto& items = constraints.Items();
  for (size_t i = 0; i < items.size(); ++i)
    if (!TreeMeetsConstraint(tree, items[i]))
      throw ErrorException(
          "Starting tree not compatible with constraint number %d!!!", static_cast<int>(i) + 1);
}

PlacementTest::PlacementTest(const ConstraintList& constraints, const Tree& tree,
    const TreeNode* tip, const Bipartition& taxaAdded)
    : placed(BitsOf(taxaAdded)) {
  const int u = tip->nodeNum;
  placed[static_cast<size_t>((u - 1) / Bipartition::blockBits)] &=
      ~(Bipartition::highBit >> ((u - 1) % Bipartition::blockBits));
  // Restricted to the taxa placed so far and the tip, a split is one of the new partial tree
  // exactly when the partial tree has it without the tip and the tip does not land strictly
  // inside the side of the split away from the tip. A split with one taxon or none on a side
  // (so far) is in every tree and decides nothing.
  for (const Constraint& constraint : constraints.Items()) {
    const Bits c = BitsOf(constraint.split);
    const uint32_t mask = taxaAdded.LastWordMask();
    Bits other = And(HasTaxon(c, u) ? Not(c, mask) : c, placed);
    const Bits rest = And(Not(other, mask), placed);
    if (CountOf(other) < 2 || IsEmpty(rest)) continue;
    if (!constraint.positive) {
      // A negative split the partial tree lacks stays out of every tree built on it.
      bool present = false;
      for (const auto& node : tree.allNodes) {
        if (node.get() == tree.root || !node->attached) continue;
        const Bits x = And(BitsOf(node->bipart), placed);
        if (x == other || x == rest) {
          present = true;
          break;
        }
      }
      if (!present) continue;
    }
    // Every placement kept the positive splits in the partial tree, starting from three
    // taxa, so only the landing place can lose one. A negative split that the partial tree
    // has must be broken once it has two taxa on each side; that is always possible (on a tip
    // branch inside `other`).
    deciding.push_back(Deciding{std::move(other), constraint.positive});
  }
}

bool PlacementTest::Allows(const TreeNode* branch) const {
  const auto& w = branch->bipart.Words();
  for (const Deciding& d : deciding) {
    // Either side of the branch serves: the tip lands strictly inside `other` when the branch
    // neither lies outside `other` nor keeps it whole on one side.
    bool meets = false, holdsAll = true;
    for (size_t i = 0; i < placed.size(); ++i) {
      const uint32_t side = w[i] & placed[i];
      meets = meets || (side & d.other[i]) != 0;
      holdsAll = holdsAll && (d.other[i] & ~side) == 0;
    }
    const bool landsInside = meets && !holdsAll;
    if (landsInside == d.positive) return false;
  }
  return true;
}

void AddRandomTaxonConstrained(Tree& tree, RandomSource& random, const ConstraintList& constraints,
    int taxon, Bipartition& taxaAdded) {
  taxaAdded.AddTaxon(taxon);
  TreeNode* tip = tree.Node(taxon);
  tip->dlen = TreeSettings::defaultBrlen;
  tip->next = tip->prev = nullptr;
  if (tree.numBranchesAdded < 3) {
    Tree::AddChild(tree.root, tip);
  } else {
    // As in AddRandomTaxon: internal nodes are used in increasing order, the connector's
    // length is drawn before the branch, and the branch is the node at a uniform preorder
    // position below the root.
    TreeNode* connector = tree.Node(tree.numTipsTotal + tree.numNodesAdded - tree.numTipsAdded);
    connector->dlen = TreeSettings::defaultBrlen * random.GammaMultiplier(100.0);
    tree.CalcBipartitions();
    tree.StandardizeBipartitions();
    tip->bipart.SetTip(taxon);
    tip->bipart.Standardize();
    // Refused branches are remembered only to notice when every branch has been refused;
    // the draws themselves go on as if nothing were remembered.
    std::vector<char> refused(static_cast<size_t>(tree.numBranchesAdded), 0);
    int refusedCount = 0;
    const PlacementTest test(constraints, tree, tip, taxaAdded);
    TreeNode* branch = nullptr;
    for (;;) {
      const int k = random.UniformInt(tree.numBranchesAdded);
      branch = Tree::FindNodeByPreorderPosition(tree.root->left, k);
      if (test.Allows(branch)) break;
      if (refused[static_cast<size_t>(k)] == 0) {
        refused[static_cast<size_t>(k)] = 1;
        if (++refusedCount == tree.numBranchesAdded)
          throw ErrorException(
              "No branch of the partial random tree can take taxon %d (%s) without breaking a "
              "constraint!",
              taxon, tree.Data().TaxonLabel(taxon - 1).c_str());
      }
    }
    tree.ReplaceNode(branch, connector);
    connector->left = tip;
    connector->right = branch;
    tip->anc = branch->anc = connector;
    tip->next = branch;
    branch->prev = tip;
    branch->attached = true;
    ++tree.numBranchesAdded;
    ++tree.numNodesAdded;
  }
  tip->attached = true;
  ++tree.numBranchesAdded;
  ++tree.numNodesAdded;
  ++tree.numTipsAdded;
}
