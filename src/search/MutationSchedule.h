#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Individual;
class SwapList;
struct RunSettings;

// What the schedule reads of one generation, once it was made and scored.
struct GenerationOutcome {
  int generation = 0;
  // Individual 0's score before the first generation, when every individual has it (read at
  // generation 1 only).
  double startingScore = 0;
  // The smallest gain that counts as a topology improvement.
  double significantTopoChange = 0.01;
  // The generation's individuals (mutationType and score are read) and the best of them.
  const std::vector<std::unique_ptr<Individual>>* individuals = nullptr;
  int bestIndex = 0;
  // Whether an individual has the topology of individual 0, the unmutated copy of the
  // previous best whenever holdover >= 1; asked only for significant topological gains.
  std::function<bool(const Individual&)> sameTopologyAsFirst;
  // The memory of rearrangements tried, forgotten when the best improved by a topology move;
  // may be null.
  SwapList* swaps = nullptr;
};

// What the schedule found in a generation, for the population to act on.
struct ScheduleFindings {
  bool topologyImproved = false;      // a significant gain with another topology
  bool bestImprovedTopology = false;  // ... and the best individual made one
  bool recomputed = false;            // new probabilities were computed
};

// How mutations are shared out and how precisely branch lengths are optimised. Starts from
// the weights of the settings and, every interval of generations, shifts probability towards
// the classes of mutation that recently improved the score most, keeping every main class
// above a floor. The precision is lowered in steps when the search stagnates.
class MutationSchedule {
 public:
  // Mutation classes credited per individual; 1, 4, 5 and 6 are never credited but are kept
  // because the checkpoint image has room for all nine.
  static constexpr int kNumClasses = 9;
  static constexpr int kClassNni = 0, kClassRandSpr = 2, kClassLimSpr = 3, kClassBrlen = 7,
                       kClassModel = 8;
  static constexpr int kImageHeaderBytes = 201;

  explicit MutationSchedule(const RunSettings& config);

  // The bookkeeping after a generation was built and evaluated: interval boundaries, the
  // credit of every mutated individual's gain to its classes (a gain of the best with a
  // topology mutation clears the swap list), whether a significant topological improvement
  // was made (and by the best), and every intervalLength generations the recent improvement
  // and, once half the history is filled, new probabilities.
  ScheduleFindings Record(const GenerationOutcome& outcome);
  // Shifts every history array one interval back and clears entry 0.
  void BeginInterval();
  // New probabilities from the stored history.
  void Recompute();
  // Lowers the precision by one step (never below the minimum); false when it cannot.
  bool ReducePrecision();

  // Credits one individual's mutation of this generation: every class whose codes
  // `mutationType` contains is counted, and gains (improvement > 0) are added to its sum.
  void Credit(int mutationType, double improvement);

  // The checkpoint image: the 201-byte header of scalar fields at fixed little-endian offsets,
  // then the interval improvements, then per class its sums and counts.
  std::vector<unsigned char> Image() const;
  size_t ImageSize() const;
  // Restores an image written by Image() for the same intervalsToStore; false when `size`
  // does not match (the fields are then left unchanged).
  bool RestoreImage(const unsigned char* bytes, size_t size);

  // Scalar state; the population's per-generation bookkeeping reads and writes these.
  int intervalLength;
  int intervalsToStore;
  double lastGenScore = 0.0;
  double intervalStartScore = 0.0;
  double recentImprovement = 0.0;
  double startPrecision;
  double precision;
  double minPrecision;
  double precisionStep;
  int numPrecReductions;
  double topoWeight, modelWeight, brlenWeight;
  double randNniWeight, randSprWeight, limSprWeight;
  double topoProb, nniProb, randSprProb, limSprProb, modelProb;
  int limSprRange;

  // History; entry 0 is the current interval.
  std::vector<double> intervalImprovement;
  std::vector<double> improvement[kNumClasses];
  std::vector<int32_t> count[kNumClasses];

 private:
  double ClassSum(int c) const;
  long ClassCount(int c) const;
};
