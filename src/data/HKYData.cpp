#include "data/HKYData.h"

#include <algorithm>
#include <cmath>

namespace {

int BaseCount(unsigned code) {
  return (code & 1) + (code >> 1 & 1) + (code >> 2 & 1) + (code >> 3 & 1);
}

}  // namespace

void HKYData::MakeTipStrings() {
  tipStrings.assign(NTax(), {});
  for (int i = 0; i < NTax(); ++i) {
    std::vector<signed char>& tip = tipStrings[i];
    tip.reserve(NChar());
    for (int p = 0; p < NChar(); ++p) {
      const unsigned code = Datum(i, p) & kMissing;
      const int bases = BaseCount(code);
      // A code without any base cannot come from a data file; like missing data it allows
      // every state.
      if (bases == 0 || bases == 4) {
        tip.push_back(kTipAllStates);
        continue;
      }
      if (bases > 1) tip.push_back(static_cast<signed char>(-bases));
      for (int b = 0; b < 4; ++b)
        if (code & (1u << b)) tip.push_back(static_cast<signed char>(b));
    }
  }
}

void HKYData::CalcEmpiricalFreqs(AmbiguityShare share) {
  if (share == AmbiguityShare::kEven) {
    std::array<double, 4> sums = {0.0, 0.0, 0.0, 0.0};
    double total = 0.0;
    for (int i = 0; i < NTax(); ++i)
      for (int p = 0; p < NChar(); ++p) {
        const unsigned code = Datum(i, p) & kMissing;
        const int bases = BaseCount(code);
        if (bases == 0 || bases == 4) continue;
        const double part = static_cast<double>(Count(p)) / bases;
        for (int b = 0; b < 4; ++b)
          if (code & (1u << b)) sums[b] += part;
        total += Count(p);
      }
    for (int b = 0; b < 4; ++b) empiricalFreqs[b] = total > 0 ? sums[b] / total : 0.25;
    return;
  }

  // The weight of every code first: the frequencies depend on nothing else.
  std::array<double, 16> weight = {};
  for (int i = 0; i < NTax(); ++i)
    for (int p = 0; p < NChar(); ++p) weight[Datum(i, p) & kMissing] += Count(p);
  double total = 0.0;
  for (unsigned code = 1; code < 15; ++code) total += weight[code];
  std::array<double, 4> freqs = {0.25, 0.25, 0.25, 0.25};
  // Each round gives every base of a code its share of the code's weight in proportion to the
  // frequencies of the round before (from equal ones, the first round is the even share).
  // The rounds never lower the likelihood of the counts and converge to its maximum; a base
  // that only ambiguities hold approaches 0 slowly, hence the cap.
  constexpr int kMaxRounds = 10000;
  constexpr double kConverged = 1e-15;
  for (int round = 0; total > 0 && round < kMaxRounds; ++round) {
    std::array<double, 4> sums = {0.0, 0.0, 0.0, 0.0};
    for (unsigned code = 1; code < 15; ++code) {
      if (weight[code] == 0) continue;
      double held = 0.0;
      for (int b = 0; b < 4; ++b)
        if (code & (1u << b)) held += freqs[b];
      if (!(held > 0)) continue;
      for (int b = 0; b < 4; ++b)
        if (code & (1u << b)) sums[b] += weight[code] * freqs[b] / held;
    }
    double change = 0.0;
    for (int b = 0; b < 4; ++b) {
      const double next = sums[b] / total;
      change = std::max(change, std::fabs(next - freqs[b]));
      freqs[b] = next;
    }
    if (change < kConverged) break;
  }
  empiricalFreqs = freqs;
}
