#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tree/SwapList.h"
#include "util/RandomSource.h"

namespace {

class SwapListTest : public ::testing::Test {
 protected:
  void SetUp() override { random.SetSeed(4321); }
  RandomSource random;
  SwapList swaps;
};

Bipartition Split(const std::string& marks) {
  return Bipartition::FromString(marks, static_cast<int>(marks.size()));
}

// The list as a plain sorted vector searched from the front: what the indexed list must do.
struct Reference {
  std::vector<SwapRecord> records;

  static bool Less(const SwapRecord& a, const SwapRecord& b) {
    const int bySplit = Bipartition::Compare(a.bipartition, b.bipartition);
    return bySplit != 0 ? bySplit < 0 : a.prunedNode < b.prunedNode;
  }
  bool Add(const SwapRecord& key) {
    for (SwapRecord& r : records)
      if (Bipartition::Equals(r.bipartition, key.bipartition) &&
          (key.distance == 1 ||
              (r.prunedNode == key.prunedNode && r.attachmentNode == key.attachmentNode))) {
        ++r.count;
        return true;
      }
    records.insert(std::upper_bound(records.begin(), records.end(), key, Less), key);
    return false;
  }
};

TEST_F(SwapListTest, AddCountsRepeatsAndClearForgetsThem) {
  EXPECT_FALSE(swaps.Add(Split("**----------"), 3, 7, 2));
  EXPECT_TRUE(swaps.Add(Split("**----------"), 3, 7, 2));
  // Given in the other orientation it is the same split.
  EXPECT_TRUE(swaps.Add(Split("--**********"), 3, 7, 2));
  EXPECT_FALSE(swaps.Add(Split("**----------"), 3, 8, 2));
  EXPECT_EQ(swaps.UniqueSwaps(), 2);
  EXPECT_EQ(swaps.TotalSwaps(), 4);
  ASSERT_NE(swaps.Find(Split("**----------"), 3, 7, 2), nullptr);
  EXPECT_EQ(swaps.Find(Split("**----------"), 3, 7, 2)->count, 3);
  EXPECT_EQ(swaps.Find(Split("***---------"), 3, 7, 2), nullptr);
  swaps.Clear();
  EXPECT_EQ(swaps.UniqueSwaps(), 0);
  EXPECT_EQ(swaps.TotalSwaps(), 0);
  EXPECT_TRUE(swaps.Records().empty());
  EXPECT_FALSE(swaps.Add(Split("**----------"), 3, 7, 2));
}

// A one-step rearrangement is fixed by its split, so other node numbers do not make it new,
// also when the stored record sorts after it (a larger pruned node number).
TEST_F(SwapListTest, OneStepMovesAreKnownByTheirSplitAlone) {
  EXPECT_FALSE(swaps.Add(Split("*-*---------"), 9, 14, 1));
  EXPECT_TRUE(swaps.Add(Split("*-*---------"), 2, 20, 1));
  EXPECT_TRUE(swaps.Add(Split("*-*---------"), 11, 3, 1));
  EXPECT_FALSE(swaps.Add(Split("*-*---------"), 2, 20, 3));  // a longer move needs the nodes
  EXPECT_EQ(swaps.UniqueSwaps(), 2);
  EXPECT_EQ(swaps.Records().front().prunedNode, 2);
  EXPECT_EQ(swaps.Find(Split("*-*---------"), 9, 14, 1)->count, 1);  // the first of the split
}

// Two records that sort equal (split and pruned node) but differ in the attachment node,
// the second of them an index entry: the first must still be found.
TEST_F(SwapListTest, RecordsBeforeAnEqualIndexEntryAreFound) {
  const auto split = [](int k) {
    Bipartition b(40);
    b.AddTaxon(1);
    for (int bit = 0; bit < 8; ++bit)
      if ((k >> bit) & 1) b.AddTaxon(17 - bit);  // so that the sets sort as k does
    return b;
  };
  // 98 records sorting before 9 and after it, then two with split 9 and pruned node 5:
  // after the hundredth the index holds every tenth record, so position 10 is the second.
  for (int k = 0; k < 9; ++k) swaps.Add(split(k), 1, 1, 2);
  swaps.Add(split(9), 5, 1, 2);
  for (int k = 10; k < 99; ++k) swaps.Add(split(k), 1, 1, 2);
  EXPECT_FALSE(swaps.Add(split(9), 5, 2, 2));
  ASSERT_EQ(swaps.UniqueSwaps(), 100);
  auto at = swaps.Records().begin();
  std::advance(at, 10);
  ASSERT_EQ(at->attachmentNode, 2);
  EXPECT_TRUE(swaps.Add(split(9), 5, 1, 2));
  EXPECT_EQ(swaps.UniqueSwaps(), 100);
}

// Thousands of random rearrangements, enough to rebuild the index at 100, 1000 and 2000
// records and after insertions at the front, against the plain reference list.
TEST_F(SwapListTest, IndexedListAgreesWithAPlainSortedList) {
  Reference reference;
  for (int i = 0; i < 6000; ++i) {
    std::string marks;
    for (int t = 0; t < 12; ++t) marks += random.Uniform() < 0.5 ? '*' : '-';
    SwapRecord key;
    key.bipartition = Split(marks);
    key.prunedNode = static_cast<uint16_t>(random.UniformInt(4));
    key.attachmentNode = static_cast<uint16_t>(random.UniformInt(3));
    key.distance = static_cast<uint16_t>(1 + random.UniformInt(3));
    const bool known = reference.Add(key);
    ASSERT_EQ(swaps.Add(key.bipartition, key.prunedNode, key.attachmentNode, key.distance), known)
        << i;
  }
  ASSERT_GT(swaps.UniqueSwaps(), 2000);
  ASSERT_EQ(swaps.UniqueSwaps(), static_cast<int64_t>(reference.records.size()));
  EXPECT_EQ(swaps.TotalSwaps(), 6000);
  size_t i = 0;
  for (const SwapRecord& r : swaps.Records()) {
    const SwapRecord& e = reference.records[i++];
    ASSERT_TRUE(Bipartition::Equals(r.bipartition, e.bipartition)) << i;
    ASSERT_EQ(r.prunedNode, e.prunedNode) << i;
    ASSERT_EQ(r.attachmentNode, e.attachmentNode) << i;
    ASSERT_EQ(r.count, e.count) << i;
  }
}

// A list restored record by record (as from a checkpoint) counts the stored counts and
// answers like the list it was taken from.
TEST_F(SwapListTest, RestoredListAnswersLikeTheOriginal) {
  std::vector<SwapRecord> keys;
  for (int i = 0; i < 400; ++i) {
    std::string marks;
    for (int t = 0; t < 12; ++t) marks += random.Uniform() < 0.5 ? '*' : '-';
    SwapRecord key;
    key.bipartition = Split(marks);
    key.prunedNode = static_cast<uint16_t>(random.UniformInt(5));
    key.attachmentNode = static_cast<uint16_t>(random.UniformInt(5));
    key.distance = static_cast<uint16_t>(1 + random.UniformInt(4));
    keys.push_back(key);
  }
  for (size_t i = 0; i < 250; ++i)
    swaps.Add(keys[i].bipartition, keys[i].prunedNode, keys[i].attachmentNode, keys[i].distance);
  const std::vector<SwapRecord> saved(swaps.Records().begin(), swaps.Records().end());
  const int64_t total = swaps.TotalSwaps();

  std::vector<bool> original;
  for (size_t i = 250; i < keys.size(); ++i)
    original.push_back(swaps.Add(
        keys[i].bipartition, keys[i].prunedNode, keys[i].attachmentNode, keys[i].distance));

  swaps.Clear();
  for (const SwapRecord& r : saved) swaps.AppendRestored(r);
  swaps.RebuildIndex();
  EXPECT_EQ(swaps.UniqueSwaps(), static_cast<int64_t>(saved.size()));
  EXPECT_EQ(swaps.TotalSwaps(), total);
  for (size_t i = 250; i < keys.size(); ++i)
    EXPECT_EQ(swaps.Add(keys[i].bipartition, keys[i].prunedNode, keys[i].attachmentNode,
                  keys[i].distance),
        original[i - 250])
        << i;
}

// A 16-bit count that wrapped to 0 would make the most repeated move look new.
TEST_F(SwapListTest, CountStopsAtItsLargestValue) {
  for (int i = 0; i < 65540; ++i) swaps.Add(Split("**----------"), 1, 2, 3);
  EXPECT_EQ(swaps.Find(Split("**----------"), 1, 2, 3)->count, 65535);
  EXPECT_EQ(swaps.TotalSwaps(), 65540);
}

}  // namespace
