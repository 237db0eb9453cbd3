// The worker threads that run the blocks of launches. The launching thread works too; helper threads
// join it for launches of more than one block. Blocks are taken one at a time from an atomic counter,
// and all threads of a block stay on the worker that took it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu_host/launch.h"

namespace varnix::gpu_host {

class WorkerPool {
 public:
  static WorkerPool& Instance();
  ~WorkerPool();

  void SetWorkers(unsigned count);  // 0: the default
  unsigned Workers();
  // Runs every block of the launch; returns when all have finished.
  void Run(const KernelLaunch& launch);

 private:
  struct Job {
    const KernelLaunch* launch;
    std::uint64_t total;
    std::atomic<std::uint64_t> next{0};
    int users = 0;  // helpers working on the job; guarded by mutex_
  };

  WorkerPool();
  static void RunBlocks(Job& job);
  void HelperLoop();
  void StopHelpers();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  std::vector<std::thread> helpers_;
  unsigned workers_ = 1;
  bool stopping_ = false;
};

}  // namespace varnix::gpu_host
