/*
 * Expands the data's coded tip strings into one state mask per taxon and pattern, then copies the
 * constant patterns' state sets.
 */
#include "likelihood/TipMasks.h"

#include "base/ErrorException.h"
#include "data/HKYData.h"
#include "likelihood/Kernels.h"

void TipMasks::Decode(const HKYData& data) {
  const int numPatterns = data.NChar();
  // Taxa count from 1 here but tip strings from 0, hence the extra entry.
  byTaxon.assign(static_cast<size_t>(data.NTax()) + 1, {});
  for (int t = 1; t <= data.NTax(); ++t) {
    const std::vector<signed char>& codes = data.TipString(t - 1);
    std::vector<unsigned char>& masks = byTaxon[static_cast<size_t>(t)];
    masks.assign(static_cast<size_t>(numPatterns), 15);
    if (DecodeTipString(numPatterns, codes.data(), static_cast<int>(codes.size()), masks.data()) <
        0)
      throw ErrorException("Internal error: the tip string of taxon %d cannot be decoded.", t);
  }
  // LastConstant() is an index, not a count: -1 gives an empty vector and skips the loop.
  constantStates.assign(static_cast<size_t>(data.LastConstant() + 1), 0);
  for (int p = 0; p <= data.LastConstant(); ++p)
    constantStates[static_cast<size_t>(p)] = data.ConstantStates(p);
}
