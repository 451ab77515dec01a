/*
 * Shares mutations out between topology, model and branch lengths, and among the topology moves,
 * by what recently raised the score. Record takes the generations one by one: it shifts the
 * history when an interval begins, credits gains to mutation classes, and at an interval's end,
 * once enough history exists, has Recompute turn average gains into probabilities. Generations
 * must arrive in order, because lastGenScore and intervalStartScore carry over between calls.
 * Image and RestoreImage share one fixed byte layout, so a change to either needs the matching
 * change in the other.
 */
#include "search/MutationSchedule.h"

#include <cstring>

#include "search/Individual.h"
#include "search/RunSettings.h"
#include "tree/SwapList.h"

namespace {
constexpr int kMutRandNni = 1, kMutRandSpr = 4, kMutLimSpr = 8, kMutBrlen = 128;
constexpr int kModelCodes = 256 | 512 | 1024 | 2048;
constexpr double kProbabilityFloor = 0.02;
constexpr double kCloseToMinimum = 0.001;  // a step landing this close above the minimum lands on it

// Whether mutation class c is credited for an individual mutated with `type`.
bool ClassApplies(int c, int type) {
  // The bit tests are independent, so one type can belong to several classes, but class 7 needs
  // the whole value to match. Type 129 (128 + 1) counts for class 0 and not for class 7, which
  // keeps that average to branch-length mutations alone.
  switch (c) {
    case 0: return (type & kMutRandNni) != 0;
    case 2: return (type & kMutRandSpr) != 0;
    case 3: return (type & kMutLimSpr) != 0;
    case 5: return (type & 32) != 0;
    case 6: return (type & 64) != 0;
    case 7: return type == kMutBrlen;
    case 8: return (type & kModelCodes) != 0;
    default: return false;
  }
}

// Copying bytes allows offsets that are not aligned for T, as the history after the 201-byte
// header needs. Nothing checks the range: the image must already reach offset + sizeof(T).
template <typename T>
void Put(std::vector<unsigned char>& image, size_t offset, T value) {
  // The image is little-endian by definition; this machine family is too.
  std::memcpy(image.data() + offset, &value, sizeof value);
}
template <typename T>
T Get(const unsigned char* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}
}  // namespace

MutationSchedule::MutationSchedule(const RunSettings& c)
    : intervalLength(c.intervallength),
      intervalsToStore(c.intervalstostore),
      startPrecision(c.startoptprec),
      precision(c.startoptprec),
      minPrecision(c.minoptprec),
      precisionStep(c.numberofprecreductions > 0
                        ? (c.startoptprec - c.minoptprec) / c.numberofprecreductions
                        : c.precreductionfactor),
      numPrecReductions(c.numberofprecreductions),
      topoWeight(c.topoweight),
      modelWeight(c.modweight),
      brlenWeight(c.brlenweight),
      randNniWeight(c.randnniweight),
      randSprWeight(c.randsprweight),
      limSprWeight(c.limsprweight),
      limSprRange(c.limsprrange) {
  // No branch-length probability is stored; it is whatever topoProb and modelProb leave of 1.
  const double total = topoWeight + modelWeight + brlenWeight;
  topoProb = topoWeight / total;
  modelProb = modelWeight / total;
  const double topoTotal = randNniWeight + randSprWeight + limSprWeight;
  nniProb = randNniWeight / topoTotal;
  randSprProb = randSprWeight / topoTotal;
  limSprProb = limSprWeight / topoTotal;
  const size_t n = intervalsToStore > 0 ? static_cast<size_t>(intervalsToStore) : 0;
  intervalImprovement.assign(n, 0.0);
  for (int k = 0; k < kNumClasses; ++k) {
    improvement[k].assign(n, 0.0);
    count[k].assign(n, 0);
  }
}

void MutationSchedule::BeginInterval() {
  auto shift = [](auto& entries) {
    // Runs from the oldest entry down, so each value is copied before it is overwritten. With
    // three entries k takes 2, then 1; with none or one the loop does not run.
    for (size_t k = entries.size(); k-- > 1;) entries[k] = entries[k - 1];
    if (!entries.empty()) entries[0] = 0;
  };
  shift(intervalImprovement);
  for (int k = 0; k < kNumClasses; ++k) {
    shift(improvement[k]);
    shift(count[k]);
  }
}

void MutationSchedule::Credit(int mutationType, double gain) {
  if (intervalImprovement.empty()) return;
  for (int k = 0; k < kNumClasses; ++k) {
    if (!ClassApplies(k, mutationType)) continue;
    // Losses add nothing to the sum but still raise the count, so failures dilute the average: one
    // gain of 2 in four tries averages 0.5.
    if (gain > 0) improvement[k][0] += gain;
    count[k][0] += 1;
  }
}

double MutationSchedule::ClassSum(int c) const {
  double sum = 0;
  for (double v : improvement[c]) sum += v;
  return sum;
}

long MutationSchedule::ClassCount(int c) const {
  long sum = 0;
  for (int32_t v : count[c]) sum += v;
  return sum;
}

void MutationSchedule::Recompute() {
  const long topoCount = ClassCount(kClassNni) + ClassCount(kClassRandSpr) + ClassCount(kClassLimSpr);
  const double topoAverage = topoCount == 0 ? 0.0
      : (ClassSum(kClassNni) + ClassSum(kClassRandSpr) + ClassSum(kClassLimSpr)) / topoCount;
  const long modelCount = ClassCount(kClassModel);
  const double modelAverage = modelCount == 0 ? 0.0 : ClassSum(kClassModel) / modelCount;
  const long brlenCount = ClassCount(kClassBrlen);
  const double brlenAverage = brlenCount <= 0 ? 0.0 : ClassSum(kClassBrlen) / brlenCount;

  // Each share is the settings' weight plus the average gain per mutation, normalised. With
  // weights of 1 each and a topology average of 2, the shares are 3/5, 1/5 and 1/5, so a class
  // without recent gains keeps its weight.
  const double t = topoWeight + topoAverage, m = modelWeight + modelAverage,
               b = brlenWeight + brlenAverage;
  // Without a model mutation in the interval just finished there is no fresh evidence on the
  // model/topology balance, so it is left as it was.
  const bool modelTried = !count[kClassModel].empty() && count[kClassModel][0] != 0;
  // A model weight of 0 passes too: the population may zero the weight and call this at once, and
  // the old model share must then go.
  if (modelTried || modelWeight == 0) {
    modelProb = m / (t + m + b);
    topoProb = t / (t + m + b);
  }
  // A class switched off by a weight of 0 must not be lifted to the floor.
  if (modelWeight != 0 && topoWeight != 0) {
    const double f = kProbabilityFloor;
    // A share lifted to the floor is paid for by the other of the two when that one can
    // afford it, otherwise by the branch-length share; paying regardless would push the
    // payer below the floor, or even below zero, when branch lengths earned nearly everything.
    if (topoProb < f) {
      const double deficit = f - topoProb;
      topoProb = f;
      if (modelProb - deficit >= f) modelProb -= deficit;
    }
    if (modelProb < f) {
      const double deficit = f - modelProb;
      modelProb = f;
      if (topoProb - deficit >= f) topoProb -= deficit;
    }
    const double brlenProb = 1.0 - modelProb - topoProb;
    if (brlenProb < f) {
      // Both normally pay half: shares 0.50 and 0.49 leave 0.01, so each gives 0.005.
      const double e = f - brlenProb, m2 = modelProb - e / 2, t2 = topoProb - e / 2;
      if (m2 > f && t2 > f) {
        modelProb = m2;
        topoProb = t2;
      } else if (m2 < f) {
        // The model cannot afford its half, so topology pays everything: 0.02 and 0.975 leave
        // 0.005, and topology drops to 0.96.
        topoProb -= e;
      } else {
        modelProb -= e;
      }
    }
  }
  auto average = [&](int c) {
    const long n = ClassCount(c);
    return ClassSum(c) / (n == 0 ? 1 : n);
  };
  const double nn = average(kClassNni) + randNniWeight;
  const double rr = average(kClassRandSpr) + randSprWeight;
  const double ll = average(kClassLimSpr) + limSprWeight;
  nniProb = nn / (nn + rr + ll);
  randSprProb = rr / (nn + rr + ll);
  limSprProb = ll / (nn + rr + ll);
}

bool MutationSchedule::ReducePrecision() {
  if (precision == minPrecision || numPrecReductions == 0 || (topoProb <= 0.01 && topoWeight != 0))
    return false;
  precision -= precisionStep;
  // Landing exactly on the minimum matters because this method and the termination test compare
  // with ==. A step to 0.0105 with a minimum of 0.01 becomes 0.01.
  if (precision - kCloseToMinimum < minPrecision) precision = minPrecision;
  return true;
}

size_t MutationSchedule::ImageSize() const {
  const size_t n = intervalImprovement.size();
  // Five stored intervals give 201 + 40 + 9 * 5 * 12 = 781 bytes.
  return kImageHeaderBytes + n * sizeof(double) + kNumClasses * n * (sizeof(double) + sizeof(int32_t));
}

std::vector<unsigned char> MutationSchedule::Image() const {
  // Zero filling gives the gaps between fields, such as bytes 32 to 39, a defined value.
  std::vector<unsigned char> image(ImageSize(), 0);
  Put<int32_t>(image, 0, intervalLength);
  Put<int32_t>(image, 4, intervalsToStore);
  Put(image, 8, lastGenScore);
  Put(image, 16, intervalStartScore);
  Put(image, 24, recentImprovement);
  Put(image, 40, startPrecision);
  Put(image, 48, precision);
  Put(image, 56, minPrecision);
  Put(image, 64, precisionStep);
  Put<int32_t>(image, 72, numPrecReductions);
  Put(image, 80, topoWeight);
  Put(image, 88, modelWeight);
  Put(image, 96, brlenWeight);
  Put(image, 104, randNniWeight);
  Put(image, 112, randNniWeight);
  Put(image, 120, randSprWeight);
  Put(image, 128, limSprWeight);
  Put(image, 136, 1.0);
  Put(image, 144, 0.0);
  Put(image, 152, 0.0);
  Put(image, 160, topoProb);
  Put(image, 168, nniProb);
  Put(image, 176, randSprProb);
  Put(image, 184, limSprProb);
  Put(image, 192, modelProb);
  // A range of 300 is stored as 44; restoring under settings that also say 300 gives 256 + 44
  // again.
  image[200] = static_cast<unsigned char>(limSprRange & 0xff);
  size_t at = kImageHeaderBytes;
  for (double v : intervalImprovement) {
    Put(image, at, v);
    at += sizeof(double);
  }
  for (int k = 0; k < kNumClasses; ++k) {
    for (double v : improvement[k]) {
      Put(image, at, v);
      at += sizeof(double);
    }
    for (int32_t v : count[k]) {
      Put(image, at, v);
      at += sizeof(int32_t);
    }
  }
  return image;
}

bool MutationSchedule::RestoreImage(const unsigned char* bytes, size_t size) {
  // The size is tested first, so the read at offset 4 stays inside the buffer, and both tests
  // precede any assignment.
  if (size != ImageSize() || Get<int32_t>(bytes, 4) != intervalsToStore) return false;
  intervalLength = Get<int32_t>(bytes, 0);
  lastGenScore = Get<double>(bytes, 8);
  intervalStartScore = Get<double>(bytes, 16);
  recentImprovement = Get<double>(bytes, 24);
  startPrecision = Get<double>(bytes, 40);
  precision = Get<double>(bytes, 48);
  minPrecision = Get<double>(bytes, 56);
  precisionStep = Get<double>(bytes, 64);
  numPrecReductions = Get<int32_t>(bytes, 72);
  topoWeight = Get<double>(bytes, 80);
  modelWeight = Get<double>(bytes, 88);
  brlenWeight = Get<double>(bytes, 96);
  randNniWeight = Get<double>(bytes, 104);
  randSprWeight = Get<double>(bytes, 120);
  limSprWeight = Get<double>(bytes, 128);
  topoProb = Get<double>(bytes, 160);
  nniProb = Get<double>(bytes, 168);
  randSprProb = Get<double>(bytes, 176);
  limSprProb = Get<double>(bytes, 184);
  modelProb = Get<double>(bytes, 192);
  // Only the low byte was saved; the rest of the value comes from the settings.
  limSprRange = (limSprRange & ~0xff) | bytes[200];
  size_t at = kImageHeaderBytes;
  for (double& v : intervalImprovement) {
    v = Get<double>(bytes, at);
    at += sizeof(double);
  }
  for (int k = 0; k < kNumClasses; ++k) {
    for (double& v : improvement[k]) {
      v = Get<double>(bytes, at);
      at += sizeof(double);
    }
    for (int32_t& v : count[k]) {
      v = Get<int32_t>(bytes, at);
      at += sizeof(int32_t);
    }
  }
  return true;
}

ScheduleFindings MutationSchedule::Record(const GenerationOutcome& outcome) {
  ScheduleFindings found;
  const int g = outcome.generation;
  // With an interval of 100 this shifts at generations 101, 201 and so on; the first interval uses
  // the constructor's zeroed entries.
  if (g > 1 && (g - 1) % intervalLength == 0) BeginInterval();
  if (g == 1) intervalStartScore = lastGenScore = outcome.startingScore;
  const std::vector<std::unique_ptr<Individual>>& individuals = *outcome.individuals;
  const Individual& best = *individuals[static_cast<size_t>(outcome.bestIndex)];
  // Overwritten each generation, not added to: it is the best's whole gain since the interval
  // began.
  intervalImprovement[0] = best.score - intervalStartScore;
  for (const auto& each : individuals) {
    const Individual& individual = *each;
    if (individual.mutationType <= 0) continue;
    // Gain is measured against the previous generation's best, not the individual's parent, so
    // lastGenScore may change only after this loop.
    const double gain = individual.score - lastGenScore;
    if (gain > 0 && ((individual.mutationType & MUT_TOPOLOGY) != 0 || topoWeight == 0)) {
      if (&individual == &best && outcome.swaps != nullptr) outcome.swaps->Clear();
      // The threshold comes first to spare small gains the costly tree comparison.
      if (gain > outcome.significantTopoChange && !outcome.sameTopologyAsFirst(individual)) {
        found.topologyImproved = true;
        if (&individual == &best) found.bestImprovedTopology = true;
      }
    }
    Credit(individual.mutationType, gain);
  }
  lastGenScore = best.score;
  if (g % intervalLength == 0) {
    double sum = 0;
    for (double v : intervalImprovement) sum += v;
    recentImprovement = sum < 0 ? 0 : sum;
    // With 5 intervals of 100 the limit is 250, so probabilities are first recomputed at
    // generation 300.
    if (g >= 0.5 * intervalsToStore * intervalLength) {
      Recompute();
      found.recomputed = true;
    }
    intervalStartScore = best.score;
  }
  return found;
}
