#include "tree/SwapList.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// List order: split first, then the pruned node.
bool Less(const SwapRecord& a, const SwapRecord& b) {
  const int bySplit = Bipartition::Compare(a.bipartition, b.bipartition);
  return bySplit != 0 ? bySplit < 0 : a.prunedNode < b.prunedNode;
}

bool SameRearrangement(const SwapRecord& stored, const SwapRecord& key) {
  if (!Bipartition::Equals(stored.bipartition, key.bipartition)) return false;
  return key.distance == 1 ||
         (stored.prunedNode == key.prunedNode && stored.attachmentNode == key.attachmentNode);
}

SwapRecord MakeKey(
    const Bipartition& bipartition, int prunedNode, int attachmentNode, int distance) {
  SwapRecord key;
  key.bipartition = bipartition;
  key.bipartition.Standardize();
  key.prunedNode = static_cast<uint16_t>(prunedNode);
  key.attachmentNode = static_cast<uint16_t>(attachmentNode);
  key.distance = static_cast<uint16_t>(distance);
  return key;
}

}  // namespace

SwapList::Position SwapList::Search(const SwapRecord& key, bool& found) const {
  // Start at the last index entry strictly below the key: every record not below it lies
  // after that entry, also records that sort equal to the key but differ in their
  // attachment node. A one-step key matches any record of its split, so its search starts
  // below the first of them and finds that one.
  const uint16_t lowestPruned = key.distance == 1 ? 0 : key.prunedNode;
  const auto above = std::lower_bound(
      index.begin(), index.end(), key, [lowestPruned](const Position& entry, const SwapRecord& k) {
        const int bySplit = Bipartition::Compare(entry->bipartition, k.bipartition);
        return bySplit != 0 ? bySplit < 0 : entry->prunedNode < lowestPruned;
      });
  Position at = above == index.begin() ? records.begin() : *(above - 1);
  // The match is tested before the order, since a one-step key matches a record of its split
  // that sorts after it.
  for (; at != records.end(); ++at) {
    if (SameRearrangement(*at, key)) {
      found = true;
      return at;
    }
    if (Less(key, *at)) break;
  }
  found = false;
  return at;
}

bool SwapList::Add(
    const Bipartition& bipartition, int prunedNode, int attachmentNode, int distance) {
  const SwapRecord key = MakeKey(bipartition, prunedNode, attachmentNode, distance);
  bool found = false;
  const Position at = Search(key, found);
  ++totalSwaps;
  if (found) {
    // An empty erase turns the position into one that allows the change.
    SwapRecord& record = *records.erase(at, at);
    // Saturates rather than wrapping to 0, which would make the most tried move look new.
    if (record.count < std::numeric_limits<uint16_t>::max()) ++record.count;
    return true;
  }
  const bool atFront = at == records.begin();
  records.insert(at, key);
  ++uniqueSwaps;
  if (uniqueSwaps == 100 || uniqueSwaps % 1000 == 0 || (atFront && !index.empty())) RebuildIndex();
  return false;
}

const SwapRecord* SwapList::Find(
    const Bipartition& bipartition, int prunedNode, int attachmentNode, int distance) const {
  bool found = false;
  const Position at = Search(MakeKey(bipartition, prunedNode, attachmentNode, distance), found);
  return found ? &*at : nullptr;
}

void SwapList::Clear() {
  index.clear();
  records.clear();
  uniqueSwaps = 0;
  totalSwaps = 0;
}

void SwapList::AppendRestored(const SwapRecord& record) {
  records.push_back(record);
  ++uniqueSwaps;
  totalSwaps += record.count;
}

void SwapList::RebuildIndex() {
  index.clear();
  auto step = static_cast<int64_t>(std::sqrt(static_cast<double>(uniqueSwaps)));
  while (step * step > uniqueSwaps) --step;  // floor, whatever the rounding of sqrt
  while ((step + 1) * (step + 1) <= uniqueSwaps) ++step;
  if (step == 0) return;
  int64_t position = 0;
  for (Position at = records.begin(); at != records.end(); ++at, ++position)
    if (position % step == 0) index.push_back(at);
}
