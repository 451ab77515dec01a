#pragma once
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

// More threads than this are refused as a setting: far beyond any machine's cores for this
// kind of work, and each costs a stack.
constexpr int kMaxKernelThreads = 256;

// A pool of numThreads - 1 workers beside the calling thread. Work is handed out as
// contiguous runs of blocks, participant i always taking the same run of a given call shape,
// so that a thread keeps finding its share of the arrays in its own cache from one kernel to
// the next. Idle workers sleep on a condition variable; after a task they watch for the next
// one for a few tens of microseconds, yielding the core, because kernel calls come back to
// back and a sleeping thread takes far longer to wake.
class KernelThreads {
 public:
  // numThreads in 1 .. kMaxKernelThreads; 1 runs everything on the calling thread.
  explicit KernelThreads(int numThreads);
  ~KernelThreads();  // joins the workers
  KernelThreads(const KernelThreads&) = delete;
  KernelThreads& operator=(const KernelThreads&) = delete;

  int NumThreads() const { return static_cast<int>(workers.size()) + 1; }

  // Runs work(firstBlock, endBlock) over runs that together cover [0, numBlocks), one run per
  // participant (at most one per block), and returns once all have ended. An exception leaving
  // a run is rethrown here after every run has ended; of several, the one of the earliest run.
  // One call at a time: calls from several threads are serialised.
  template <class Work>
  void ForEachRun(int numBlocks, Work& work) {
    Run(numBlocks, [](void* context, int first, int end) { (*static_cast<Work*>(context))(first, end); },
        &work);
  }

  // Per-block scratch for sums, at least 2 x numBlocks doubles. Grown only when more blocks
  // are asked for than ever before: call Reserve at set-up and a search never allocates.
  double* BlockSums(int numBlocks);
  void Reserve(int numPatterns) { BlockSums(NumPatternBlocks(numPatterns)); }

 private:
  using RunFunction = void (*)(void* context, int first, int end);
  void Run(int numBlocks, RunFunction function, void* context);
  void WorkerLoop(int participant);
  // The run of participant i of n over numBlocks blocks.
  static void RunOf(int numBlocks, int n, int i, int& first, int& end);

  std::vector<std::thread> workers;
  std::mutex callMutex;  // one Run at a time
  std::mutex mutex;      // guards the task fields below and both condition variables
  std::condition_variable wake, finished;
  std::atomic<uint64_t> generation{0};  // one more for every task handed out
  std::atomic<int> pending{0};          // workers still in the current task
  bool stopping = false;
  RunFunction taskFunction = nullptr;
  void* taskContext = nullptr;
  int taskBlocks = 0;
  int taskParticipants = 0;
  std::vector<std::exception_ptr> failures;  // per participant, of the current task
  std::vector<double> sums;
};

// The threads every kernel call of the process splits its patterns over. One (no workers)
// until SetKernelThreadCount; changing the count never changes a result, only the speed.
KernelThreads& ProcessKernelThreads();
// Replaces the process's pool by one of numThreads (1 .. kMaxKernelThreads); must not be
// called while a kernel runs.
void SetKernelThreadCount(int numThreads);

// The thread count of the setting `numthreads`: the setting itself when above 0, otherwise
// chosen from the cores present and the number of patterns, so that data too small to gain
// from threads runs on one.
int ChooseKernelThreadCount(int setting, int numPatterns, int numCores);
// The cores the process may use as the standard library reports them (at least 1).
int AvailableCores();
