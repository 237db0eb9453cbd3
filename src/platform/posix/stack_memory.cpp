/*
 * Allocates fiber stacks as anonymous mappings with a PROT_NONE guard page just below the usable
 * region. FreeStackMemory works out where the mapping starts from base and the page size. It must
 * therefore get the exact StackMemory that AllocateStackMemory returned.
 */
#include "platform/stack_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace varnix::platform {
namespace {

std::size_t PageSize() {
  // sysconf runs once; later calls reuse the cached value.
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

StackMemory AllocateStackMemory(std::size_t size) {
  const std::size_t page = PageSize();
  // Example with 4096-byte pages: a request of 5000 becomes 8192, and the mapping is 12288 bytes
  // including the guard page.
  const std::size_t usable = (size + page - 1) / page * page;
  void* mapping =
      mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, usable + page);
    throw std::bad_alloc();
  }
  // base starts one page above the mapping, just past the guard page.
  return {static_cast<char*>(mapping) + page, usable};
}

void FreeStackMemory(StackMemory stack) noexcept {
  if (stack.base == nullptr) return;
  const std::size_t page = PageSize();
  munmap(static_cast<char*>(stack.base) - page, stack.size + page);
}

}  // namespace varnix::platform
