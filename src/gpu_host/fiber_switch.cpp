#include "gpu_host/fiber_switch.h"

#include <boost/context/detail/fcontext.hpp>

#include <cstdlib>

#include "gpu_host/sanitizers.h"

// ThreadSanitizer keeps a shadow call stack per fiber. The frames that hold a switch must not add to
// it: a context that ends never returns through its first frame, and the shadow stack of a fiber that
// is reused block after block would overflow.
#if defined(VARNIX_GPU_HOST_TSAN) && defined(__clang__)
#define VARNIX_GPU_HOST_NO_TSAN_FRAME __attribute__((disable_sanitizer_instrumentation))
#elif defined(VARNIX_GPU_HOST_TSAN)
#define VARNIX_GPU_HOST_NO_TSAN_FRAME __attribute__((no_sanitize("thread")))
#else
#define VARNIX_GPU_HOST_NO_TSAN_FRAME
#endif

namespace varnix::gpu_host::fiber {
namespace {

namespace fc = boost::context::detail;

struct Transfer {
  Context* from;  // null when the context that switched has ended
  Context* to;
};

// Announces the switch from the running context (saved into `from`, or ending when it is null) and
// makes it.
VARNIX_GPU_HOST_NO_TSAN_FRAME fc::transfer_t Jump(Context* from, Context& to) {
  Transfer transfer{from, &to};
  void* target = to.handle;
  to.handle = nullptr;
#if defined(VARNIX_GPU_HOST_ASAN)
  __sanitizer_start_switch_fiber(from != nullptr ? &from->fake_stack : nullptr, to.stack_bottom, to.stack_size);
#endif
#if defined(VARNIX_GPU_HOST_TSAN)
  if (from != nullptr && from->tsan_fiber == nullptr) from->tsan_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to.tsan_fiber, 0);  // 0: what ran before happens before what runs next
#endif
  return fc::jump_fcontext(target, &transfer);
}

// Runs on the resumed side: stores where the previous context stopped.
void AfterSwitch(fc::transfer_t transfer, [[maybe_unused]] Context& self) {
  auto* t = static_cast<Transfer*>(transfer.data);
#if defined(VARNIX_GPU_HOST_ASAN)
  const void* previous_bottom = nullptr;
  std::size_t previous_size = 0;
  __sanitizer_finish_switch_fiber(self.fake_stack, &previous_bottom, &previous_size);
  if (t->from != nullptr && t->from->stack_bottom == nullptr) {
    t->from->stack_bottom = previous_bottom;
    t->from->stack_size = previous_size;
  }
#endif
  if (t->from != nullptr) t->from->handle = transfer.fctx;
}

VARNIX_GPU_HOST_NO_TSAN_FRAME void Trampoline(fc::transfer_t transfer) {
  Context& self = *static_cast<Transfer*>(transfer.data)->to;
  AfterSwitch(transfer, self);
  Jump(nullptr, self.entry(self.argument));
  std::abort();  // an ended context is never resumed
}

}  // namespace

Stack AllocateStack(std::size_t size) {
  Stack stack{platform::AllocateStackMemory(size)};
#if defined(VARNIX_GPU_HOST_TSAN)
  stack.tsan_fiber = __tsan_create_fiber(0);
#endif
  return stack;
}

void FreeStack(Stack& stack) noexcept {
#if defined(VARNIX_GPU_HOST_ASAN)
  // Frames abandoned on the stack leave their redzones poisoned; the address range may next hold a
  // thread's stack and thread-local storage, which would then read as poisoned.
  __asan_unpoison_memory_region(stack.memory.base, stack.memory.size);
#endif
#if defined(VARNIX_GPU_HOST_TSAN)
  if (stack.tsan_fiber != nullptr) __tsan_destroy_fiber(stack.tsan_fiber);
#endif
  platform::FreeStackMemory(stack.memory);
  stack = Stack{};
}

void Prepare(Context& context, const Stack& stack, std::size_t size, Entry entry, void* argument) {
#if defined(VARNIX_GPU_HOST_ASAN)
  // Frames abandoned by an earlier context on this stack leave poisoned redzones behind.
  __asan_unpoison_memory_region(stack.memory.base, size);
#endif
  context.handle = fc::make_fcontext(static_cast<char*>(stack.memory.base) + size, size, &Trampoline);
  context.stack_bottom = stack.memory.base;
  context.stack_size = size;
  context.fake_stack = nullptr;
  context.tsan_fiber = stack.tsan_fiber;
  context.entry = entry;
  context.argument = argument;
}

void Switch(Context& from, Context& to) { AfterSwitch(Jump(&from, to), from); }

}  // namespace varnix::gpu_host::fiber
