// The three context operations the block scheduler needs, over Boost.Context's fcontext. Under
// AddressSanitizer every switch is announced, so ASan follows the stack in use.
#pragma once

#include <cstddef>

namespace varnix::gpu_host::fiber {

struct Context {
  void* handle = nullptr;              // where to resume; null while running or never started
  const void* stack_bottom = nullptr;  // lowest address of the stack (learned on first switch for threads)
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;          // ASan's bookkeeping while suspended
  void (*entry)(void* argument) = nullptr;
  void* argument = nullptr;
};

// Makes `context` start `entry(argument)` on the stack [stack, stack + size) when first switched to.
// `entry` must never return: it ends with Exit.
void Prepare(Context& context, void* stack, std::size_t size, void (*entry)(void*), void* argument);

// Suspends the running context into `from` and resumes `to`.
void Switch(Context& from, Context& to);

// Leaves the running context for good and resumes `to`; its stack may then be reused.
[[noreturn]] void Exit(Context& to);

}  // namespace varnix::gpu_host::fiber
