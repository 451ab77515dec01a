#pragma once
#include <cstdint>

class Population;

// The processes of one run that share its search replicates. Only the first (rank 0) writes
// files; the others run the replicates it hands them and send it their records. A run of one
// process has none of this.
class Ranks {
 public:
  virtual ~Ranks() = default;
  virtual int Rank() const = 0;
  virtual int Size() const = 0;
  // Rank 0's value, on every rank.
  virtual int32_t ShareSeed(int32_t seed) = 0;
  // Rank 0: hands out replicates 1..`replicates` to the others as they ask for work and
  // gives `population` their records in replicate order.
  virtual void Coordinate(Population& population, int replicates) = 0;
  // Every other rank: runs what rank 0 hands out until it says the series is over.
  virtual void Work(Population& population) = 0;
  // Ends every process of the job after a failure on this one.
  virtual void AbortAll(int exitCode) = 0;
};
