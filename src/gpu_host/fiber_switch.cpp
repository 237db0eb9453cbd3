#include "gpu_host/fiber_switch.h"

#include <boost/context/detail/fcontext.hpp>

#include <cstdlib>

#include "gpu_host/address_sanitizer.h"

namespace varnix::gpu_host::fiber {
namespace {

namespace fc = boost::context::detail;

struct Transfer {
  Context* from;
  Context* to;
};

void BeforeSwitch([[maybe_unused]] Context* from, [[maybe_unused]] Context& to) {
#if defined(VARNIX_GPU_HOST_ASAN)
  __sanitizer_start_switch_fiber(from != nullptr ? &from->fake_stack : nullptr, to.stack_bottom, to.stack_size);
#endif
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

void Trampoline(fc::transfer_t transfer) {
  Context& self = *static_cast<Transfer*>(transfer.data)->to;
  AfterSwitch(transfer, self);
  self.entry(self.argument);
  std::abort();  // entries end with Exit
}

}  // namespace

void Prepare(Context& context, void* stack, std::size_t size, void (*entry)(void*), void* argument) {
#if defined(VARNIX_GPU_HOST_ASAN)
  // Frames abandoned by an earlier fiber on this stack leave poisoned redzones behind.
  __asan_unpoison_memory_region(stack, size);
#endif
  context.handle = fc::make_fcontext(static_cast<char*>(stack) + size, size, &Trampoline);
  context.stack_bottom = stack;
  context.stack_size = size;
  context.fake_stack = nullptr;
  context.entry = entry;
  context.argument = argument;
}

void Switch(Context& from, Context& to) {
  Transfer transfer{&from, &to};
  BeforeSwitch(&from, to);
  void* target = to.handle;
  to.handle = nullptr;
  AfterSwitch(fc::jump_fcontext(target, &transfer), from);
}

void Exit(Context& to) {
  Transfer transfer{nullptr, &to};
  BeforeSwitch(nullptr, to);
  void* target = to.handle;
  to.handle = nullptr;
  fc::jump_fcontext(target, &transfer);
  std::abort();  // an exited context is never resumed
}

}  // namespace varnix::gpu_host::fiber
