#pragma once
#include <cstdint>
#include <map>
#include <string>

// A series of independent replicates that the processes of a run share: each replicate is
// repeated from its number alone, wherever it runs.
class SharedSeries {
 public:
  virtual ~SharedSeries() = default;
  // On a worker: runs replicate `number` (from 1) and returns its record, which starts with
  // the number.
  virtual std::string Work(int number) = 0;
  // On rank 0, in replicate order: takes a record that Work returned somewhere.
  virtual void Take(const std::string& record) = 0;
  // On rank 0, before it hands out another replicate.
  virtual bool TimeLeft() = 0;
  // On rank 0: a record that came before an earlier replicate's, until its turn.
  virtual void Keep(int number, const std::string& record) = 0;
  // On rank 0 of a restart: replicates 1..Finished() were taken by the earlier run; Kept()
  // gives, once, the records of later ones it finished, by number.
  virtual int Finished() = 0;
  virtual std::map<int, std::string> Kept() = 0;
  // Where the series runs in one process: runs and takes replicate `number`.
  virtual void RunHere(int number) = 0;
};

// The processes of one run that share its replicates. Only the first (rank 0) writes files;
// the others run the replicates it hands them and send it their records. A run of one
// process has none of this.
class Ranks {
 public:
  virtual ~Ranks() = default;
  virtual int Rank() const = 0;
  virtual int Size() const = 0;
  // Rank 0's value, on every rank.
  virtual int32_t ShareSeed(int32_t seed) = 0;
  // Rank 0's text, on every rank; the others wait for it without keeping a core busy.
  virtual std::string ShareText(const std::string& text) = 0;
  // Rank 0: hands out replicates 1..`replicates` of `series` to the others as they ask for
  // work and gives `series` their records in replicate order. With `own`, rank 0 runs
  // replicates too, through `own` (set up as a worker's series, so that they end as they would
  // on a worker), and answers the others from Poll() while it does.
  virtual void Coordinate(SharedSeries& series, int replicates, SharedSeries* own) = 0;
  // Rank 0, called often from inside the work of `own`: answers the requests that have
  // arrived. Anywhere else it does nothing.
  virtual void Poll() = 0;
  // Every other rank: runs what rank 0 hands out until it says the series is over.
  virtual void Work(SharedSeries& series) = 0;
  // Ends every process of the job after a failure on this one.
  virtual void AbortAll(int exitCode) = 0;
};
