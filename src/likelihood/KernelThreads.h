#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Worker threads for the likelihood kernels, and the fixed partition of patterns they share.
//
// A kernel call's patterns are cut into blocks of kPatternsPerBlock (the last one shorter);
// sums over patterns are formed per block and added in block order by the calling thread.
// The partition depends on the number of patterns alone, never on the number of threads, so
// every result is the same to the last bit whichever thread ran which block and however many
// there were: a seed gives the same search on any machine and any thread count.

// A multiple of 4, so that the vector kernels group a block's patterns exactly as they would
// group the whole array's. Large enough that a kernel's fixed cost per call (matrix
// diagonals, weighted tip tables) stays small beside a block's work, and that data of up to
// this many patterns is summed exactly as in one call over all of it.
constexpr int kPatternsPerBlock = 512;

constexpr int NumPatternBlocks(int numPatterns) {
  return (numPatterns + kPatternsPerBlock - 1) / kPatternsPerBlock;
}

// A call hands blocks to as many threads as have at least this many each: below, handing a
// block to another thread costs about what running it there saves.
constexpr int kMinBlocksPerThread = 2;

// More threads than this are refused as a setting: far beyond any machine's cores for this
// kind of work, and each costs a stack.
constexpr int kMaxKernelThreads = 256;

// A pool of numThreads - 1 workers beside the calling thread. The calling thread and every
// worker that is awake take runs of blocks from a shared counter until none is left, so a
// worker that the system has not scheduled costs nothing but its share of the speed-up: on a
// loaded machine the caller simply does more of the work itself. Idle workers sleep on a
// condition variable; after a task they watch for the next one for a few tens of
// microseconds, because kernel calls come back to back and a sleeping thread takes far
// longer to wake.
class KernelThreads {
 public:
  // numThreads in 1 .. kMaxKernelThreads; 1 runs everything on the calling thread.
  explicit KernelThreads(int numThreads);
  ~KernelThreads();  // joins the workers
  KernelThreads(const KernelThreads&) = delete;
  KernelThreads& operator=(const KernelThreads&) = delete;

  int NumThreads() const { return static_cast<int>(workers.size()) + 1; }
  // The threads a call over numBlocks blocks runs on: seats 0 .. Participants - 1.
  int Participants(int numBlocks) const {
    return std::min(NumThreads(), std::max(1, numBlocks / kMinBlocksPerThread));
  }

  // Runs work(firstBlock, endBlock) over runs that together cover [0, numBlocks) once each,
  // on any of the threads, and returns once all have ended. An exception leaving a run is
  // rethrown here after every run has ended; of several, the one of the earliest run. Calls
  // from several threads at once are serialised.
  template <class Work>
  void ForEachRun(int numBlocks, Work& work) {
    Run(numBlocks,
        [](void* context, int, int first, int end) {
          (*static_cast<Work*>(context))(first, end);
        },
        &work);
  }
  // The same with work(seat, firstBlock, endBlock): seat is 0 on the calling thread and
  // 1 .. NumThreads() - 1 on the workers, the same for every run one thread takes within the
  // call and different between threads, so that a run may use scratch of its seat's own.
  template <class Work>
  void ForEachSeatedRun(int numBlocks, Work& work) {
    Run(numBlocks,
        [](void* context, int seat, int first, int end) {
          (*static_cast<Work*>(context))(seat, first, end);
        },
        &work);
  }

  // Per-block scratch for sums, at least 2 x numBlocks doubles. Grown only when more blocks
  // are asked for than ever before: call Reserve at set-up and a search never allocates.
  double* BlockSums(int numBlocks);
  void Reserve(int numPatterns) { BlockSums(NumPatternBlocks(numPatterns)); }

 private:
  using RunFunction = void (*)(void* context, int seat, int first, int end);
  void Run(int numBlocks, RunFunction function, void* context);
  // Takes and runs runs of the task of generation `task`, shared by `participants` threads,
  // until none is left.
  void TakeRuns(uint64_t task, RunFunction function, void* context, int numBlocks,
      int participants, int seat);
  void WorkerLoop();

  std::vector<std::thread> workers;
  std::mutex callMutex;  // one Run at a time
  std::mutex mutex;      // guards the task fields below and both condition variables
  std::condition_variable wake, finished;
  bool stopping = false;
  uint64_t generation = 0;  // one more for every task handed out (under `mutex`)
  std::atomic<uint64_t> posted{0};  // the same, read without the lock by watching workers
  // The current task's generation in the high 32 bits and its next untaken block in the low
  // ones: a worker that arrives after its task has ended can take nothing from the next.
  std::atomic<uint64_t> ticket{0};
  std::atomic<int> blocksDone{0};
  RunFunction taskFunction = nullptr;
  void* taskContext = nullptr;
  int taskBlocks = 0;
  int taskParticipants = 0;
  int seats = 0;  // workers the current task still takes on
  int failedRun = -1;  // first block of the earliest run that threw, -1 for none
  std::exception_ptr failure;
  std::vector<double> sums;
};

// The threads every kernel call of the process splits its patterns over. One (no workers)
// until SetKernelThreadCount; changing the count never changes a result, only the speed.
KernelThreads& ProcessKernelThreads();
// Replaces the process's pool by one of numThreads (1 .. kMaxKernelThreads); must not be
// called while a kernel runs.
void SetKernelThreadCount(int numThreads);

// The automatic thread count: one thread for every kAutoBlocksPerThread blocks of patterns,
// at most the cores present and kAutoMaxThreads.
constexpr int kAutoBlocksPerThread = 4;
constexpr int kAutoMaxThreads = 8;

// The thread count of the setting `numthreads`: the setting itself when above 0, otherwise
// chosen from the cores present and the number of patterns, so that data too small to gain
// from threads runs on one.
int ChooseKernelThreadCount(int setting, int numPatterns, int numCores);
// The cores the process may use as the standard library reports them (at least 1).
int AvailableCores();
