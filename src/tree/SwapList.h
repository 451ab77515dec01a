#pragma once
#include <cstdint>
#include <list>
#include <vector>

#include "tree/Bipartition.h"

// One topology rearrangement already made: the split it created, how often, and where.
struct SwapRecord {
  Bipartition bipartition;  // standard orientation
  uint16_t count = 1;       // times made; stays at 65535 once there
  uint16_t prunedNode = 0;
  uint16_t attachmentNode = 0;
  uint16_t distance = 0;  // branch steps between the prune point and the attachment
};

// A search's memory of the rearrangements tried since the best tree last improved;
// the topology mutation weights its candidates by it. Records are kept sorted by their
// split (words as unsigned numbers from the first, last word masked), then by the pruned
// node. Two rearrangements are the same when their splits are equal and, unless the new one
// spans one branch step, also their pruned and attachment nodes: a one-step move is fixed by
// the split alone. A search index of every k-th record (k the square root of the number of
// records) makes a look-up about 2 k steps. Node numbers and distances must fit in 16 bits.
class SwapList {
 public:
  SwapList() = default;

  // Records the rearrangement; true when it was already known (its count grows), false
  // when it is new (a record with count 1 is inserted).
  bool Add(const Bipartition& bipartition, int prunedNode, int attachmentNode, int distance);
  // The record that Add would count this rearrangement under; null when there is none.
  const SwapRecord* Find(
      const Bipartition& bipartition, int prunedNode, int attachmentNode, int distance) const;
  // Forgets every record; both counters become 0.
  void Clear();

  // For restoring a checkpoint: appends a record as it was written (records must come in
  // list order) and counts it; RebuildIndex() once all are in.
  void AppendRestored(const SwapRecord& record);
  void RebuildIndex();

  // In list order.
  const std::list<SwapRecord>& Records() const { return records; }
  // Number of records.
  int64_t UniqueSwaps() const { return uniqueSwaps; }
  // Rearrangements recorded since the last Clear, restored counts included.
  int64_t TotalSwaps() const { return totalSwaps; }

  SwapList(const SwapList&) = delete;
  SwapList& operator=(const SwapList&) = delete;

 private:
  using Position = std::list<SwapRecord>::const_iterator;
  // The record that matches `key`, or the first record greater than it (where `key` would
  // be inserted) with `found` false.
  Position Search(const SwapRecord& key, bool& found) const;

  std::list<SwapRecord> records;
  std::vector<Position> index;  // records 0, k, 2k, ... in list order
  int64_t uniqueSwaps = 0;
  int64_t totalSwaps = 0;
};
