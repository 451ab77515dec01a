#include "tree/Tree.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "base/ErrorException.h"
#include "base/Files.h"
#include "data/HKYData.h"
#include "tree/Constraint.h"
#include "tree/StaleMarker.h"
#include "tree/TreeSettings.h"
#include "util/RandomSource.h"

namespace {

// Error messages quote at most this much of a label or a piece of the description, so that
// an absurd input still gives a readable message.
constexpr int kQuoteLength = 60;

std::string Quote(const std::string& text, size_t from, size_t length) {
  if (from >= text.size()) return "";
  std::string piece = text.substr(from, length < kQuoteLength ? length : kQuoteLength);
  if (length > kQuoteLength && from + kQuoteLength < text.size()) piece += "...";
  return piece;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Records the unreadable rest of a description for diagnosis; the file is appended to.
void LogTreeString(const std::string& rest) { AppendDiagnosticLine(TreeStringLogName(), rest); }

}  // namespace

Tree::Tree(const HKYData& matrix) : data(matrix) {
  numTipsTotal = data.NTax();
  if (numTipsTotal < kMinTaxa)
    throw ErrorException("A tree needs at least %d taxa; the data matrix has %d.", kMinTaxa,
        numTipsTotal);
  AllocateNodes(2 * numTipsTotal - 2);
}

Tree::Tree(const HKYData& matrix, const std::string& newick, bool numericalTaxa,
    bool allowPolytomies)
    : data(matrix) {
  numTipsTotal = data.NTax();
  if (numTipsTotal < kMinTaxa)
    throw ErrorException("A tree needs at least %d taxa; the data matrix has %d.", kMinTaxa,
        numTipsTotal);
  // One node more than an unrooted tree needs, for the extra internal node of rooted input.
  AllocateNodes(2 * numTipsTotal - 1);
  ReadNewick(newick, numericalTaxa, allowPolytomies);
}

Tree::~Tree() = default;

void Tree::AllocateNodes(int count) {
  allNodes.clear();
  allNodes.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto node = std::make_unique<TreeNode>();
    node->nodeNum = i;
    node->bipart = Bipartition(numTipsTotal);
    if (i >= 1 && i <= numTipsTotal) node->tipData = data.TipString(i - 1).data();
    allNodes.push_back(std::move(node));
  }
  numNodesTotal = count;
  root = allNodes[0].get();
  ResetLinks();
}

void Tree::ResetLinks() {
  for (auto& node : allNodes) {
    node->left = node->right = node->next = node->prev = node->anc = nullptr;
    node->dlen = 0.0;
    node->attached = false;
  }
  root->attached = true;
  numTipsAdded = 0;
  numNodesAdded = 1;
  numBranchesAdded = 0;
  lnL = 0.0;
}

void Tree::AddChild(TreeNode* parent, TreeNode* child) {
  child->anc = parent;
  child->next = nullptr;
  TreeNode* last = parent->LastChild();
  child->prev = last;
  if (last == nullptr) {
    parent->left = child;  // a single child leaves `right` null
  } else {
    last->next = child;
    parent->right = child;
  }
}

void Tree::RemoveChild(TreeNode* parent, TreeNode* child) {
  if (child->prev != nullptr) child->prev->next = child->next;
  else parent->left = child->next;
  if (child->next != nullptr) child->next->prev = child->prev;
  else parent->right = child->prev;
  // One child left: it is both first and last, and `right` is null by convention.
  if (parent->right == parent->left) parent->right = nullptr;
  child->anc = child->next = child->prev = nullptr;
}

// ---------------------------------------------------------------------------------------
// Newick reading

void Tree::ReadNewick(const std::string& text, bool numericalTaxa, bool allowPolytomies) {
  const int n = numTipsTotal;
  const size_t length = text.size();
  if (length == 0 || text[0] != '(')
    throw ErrorException("The tree description must begin with \"(\": \"%s\"",
        Quote(text, 0, length).c_str());

  // Names are looked up in both modes: a quoted label is always a name.
  std::unordered_map<std::string, int> taxonByName;
  for (int t = 1; t <= n; ++t) taxonByName.emplace(data.TaxonLabel(t - 1), t);

  const auto unbalanced = [&]() {
    return ErrorException(
        "The tree description ends before all of its parentheses are closed: \"%s\"",
        Quote(text, 0, length).c_str());
  };
  const auto unexpected = [&](size_t at) {
    return ErrorException("Unexpected character '%c' at position %zu of the tree description: \"%s\"",
        text[at], at + 1, Quote(text, at, length - at).c_str());
  };
  // A length runs to the next ',', ')' or ';' (or the end) and must be a number throughout.
  const auto readLength = [&](size_t& at) {
    const size_t begin = at;
    while (at < length && text[at] != ',' && text[at] != ')' && text[at] != ';') ++at;
    const std::string word = text.substr(begin, at - begin);
    char* end = nullptr;
    const double value = word.empty() ? 0.0 : std::strtod(word.c_str(), &end);
    if (word.empty() || *end != '\0' || !std::isfinite(value))
      throw ErrorException("Could not read the branch length \"%s\" in the tree description!",
          Quote(word, 0, word.size()).c_str());
    return value < TreeSettings::minBrlen ? TreeSettings::minBrlen : value;
  };

  // Internal nodes take numbers n+1, n+2, ... in the order of their opening parentheses,
  // unless the description gives them; the one spare object (slot 2n-2) takes the extra
  // internal node of a rooted description.
  const int firstInternal = n + 1, lastInternal = numNodesTotal - 1;
  int nextInternal = firstInternal;
  TreeNode* current = root;
  size_t pos = 1;
  for (;;) {
    // A member starts here; a blank, ";" or the end of the text ends the description early.
    if (pos >= length || text[pos] == ';' || !std::isgraph(static_cast<unsigned char>(text[pos])))
      throw unbalanced();
    size_t labelEnd = pos;
    while (labelEnd < length && IsDigit(text[labelEnd])) ++labelEnd;
    if (text[pos] == '(' || (labelEnd > pos && labelEnd < length && text[labelEnd] == '(')) {
      int number;
      if (labelEnd > pos) {
        const std::string digits = text.substr(pos, labelEnd - pos);
        number = digits.size() > 9 ? -1 : std::atoi(digits.c_str());
        if (number < firstInternal || number > lastInternal)
          throw ErrorException(
              "Internal node number %s in the tree description is out of range (%d to %d)!",
              Quote(digits, 0, digits.size()).c_str(), firstInternal, lastInternal);
        if (Node(number)->attached)
          throw ErrorException("Internal node number %d appears more than once in the tree description!",
              number);
        pos = labelEnd;
      } else {
        while (nextInternal <= lastInternal && Node(nextInternal)->attached) ++nextInternal;
        if (nextInternal > lastInternal)
          throw ErrorException(
              "The tree description has more internal nodes than a tree of %d taxa can have!", n);
        number = nextInternal++;
      }
      TreeNode* clade = Node(number);
      AddChild(current, clade);
      clade->attached = true;
      clade->dlen = TreeSettings::defaultBrlen;
      current = clade;
      ++pos;
      continue;
    }

    // A tip: a taxon number, or a name running to the next ':', ',' or ')'.
    const char first = text[pos];
    if (first == ',' || first == ')' || first == ':') throw unexpected(pos);
    size_t end = pos;
    std::string label;
    const bool quoted = first == '\'';
    if (quoted) {
      // A quoted name runs to the next lone quote; a doubled quote stands for one.
      for (end = pos + 1;; ++end) {
        if (end >= length) throw unbalanced();
        if (text[end] != '\'') {
          label += text[end];
        } else if (end + 1 < length && text[end + 1] == '\'') {
          label += '\'';
          ++end;
        } else {
          ++end;
          break;
        }
      }
    } else if (numericalTaxa) {
      end = labelEnd;
      if (end == pos) throw unexpected(pos);
      label = text.substr(pos, end - pos);
    } else {
      end = pos + 1;  // the first character always belongs to the name
      while (end < length && text[end] != ':' && text[end] != ',' && text[end] != ')') ++end;
      label = text.substr(pos, end - pos);
    }
    if (end < length && text[end] != ':' && text[end] != ',' && text[end] != ')') {
      LogTreeString(text.substr(end - 1));
      throw ErrorException(
          "Unexpected character '%c' after taxon \"%s\" in the tree description!", text[end],
          Quote(label, 0, label.size()).c_str());
    }
    int taxon = 0;
    if (numericalTaxa && !quoted) {
      taxon = label.size() > 9 ? -1 : std::atoi(label.c_str());
      if (taxon < 1 || taxon > n)
        throw ErrorException("Taxon number %s in the tree description is out of range (1 to %d)!",
            Quote(label, 0, label.size()).c_str(), n);
    } else {
      const auto found = taxonByName.find(label);
      if (found == taxonByName.end())
        throw ErrorException("Unknown taxon \"%s\" encountered in tree description!",
            Quote(label, 0, label.size()).c_str());
      taxon = found->second;
    }
    TreeNode* tip = Node(taxon);
    if (tip->attached)
      throw ErrorException("Taxon \"%s\" appears more than once in the tree description!",
          Quote(label, 0, label.size()).c_str());
    AddChild(current, tip);
    tip->attached = true;
    tip->dlen = TreeSettings::defaultBrlen;
    ++numTipsAdded;
    pos = end;
    if (pos < length && text[pos] == ':') {
      ++pos;
      tip->dlen = readLength(pos);
    }

    // After a member: the next member, or the end of one or more clades.
    bool finished = false;
    for (;;) {
      if (pos >= length || text[pos] == ';' || !std::isgraph(static_cast<unsigned char>(text[pos])))
        throw unbalanced();
      if (text[pos] == ',') {
        ++pos;
        break;
      }
      if (text[pos] != ')') throw unexpected(pos);
      if (current->left == nullptr || current->right == nullptr)
        throw ErrorException("A clade of the tree description has only one member: \"%s\"",
            Quote(text, 0, length).c_str());
      ++pos;
      while (pos < length && !std::isgraph(static_cast<unsigned char>(text[pos]))) ++pos;
      if (current == root) {
        finished = true;  // a length after the outermost ")" has no effect
        break;
      }
      if (pos < length && text[pos] == ':') {
        ++pos;
        current->dlen = readLength(pos);
      }
      current = current->anc;
    }
    if (finished) break;
  }
  // A root label or length may follow the outermost ")", but another clade mark means the
  // parentheses do not match: "((a,b),(c,d)));" is not the tree it seems.
  for (size_t at = pos; at < length && text[at] != ';'; ++at)
    if (text[at] == '(' || text[at] == ')' || text[at] == ',') throw unexpected(at);

  if (numTipsAdded < n)
    for (int t = 1; t <= n; ++t)
      if (!Node(t)->attached)
        throw ErrorException("Taxon %d (\"%s\") is missing from the tree description!", t,
            Quote(data.TaxonLabel(t - 1), 0, data.TaxonLabel(t - 1).size()).c_str());

  const auto countRootChildren = [this]() {
    int count = 0;
    for (const TreeNode* c = root->left; c != nullptr; c = c->next) ++count;
    return count;
  };
  TreeNode* spare = nullptr;
  if (countRootChildren() == 2) {
    spare = DerootTree();
  } else {
    for (int i = lastInternal; i >= firstInternal && spare == nullptr; --i)
      if (!Node(i)->attached) spare = Node(i);
    if (spare == nullptr)  // cannot happen: 3 or more root children leave an object unused
      throw ErrorException("The tree description uses every internal node of a rooted tree!");
  }
  // The likelihood reads exactly three subtrees at the root, so a basal polytomy cannot be
  // scored; constraint trees (allowPolytomies) only give splits and may have one. Counted
  // after unrooting, which moves a child's children up: ((1,2,3),(4,5)) has four there.
  const int rootChildren = countRootChildren();
  if (rootChildren > 3 && !allowPolytomies)
    throw ErrorException(
        "Error: Input tree has a basal polytomy (%d branches meet at its root, an unrooted binary "
        "tree has 3)!", rootChildren);
  SortNodesByNumber();
  RemoveNode(spare->nodeNum);

  numNodesAdded = 0;
  for (const auto& node : allNodes) numNodesAdded += node->attached ? 1 : 0;
  numBranchesAdded = numNodesAdded - 1;

  if (!allowPolytomies) CheckForPolytomies();
}

TreeNode* Tree::DerootTree() {
  TreeNode* first = root->left;
  TreeNode* last = root->right;
  // The two branches at the root become one; reading does not bound lengths from above, so
  // their sum can overflow.
  if (!std::isfinite(first->dlen + last->dlen))
    throw ErrorException(
        "The two branches at the root of the tree description are too long to be joined (%g and "
        "%g)!", first->dlen, last->dlen);
  if (!first->IsTip()) {
    // The first child's children take its place at the front; the other child's branch
    // absorbs the first child's length, since the two branches met at the removed root.
    RemoveChild(root, first);
    RemoveChild(root, last);
    while (first->left != nullptr) {
      TreeNode* c = first->left;
      RemoveChild(first, c);
      AddChild(root, c);
    }
    AddChild(root, last);
    last->dlen += first->dlen;
    first->attached = false;
    first->dlen = 0.0;
    return first;
  }
  RemoveChild(root, last);
  while (last->left != nullptr) {
    TreeNode* c = last->left;
    RemoveChild(last, c);
    AddChild(root, c);
  }
  first->dlen += last->dlen;
  last->attached = false;
  last->dlen = 0.0;
  return last;
}

void Tree::CheckForPolytomies() const {
  for (const auto& node : allNodes) {
    if (node.get() == root || !node->attached || node->IsTip()) continue;
    if (node->right == nullptr || node->left->next != node->right)
      throw ErrorException(
          "Error: Input tree has polytomies!!  See FAQ for suggestions on avoiding this.");
  }
}

void Tree::SortNodesByNumber() {
  for (size_t i = static_cast<size_t>(numTipsTotal) + 1; i < allNodes.size(); ++i)
    while (allNodes[i]->nodeNum != static_cast<int>(i)) {
      const size_t target = static_cast<size_t>(allNodes[i]->nodeNum);
      std::swap(allNodes[i], allNodes[target]);
    }
  root = allNodes[0].get();
}

void Tree::RemoveNode(int k) {
  allNodes.erase(allNodes.begin() + k);
  for (size_t i = static_cast<size_t>(k); i < allNodes.size(); ++i)
    allNodes[i]->nodeNum = static_cast<int>(i);
  --numNodesTotal;
  --numNodesAdded;
}

// ---------------------------------------------------------------------------------------
// Newick writing

void Tree::MakeNewick(const TreeNode* node, std::string& out, bool withInternalLabels,
    bool withLengths, bool highPrecision) const {
  // A length may be as large as a double allows when read from a file (reading does not
  // clamp it), so the buffer holds any "%f" text.
  char number[400];
  // High precision (checkpoints) gives every length back unchanged when read.
  const char* lengthFormat = highPrecision ? ":%.17g" : ":%.8f";
  const auto appendLength = [&](const TreeNode* nd) {
    if (!withLengths || nd == root) return;
    std::snprintf(number, sizeof number, lengthFormat, nd->dlen);
    out += number;
  };
  // Iterative, so that a caterpillar of thousands of taxa cannot exhaust the stack.
  const TreeNode* nd = node;
  for (;;) {
    if (nd->IsTip()) {
      std::snprintf(number, sizeof number, "%d", nd->nodeNum);
      out += number;
      appendLength(nd);
    } else {
      if (withInternalLabels && nd->nodeNum != 0) {
        std::snprintf(number, sizeof number, "%d", nd->nodeNum);
        out += number;
      }
      out += '(';
      nd = nd->left;
      continue;
    }
    // Climb while the finished node is the last of its siblings.
    while (nd != node && nd->next == nullptr) {
      nd = nd->anc;
      out += ')';
      appendLength(nd);
    }
    if (nd == node) return;
    out += ',';
    nd = nd->next;
  }
}

std::string Tree::MakeTopologyString() const {
  std::string text;
  MakeNewick(root, text, false, false, false);
  text += ';';
  return text;
}

// ---------------------------------------------------------------------------------------
// Random trees

void Tree::BuildRandomTree(RandomSource& random, const ConstraintList& constraints) {
  ResetLinks();
  std::vector<int> remaining(static_cast<size_t>(numTipsTotal));
  for (int t = 1; t <= numTipsTotal; ++t) remaining[static_cast<size_t>(t - 1)] = t;
  // The order of draws (the taxon, then inside AddRandomTaxon the length and the branch)
  // fixes the tree a seed gives.
  const bool constrained = !constraints.Empty();
  Bipartition taxaAdded(numTipsTotal);
  for (int i = 0; i < numTipsTotal; ++i) {
    const size_t pick = static_cast<size_t>(random.UniformInt(static_cast<int>(remaining.size())));
    if (constrained)
      AddRandomTaxonConstrained(*this, random, constraints, remaining[pick], taxaAdded);
    else
      AddRandomTaxon(random, remaining[pick]);
    remaining[pick] = remaining.back();
    remaining.pop_back();
  }
}

void Tree::AddRandomTaxon(RandomSource& random, int taxon) {
  if (numBranchesAdded < 3) {
    AttachTaxon(taxon, nullptr, 0.0);
    return;
  }
  const double connectorLength = TreeSettings::defaultBrlen * random.GammaMultiplier(100.0);
  const int k = random.UniformInt(numBranchesAdded);
  AttachTaxon(taxon, FindNodeByPreorderPosition(root, k + 1), connectorLength);
}

TreeNode* Tree::AttachTaxon(int taxon, TreeNode* branch, double connectorLength) {
  TreeNode* tip = Node(taxon);
  tip->dlen = TreeSettings::defaultBrlen;
  tip->next = tip->prev = nullptr;
  TreeNode* connector = nullptr;
  if (numBranchesAdded < 3) {
    AddChild(root, tip);
  } else {
    // Internal nodes are used in increasing order: n+1 is the first not yet attached.
    connector = Node(numTipsTotal + numNodesAdded - numTipsAdded);
    connector->dlen = connectorLength;
    ReplaceNode(branch, connector);
    connector->left = tip;
    connector->right = branch;
    tip->anc = branch->anc = connector;
    tip->next = branch;
    branch->prev = tip;
    branch->attached = true;
    ++numBranchesAdded;
    ++numNodesAdded;
  }
  tip->attached = true;
  ++numBranchesAdded;
  ++numNodesAdded;
  ++numTipsAdded;
  return connector;
}

// ---------------------------------------------------------------------------------------
// Structure

void Tree::CopyTopology(const Tree& from) {
  const auto map = [this](const TreeNode* other) {
    return other == nullptr ? nullptr : Node(other->nodeNum);
  };
  for (size_t i = 0; i < allNodes.size(); ++i) {
    TreeNode* to = allNodes[i].get();
    const TreeNode* source = from.allNodes[i].get();
    to->anc = map(source->anc);
    to->left = map(source->left);
    to->right = map(source->right);
    to->next = map(source->next);
    to->prev = map(source->prev);
    to->dlen = source->dlen;
    to->attached = source->attached;
  }
  numNodesTotal = from.numNodesTotal;
  numNodesAdded = from.numNodesAdded;
  numTipsAdded = from.numTipsAdded;
  numBranchesAdded = from.numBranchesAdded;
}

TreeNode* Tree::ReplaceNode(TreeNode* oldNode, TreeNode* newNode) {
  TreeNode* parent = oldNode->anc;
  newNode->anc = parent;
  newNode->next = oldNode->next;
  newNode->prev = oldNode->prev;
  if (oldNode->next != nullptr) oldNode->next->prev = newNode;
  if (oldNode->prev != nullptr) oldNode->prev->next = newNode;
  if (parent != nullptr) {
    if (parent->left == oldNode) parent->left = newNode;
    if (parent->right == oldNode) parent->right = newNode;
  }
  newNode->attached = true;
  oldNode->attached = false;
  oldNode->anc = oldNode->next = oldNode->prev = nullptr;
  return oldNode;
}

TreeNode* Tree::FindNodeByPreorderPosition(TreeNode* start, int k) {
  const TreeNode* stop = start->anc;
  TreeNode* nd = start;
  for (;;) {
    if (--k < 0) return nd;
    if (nd->left != nullptr) {
      nd = nd->left;
      continue;
    }
    while (nd->next == nullptr) {
      nd = nd->anc;
      if (nd == stop) return nullptr;
    }
    nd = nd->next;
  }
}

void Tree::ClearAttached(TreeNode* node, bool onlyThis) {
  for (TreeNode* sibling = node; sibling != nullptr; sibling = onlyThis ? nullptr : sibling->next) {
    TreeNode* nd = sibling;
    for (;;) {
      nd->attached = false;
      if (nd->left != nullptr) {
        nd = nd->left;
        continue;
      }
      while (nd != sibling && nd->next == nullptr) nd = nd->anc;
      if (nd == sibling) break;
      nd = nd->next;
    }
  }
}

void Tree::CalcBipartitions() {
  // Postorder without recursion: a node's set is complete once its last child is done.
  TreeNode* nd = root->left;
  while (nd != nullptr) {
    if (nd->IsTip()) {
      nd->bipart.SetTip(nd->nodeNum);
    } else {
      nd = nd->left;
      continue;
    }
    // Finish every ancestor whose last child this was.
    while (nd->next == nullptr) {
      nd = nd->anc;
      if (nd == root) return;
      nd->bipart.Zero();
      for (const TreeNode* c = nd->left; c != nullptr; c = c->next) nd->bipart.UnionWith(c->bipart);
    }
    nd = nd->next;
  }
}

void Tree::StandardizeBipartitions() {
  for (auto& node : allNodes)
    if (node.get() != root && node->attached) node->bipart.Standardize();
}

// ---------------------------------------------------------------------------------------
// Root placement

void Tree::RebalanceRoot(StaleMarker* stale) {
  const int n = numTipsTotal;
  std::vector<int> tips(allNodes.size(), 0);
  // Each move makes the largest root subtree strictly smaller, so the loop ends.
  for (;;) {
    // Tip counts in postorder (children before parents through a reversed preorder).
    std::vector<TreeNode*> order;
    order.reserve(allNodes.size());
    order.push_back(root);
    for (size_t i = 0; i < order.size(); ++i)
      for (TreeNode* c = order[i]->left; c != nullptr; c = c->next) order.push_back(c);
    for (size_t i = order.size(); i-- > 0;) {
      TreeNode* nd = order[i];
      int count = nd->IsTip() ? 1 : 0;
      for (const TreeNode* c = nd->left; c != nullptr; c = c->next)
        count += tips[static_cast<size_t>(c->nodeNum)];
      tips[static_cast<size_t>(nd->nodeNum)] = count;
    }
    TreeNode* largest = root->left;
    for (TreeNode* c = root->left; c != nullptr; c = c->next)
      if (tips[static_cast<size_t>(c->nodeNum)] > tips[static_cast<size_t>(largest->nodeNum)])
        largest = c;
    if (largest->IsTip()) return;
    const int now = tips[static_cast<size_t>(largest->nodeNum)];
    int after = n - now;
    for (const TreeNode* c = largest->left; c != nullptr; c = c->next)
      if (tips[static_cast<size_t>(c->nodeNum)] > after) after = tips[static_cast<size_t>(c->nodeNum)];
    if (after >= now) return;
    RerootAt(largest, stale);
  }
}

void Tree::RerootAt(TreeNode* child, StaleMarker* stale) {
  TreeNode* oldRoot = root;
  const int number = child->nodeNum;
  RemoveChild(oldRoot, child);
  TreeNode* first = child->left;
  TreeNode* last = child->right;
  // The old root, with its two other children, goes between the child's two children.
  oldRoot->anc = child;
  oldRoot->prev = first;
  oldRoot->next = last;
  first->next = oldRoot;
  last->prev = oldRoot;
  oldRoot->dlen = child->dlen;
  child->dlen = 0.0;

  child->nodeNum = 0;
  oldRoot->nodeNum = number;
  std::swap(allNodes[0], allNodes[static_cast<size_t>(number)]);
  root = child;

  std::swap(child->claIndexDown, oldRoot->claIndexDown);
  std::swap(child->claIndexUL, oldRoot->claIndexUL);
  std::swap(child->claIndexUR, oldRoot->claIndexUR);
  // After the exchange none of the six arrays describes its node's directions any more (the
  // up arrays of the new root are the old root's), so all of them are recomputed.
  if (stale != nullptr)
    for (TreeNode* nd : {child, oldRoot}) stale->MakeNodeHoldersStale(nd);
  lnL = -1.0;
}
