// The program as one rank of an MPI job: the first rank hands the search and bootstrap
// replicates out and writes every file, the others run replicates and send back their records.
#include <mpi.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "base/MessageLog.h"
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

  void Coordinate(SharedSeries& series, int replicates, SharedSeries* own) override {
    out = HandOut{};
    out.series = &series;
    out.tag = RecordTag(seriesCount);
    out.workTag = WorkTag(seriesCount);
    ++seriesCount;
    out.replicates = replicates;
    // Records that came before an earlier replicate's; a restart's from the start.
    out.waiting = series.Kept();
    out.nextTaken = out.next = series.Finished() + 1;
    out.working = size - 1;
    TakeInOrder();
    if (own != nullptr) {
      for (int number = NextWork(); number != 0; number = NextWork()) {
        std::string record;
        {
          // Its messages are those of a worker's replicate: rank 0 prints its record alone.
          const OwnWork working(*this);
          record = own->Work(number);
        }
        Record(number, std::move(record));
      }
    }
    while (out.working > 0) {
      MPI_Status status;
      WaitFor(MPI_ANY_SOURCE, out.tag, status);
      Answer(status);
    }
    out = HandOut{};
  }

  void Poll() override {
    if (!inOwnWork || serving) return;
    // Called far more often than a probe is worth: a few times per millisecond at most.
    const auto now = std::chrono::steady_clock::now();
    if (now < nextProbe) return;
    nextProbe = now + kProbeEvery;
    MPI_Status status;
    int arrived = 0;
    MPI_Iprobe(MPI_ANY_SOURCE, out.tag, MPI_COMM_WORLD, &arrived, &status);
    if (!arrived) return;
    const Serving answering(*this);
    while (arrived) {
      Answer(status);
      MPI_Iprobe(MPI_ANY_SOURCE, out.tag, MPI_COMM_WORLD, &arrived, &status);
    }
  }

  void Work(SharedSeries& series) override {
    const int tag = RecordTag(seriesCount), workTag = WorkTag(seriesCount);
    ++seriesCount;
    std::string record;
    for (;;) {
      MPI_Send(record.data(), static_cast<int>(record.size()), MPI_CHAR, 0, tag, MPI_COMM_WORLD);
      // Rank 0 may be inside a replicate of its own and answer only at its next score: a
      // blocking receive would keep this core busy meanwhile.
      MPI_Status status;
      WaitFor(0, workTag, status);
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

  // The series rank 0 coordinates, while Coordinate runs.
  struct HandOut {
    SharedSeries* series = nullptr;
    int tag = 0;
    int workTag = 0;
    int replicates = 0;
    std::map<int, std::string> waiting;  // records that came before an earlier replicate's
    int nextTaken = 1;                   // the replicate the series takes next
    int next = 1;                        // the first that may not have been handed out
    int handed = 0;
    int working = 0;  // ranks not yet told that the series is over
    bool handing = true;
  };

  // Rank 0's own replicate runs silenced; answering the others speaks again.
  class OwnWork {
   public:
    explicit OwnWork(MpiRanks& r) : ranks(r) {
      ranks.inOwnWork = true;
      MessageLog::Instance().Silence(true);
    }
    ~OwnWork() {
      MessageLog::Instance().Silence(false);
      ranks.inOwnWork = false;
    }
    OwnWork(const OwnWork&) = delete;
    OwnWork& operator=(const OwnWork&) = delete;

   private:
    MpiRanks& ranks;
  };
  class Serving {
   public:
    explicit Serving(MpiRanks& r) : ranks(r) {
      ranks.serving = true;
      MessageLog::Instance().Silence(false);
    }
    ~Serving() {
      MessageLog::Instance().Silence(true);
      ranks.serving = false;
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    MpiRanks& ranks;
  };

  // Taken in replicate order, as one process finishes them, so that every file and message
  // comes out the same.
  void TakeInOrder() {
    auto& waiting = out.waiting;
    for (auto first = waiting.begin(); first != waiting.end() && first->first <= out.nextTaken;
         first = waiting.begin()) {
      if (first->first == out.nextTaken) {
        out.series->Take(first->second);
        ++out.nextTaken;
      }
      waiting.erase(first);
    }
  }

  void Record(int number, std::string record) {
    if (number != out.nextTaken) out.series->Keep(number, record);
    out.waiting.emplace(number, std::move(record));
    TakeInOrder();
  }

  // The next replicate to hand out, or 0 when there is none.
  int NextWork() {
    while (
        out.next <= out.replicates && (out.next < out.nextTaken || out.waiting.count(out.next) > 0))
      ++out.next;
    if (!out.handing || out.next > out.replicates) return 0;
    out.handing = out.handed == 0 || out.series->TimeLeft();
    if (!out.handing) return 0;
    ++out.handed;
    return out.next++;
  }

  // A worker's message (a record, or "" at first) has arrived: takes it and hands out more.
  void Answer(const MPI_Status& status) {
    const int source = status.MPI_SOURCE;
    std::string record = Receive(source, out.tag);
    if (!record.empty()) {
      const int number = std::atoi(record.c_str());
      Record(number, std::move(record));
    }
    const int work = NextWork();
    MPI_Send(&work, 1, MPI_INT, source, out.workTag, MPI_COMM_WORLD);
    if (work == 0) --out.working;
  }

  int rank = 0;
  int size = 1;
  int seriesCount = 0;  // series begun so far, the same count on every rank
  HandOut out;
  bool inOwnWork = false;  // inside Coordinate's call of its own series
  bool serving = false;    // inside Poll
  static constexpr std::chrono::microseconds kProbeEvery{500};
  std::chrono::steady_clock::time_point nextProbe;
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
