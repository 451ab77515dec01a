#include "likelihood/InternalStates.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "base/DurableWrite.h"
#include "base/ErrorException.h"
#include "base/FailureCode.h"
#include "base/Files.h"
#include "data/HKYData.h"
#include "likelihood/CondLikePool.h"
#include "likelihood/Evaluation.h"
#include "likelihood/LikelihoodContext.h"
#include "model/Model.h"
#include "tree/Tree.h"

namespace {

// Gives the combined array back to the pool however the caller leaves.
class TemporaryHolder {
 public:
  TemporaryHolder(CondLikePool& owner, int holderIndex) : pool(owner), index(holderIndex) {}
  ~TemporaryHolder() { pool.DecrementHolder(index); }
  TemporaryHolder(const TemporaryHolder&) = delete;
  TemporaryHolder& operator=(const TemporaryHolder&) = delete;
  const CondLikeArray& Array() const { return *pool.Holder(index).theArray; }

 private:
  CondLikePool& pool;
  int index;
};

// The internal nodes in the order of the blocks: a walk that takes a node's first child,
// then its next sibling, and only then the node itself. Reversing the opposite preorder
// (node, next sibling, first child) gives that order without recursion, so a caterpillar of
// many taxa cannot exhaust the stack.
std::vector<TreeNode*> BlockOrder(const Tree& tree) {
  std::vector<TreeNode*> order, pending{tree.root};
  while (!pending.empty()) {
    TreeNode* nd = pending.back();
    pending.pop_back();
    if (!nd->IsTip()) order.push_back(nd);
    if (nd->left != nullptr) pending.push_back(nd->left);
    if (nd->next != nullptr) pending.push_back(nd->next);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

// The subtree text with every maximal run of digits (a taxon number) replaced by the
// taxon's label.
std::string WithTaxonNames(const std::string& numbered, const HKYData& data) {
  std::string named;
  for (size_t i = 0; i < numbered.size();) {
    if (!std::isdigit(static_cast<unsigned char>(numbered[i]))) {
      named += numbered[i++];
      continue;
    }
    int taxon = 0;
    for (; i < numbered.size() && std::isdigit(static_cast<unsigned char>(numbered[i])); ++i)
      taxon = 10 * taxon + (numbered[i] - '0');
    named += data.TaxonLabel(taxon - 1);
  }
  return named;
}

void WriteBlock(std::ostream& out, LikelihoodContext& lc, Tree& tree, TreeNode* node) {
  const HKYData& data = tree.Data();
  std::string subtree;
  tree.MakeNewick(node, subtree, false, false, false);
  subtree += ';';
  out << "node " << node->nodeNum << '\t' << subtree << '\t' << WithTaxonNames(subtree, data)
      << '\n';
  const std::vector<StateProbs> probs = InferStateProbsAt(lc, tree, node);
  for (int k = 0; k < data.OrigNChar(); ++k) {
    out << k + 1 << '\t';
    const int pattern = data.OrigPos(k);
    if (pattern < 0) {
      out << "Entirely uninformative character (gaps,N's or ?'s)\n";
      continue;
    }
    const StateProbs& s = probs[static_cast<size_t>(pattern)];
    out << s.best << '\t' << s.probs[0] << '\t' << s.probs[1] << '\t' << s.probs[2] << '\t'
        << s.probs[3] << '\n';
  }
}

}  // namespace

StateProbs StateProbsOfValues(const double values[4]) {
  StateProbs s;
  const char ac = values[0] > values[1] ? 'A' : 'C';
  const char gt = values[2] > values[3] ? 'G' : 'T';
  const double acValue = std::max(values[0], values[1]), gtValue = std::max(values[2], values[3]);
  s.best = acValue > gtValue ? ac : gt;
  const double total = values[0] + values[1] + values[2] + values[3];
  for (int b = 0; b < 4; ++b) s.probs[b] = values[b] / total;
  return s;
}

std::vector<StateProbs> InferStateProbsAt(LikelihoodContext& lc, Tree& tree, TreeNode* node) {
  CondLikePool& pool = lc.pool;
  Score(lc, tree, node->nodeNum);
  // The score leaves its inputs in place; dropping the reservations of other arrays lets the
  // pool reclaim one of them for the combined array when none is free.
  pool.ClearTempReservations(tree);
  int index;
  try {
    index = MakeTemporaryCla(lc, tree, node);
  } catch (const FailureCode& failure) {
    // Only a pool without a free array is about the arrays; any other cause goes on to the
    // entry point, which names it.
    if (failure.code != Failure::kNothingToReclaim) throw;
    throw ErrorException(
        "Not enough conditional likelihood arrays to infer the internal states of node %d.",
        node->nodeNum);
  }
  const TemporaryHolder holder(pool, index);
  const CondLikeArray& combined = holder.Array();
  const Model& model = *tree.mod;
  const double* freqs = model.StateFreqs();
  const double* weights = model.RateProbs();
  const int numRates = combined.numRates;
  std::vector<StateProbs> result(static_cast<size_t>(combined.numPatterns));
  for (int p = 0; p < combined.numPatterns; ++p) {
    // A pattern's underflow count scales all its values alike and cancels in the ratios.
    double values[4] = {0, 0, 0, 0};
    const double* at = &combined.values[static_cast<size_t>(p) * numRates * 4];
    for (int r = 0; r < numRates; ++r)
      for (int b = 0; b < 4; ++b) values[b] += weights[r] * at[4 * r + b];
    for (int b = 0; b < 4; ++b) values[b] *= freqs[b];
    const double total = values[0] + values[1] + values[2] + values[3];
    if (!(total > 0.0) || !std::isfinite(total))
      throw ErrorException(
          "The state probabilities of node %d at site pattern %d cannot be formed (likelihood %g).",
          node->nodeNum, p, total);
    result[static_cast<size_t>(p)] = StateProbsOfValues(values);
  }
  return result;
}

namespace {

void WriteOrThrow(const std::string& name, const std::string& text) {
  // A durable write, so that a failure never leaves a truncated report where a complete one
  // is expected.
  WriteFailure failure;
  if (!WriteDurably(name, text, failure))
    throw ErrorException(failure.step == WriteFailure::kCreate
                             ? "Error: could not open file \"%s\""
                             : "Error: could not write file \"%s\"",
        name.c_str());
}

std::string NodeName(const TreeNode* node) { return "Node" + std::to_string(node->nodeNum); }

}  // namespace

std::string NodeNamedTree(const Tree& tree) {
  const HKYData& data = tree.Data();
  std::string out;
  char number[64];
  const auto appendLength = [&](const TreeNode* nd) {
    if (nd == tree.root) return;
    std::snprintf(number, sizeof number, ":%.8f", nd->dlen);
    out += number;
  };
  // Iterative, as MakeNewick, so that a caterpillar of thousands of taxa cannot exhaust the
  // stack.
  const TreeNode* nd = tree.root;
  for (;;) {
    if (nd->IsTip()) {
      out += DataMatrix::TreeLabel(data.TaxonLabel(nd->nodeNum - 1));
      appendLength(nd);
    } else {
      out += '(';
      nd = nd->left;
      continue;
    }
    while (nd != tree.root && nd->next == nullptr) {
      nd = nd->anc;
      out += ')' + NodeName(nd);
      appendLength(nd);
    }
    if (nd == tree.root) return out;
    out += ',';
    nd = nd->next;
  }
}

void WriteInternalStateTable(LikelihoodContext& lc, Tree& tree, const std::string& ofprefix,
    const std::string& restartSuffix) {
  const HKYData& data = tree.Data();
  std::string table = "Node\tSite\tState\tp_A\tp_C\tp_G\tp_T\n";
  char row[160];
  for (TreeNode* node : BlockOrder(tree)) {
    const std::vector<StateProbs> probs = InferStateProbsAt(lc, tree, node);
    const std::string name = NodeName(node);
    for (int k = 0; k < data.OrigNChar(); ++k) {
      const int pattern = data.OrigPos(k);
      if (pattern < 0) {
        std::snprintf(row, sizeof row, "%s\t%d\t-\tNA\tNA\tNA\tNA\n", name.c_str(), k + 1);
      } else {
        const StateProbs& p = probs[static_cast<size_t>(pattern)];
        std::snprintf(row, sizeof row, "%s\t%d\t%c\t%.5f\t%.5f\t%.5f\t%.5f\n", name.c_str(), k + 1,
            p.best, p.probs[0], p.probs[1], p.probs[2], p.probs[3]);
      }
      table += row;
    }
  }
  WriteOrThrow(OutputFileName(ofprefix, restartSuffix, ".states.tsv"), table);
  WriteOrThrow(OutputFileName(ofprefix, restartSuffix, ".states.tre"), NodeNamedTree(tree) + ";\n");
}

void InferInternalStateProbs(LikelihoodContext& lc, Tree& tree, const std::string& ofprefix,
    const std::string& restartSuffix) {
  const std::string name = OutputFileName(ofprefix, restartSuffix, ".internalstates.log");
  std::ostringstream out;
  out.precision(5);
  for (TreeNode* node : BlockOrder(tree)) WriteBlock(out, lc, tree, node);
  WriteOrThrow(name, out.str());
}
