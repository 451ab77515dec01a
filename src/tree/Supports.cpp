/*
 * Turns tree text into node lists whose tips are numbered taxa, tallies the splits of those trees,
 * and builds from the tallies either a consensus tree or support labels on a given tree. Data runs
 * from ReadTreeFile through ReadLabelledTree to SplitCounts::Add, which takes each tree's splits
 * from TreeSplits; Consensus and WithSupports then read the tallies, and WriteLabelledTree gives
 * text again. A split is a set of taxon numbers, so trees that are compared must have been read
 * with the same TaxonNames. The node order, parents before children, is relied on by the split
 * sweep and kept by the reader and the consensus alike.
 */
#include "tree/Supports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/ErrorException.h"
#include "data/DataMatrix.h"
#include "tree/TreeText.h"

namespace {

// Works on its own copy, so the name held for output keeps its blanks. TaxonNames applies it both
// when storing and when looking up, which makes "a b" and "a_b" meet at one key.
std::string Underscored(std::string name) {
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

bool IsDigits(const std::string& text) {
  // Nine digits at most keeps the later atoi within an int: 999999999 still fits in 32 bits, while
  // ten digits might not.
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Characters that end an unquoted label or a length.
constexpr std::string_view kPunctuation = "():,;[";

int PopCount(uint32_t word) { return __builtin_popcount(word); }

// Taxa in exactly one of the two sets.
int Difference(const Bipartition& a, const Bipartition& b) {
  const std::vector<uint32_t>& x = a.Words();
  const std::vector<uint32_t>& y = b.Words();
  int count = 0;
  // The last word is handled apart because its bits past the last taxon belong to neither set and
  // must not be counted.
  const size_t last = x.size() - 1;
  for (size_t i = 0; i < last; ++i) count += PopCount(x[i] ^ y[i]);
  return count + PopCount((x[last] ^ y[last]) & a.LastWordMask());
}

}  // namespace

TaxonNames::TaxonNames(std::vector<std::string> taxonNames) {
  for (const std::string& name : taxonNames) Add(name);
}

int TaxonNames::Find(const std::string& name) const {
  const auto found = byName.find(Underscored(name));
  return found == byName.end() ? 0 : found->second;
}

int TaxonNames::Add(const std::string& name) {
  // The name goes in first, so Count() is already the new taxon's number: the first name added
  // becomes taxon 1.
  names.push_back(name);
  byName.emplace(Underscored(name), Count());
  return Count();
}

int LabelledTree::NumTips() const {
  int tips = 0;
  for (const Node& node : nodes) tips += node.children.empty() ? 1 : 0;
  return tips;
}

// Parses in one pass without recursion: `current` is the innermost open bracket, and a node is
// appended as soon as its text begins, which puts it after its parent. With `growTaxa`, names are
// added to `taxa` while reading, so those added before an error stay there.
LabelledTree ReadLabelledTree(const std::string& text, size_t& at, TaxonNames& taxa,
    bool growTaxa, bool numbered, const std::string& where,
    const std::map<std::string, std::string>& translate) {
  const auto fail = [&where](const std::string& what) {
    return ErrorException("%s cannot be read: %s", where.c_str(), what.c_str());
  };
  LabelledTree tree;
  // Indexed by taxon number, with slot 0 unused. It has to grow together with `taxa`, hence the
  // push_back after taxa.Add below.
  std::vector<char> seen(static_cast<size_t>(taxa.Count()) + 1, 0);
  int tips = 0;
  const auto tipTaxon = [&](const std::string& written) {
    const auto translated = translate.find(written);
    const std::string& name = translated != translate.end() ? translated->second : written;
    int taxon = 0;
    // A number outside 1..Count() is not an error here: with 5 taxa, "12" falls through to the
    // look-up by name.
    if (numbered && IsDigits(name)) {
      const int number = std::atoi(name.c_str());
      if (number >= 1 && number <= taxa.Count()) taxon = number;
    }
    if (taxon == 0) taxon = taxa.Find(name);
    if (taxon == 0) {
      if (!growTaxa) throw fail("the tip " + name + " is not a taxon of the first tree");
      taxon = taxa.Add(name);
      seen.push_back(0);
    }
    if (seen[static_cast<size_t>(taxon)] != 0) throw fail("the taxon " + name + " appears twice");
    seen[static_cast<size_t>(taxon)] = 1;
    ++tips;
    return taxon;
  };

  at = SkipTreeSeparators(text, at);
  if (at >= text.size() || text[at] != '(') throw fail("it does not start with \"(\"");
  int current = -1;  // the node whose children are being read
  for (;;) {
    at = SkipTreeSeparators(text, at);
    if (at >= text.size()) throw fail("it ends before its closing \";\"");
    const char c = text[at];
    if (c == '(') {
      tree.nodes.push_back({});
      const int made = static_cast<int>(tree.nodes.size()) - 1;
      tree.nodes.back().parent = current;
      if (current >= 0) tree.nodes[static_cast<size_t>(current)].children.push_back(made);
      current = made;
      ++at;
      continue;
    }
    // `current` is back at -1 once the root's bracket has closed. The root's own label and length
    // were consumed in the same pass as that bracket, so only ";" may follow.
    if (current < 0) {
      if (c == ';') {
        ++at;
        break;
      }
      throw fail(std::string("\"") + c + "\" after the closing \")\"");
    }
    // A comma changes no state, because the next node takes its parent from `current`.
    if (c == ',') {
      ++at;
      continue;
    }
    int node = -1;  // the node just finished, which a label or a length may follow
    if (c == ')') {
      ++at;
      // Closing a bracket finishes the node that was open and makes its parent the open one again.
      // `node` keeps the finished one, so that the length read below goes to it and not to the
      // parent.
      node = current;
      current = tree.nodes[static_cast<size_t>(current)].parent;
      at = SkipTreeSeparators(text, at);
      if (at < text.size() && kPunctuation.find(text[at]) == std::string_view::npos)
        tree.nodes[static_cast<size_t>(node)].label = ReadTreeLabel(text, at);
    } else if (c == ';' || c == ':') {
      throw fail(std::string("a \"") + c + "\" where a taxon is expected");
    } else {
      const std::string name = ReadTreeLabel(text, at);
      if (name.empty()) throw fail("an empty taxon name");
      tree.nodes.push_back({});
      node = static_cast<int>(tree.nodes.size()) - 1;
      tree.nodes.back().parent = current;
      tree.nodes.back().taxon = tipTaxon(name);
      tree.nodes[static_cast<size_t>(current)].children.push_back(node);
    }
    at = SkipTreeSeparators(text, at);
    if (at < text.size() && text[at] == ':') {
      at = SkipTreeSeparators(text, at + 1);
      const size_t start = at;
      while (at < text.size() && kPunctuation.find(text[at]) == std::string_view::npos &&
             text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
        ++at;
      // The length is kept as text, so writing the tree gives back the same digits. strtod only
      // checks it here: it must consume the whole text, so "0.1x" is refused.
      const std::string length = text.substr(start, at - start);
      char* end = nullptr;
      std::strtod(length.c_str(), &end);
      if (length.empty() || *end != '\0') throw fail("the branch length \"" + length + "\"");
      tree.nodes[static_cast<size_t>(node)].lengthText = length;
    }
  }
  // "()" leaves an internal node without children, which NumTips and TreeSplits would take for a
  // tip with taxon 0.
  for (const LabelledTree::Node& n : tree.nodes)
    if (n.taxon == 0 && n.children.empty()) throw fail("an empty pair of brackets");
  // No taxon can occur twice by now, so equal counts mean that each taxon of `taxa` is in the tree
  // exactly once.
  if (tips != taxa.Count())
    throw fail("it holds " + std::to_string(tips) + " taxa, the first tree " +
               std::to_string(taxa.Count()));
  if (tips < 3) throw fail("it holds fewer than three taxa");
  return tree;
}

std::vector<LabelledTree> ReadTreeFile(
    const std::string& text, const std::string& fileName, TaxonNames& taxa, bool numbered) {
  std::vector<LabelledTree> trees;
  const auto where = [&](size_t k) { return "Tree " + std::to_string(k) + " of " + fileName; };
  // Only the first tree may name the taxa, and only when no list was given.
  const bool open = taxa.Count() == 0;
  if (IsNexusText(text)) {
    // Each Nexus tree comes as a text of its own with its translate table, so reading restarts at
    // 0. The Newick loop below instead carries one position through the whole file.
    for (const NexusTreeText& tree : NexusTreeTexts(text, fileName)) {
      size_t at = 0;
      const bool grow = trees.empty() && open;
      trees.push_back(ReadLabelledTree(
          tree.newick, at, taxa, grow, numbered, where(trees.size() + 1), tree.translate));
    }
    return trees;
  }
  size_t at = SkipTreeSeparators(text, 0);
  while (at < text.size()) {
    const bool grow = trees.empty() && open;
    trees.push_back(
        ReadLabelledTree(text, at, taxa, grow, numbered, where(trees.size() + 1)));
    // Skipping separators before the loop test lets blanks after the last tree end the loop
    // instead of starting a tree that cannot be read.
    at = SkipTreeSeparators(text, at);
  }
  if (trees.empty()) throw ErrorException("No tree found in %s!", fileName.c_str());
  return trees;
}

std::string WriteLabelledTree(const LabelledTree& tree, const TaxonNames& taxa) {
  std::string out;
  // Depth first without recursion: a caterpillar of 10000 taxa would go 10000 calls deep.
  std::vector<std::pair<int, size_t>> stack{{0, 0}};
  out += '(';
  while (!stack.empty()) {
    // These are references into the top of the stack. The push_back below may move the stack's
    // storage, so neither may be used after it; `next` is advanced before that, so the node
    // resumes at its following child.
    auto& [node, next] = stack.back();
    const LabelledTree::Node& n = tree.nodes[static_cast<size_t>(node)];
    if (next < n.children.size()) {
      if (next > 0) out += ',';
      const int child = n.children[next++];
      const LabelledTree::Node& c = tree.nodes[static_cast<size_t>(child)];
      if (c.children.empty()) {
        out += DataMatrix::TreeLabel(taxa.Name(c.taxon));
        if (!c.lengthText.empty()) out += ':' + c.lengthText;
      } else {
        out += '(';
        stack.push_back({child, 0});
      }
      continue;
    }
    out += ')';
    out += n.label;  // supports: numbers, written as they are
    // The root has no branch above it, so a length read for it is not written.
    if (n.parent >= 0 && !n.lengthText.empty()) out += ':' + n.lengthText;
    stack.pop_back();
  }
  return out + ";";
}

TreeSplits::TreeSplits(const LabelledTree& tree)
    : splits(tree.nodes.size(), Bipartition(tree.NumTips())), internal(tree.nodes.size(), 0) {
  // Children come after their parents, so a backward sweep sees every subtree complete.
  for (size_t k = tree.nodes.size(); k-- > 0;) {
    const LabelledTree::Node& node = tree.nodes[k];
    if (node.children.empty()) splits[k].SetTip(node.taxon);
    if (node.parent >= 0) splits[static_cast<size_t>(node.parent)].UnionWith(splits[k]);
  }
  const int n = tree.NumTips();
  const LabelledTree::Node& root = tree.nodes[0];
  // Standardizing waits for a second sweep because it may replace a set by its complement, which
  // would spoil the unions the parents are built from.
  for (size_t k = 1; k < tree.nodes.size(); ++k) {
    const int inside = splits[k].CountTaxa();
    splits[k].Standardize();
    // The two children of such a root hold complementary sets, which standardize to one split. In
    // ((1,2),(3,4)) node 1 holds {1,2} and node 4 holds {3,4}: Internal is true for node 1 and
    // false for node 4, and the split is listed once.
    const bool skipTwin = root.children.size() == 2 && tree.nodes[k].parent == 0 &&
                          static_cast<int>(k) == root.children[1];
    if (inside >= 2 && inside <= n - 2 && !skipTwin) {
      internal[k] = 1;
      internalSplits.push_back(splits[k]);
    }
  }
  splits[0].Zero();
}

void SplitCounts::Add(const LabelledTree& tree) {
  const TreeSplits split(tree);
  const LabelledTree::Node& root = tree.nodes[0];
  for (size_t k = 1; k < tree.nodes.size(); ++k) {
    const LabelledTree::Node& node = tree.nodes[k];
    // The second branch at a root of two children is the first one's other half.
    const bool twin = root.children.size() == 2 && node.parent == 0 &&
                      static_cast<int>(k) == root.children[1];
    if (twin) continue;
    // Tips' splits are tallied as well, since Consensus takes the tip branch lengths from here.
    Tally& tally = tallies[split.Split(static_cast<int>(k))];
    ++tally.count;
    if (!node.lengthText.empty()) {
      double length = std::strtod(node.lengthText.c_str(), nullptr);
      // The twin was passed over above, so this is the root's first child. Its branch and the
      // second child's are two parts of one branch: lengths 0.1 and 0.3 are recorded as 0.4.
      if (root.children.size() == 2 && node.parent == 0) {
        const auto& other = tree.nodes[static_cast<size_t>(root.children[1])];
        if (!other.lengthText.empty()) length += std::strtod(other.lengthText.c_str(), nullptr);
      }
      tally.lengthSum += length;
      ++tally.lengths;
    }
  }
  perTree.push_back(split.InternalSplits());
  // Overwritten by each tree, so all trees added must have the same taxa.
  numTaxa = tree.NumTips();
  ++numTrees;
}

int SplitCounts::Count(const Bipartition& s) const {
  const auto found = tallies.find(s);
  return found == tallies.end() ? 0 : found->second.count;
}

LabelledTree SplitCounts::Consensus() const {
  const int n = numTaxa;
  struct Candidate {
    // Points into `tallies`, which stays unchanged for the whole of this const method.
    const Bipartition* split;
    const Tally* tally;
  };
  std::vector<Candidate> candidates;
  for (const auto& [split, tally] : tallies) {
    const int inside = split.CountTaxa();
    if (inside >= 2 && inside <= n - 2) candidates.push_back({&split, &tally});
  }
  // The map is in Compare order already, and a stable sort keeps it among equal counts.
  std::stable_sort(candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.tally->count > b.tally->count; });
  std::vector<Candidate> taken;
  // Two splits that are each in more than half the trees must share a tree (6 and 6 of 10 cannot
  // avoid each other) and are therefore compatible, so neither can push the other out.
  for (const Candidate& c : candidates) {
    bool fits = true;
    for (const Candidate& t : taken)
      if (!Bipartition::IsCompatible(*c.split, *t.split)) {
        fits = false;
        break;
      }
    if (fits) taken.push_back(c);
  }

  // Rooted at taxon 1's side: each taken split is the clade of the taxa outside it, and a
  // clade goes below the smallest clade that holds it. Larger clades first, so that every
  // clade finds its parent already in place and takes over the members it holds.
  struct Clade {
    Bipartition taxa;
    const Tally* tally;
  };
  std::vector<Clade> clades;
  for (const Candidate& c : taken) {
    Bipartition outside = *c.split;
    outside.Complement();
    clades.push_back({outside, c.tally});
  }
  std::stable_sort(clades.begin(), clades.end(), [](const Clade& a, const Clade& b) {
    return a.taxa.CountTaxa() > b.taxa.CountTaxa();
  });

  // Each clade's parent clade (-1 for the root), and each taxon's innermost clade.
  std::vector<int> parentOf(clades.size(), -1);
  std::vector<int> cladeOfTaxon(static_cast<size_t>(n) + 1, -1);
  for (size_t c = 0; c < clades.size(); ++c) {
    // Clades are nested or disjoint, so one taxon is enough to find the parent. With {3,4,5}
    // before {4,5}: the first finds -1 at taxon 3 and claims 3, 4 and 5; the second finds clade 0
    // at taxon 4 and takes over 4 and 5. Taxon 3 stays in clade 0, taxa 1 and 2 at the root.
    const int someTaxon = clades[c].taxa.LowestTaxon();
    parentOf[c] = cladeOfTaxon[static_cast<size_t>(someTaxon)];
    for (int t = 1; t <= n; ++t)
      if (clades[c].taxa.ContainsTaxon(t)) cladeOfTaxon[static_cast<size_t>(t)] = static_cast<int>(c);
  }

  const auto lengthOf = [](const Tally& tally) {
    // A mean is given only when every tree holding the split gave it a length; if 9 of 10 did, the
    // branch is left without one.
    if (tally.lengths == 0 || tally.lengths < tally.count) return std::string();
    char text[40];
    std::snprintf(text, sizeof text, "%.8f", tally.lengthSum / tally.lengths);
    return std::string(text);
  };
  // Members of every clade (and of the root, index clades.size()) ordered by lowest taxon.
  struct Member {
    int lowestTaxon;
    int clade;  // -1 for a tip
  };
  std::vector<std::vector<Member>> members(clades.size() + 1);
  const auto slot = [&](int clade) { return clade < 0 ? clades.size() : static_cast<size_t>(clade); };
  for (int t = 1; t <= n; ++t) members[slot(cladeOfTaxon[static_cast<size_t>(t)])].push_back({t, -1});
  for (size_t c = 0; c < clades.size(); ++c)
    members[slot(parentOf[c])].push_back({clades[c].taxa.LowestTaxon(), static_cast<int>(c)});
  // Members of one list share no taxon, so their lowest taxa differ and the order is fully
  // determined.
  for (auto& list : members)
    std::sort(list.begin(), list.end(),
        [](const Member& a, const Member& b) { return a.lowestTaxon < b.lowestTaxon; });

  LabelledTree tree;
  tree.nodes.push_back({});
  // Breadth first keeps every node after its parent.
  std::vector<std::pair<size_t, int>> queue{{clades.size(), 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    // Copied rather than referenced, because the queue grows inside this loop and may move its
    // elements.
    const auto [from, node] = queue[head];
    for (const Member& m : members[from]) {
      LabelledTree::Node child;
      child.parent = node;
      if (m.clade < 0) {
        child.taxon = m.lowestTaxon;
        Bipartition tip(n);
        tip.SetTip(m.lowestTaxon);
        // Tallies are keyed by standardized splits, so the tip's set must be standardized too
        // before it can be found.
        tip.Standardize();
        const auto found = tallies.find(tip);
        if (found != tallies.end()) child.lengthText = lengthOf(found->second);
      } else {
        const Tally& tally = *clades[static_cast<size_t>(m.clade)].tally;
        // Rounded to the nearest whole number: 2 of 3 trees gives 67.
        child.label = std::to_string(
            static_cast<int>(std::lround(100.0 * tally.count / std::max(numTrees, 1))));
        child.lengthText = lengthOf(tally);
      }
      tree.nodes.push_back(child);
      const int made = static_cast<int>(tree.nodes.size()) - 1;
      tree.nodes[static_cast<size_t>(node)].children.push_back(made);
      if (m.clade >= 0) queue.push_back({static_cast<size_t>(m.clade), made});
    }
  }
  return tree;
}

double BootstrapProportion(const SplitCounts& counts, const Bipartition& s) {
  if (counts.NumTrees() == 0) return 0.0;
  return static_cast<double>(counts.Count(s)) / counts.NumTrees();
}

double TransferSupport(const SplitCounts& counts, const Bipartition& s) {
  const int n = s.NTax();
  const int inside = s.CountTaxa();
  const int p = std::min(inside, n - inside);
  // With p = 1 the final division by p - 1 would be by zero, so a trivial split returns 0 before
  // it, as does an empty set of trees.
  if (p < 2 || counts.NumTrees() == 0) return 0.0;
  double distanceSum = 0.0;
  for (const std::vector<Bipartition>& tree : counts.SplitsPerTree()) {
    int best = p - 1;  // moving all but one taxon of the smaller side gives a tip's split
    for (const Bipartition& other : tree) {
      const int differ = Difference(s, other);
      // A split and its complement are the same branch, so the nearer of the two counts: with 10
      // taxa, 9 differing taxa are a distance of 1.
      best = std::min(best, std::min(differ, n - differ));
      if (best == 0) break;
    }
    distanceSum += best;
  }
  // For p = 3 and two trees at distances 0 and 1, the mean is 0.5, divided by 2 is 0.25, and the
  // support is 0.75.
  return 1.0 - distanceSum / counts.NumTrees() / (p - 1);
}

LabelledTree WithSupports(
    const LabelledTree& reference, const SplitCounts& counts, SupportMeasure measure) {
  LabelledTree tree = reference;
  const TreeSplits splits(reference);
  const LabelledTree::Node& root = reference.nodes[0];
  for (size_t k = 0; k < tree.nodes.size(); ++k) {
    LabelledTree::Node& node = tree.nodes[k];
    // Cleared before any test, so an old label cannot survive on a node that gets no support.
    node.label.clear();
    if (node.children.empty() || k == 0) continue;
    // At a root of two children both branches are one split: both carry its support.
    size_t at = k;
    // TreeSplits marks only the first child as internal, so the second one looks its split up
    // there. If the first child is a tip, the split is trivial, the next test fails and the node
    // stays unlabelled.
    if (!splits.Internal(static_cast<int>(k)) && root.children.size() == 2 && node.parent == 0)
      at = static_cast<size_t>(root.children[0]);
    if (!splits.Internal(static_cast<int>(at))) continue;
    const Bipartition& s = splits.Split(static_cast<int>(at));
    char text[32];
    if (measure == SupportMeasure::kBootstrapProportion)
      std::snprintf(text, sizeof text, "%ld", std::lround(100.0 * BootstrapProportion(counts, s)));
    else
      std::snprintf(text, sizeof text, "%.3f", TransferSupport(counts, s));
    node.label = text;
  }
  return tree;
}
