/*
 * Runs one block of a kernel on the calling host thread. RunBlock switches onto a runner fiber
 * that calls each thread's body to completion in order. Only when a thread reaches __syncthreads
 * or a warp collective does EnterFiberMode give every later thread its own fiber stack. From then
 * on, Barrier, WarpCollective and ThreadFinished switch round-robin among ready threads.
 * Per-thread slots, per-warp pending and exited masks and the barrier counters are shared state
 * that RunBlock resets. BeginLaunch must come before RunBlock for the same launch. Misuse and
 * deadlocks print the block and thread, then abort.
 */
#include "gpu_host/block_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "gpu_host/sanitizers.h"

#if defined(VARNIX_GPU_HOST_ASAN)
// Under AddressSanitizer, shared memory past the launch's dynamic size is poisoned, so kernel
// accesses beyond it are reported.
#define VARNIX_GPU_HOST_POISON(address, size) __asan_poison_memory_region(address, size)
#define VARNIX_GPU_HOST_UNPOISON(address, size) __asan_unpoison_memory_region(address, size)
#else
#define VARNIX_GPU_HOST_POISON(address, size) ((void)(address), (void)(size))
#define VARNIX_GPU_HOST_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace varnix::gpu_host {

using detail::Collective;

namespace {

// Every fiber stack is allocated at this size. The coloured size handed to fiber::Prepare is at
// most this.
constexpr std::size_t kStackBytes = 256 * 1024;

// Stacks are page aligned, so without an offset the hot tops of all fibers' stacks would fall into the
// same cache sets. Stack `index` gives up a few cache lines at its top to spread them.
std::size_t ColouredStackBytes(std::size_t index) { return kStackBytes - index % 61 * 64; }
constexpr std::size_t kSharedAlignment = 256;

const char* CollectiveName(Collective kind) {
  switch (kind) {
    case Collective::ShuffleIndex: return "__shfl_sync";
    case Collective::ShuffleUp: return "__shfl_up_sync";
    case Collective::ShuffleDown: return "__shfl_down_sync";
    case Collective::ShuffleXor: return "__shfl_xor_sync";
    case Collective::Ballot: return "__ballot_sync/__any_sync/__all_sync";
    case Collective::SyncWarp: return "__syncwarp";
  }
  // Reached only for a value outside the enumerators.
  return "__syncwarp";
}

// Source lane of a shuffle within the warp, or -1 when the lane keeps its own value (PTX shfl rules).
int ShuffleSource(Collective kind, int lane, int argument, int width) {
  // `first` is the segment's first lane. For width 8 and lane 13, the segment is lanes 8 to 15.
  const int first = lane & ~(width - 1);
  const int last = first + width - 1;
  switch (kind) {
    // An index wraps within the segment. For width 8, lane 13 and argument 10, the source is 8 + 2
    // = 10.
    case Collective::ShuffleIndex: return first + (argument & (width - 1));
    // A source before the segment keeps the lane's own value. Up 3 from lane 9 with width 8 gives
    // 6, which is below 8, so -1 is returned.
    case Collective::ShuffleUp: return lane - argument >= first ? lane - argument : -1;
    case Collective::ShuffleDown: return lane + argument <= last ? lane + argument : -1;
    case Collective::ShuffleXor: {
      // The argument is masked to 5 bits. For lane 13, width 8 and xor 4, the source is 9, which
      // is within lane 15.
      const int source = lane ^ (argument & 31);
      return source <= last ? source : -1;
    }
    case Collective::Ballot:
    case Collective::SyncWarp: break;
  }
  return -1;
}

}  // namespace

BlockRunner::BlockRunner() {
  // Allocated once at the maximum size and reused for every block; PrepareSharedMemory refills it
  // per block.
  shared_memory_ =
      static_cast<unsigned char*>(::operator new(kMaxDynamicSharedBytes, std::align_val_t(kSharedAlignment)));
}

BlockRunner::~BlockRunner() {
  VARNIX_GPU_HOST_UNPOISON(shared_memory_, kMaxDynamicSharedBytes);
  ::operator delete(shared_memory_, std::align_val_t(kSharedAlignment));
  for (fiber::Stack& stack : stacks_) fiber::FreeStack(stack);
}

namespace {
// A plain pointer keeps the hot path free of thread-local guards; the owner frees the runner when the
// thread ends.
thread_local constinit BlockRunner* current_runner VARNIX_GPU_HOST_TLS = nullptr;
}  // namespace

BlockRunner& BlockRunner::Current() {
  // The first call on a thread creates its runner. The thread_local unique_ptr destroys it when
  // the thread ends.
  if (current_runner == nullptr) [[unlikely]] {
    thread_local std::unique_ptr<BlockRunner> owner = std::make_unique<BlockRunner>();
    current_runner = owner.get();
  }
  return *current_runner;
}

void BlockRunner::BeginLaunch(const KernelLaunch& launch) {
  launch_ = &launch;
  blockDim = launch.block;
  gridDim = launch.grid;
  // This product is the number of simulated threads; slots and states are resized to match.
  thread_count_ = static_cast<int>(launch.block.x * launch.block.y * launch.block.z);
  slots_.resize(static_cast<std::size_t>(thread_count_));
  states_.resize(static_cast<std::size_t>(thread_count_));
  for (int i = 0; i < thread_count_; ++i) {
    const unsigned u = static_cast<unsigned>(i);
    ThreadSlot& slot = slots_[static_cast<std::size_t>(i)];
    slot.runner = this;
    slot.id = i;
    // x varies fastest. For a block of (4, 2, 2), id 13 gives x = 1, y = 3 % 2 = 1 and z = 13 / 8
    // = 1.
    slot.index = uint3{u % launch.block.x, u / launch.block.x % launch.block.y, u / (launch.block.x * launch.block.y)};
  }
  // Warps are rounded up: 40 threads need 2 warps.
  warps_.resize(static_cast<std::size_t>((thread_count_ + 31) / 32));
}

void BlockRunner::EndLaunch() { launch_ = nullptr; }

void BlockRunner::RunBlock(uint3 block_index) {
  blockIdx = block_index;
  // Every block starts in plain mode, with threads run one after another.
  fibers_ = false;
  plain_thread_ = 0;
  exited_ = 0;
  barrier_arrived_ = 0;
  barrier_votes_ = 0;
  std::fill(states_.begin(), states_.end(), State::Ready);
  for (std::size_t w = 0; w < warps_.size(); ++w) {
    const int lanes = thread_count_ - static_cast<int>(w) * 32;
    warps_[w].pending = 0;
    // Lanes past the thread count start as exited, so no collective may name them. With 8 lanes,
    // ~0xFF sets the top 24 bits.
    warps_[w].exited = lanes >= 32 ? 0u : ~((1u << lanes) - 1u);
  }
  PrepareSharedMemory();
  // The runner fiber always uses stack 0. Control comes back to main_ when RunPlain or
  // ThreadFinished returns main_.
  fiber::Prepare(runner_, StackAt(0), ColouredStackBytes(0), &RunnerEntry, this);
  fiber::Switch(main_, runner_);
}

void BlockRunner::PrepareSharedMemory() {
  const std::size_t size = launch_->dynamic_shared_bytes;
  VARNIX_GPU_HOST_UNPOISON(shared_memory_, kMaxDynamicSharedBytes);
  // Filling with 0xff gives NaN floats, so a kernel relying on cleared memory gives visible wrong
  // results.
  std::memset(shared_memory_, 0xff, size);  // NaN floats: a kernel must not expect cleared memory
  VARNIX_GPU_HOST_POISON(shared_memory_ + size, kMaxDynamicSharedBytes - size);
}

const fiber::Stack& BlockRunner::StackAt(std::size_t index) {
  while (stacks_.size() <= index) stacks_.push_back(fiber::AllocateStack(kStackBytes));
  return stacks_[index];
}

fiber::Context& BlockRunner::RunnerEntry(void* self) { return static_cast<BlockRunner*>(self)->RunPlain(); }

fiber::Context& BlockRunner::RunPlain() {
  // The loop counter is a member, so the thread that enters fiber mode is known by its index.
  for (; plain_thread_ < thread_count_; ++plain_thread_) {
    current_ = plain_thread_;
    threadIdx = slots_[static_cast<std::size_t>(current_)].index;
    launch_->run_thread(launch_->packet);
    // Once a thread has entered fiber mode, its return goes through the fiber scheduler, and the
    // plain loop is abandoned.
    if (fibers_) return ThreadFinished();
  }
  return main_;
}

fiber::Context& BlockRunner::ThreadEntry(void* raw) {
  auto* slot = static_cast<ThreadSlot*>(raw);
  // Each fiber thread runs the body, then returns the context to resume next.
  slot->runner->launch_->run_thread(slot->runner->launch_->packet);
  return slot->runner->ThreadFinished();
}

void BlockRunner::EnterFiberMode() {
  fibers_ = true;
  // Threads before the current one have already run to completion in plain mode, so they are
  // marked exited.
  const int running = current_;
  for (int i = 0; i < running; ++i) {
    states_[static_cast<std::size_t>(i)] = State::Exited;
    warps_[static_cast<std::size_t>(i / 32)].exited |= 1u << (i % 32);
  }
  exited_ = running;
  // The current thread keeps running on the runner fiber, so its slot resumes into runner_.
  slots_[static_cast<std::size_t>(running)].context = &runner_;
  for (int i = running + 1; i < thread_count_; ++i) {
    ThreadSlot& slot = slots_[static_cast<std::size_t>(i)];
    // Stack 0 belongs to the runner fiber, so later threads take stacks from 1. With running = 3,
    // thread 4 gets stack 1.
    const auto stack = static_cast<std::size_t>(i - running);
    fiber::Prepare(slot.own, StackAt(stack), ColouredStackBytes(stack), &ThreadEntry, &slot);
    slot.context = &slot.own;
  }
}

int BlockRunner::NextReady(int after) const {
  int candidate = after;
  // The scan is round-robin starting after `after`, and the caller itself is checked last.
  for (int step = 0; step < thread_count_; ++step) {
    if (++candidate == thread_count_) candidate = 0;
    if (states_[static_cast<std::size_t>(candidate)] == State::Ready) return candidate;
  }
  return -1;
}

void BlockRunner::SwitchTo(int from, int to) {
  current_ = to;
  threadIdx = slots_[static_cast<std::size_t>(to)].index;
  fiber::Switch(*slots_[static_cast<std::size_t>(from)].context, *slots_[static_cast<std::size_t>(to)].context);
}

void BlockRunner::Block(State state) {
  const int self = current_;
  states_[static_cast<std::size_t>(self)] = state;
  const int next = NextReady(self);
  // If no thread is ready, nothing can ever wake this one.
  if (next < 0) Deadlock();
  SwitchTo(self, next);
}

fiber::Context& BlockRunner::ThreadFinished() {
  const int self = current_;
  states_[static_cast<std::size_t>(self)] = State::Exited;
  ++exited_;
  Warp& warp = warps_[static_cast<std::size_t>(self / 32)];
  warp.exited |= 1u << (self % 32);
  // An exiting thread may be the last one a barrier waits for. If 63 of 64 threads have arrived
  // and the 64th exits, arrived equals 64 - 1 and the barrier releases.
  if (barrier_arrived_ > 0 && barrier_arrived_ == thread_count_ - exited_) ReleaseBarrier();
  // This checks every lane still waiting in this warp whose mask names the exiting lane; such a
  // collective could never complete.
  for (unsigned pending = warp.pending; pending != 0; pending &= pending - 1) {
    const int lane = __builtin_ctz(pending);
    if (slots_[static_cast<std::size_t>(self / 32 * 32 + lane)].mask & (1u << (self % 32))) {
      Fail("a warp collective names a lane that has exited while it waited");
    }
  }
  const int next = NextReady(self);
  if (next >= 0) {
    current_ = next;
    threadIdx = slots_[static_cast<std::size_t>(next)].index;
    return *slots_[static_cast<std::size_t>(next)].context;
  }
  // When every thread has exited, returning main_ ends the switch made in RunBlock.
  if (exited_ == thread_count_) return main_;
  Deadlock();
}

void BlockRunner::ReleaseBarrier() {
  // The vote is saved before the counters reset, so each released waiter reads it when resumed.
  last_vote_ = detail::BarrierVote{barrier_votes_, barrier_arrived_};
  barrier_arrived_ = 0;
  barrier_votes_ = 0;
  for (State& state : states_) {
    if (state == State::AtBarrier) state = State::Ready;
  }
}

detail::BarrierVote BlockRunner::Barrier(int predicate) {
  if (!InKernel()) Fail("__syncthreads called outside a kernel");
  if (!fibers_) {
    // A one-thread block finishes its barrier at once without creating fibers.
    if (thread_count_ == 1) return detail::BarrierVote{predicate != 0, 1};
    EnterFiberMode();
  }
  ++barrier_arrived_;
  barrier_votes_ += predicate != 0;
  // Arrivals are compared with threads still alive, since exited threads never arrive.
  if (barrier_arrived_ == thread_count_ - exited_) {
    ReleaseBarrier();
  } else {
    Block(State::AtBarrier);
  }
  return last_vote_;
}

unsigned long long BlockRunner::WarpCollective(Collective kind, unsigned mask, unsigned long long value,
                                               int lane_argument, int width) {
  if (!InKernel()) Fail("a warp collective was called outside a kernel");
  // A power of two has one bit set, so width & (width - 1) is zero for it.
  if (width < 1 || width > 32 || (width & (width - 1)) != 0) Fail("shuffle width must be a power of two up to 32");
  if (!fibers_) EnterFiberMode();
  const int self = current_;
  const int lane = self % 32;
  Warp& warp = warps_[static_cast<std::size_t>(self / 32)];
  if ((mask & (1u << lane)) == 0) Fail("a thread calls a warp collective with a mask that leaves it out");
  // exited also marks lanes past the block's thread count, so those cannot be named either.
  if ((mask & warp.exited) != 0) Fail("a warp collective names a lane that has exited or does not exist");
  ThreadSlot& slot = slots_[static_cast<std::size_t>(self)];
  slot.kind = kind;
  slot.mask = mask;
  slot.lane_argument = lane_argument;
  slot.width = width;
  slot.value = value;
  warp.pending |= 1u << lane;
  // Once every masked lane is pending, each must have given the same mask. A lane with a different
  // mask makes this thread wait, but a different collective kind aborts.
  if ((warp.pending & mask) == mask) {
    bool complete = true;
    for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
      const ThreadSlot& other = slots_[static_cast<std::size_t>(self / 32 * 32 + __builtin_ctz(bits))];
      if (other.mask != mask)
        complete = false;
      else if (other.kind != kind) {
        std::fprintf(stderr, "varnix gpu host: lanes of one warp meet in different collectives (%s and %s)\n",
                     CollectiveName(kind), CollectiveName(other.kind));
        Fail("mismatched warp collectives");
      }
    }
    if (complete) {
      CompleteCollective(self / 32, mask);
      // The completing thread gets its result here; the others resume from Block and read
      // slot.result.
      return slot.result;
    }
  }
  Block(State::AtWarp);
  return slot.result;
}

void BlockRunner::CompleteCollective(int warp_index, unsigned mask) {
  const int base = warp_index * 32;
  unsigned ballot = 0;
  // Each masked lane whose value is nonzero sets its bit in the ballot.
  for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
    const int lane = __builtin_ctz(bits);
    if (slots_[static_cast<std::size_t>(base + lane)].value != 0) ballot |= 1u << lane;
  }
  for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
    const int lane = __builtin_ctz(bits);
    ThreadSlot& slot = slots_[static_cast<std::size_t>(base + lane)];
    if (slot.kind == Collective::Ballot) {
      slot.result = ballot;
    } else if (slot.kind != Collective::SyncWarp) {
      const int source = ShuffleSource(slot.kind, lane, slot.lane_argument, slot.width);
      // A source outside the mask, or none, makes the lane keep its own value.
      const bool takes = source >= 0 && source < 32 && (mask & (1u << source)) != 0;
      slot.result = takes ? slots_[static_cast<std::size_t>(base + source)].value : slot.value;
    }
    // A cleared mask stops ThreadFinished from treating this completed lane as still waiting.
    slot.mask = 0;
    State& state = states_[static_cast<std::size_t>(base + lane)];
    if (state == State::AtWarp) state = State::Ready;
  }
  warps_[static_cast<std::size_t>(warp_index)].pending &= ~mask;
}

unsigned BlockRunner::ActiveMask() {
  if (!InKernel()) Fail("__activemask called outside a kernel");
  // Lanes that exited or do not exist are left out of the mask.
  return ~warps_[static_cast<std::size_t>(current_ / 32)].exited;
}

void* BlockRunner::DynamicShared() {
  if (!InKernel()) Fail("dynamic shared memory used outside a kernel");
  return shared_memory_;
}

void BlockRunner::Fail(const char* what) const {
  std::fprintf(stderr, "varnix gpu host: %s (block %u,%u,%u, thread %u,%u,%u)\n", what, blockIdx.x, blockIdx.y,
               blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z);
  std::fflush(stderr);
  std::abort();
}

void BlockRunner::Deadlock() const {
  int at_barrier = 0;
  int at_warp = 0;
  // These counts go into the report before the process aborts.
  for (const State state : states_) {
    at_barrier += state == State::AtBarrier;
    at_warp += state == State::AtWarp;
  }
  std::fprintf(stderr,
               "varnix gpu host: deadlock in block %u,%u,%u: the barrier can never complete "
               "(%d threads wait in __syncthreads, %d in warp collectives, %d exited)\n",
               blockIdx.x, blockIdx.y, blockIdx.z, at_barrier, at_warp, exited_);
  std::fflush(stderr);
  std::abort();
}

}  // namespace varnix::gpu_host
