/*
 * Records the course of a run as three lists of points, each tagged with the current replicate.
 * The Begin methods set that tag and restart the clock the Add methods read, so they have to be
 * called before a replicate's points arrive. Only the scores are thinned out as they pile up.
 */
#include "report/RunTrace.h"

void RunTrace::BeginReplicate(int number) {
  replicate = number;
  bootstrap = false;
  replicateStart = std::chrono::steady_clock::now();
}

void RunTrace::BeginBootstrapReplicate() {
  replicate = ++bootstrapCount;
  bootstrap = true;
  replicateStart = std::chrono::steady_clock::now();
}

double RunTrace::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - replicateStart).count();
}

void RunTrace::AddScore(int generation, double lnL, bool always) {
  if (!scores.empty() && scores.back().replicate == replicate &&
      scores.back().bootstrap == bootstrap) {
    const Score& last = scores.back();
    // A replicate's first point never gets here and is stored whatever its value.
    if (!always && (last.lnL == lnL || generation - last.generation < spacing)) return;
  }
  scores.push_back({replicate, bootstrap, generation, Seconds(), lnL});
  if (scores.size() >= kMaxScorePoints) Thin();
}

void RunTrace::Thin() {
  std::vector<Score> kept;
  kept.reserve(scores.size() / 2 + 1);
  for (size_t i = 0; i < scores.size(); ++i) {
    const auto other = [&](size_t k) {
      return scores[k].replicate != scores[i].replicate ||
             scores[k].bootstrap != scores[i].bootstrap;
    };
    const bool lastOfReplicate = i + 1 == scores.size() || other(i + 1);
    const bool firstOfReplicate = i == 0 || other(i - 1);
    // With replicate 1 at places 0 to 2 and replicate 2 at 3 to 5, only place 1 is dropped; 3 and
    // 5 stay as first and last.
    if (i % 2 == 0 || firstOfReplicate || lastOfReplicate) kept.push_back(scores[i]);
  }
  scores.swap(kept);
  spacing *= 2;
}

void RunTrace::AddPrecision(int generation, double precision) {
  precisions.push_back({replicate, bootstrap, generation, Seconds(), precision});
}

void RunTrace::AddShares(int generation, const Shares& s) {
  Shares entry = s;
  entry.replicate = replicate;
  entry.bootstrap = bootstrap;
  entry.generation = generation;
  shares.push_back(entry);
}

void RunTrace::Clear() {
  scores.clear();
  precisions.clear();
  shares.clear();
  replicate = 0;
  bootstrap = false;
  bootstrapCount = 0;
  spacing = 1;
}
