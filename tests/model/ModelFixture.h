#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/MessageLog.h"
#include "model/Model.h"
#include "model/ModelSpecification.h"
#include "util/RandomSource.h"

// The five model settings in the order the population setup applies them.
struct ModelSettings {
  const char* statefrequencies = "estimate";
  const char* ratematrix = "6rate";
  const char* invariantsites = "estimate";
  const char* ratehetmodel = "gamma";
  int numratecats = 4;
};

// The model settings of `settings`, from the defaults.
inline ModelSpecification Specify(const ModelSettings& settings) {
  return ModelSpecification::FromSettings(settings.statefrequencies, settings.ratematrix,
      settings.invariantsites, settings.ratehetmodel, settings.numratecats);
}

// Model settings at their defaults (a test replaces them with Specify), and a fresh stream
// for the mutations with the shape of their multipliers.
class ModelTestBase : public ::testing::Test {
 protected:
  void SetUp() override { random.SetSeed(1); }
  void TearDown() override { MessageLog::Instance().SetConsole(nullptr); }

  ModelSpecification modelSpec;
  RandomSource random;
  double shape = 1000.0;
};

// The generator's arithmetic, replicated so tests can choose seeds that give the draws a
// case needs: x <- 16807 x mod (2^31 - 1), u = x * 4.6566128575e-10.
class DrawPlanner {
 public:
  static constexpr int64_t kModulus = 2147483647;
  static double UniformOf(int64_t x) { return x * 4.6566128575e-10; }
  static int64_t Next(int64_t x) { return x * 16807 % kModulus; }

  // The seed whose first draw is state x1.
  static int32_t SeedBefore(int64_t x1) {
    // 16807^-1 mod (2^31 - 1), by Fermat: 16807^(M - 2).
    int64_t inverse = 1, base = 16807;
    for (int64_t e = kModulus - 2; e > 0; e >>= 1) {
      if (e & 1) inverse = inverse * base % kModulus;
      base = base * base % kModulus;
    }
    return static_cast<int32_t>(x1 * inverse % kModulus);
  }

  // A seed whose first draws u1, u2, ... satisfy `accept`, searched from first draws near
  // `firstNear`.
  template <typename Accept>
  static int32_t SeedWhere(double firstNear, Accept accept) {
    const int64_t start = static_cast<int64_t>(firstNear / 4.6566128575e-10);
    for (int64_t offset = 0; offset < 50000000; ++offset) {
      for (int64_t x1 : {start + offset, start - offset}) {
        if (x1 < 1 || x1 >= kModulus) continue;
        double u[4];
        int64_t x = x1;
        for (double& draw : u) {
          draw = UniformOf(x);
          x = Next(x);
        }
        if (accept(u)) return SeedBefore(x1);
      }
    }
    ADD_FAILURE() << "no seed found";
    return 1;
  }
};
