/*
 * Checks how a search shares its effort between topology, model and branch-length mutations and
 * how it tightens its optimisation precision. Each test builds a schedule from the same settings,
 * feeds it gains through Credit, then calls Recompute and compares the resulting probabilities
 * with hand-worked values. Gains sit in a table indexed by mutation class and interval, with the
 * current interval in column 0, so credits must come before the Recompute or BeginInterval that
 * uses them. The last test saves this state as a byte image and restores it into a second
 * schedule.
 */
#include "search/MutationSchedule.h"

#include <gtest/gtest.h>

#include <cstring>

#include "search/RunSettings.h"

namespace {

// The main weights add to 1.25, so a schedule that failed to normalise them would show, while the
// three topology weights already add to 1.
RunSettings Settings() {
  RunSettings c;
  c.intervallength = 100;
  c.intervalstostore = 4;
  c.startoptprec = 0.5;
  c.minoptprec = 0.01;
  c.numberofprecreductions = 10;
  c.topoweight = 1.0;
  c.modweight = 0.05;
  c.brlenweight = 0.2;
  c.randnniweight = 0.1;
  c.randsprweight = 0.3;
  c.limsprweight = 0.6;
  c.limsprrange = 6;
  return c;
}

// Single bits that can be joined with |. The values are written out here, so they must stay equal
// to the bits Credit tests for.
constexpr int kNni = 1, kRandSpr = 4, kLimSpr = 8, kBrlen = 128, kRates = 256, kAlpha = 1024;

TEST(MutationSchedule, CreationNormalisesTheWeights) {
  const MutationSchedule s(Settings());
  EXPECT_DOUBLE_EQ(s.topoProb, 1.0 / 1.25);
  EXPECT_DOUBLE_EQ(s.modelProb, 0.05 / 1.25);
  EXPECT_DOUBLE_EQ(s.nniProb, 0.1);
  EXPECT_DOUBLE_EQ(s.randSprProb, 0.3);
  EXPECT_DOUBLE_EQ(s.limSprProb, 0.6);
  EXPECT_DOUBLE_EQ(s.precisionStep, 0.049);
  // A count of -1 takes the step straight from precreductionfactor. Otherwise it is the range over
  // the count: (0.5 - 0.01) / 10 = 0.049.
  RunSettings byFactor = Settings();
  byFactor.numberofprecreductions = -1;
  byFactor.precreductionfactor = 0.02;
  EXPECT_DOUBLE_EQ(MutationSchedule(byFactor).precisionStep, 0.02);
}

TEST(MutationSchedule, CreditCountsEveryTryButOnlyGains) {
  MutationSchedule s(Settings());
  s.Credit(kNni, 2.0);
  s.Credit(kNni, -1.0);
  s.Credit(kBrlen, 0.5);
  s.Credit(kBrlen | kNni, 0.5);  // not "exactly a branch-length mutation": brlen class untouched
  // Two model bits in one mutation still make a single try of class 8.
  s.Credit(kRates | kAlpha, 1.5);
  // 2.0 + 0 + 0.5 over three tries: the loss adds a try but takes nothing away.
  EXPECT_DOUBLE_EQ(s.improvement[0][0], 2.5);
  EXPECT_EQ(s.count[0][0], 3);
  EXPECT_DOUBLE_EQ(s.improvement[7][0], 0.5);
  EXPECT_EQ(s.count[7][0], 1);
  EXPECT_DOUBLE_EQ(s.improvement[8][0], 1.5);
  EXPECT_EQ(s.count[8][0], 1);
  // Moves column 0 to column 1 and leaves an empty column for the new interval.
  s.BeginInterval();
  EXPECT_EQ(s.count[0][0], 0);
  EXPECT_EQ(s.count[0][1], 3);
  EXPECT_DOUBLE_EQ(s.improvement[8][1], 1.5);
}

TEST(MutationSchedule, NoModelMutationInLastIntervalKeepsMainShares) {
  MutationSchedule s(Settings());
  s.Credit(kLimSpr, 3.0);
  s.Credit(kRandSpr, 1.0);
  const double topo = s.topoProb, model = s.modelProb;
  s.Recompute();
  EXPECT_EQ(s.topoProb, topo);
  EXPECT_EQ(s.modelProb, model);
  // Topology shares still move: limited SPR earned 3 per try, unlimited SPR 1.
  const double n = 0.1, r = 1.0 + 0.3, l = 3.0 + 0.6;
  // Each share is gain per try plus starting weight: 0.1, 1.3 and 3.6 add to 5, giving limited SPR
  // 0.72 and unlimited SPR 0.26.
  EXPECT_DOUBLE_EQ(s.limSprProb, l / (n + r + l));
  EXPECT_DOUBLE_EQ(s.randSprProb, r / (n + r + l));
}

TEST(MutationSchedule, ZeroModelWeightKeepsModelProbabilityZero) {
  RunSettings c = Settings();
  c.modweight = 0;
  MutationSchedule s(c);
  EXPECT_EQ(s.modelProb, 0.0);
  // Topology keeps weight 1.0 against 50.2 for branch lengths, so its share is 1 / 51.2, about
  // 0.0195.
  s.Credit(kBrlen, 50.0);  // would push topology below the floor if floors applied
  s.Recompute();
  EXPECT_EQ(s.modelProb, 0.0);
  EXPECT_LT(s.topoProb, 0.02);
}

TEST(MutationSchedule, FloorsHoldAfterLopsidedGains) {
  const int favoured[] = {kBrlen, kRates, kNni};
  for (int type : favoured) {
    MutationSchedule s(Settings());
    for (int i = 0; i < 10; ++i) s.Credit(type, 1000.0);
    s.Credit(kRates, 0.0);  // a model try in the interval, so the main shares are recomputed
    s.Recompute();
    const double brlen = 1.0 - s.topoProb - s.modelProb;
    EXPECT_GE(s.topoProb, 0.02 - 1e-12) << type;
    EXPECT_GE(s.modelProb, 0.02 - 1e-12) << type;
    EXPECT_GE(brlen, 0.02 - 1e-12) << type;
  }
}

// Both shares under the floor at once: each is lifted and the branch-length share pays.
TEST(MutationSchedule, BothSharesUnderTheFloorAreLiftedFromBranchLengths) {
  MutationSchedule s(Settings());
  s.Credit(kRates, 0.0);
  // These weights add to 1, so they are the raw shares. Topology rises from 0.01 to 0.02, model
  // stays at 0.025, and branch lengths fall from 0.965 to 0.955.
  s.topoWeight = 0.01;
  s.modelWeight = 0.025;
  s.brlenWeight = 1.0 - 0.035;
  s.Recompute();
  EXPECT_DOUBLE_EQ(s.topoProb, 0.02);
  EXPECT_DOUBLE_EQ(s.modelProb, 0.025);
}

TEST(MutationSchedule, PrecisionStepsDownToTheMinimumAndStops) {
  MutationSchedule s(Settings());
  int steps = 0;
  while (s.ReducePrecision()) {
    ++steps;
    ASSERT_GE(s.precision, s.minPrecision);
  }
  EXPECT_EQ(s.precision, 0.01);
  EXPECT_EQ(steps, 10);
  // A step that lands within 0.001 above the minimum lands on it.
  RunSettings c = Settings();
  c.startoptprec = 0.0605;
  c.minoptprec = 0.01;
  c.numberofprecreductions = 1;
  MutationSchedule close(c);
  // Replaces the derived step of 0.0505, which would reach the minimum directly. This one gives
  // 0.0105, only 0.0005 above it.
  close.precisionStep = 0.0500;
  EXPECT_TRUE(close.ReducePrecision());
  EXPECT_EQ(close.precision, 0.01);
  // No reductions requested, or topology all but switched off: nothing changes.
  c.numberofprecreductions = 0;
  c.precreductionfactor = 0.1;
  EXPECT_FALSE(MutationSchedule(c).ReducePrecision());
  MutationSchedule starved(Settings());
  starved.topoProb = 0.01;
  EXPECT_FALSE(starved.ReducePrecision());
}

TEST(MutationSchedule, ImageHasFixedOffsetsAndRoundTrips) {
  MutationSchedule s(Settings());
  s.lastGenScore = -1234.5;
  s.precision = 0.25;
  s.Credit(kLimSpr, 2.0);
  s.BeginInterval();
  s.Credit(kRates, 1.0);
  s.intervalImprovement[1] = 7.5;
  const std::vector<unsigned char> image = s.Image();
  // 665 bytes: a fixed block of 201, then one double per stored interval, then a double and a
  // four-byte count for each of nine classes in each of four intervals.
  ASSERT_EQ(image.size(), 201u + 4 * 8 + 9 * 4 * (8 + 4));
  double value;
  std::memcpy(&value, image.data() + 8, 8);
  EXPECT_EQ(value, -1234.5);
  std::memcpy(&value, image.data() + 48, 8);
  EXPECT_EQ(value, 0.25);
  std::memcpy(&value, image.data() + 136, 8);
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(image[32], 0);
  EXPECT_EQ(image[200], 6);

  MutationSchedule restored(Settings());
  ASSERT_TRUE(restored.RestoreImage(image.data(), image.size()));
  EXPECT_EQ(restored.Image(), image);
  // Limited SPR is class 3, and its try was credited before BeginInterval, hence column 1.
  EXPECT_EQ(restored.count[3][1], 1);
  EXPECT_DOUBLE_EQ(restored.intervalImprovement[1], 7.5);

  // The image is laid out for four stored intervals, so a schedule that keeps five must refuse it.
  RunSettings other = Settings();
  other.intervalstostore = 5;
  MutationSchedule mismatched(other);
  EXPECT_FALSE(mismatched.RestoreImage(image.data(), image.size()));
}

}  // namespace
