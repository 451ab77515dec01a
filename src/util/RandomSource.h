#pragma once
#include <cstdint>

// The stream of pseudo-random numbers of one search: the minimal standard generator of
// Park and Miller (x <- 16807 x mod 2^31 - 1). Every random decision of the search draws from
// it in program order, so the order of draws is part of the results; the checkpoint saves and
// restores its two fields to continue the identical sequence.
class RandomSource {
 public:
  // Seeded from the clock (SeedFromClock) until SetSeed or Restore.
  RandomSource();

  static constexpr int32_t kModulus = 2147483647;
  static constexpr int32_t kLargestSeed = kModulus - 1;

  // Both fields become the seed; it must lie in 1..kLargestSeed.
  void SetSeed(int32_t seed);
  // Restores a saved state (checkpoints): the seed the run started from and the current x.
  void Restore(int32_t initial, int32_t current);
  // Time in seconds, then 100 values drawn and discarded; done on construction, before the
  // run sets the real seed.
  void SeedFromClock();

  int32_t InitialSeed() const { return initialSeed; }
  int32_t CurrentValue() const { return currentValue; }

  // In (0, 1): the next x times 4.6566128575e-10; never 0 or 1.
  double Uniform();
  // In [0, n): 0 for n = 0 without drawing.
  int UniformInt(int n);
  // Mean 1, variance 1/shape (gamma with shape `shape` and scale 1/shape), by inverting the
  // chi-square distribution; each failed inversion consumes one more uniform. shape > 0.
  double GammaMultiplier(double shape);

  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

 private:
  int32_t initialSeed = 1;
  int32_t currentValue = 1;
};
