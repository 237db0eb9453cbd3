/*
 * Runs the blocks of a kernel launch across a process-wide pool. The calling thread and helper
 * threads each take block indices from the job's shared atomic counter until all have been taken.
 * Run posts the job on a shared queue only when there is more than one block and more than one
 * worker, and starts helpers lazily. Because the Job lives on Run's stack, helpers register as its
 * users, and Run returns only after that count falls to zero. Changing the worker count stops and
 * joins every helper first.
 */
#include "gpu_host/worker_pool.h"

#include <xmmintrin.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "gpu_host/block_runner.h"
#include "gpu_host/host_control.h"
#include "platform/environment.h"

namespace varnix::gpu_host {
namespace {

unsigned DefaultWorkers() {
  if (const auto text = platform::GetEnv("VARNIX_GPU_HOST_WORKERS")) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Text such as "4x", "0" or "-1" falls through to the hardware count.
    if (error == std::errc() && end == text->data() + text->size() && value > 0) return value;
  }
  // hardware_concurrency may return 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Device arithmetic flushes denormal inputs and results to zero.
class FlushDenormalsScope {
 public:
  // MXCSR is per thread, so the mode is set on each thread that runs blocks and restored when the
  // scope ends.
  FlushDenormalsScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushDenormalsScope() { _mm_setcsr(saved_); }
  FlushDenormalsScope(const FlushDenormalsScope&) = delete;
  FlushDenormalsScope& operator=(const FlushDenormalsScope&) = delete;

 private:
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
};

}  // namespace

WorkerPool& WorkerPool::Instance() {
  // The destructor runs at exit and joins the helpers.
  static WorkerPool pool;
  return pool;
}

WorkerPool::WorkerPool() : workers_(DefaultWorkers()) {}

WorkerPool::~WorkerPool() { StopHelpers(); }

void WorkerPool::StopHelpers() {
  std::vector<std::thread> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joined outside the lock, because a helper needs the mutex to see stopping_.
    stopping.swap(helpers_);
  }
  work_.notify_all();
  for (std::thread& helper : stopping) helper.join();
  std::lock_guard lock(mutex_);
  // Reset so a later Run can start new helpers.
  stopping_ = false;
}

void WorkerPool::SetWorkers(unsigned count) {
  StopHelpers();
  std::lock_guard lock(mutex_);
  // A count of 0 restores the default.
  workers_ = count == 0 ? DefaultWorkers() : count;
}

unsigned WorkerPool::Workers() {
  std::lock_guard lock(mutex_);
  return workers_;
}

void WorkerPool::RunBlocks(Job& job) {
  const FlushDenormalsScope flush;
  BlockRunner& runner = BlockRunner::Current();
  runner.BeginLaunch(*job.launch);
  const dim3 grid = job.launch->grid;
  // The counter may overshoot total as threads finish; a value at or past total just ends the
  // loop.
  for (std::uint64_t block = job.next.fetch_add(1); block < job.total; block = job.next.fetch_add(1)) {
    // In a 4×3×2 grid, block 17 gives x = 17 % 4 = 1, y = 17 / 4 % 3 = 1 and z = 17 / 12 = 1.
    runner.RunBlock(uint3{static_cast<unsigned>(block % grid.x), static_cast<unsigned>(block / grid.x % grid.y),
                          static_cast<unsigned>(block / (std::uint64_t{grid.x} * grid.y))});
  }
  runner.EndLaunch();
}

void WorkerPool::Run(const KernelLaunch& launch) {
  Job job;
  job.launch = &launch;
  // Computed in 64 bits, since the product of three unsigned ints can overflow 32 bits.
  job.total = std::uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
  bool helped = false;
  {
    std::lock_guard lock(mutex_);
    if (job.total > 1 && workers_ > 1) {
      while (helpers_.size() + 1 < workers_) helpers_.emplace_back([this] { HelperLoop(); });
      queue_.push_back(&job);
      helped = true;
    }
  }
  if (!helped) {
    RunBlocks(job);
    return;
  }
  work_.notify_all();
  RunBlocks(job);
  std::unique_lock lock(mutex_);
  // No new helper can pick the job up once the caller's share is done; a helper that joins late
  // just finds the counter exhausted.
  std::erase(queue_, &job);
  // Blocks Run until every helper that took the job has left it, since the job is about to go out
  // of scope.
  done_.wait(lock, [&job] { return job.users == 0; });
}

void WorkerPool::HelperLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Checked before the queue, so helpers exit even with jobs still queued.
    if (stopping_) return;
    Job* job = queue_.front();
    // Counted under the lock before unlocking, so Run cannot return while this helper still uses
    // the job.
    ++job->users;
    lock.unlock();
    RunBlocks(*job);
    lock.lock();
    // Several helpers may take the same job, so it may already be gone from the queue.
    std::erase(queue_, job);
    if (--job->users == 0) done_.notify_all();
  }
}

void SetWorkerCount(unsigned count) { WorkerPool::Instance().SetWorkers(count); }

unsigned WorkerCount() { return WorkerPool::Instance().Workers(); }

}  // namespace varnix::gpu_host
