#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/HKYData.h"
#include "tree/Bipartition.h"
#include "tree/StaleMarker.h"
#include "tree/Tree.h"
#include "tree/TreeMutations.h"

// Runs a block in another working directory: diagnostic files are appended to there.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path) : previous(getcwd(nullptr, 0)) {
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(chdir(previous), 0);
    std::free(previous);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  char* previous;
};

// A data matrix with the given taxon labels and one column of A: enough for trees, which
// read the number of taxa, the labels and the tip strings.
inline std::unique_ptr<HKYData> MakeTaxa(const std::vector<std::string>& labels) {
  auto data = std::make_unique<HKYData>();
  const int n = static_cast<int>(labels.size());
  data->NewMatrix(n, 1);
  for (int i = 0; i < n; ++i) {
    data->SetTaxonLabel(i, labels[static_cast<size_t>(i)]);
    data->SetDatum(i, 0, 1);
  }
  data->MakeTipStrings();
  return data;
}

inline std::unique_ptr<HKYData> MakeTaxa(int n) {
  std::vector<std::string> labels;
  for (int i = 1; i <= n; ++i) labels.push_back("t" + std::to_string(i));
  return MakeTaxa(labels);
}

// Keeps what tree operations report stale, one line per report in the order made: "sweep N
// from M" (M is -1 for none), "node N", "all", with the node numbers of the moment.
class RecordingMarker : public StaleMarker {
 public:
  void SweepStaleness(Tree& tree, TreeNode* node, TreeNode* from) override {
    reports.push_back("sweep " + std::to_string(node->nodeNum) + " from " +
                      std::to_string(from != nullptr ? from->nodeNum : -1));
    tree.lnL = -1.0;
  }
  void MakeNodeHoldersStale(TreeNode* node) override {
    reports.push_back("node " + std::to_string(node->nodeNum));
  }
  void MakeAllHoldersStale(Tree& tree) override {
    reports.push_back("all");
    tree.lnL = -1.0;
  }
  std::vector<std::string> reports;
};

// A fresh context for the tree operations, its stream seeded; SetTaxa sizes the
// bipartitions for n taxa.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { moves.random.SetSeed(12345); }
  const HKYData& SetTaxa(int n) {
    taxaData = MakeTaxa(n);
    return *taxaData;
  }
  std::unique_ptr<HKYData> taxaData;
  MoveContext moves;
};

// The structure of an unrooted binary tree over all taxa: root with three children, every
// other internal node with two, links that agree with each other, every node reached once.
inline void ExpectValidTree(const Tree& tree) {
  const int n = tree.numTipsTotal;
  ASSERT_EQ(tree.numNodesTotal, 2 * n - 2);
  std::vector<int> seen(static_cast<size_t>(tree.numNodesTotal), 0);
  std::function<void(const TreeNode*)> visit = [&](const TreeNode* node) {
    ++seen[static_cast<size_t>(node->nodeNum)];
    int children = 0;
    const TreeNode* previous = nullptr;
    for (const TreeNode* c = node->left; c != nullptr; c = c->next) {
      EXPECT_EQ(c->anc, node) << c->nodeNum;
      EXPECT_EQ(c->prev, previous) << c->nodeNum;
      EXPECT_TRUE(c->attached) << c->nodeNum;
      EXPECT_GE(c->dlen, TreeSettings::minBrlen) << c->nodeNum;
      EXPECT_LE(c->dlen, TreeSettings::maxBrlen) << c->nodeNum;
      previous = c;
      ++children;
      if (children > 3) return;
      visit(c);
    }
    if (children > 0) {
      EXPECT_EQ(node->right, previous) << node->nodeNum;
    }
    const bool isTip = node->nodeNum >= 1 && node->nodeNum <= n;
    EXPECT_EQ(children, node == tree.root ? 3 : isTip ? 0 : 2) << "node " << node->nodeNum;
  };
  EXPECT_EQ(tree.root->anc, nullptr);
  EXPECT_EQ(tree.root->nodeNum, 0);
  visit(tree.root);
  for (int i = 0; i < tree.numNodesTotal; ++i)
    EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "node " << i;
}
