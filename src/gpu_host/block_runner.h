// Runs the blocks of a kernel on one worker thread. A block first runs as a plain loop over its
// threads; the first barrier or warp collective turns it into one fiber per thread, and from then on
// threads switch at every barrier and collective. Exited threads count as arrived at barriers; a block
// in which no thread can run any more aborts the process with a description instead of hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu_host/fiber_switch.h"
#include "gpu_host/kernel_language.h"
#include "gpu_host/launch.h"

namespace varnix::gpu_host {

class BlockRunner {
 public:
  // The largest dynamic shared memory a block may request (what cudaFuncSetAttribute may allow), as on
  // sm_86: the multiprocessor's 100 KiB less the 1 KiB the runtime keeps for each block.
  static constexpr std::size_t kSharedBytesPerMultiprocessor = 100 * 1024;
  static constexpr std::size_t kReservedSharedBytesPerBlock = 1024;
  static constexpr std::size_t kMaxDynamicSharedBytes = kSharedBytesPerMultiprocessor - kReservedSharedBytesPerBlock;
  static_assert(kMaxDynamicSharedBytes == 101376, "cudaDevAttrMaxSharedMemoryPerBlockOptin of sm_86");

  BlockRunner();
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // The runner of the calling worker thread.
  static BlockRunner& Current();

  void BeginLaunch(const KernelLaunch& launch);
  void RunBlock(uint3 block_index);
  void EndLaunch();

  detail::BarrierVote Barrier(int predicate);
  unsigned long long WarpCollective(detail::Collective kind, unsigned mask, unsigned long long value, int lane,
                                    int width);
  unsigned ActiveMask();
  void* DynamicShared();
  bool InKernel() const { return launch_ != nullptr; }

 private:
  enum class State : std::uint8_t { Ready, AtBarrier, AtWarp, Exited };

  struct ThreadSlot {
    BlockRunner* runner = nullptr;
    int id = 0;
    uint3 index{};
    fiber::Context own;
    fiber::Context* context = nullptr;
    // The warp collective this thread waits in.
    detail::Collective kind = detail::Collective::SyncWarp;
    unsigned mask = 0;
    int lane_argument = 0;
    int width = 0;
    unsigned long long value = 0;
    unsigned long long result = 0;
  };

  struct Warp {
    unsigned pending = 0;  // lanes waiting in a collective
    unsigned exited = 0;   // lanes that ended, or do not exist in a partial last warp
  };

  static fiber::Context& RunnerEntry(void* self);
  static fiber::Context& ThreadEntry(void* slot);

  fiber::Context& RunPlain();
  void EnterFiberMode();
  void Block(State state);
  void SwitchTo(int from, int to);
  fiber::Context& ThreadFinished();
  int NextReady(int after) const;
  void ReleaseBarrier();
  void CompleteCollective(int warp, unsigned mask);
  void PrepareSharedMemory();
  const fiber::Stack& StackAt(std::size_t index);

  [[noreturn]] void Fail(const char* what) const;
  [[noreturn]] void Deadlock() const;

  const KernelLaunch* launch_ = nullptr;
  int thread_count_ = 0;
  std::vector<ThreadSlot> slots_;
  std::vector<State> states_;  // apart from the slots, so scans stay within a few cache lines
  std::vector<Warp> warps_;
  std::vector<fiber::Stack> stacks_;
  fiber::Context main_;
  fiber::Context runner_;
  bool fibers_ = false;
  int current_ = 0;
  int plain_thread_ = 0;
  int exited_ = 0;
  int barrier_arrived_ = 0;
  int barrier_votes_ = 0;
  detail::BarrierVote last_vote_{0, 0};
  unsigned char* shared_memory_ = nullptr;
};

}  // namespace varnix::gpu_host
