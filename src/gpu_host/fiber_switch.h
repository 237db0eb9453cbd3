// The context operations the block scheduler needs, over Boost.Context's fcontext, and the stacks they
// run on. Every switch is announced to the sanitizers that instrument the build: AddressSanitizer then
// follows the stack in use, and ThreadSanitizer gives each stack a fiber of its own (fcontext has no
// support of its own for it) and orders what one context did before whatever the next one does.
#pragma once

#include <cstddef>

#include "platform/stack_memory.h"

namespace varnix::gpu_host::fiber {

// A stack for contexts that run on it one after another.
struct Stack {
  platform::StackMemory memory;
  void* tsan_fiber = nullptr;  // ThreadSanitizer's state for whatever runs on the stack
};

// Throws std::bad_alloc when the stack cannot be reserved.
Stack AllocateStack(std::size_t size);
// Frees a stack no context runs on or is suspended on.
void FreeStack(Stack& stack) noexcept;

struct Context;
// Runs a context's work and names the context to resume when the work is done.
using Entry = Context& (*)(void* argument);

struct Context {
  void* handle = nullptr;              // where to resume; null while running or never started
  const void* stack_bottom = nullptr;  // lowest address of the stack (learned on first switch for threads)
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;  // ASan's bookkeeping while suspended
  void* tsan_fiber = nullptr;  // TSan's fiber (learned on first switch for threads)
  Entry entry = nullptr;
  void* argument = nullptr;
};

// Makes `context` run `entry(argument)` on the first `size` bytes of `stack` when first switched to.
// When the entry returns, the context ends, the one it named resumes and the stack may be reused.
void Prepare(Context& context, const Stack& stack, std::size_t size, Entry entry, void* argument);

// Suspends the running context into `from` and resumes `to`.
void Switch(Context& from, Context& to);

}  // namespace varnix::gpu_host::fiber
