// The program as one rank of an MPI job: the first rank hands the search and bootstrap
// replicates out and writes every file, the others run replicates and send back their records.
#include <mpi.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "run/Ranks.h"
#include "run/RunSequence.h"

namespace {

constexpr int kTagText = 1;  // rank 0 to the others: ShareText
// Each series has tags of its own, so that a request for the next series never meets the
// hand-out of the last one: worker to rank 0, a finished replicate's record or "" at first;
// rank 0 to worker, the next replicate or 0 for the end.
int RecordTag(int series) { return 2 + 2 * series; }
int WorkTag(int series) { return 3 + 2 * series; }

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

  std::string ShareText(const std::string& text) override {
    if (rank == 0) {
      for (int other = 1; other < size; ++other)
        MPI_Send(text.data(), static_cast<int>(text.size()), MPI_CHAR, other, kTagText,
            MPI_COMM_WORLD);
      return text;
    }
    return Receive(0, kTagText);
  }

  void Coordinate(SharedSeries& series, int replicates) override {
    const int tag = RecordTag(seriesCount), workTag = WorkTag(seriesCount);
    ++seriesCount;
    // Records that came before an earlier replicate's; a restart's from the start.
    std::map<int, std::string> waiting = series.Kept();
    int nextTaken = series.Finished() + 1, next = nextTaken, handed = 0, working = size - 1;
    bool handing = true;
    // Taken in replicate order, as one process finishes them, so that every file and message
    // comes out the same.
    const auto takeInOrder = [&]() {
      for (auto first = waiting.begin(); first != waiting.end() && first->first <= nextTaken;
           first = waiting.begin()) {
        if (first->first == nextTaken) {
          series.Take(first->second);
          ++nextTaken;
        }
        waiting.erase(first);
      }
    };
    takeInOrder();
    while (working > 0) {
      MPI_Status status;
      WaitFor(MPI_ANY_SOURCE, tag, status);
      const int source = status.MPI_SOURCE;
      std::string record = Receive(source, tag);
      if (!record.empty()) {
        const int number = std::atoi(record.c_str());
        if (number != nextTaken) series.Keep(number, record);
        waiting.emplace(number, std::move(record));
        takeInOrder();
      }
      int work = 0;
      while (next <= replicates && (next < nextTaken || waiting.count(next) > 0)) ++next;
      if (handing && next <= replicates) {
        handing = handed == 0 || series.TimeLeft();
        if (handing) {
          work = next++;
          ++handed;
        }
      }
      MPI_Send(&work, 1, MPI_INT, source, workTag, MPI_COMM_WORLD);
      if (work == 0) --working;
    }
  }

  void Work(SharedSeries& series) override {
    const int tag = RecordTag(seriesCount), workTag = WorkTag(seriesCount);
    ++seriesCount;
    std::string record;
    for (;;) {
      MPI_Send(record.data(), static_cast<int>(record.size()), MPI_CHAR, 0, tag, MPI_COMM_WORLD);
      int number = 0;
      MPI_Recv(&number, 1, MPI_INT, 0, workTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      if (number == 0) return;
      record = series.Work(number);
    }
  }

  void AbortAll(int exitCode) override { MPI_Abort(MPI_COMM_WORLD, exitCode); }

 private:
  // A blocking receive would keep a core busy all the while a rank waits: rank 0 for a
  // replicate, a worker for the end of rank 0's own search. They share nodes with workers.
  static void WaitFor(int source, int tag, MPI_Status& status) {
    const timespec pause{0, 2000000};
    for (int arrived = 0;;) {
      MPI_Iprobe(source, tag, MPI_COMM_WORLD, &arrived, &status);
      if (arrived) return;
      nanosleep(&pause, nullptr);
    }
  }

  static std::string Receive(int source, int tag) {
    MPI_Status status;
    WaitFor(source, tag, status);
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    std::string text(static_cast<size_t>(length), '\0');
    MPI_Recv(text.data(), length, MPI_CHAR, status.MPI_SOURCE, tag, MPI_COMM_WORLD,
        MPI_STATUS_IGNORE);
    return text;
  }

  int rank = 0;
  int size = 1;
  int seriesCount = 0;  // series begun so far, the same count on every rank
};

// What every rank but the one that stopped hears when a rank dies: Open MPI ends the job
// with SIGTERM (it names the rank that died above this). Written with write(), the one safe
// call in a signal handler; prepared before the run, so the handler only writes.
char endNotice[512];
size_t endNoticeLength = 0;

extern "C" void EndedFromOutside(int signalNumber) {
  if (endNoticeLength > 0) {
    const ssize_t written = ::write(STDERR_FILENO, endNotice, endNoticeLength);
    (void)written;
  }
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

// The job is told what to do after any rank's failure; the results so far stay usable.
constexpr const char* kHowToContinue =
    "The finished replicates and each unfinished replicate's checkpoint are kept (with "
    "writecheckpoints = 1): run the same command again, with any number of ranks, to continue.";

}  // namespace

int main(int argc, char* argv[]) {
  MPI_Init(&argc, &argv);
  int exitCode = 0;
  {
    MpiRanks ranks;
    if (ranks.Size() > 1 && ranks.Rank() == 0) {
      const int length = std::snprintf(endNotice, sizeof endNotice,
          "\nERROR: This MPI job of %d ranks was ended from outside while it ran: one of its "
          "ranks stopped (Open MPI names it) or the job was cancelled.\n%s\n\n",
          ranks.Size(), kHowToContinue);
      endNoticeLength = length > 0 ? std::min(static_cast<size_t>(length), sizeof endNotice - 1) : 0;
      ::signal(SIGTERM, EndedFromOutside);
    }
    exitCode = RunProgram(argc, argv, &ranks);
    ::signal(SIGTERM, SIG_DFL);
    if (exitCode != 0 && ranks.Size() > 1) {
      std::fprintf(stderr, "\nERROR: Rank %d of this MPI job of %d ranks stopped on the error above, "
          "so the job ends.\n%s\n\n", ranks.Rank(), ranks.Size(), kHowToContinue);
      std::fflush(stderr);
      // The other ranks would wait for this one forever.
      ranks.AbortAll(exitCode);
    }
  }
  MPI_Finalize();
  return exitCode;
}
