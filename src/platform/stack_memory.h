// Memory for the stacks of user-space fibers.
#pragma once

#include <cstddef>

namespace varnix::platform {

// Usable stack region [base, base + size). An inaccessible guard page lies just below `base`, so a
// stack overflow faults at once instead of silently overwriting a neighbour.
struct StackMemory {
  void* base = nullptr;
  std::size_t size = 0;
};

// Reserves a stack of at least `size` bytes (rounded up to whole pages); physical pages are taken on
// first touch. Throws std::bad_alloc when the address space cannot be reserved. Windows: the whole
// usable size counts against the commit limit at once (VirtualAlloc); the guard page is reserved,
// never committed.
StackMemory AllocateStackMemory(std::size_t size);

// Returns a stack from AllocateStackMemory; an empty one is ignored.
void FreeStackMemory(StackMemory stack) noexcept;

}  // namespace varnix::platform
