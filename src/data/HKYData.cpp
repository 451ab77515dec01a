#include "data/HKYData.h"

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

void HKYData::CalcEmpiricalFreqs() {
  std::array<double, 4> sums = {0.0, 0.0, 0.0, 0.0};
  double total = 0.0;
  for (int i = 0; i < NTax(); ++i)
    for (int p = 0; p < NChar(); ++p) {
      const unsigned code = Datum(i, p) & kMissing;
      const int bases = BaseCount(code);
      if (bases == 0 || bases == 4) continue;
      const double share = static_cast<double>(Count(p)) / bases;
      for (int b = 0; b < 4; ++b)
        if (code & (1u << b)) sums[b] += share;
      total += Count(p);
    }
  for (int b = 0; b < 4; ++b) empiricalFreqs[b] = total > 0 ? sums[b] / total : 0.25;
}
