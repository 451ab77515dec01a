/*
 * Passes each libFuzzer input to the tree-set check and lets Judge act on the outcome.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  return ReaderHarness::Judge(
      ReaderHarness::TreeSet(std::string_view(reinterpret_cast<const char*>(bytes), size)),
      "treeset");
}
