// The program as one rank of an MPI job: the first rank hands the search replicates out and
// writes every file, the others run replicates and send back their records.
#include <mpi.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "run/Ranks.h"
#include "run/RunSequence.h"
#include "search/Population.h"

namespace {

constexpr int kTagRecord = 1;  // worker to rank 0: a finished replicate's record, or "" at first
constexpr int kTagWork = 2;    // rank 0 to worker: the next replicate, or 0 for the end

class MpiRanks : public Ranks {
 public:
  MpiRanks() {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
  }
  int Rank() const override { return rank; }
  int Size() const override { return size; }

  int32_t ShareSeed(int32_t seed) override {
    MPI_Bcast(&seed, 1, MPI_INT32_T, 0, MPI_COMM_WORLD);
    return seed;
  }

  void Coordinate(Population& population, int replicates) override {
    std::map<int, std::string> waiting;  // records that came before an earlier replicate's
    int next = 1, nextTaken = 1, working = size - 1;
    bool handing = true;
    while (working > 0) {
      MPI_Status status;
      WaitFor(status);
      int length = 0;
      MPI_Get_count(&status, MPI_CHAR, &length);
      std::string record(static_cast<size_t>(length), '\0');
      MPI_Recv(record.data(), length, MPI_CHAR, status.MPI_SOURCE, kTagRecord, MPI_COMM_WORLD,
          MPI_STATUS_IGNORE);
      if (!record.empty()) {
        waiting.emplace(std::atoi(record.c_str()), std::move(record));
        // Taken in replicate order, as one process finishes them, so that every file and
        // message comes out the same.
        for (auto first = waiting.begin(); first != waiting.end() && first->first == nextTaken;
             first = waiting.begin()) {
          population.TakeReplicate(first->second);
          waiting.erase(first);
          ++nextTaken;
        }
      }
      int work = 0;
      if (handing && next <= replicates) {
        handing = population.ReplicateTimeLeft();
        if (handing) work = next++;
      }
      MPI_Send(&work, 1, MPI_INT, status.MPI_SOURCE, kTagWork, MPI_COMM_WORLD);
      if (work == 0) --working;
    }
    population.EndReplicates();
  }

  void Work(Population& population) override {
    std::string record;
    for (bool fresh = true;; fresh = false) {
      MPI_Send(record.data(), static_cast<int>(record.size()), MPI_CHAR, 0, kTagRecord,
          MPI_COMM_WORLD);
      int number = 0;
      MPI_Recv(&number, 1, MPI_INT, 0, kTagWork, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      if (number == 0) return;
      record = population.WorkReplicate(number, fresh);
    }
  }

  void AbortAll(int exitCode) override { MPI_Abort(MPI_COMM_WORLD, exitCode); }

 private:
  // A blocking receive would keep a core busy all the while rank 0 waits for a replicate;
  // rank 0 shares its node with workers.
  static void WaitFor(MPI_Status& status) {
    const timespec pause{0, 2000000};
    for (int arrived = 0;;) {
      MPI_Iprobe(MPI_ANY_SOURCE, kTagRecord, MPI_COMM_WORLD, &arrived, &status);
      if (arrived) return;
      nanosleep(&pause, nullptr);
    }
  }

  int rank = 0;
  int size = 1;
};

}  // namespace

int main(int argc, char* argv[]) {
  MPI_Init(&argc, &argv);
  int exitCode = 0;
  {
    MpiRanks ranks;
    exitCode = RunProgram(argc, argv, &ranks);
    // The other ranks would wait for this one forever.
    if (exitCode != 0 && ranks.Size() > 1) ranks.AbortAll(exitCode);
  }
  MPI_Finalize();
  return exitCode;
}
