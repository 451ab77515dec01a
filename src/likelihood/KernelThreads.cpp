#include "likelihood/KernelThreads.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>

namespace {

// How long a thread that has run out of work watches for the next task (or, on the calling
// thread, for the others to finish) before it sleeps. A kernel call follows the previous one
// within a few microseconds during a search, while waking a sleeping thread takes 5 to 50.
// After a short spin the watch yields the core at every turn, so other work that wants the
// core gets it.
constexpr std::chrono::microseconds kWatch{50};
constexpr int kSpins = 64;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Ready>
bool WatchFor(Ready ready) {
  for (int i = 0; i < kSpins; ++i) {
    if (ready()) return true;
    Pause();
  }
  const auto until = std::chrono::steady_clock::now() + kWatch;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

constexpr uint64_t kBlockBits = 0xFFFFFFFFu;

}  // namespace

KernelThreads::KernelThreads(int numThreads) {
  const int count = std::min(std::max(numThreads, 1), kMaxKernelThreads);
  workers.reserve(static_cast<size_t>(count - 1));
  for (int i = 1; i < count; ++i) workers.emplace_back([this] { WorkerLoop(); });
}

KernelThreads::~KernelThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& worker : workers) worker.join();
}

double* KernelThreads::BlockSums(int numBlocks) {
  const size_t needed = 2 * static_cast<size_t>(std::max(numBlocks, 1));
  if (sums.size() < needed) sums.resize(needed);
  return sums.data();
}

void KernelThreads::TakeRuns(uint64_t task, RunFunction function, void* context, int numBlocks,
    int participants, int seat) {
  // Runs shrink as the task drains (about half the rest shared out evenly), so that the last
  // ones, which decide when the call returns, are single blocks.
  const int share = 2 * participants;
  for (;;) {
    uint64_t t = ticket.load(std::memory_order_acquire);
    int first, take;
    for (;;) {
      if ((t >> 32) != (task & kBlockBits)) return;
      first = static_cast<int>(t & kBlockBits);
      if (first >= numBlocks) return;
      take = std::max(1, (numBlocks - first) / share);
      if (ticket.compare_exchange_weak(t, t + static_cast<uint64_t>(take),
              std::memory_order_acq_rel, std::memory_order_acquire))
        break;
    }
    try {
      function(context, seat, first, first + take);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (failedRun < 0 || first < failedRun) {
        failedRun = first;
        failure = std::current_exception();
      }
    }
    if (blocksDone.fetch_add(take, std::memory_order_acq_rel) + take == numBlocks) {
      std::lock_guard<std::mutex> lock(mutex);
      finished.notify_one();
    }
  }
}

void KernelThreads::Run(int numBlocks, RunFunction function, void* context) {
  if (numBlocks <= 0) return;
  const int participants = Participants(numBlocks);
  if (participants == 1) {
    function(context, 0, 0, numBlocks);
    return;
  }
  std::lock_guard<std::mutex> callLock(callMutex);
  uint64_t task;
  {
    std::lock_guard<std::mutex> lock(mutex);
    task = ++generation;
    taskFunction = function;
    taskContext = context;
    taskBlocks = numBlocks;
    taskParticipants = participants;
    seats = participants - 1;
    failedRun = -1;
    failure = nullptr;
    blocksDone.store(0, std::memory_order_relaxed);
    ticket.store((task & kBlockBits) << 32, std::memory_order_release);
    posted.store(task, std::memory_order_release);
  }
  // Workers still watching take their seats without being woken; only sleepers need it.
  if (participants == NumThreads()) {
    wake.notify_all();
  } else {
    for (int i = 1; i < participants; ++i) wake.notify_one();
  }
  TakeRuns(task, function, context, numBlocks, participants, 0);
  const auto done = [&] { return blocksDone.load(std::memory_order_acquire) == numBlocks; };
  if (!WatchFor(done)) {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, done);
  }
  if (failure) {
    std::exception_ptr thrown;
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::swap(thrown, failure);
    }
    std::rethrow_exception(thrown);
  }
}

void KernelThreads::WorkerLoop() {
  uint64_t seen = 0;
  for (;;) {
    if (!WatchFor([&] { return posted.load(std::memory_order_acquire) != seen; })) {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return stopping || generation != seen; });
    }
    uint64_t task;
    RunFunction function;
    void* context;
    int numBlocks, participants, seat;
    {
      // Read under the lock as one: a worker may arrive after its task has ended, while the
      // caller is handing out the next.
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      task = seen = generation;
      if (seats == 0) continue;  // the task has all the threads it can use
      seat = seats--;
      function = taskFunction;
      context = taskContext;
      numBlocks = taskBlocks;
      participants = taskParticipants;
    }
    TakeRuns(task, function, context, numBlocks, participants, seat);
  }
}

namespace {

std::unique_ptr<KernelThreads>& ProcessPool() {
  static std::unique_ptr<KernelThreads> pool = std::make_unique<KernelThreads>(1);
  return pool;
}

}  // namespace

KernelThreads& ProcessKernelThreads() { return *ProcessPool(); }

void SetKernelThreadCount(int numThreads) {
  std::unique_ptr<KernelThreads>& pool = ProcessPool();
  if (pool->NumThreads() == numThreads) return;
  pool.reset();  // the old workers end before the new ones start
  pool = std::make_unique<KernelThreads>(numThreads);
}

int ChooseKernelThreadCount(int setting, int numPatterns, int numCores) {
  if (setting > 0) return std::min(setting, kMaxKernelThreads);
  // Four blocks a thread: measured on a loaded machine, two threads on four blocks (1605
  // patterns) and on two (933) were slower than one, while one block is never shared.
  const int byData = NumPatternBlocks(numPatterns) / kAutoBlocksPerThread;
  return std::max(1, std::min({byData, numCores, kAutoMaxThreads}));
}

int AvailableCores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxKernelThreads));
}
