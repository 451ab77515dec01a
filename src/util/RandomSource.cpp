/*
 * Turns one 32-bit state into uniforms, bounded integers and gamma variates; each draw goes
 * through Uniform, which advances the state. Seeding from the clock ends in SetSeed and then
 * discards the first hundred draws.
 */
#include "util/RandomSource.h"

#include <ctime>

#include "util/SpecialFunctions.h"

RandomSource::RandomSource() { SeedFromClock(); }

void RandomSource::SetSeed(int32_t seed) { initialSeed = currentValue = seed; }

void RandomSource::Restore(int32_t initial, int32_t current) {
  initialSeed = initial;
  currentValue = current;
}

void RandomSource::SeedFromClock() {
  int32_t seed = static_cast<int32_t>(std::time(nullptr) % kModulus);
  // A state of zero would stay zero under the multiplication, so a remainder of 0 becomes 1.
  if (seed < 1) seed = 1;
  SetSeed(seed);
  for (int i = 0; i < 100; ++i) Uniform();
}

double RandomSource::Uniform() {
  // A 64-bit product is exact here: 16807 * (2^31 - 2) fits easily.
  currentValue = static_cast<int32_t>((static_cast<int64_t>(currentValue) * 16807) % kModulus);
  return currentValue * 4.6566128575e-10;
}

int RandomSource::UniformInt(int n) {
  if (n == 0) return 0;
  for (;;) {
    const int k = static_cast<int>(Uniform() * n);
    if (k != n) return k;
  }
}

double RandomSource::GammaMultiplier(double shape) {
  const double v = 2.0 * shape;
  double x;
  do {
    x = PointChi2(Uniform(), v, false);
  } while (x < 0.0);
  return x / v;
}
