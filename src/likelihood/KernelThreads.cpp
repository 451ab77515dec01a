#include "likelihood/KernelThreads.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

// How long a thread that has finished its run watches for the next task (or, on the calling
// thread, for the others to finish) before it sleeps. A kernel call follows the previous one
// within a few microseconds during a search, while waking a sleeping thread takes 5 to 50;
// the watch yields the core at every turn, so other work that wants it gets it.
constexpr std::chrono::microseconds kWatch{50};

template <class Ready>
bool WatchFor(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

}  // namespace

KernelThreads::KernelThreads(int numThreads)
    : failures(static_cast<size_t>(std::max(numThreads, 1))) {
  const int count = std::min(std::max(numThreads, 1), kMaxKernelThreads);
  workers.reserve(static_cast<size_t>(count - 1));
  for (int i = 1; i < count; ++i) workers.emplace_back([this, i] { WorkerLoop(i); });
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

void KernelThreads::RunOf(int numBlocks, int n, int i, int& first, int& end) {
  // Balanced to within one block; the same call shape always gives the same runs.
  first = static_cast<int>(static_cast<int64_t>(numBlocks) * i / n);
  end = static_cast<int>(static_cast<int64_t>(numBlocks) * (i + 1) / n);
}

void KernelThreads::Run(int numBlocks, RunFunction function, void* context) {
  if (numBlocks <= 0) return;
  const int participants = std::min(NumThreads(), numBlocks);
  if (participants == 1) {
    function(context, 0, numBlocks);
    return;
  }
  std::lock_guard<std::mutex> callLock(callMutex);
  {
    std::lock_guard<std::mutex> lock(mutex);
    taskFunction = function;
    taskContext = context;
    taskBlocks = numBlocks;
    taskParticipants = participants;
    std::fill(failures.begin(), failures.end(), nullptr);
    pending.store(participants - 1);
    generation.fetch_add(1, std::memory_order_release);
  }
  wake.notify_all();

  int first, end;
  RunOf(numBlocks, participants, 0, first, end);
  try {
    function(context, first, end);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  if (!WatchFor([this] { return pending.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return pending.load(std::memory_order_acquire) == 0; });
  }
  for (int i = 0; i < participants; ++i)
    if (failures[static_cast<size_t>(i)]) std::rethrow_exception(failures[static_cast<size_t>(i)]);
}

void KernelThreads::WorkerLoop(int participant) {
  uint64_t seen = 0;
  for (;;) {
    const auto posted = [&] { return generation.load(std::memory_order_acquire) != seen; };
    RunFunction function;
    void* context;
    int numBlocks, participants;
    {
      if (!WatchFor(posted)) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || posted(); });
      }
      // The task is read under the lock: a worker that takes no part in one task may look at
      // it only after the caller has moved on to the next.
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      seen = generation.load(std::memory_order_relaxed);
      function = taskFunction;
      context = taskContext;
      numBlocks = taskBlocks;
      participants = taskParticipants;
    }
    if (participant >= participants) continue;
    int first, end;
    RunOf(numBlocks, participants, participant, first, end);
    try {
      function(context, first, end);
    } catch (...) {
      failures[static_cast<size_t>(participant)] = std::current_exception();
    }
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex);
      finished.notify_one();
    }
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
  (void)numPatterns;
  return std::max(1, std::min(numCores, 1));
}

int AvailableCores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxKernelThreads));
}
