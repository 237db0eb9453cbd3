/*
 * Reserves the requested size, rounded up to whole pages, plus one extra page, and commits
 * everything except the lowest page. The caller gets the committed part. FreeStackMemory steps
 * back one page from that base to release the whole reservation, so it accepts only bases returned
 * by AllocateStackMemory.
 */
#include "platform/stack_memory.h"

#include <windows.h>

#include <new>

namespace varnix::platform {
namespace {

std::size_t PageSize() {
  // The page size is queried only once, on the first call.
  static const std::size_t page = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return page;
}

}  // namespace

StackMemory AllocateStackMemory(std::size_t size) {
  const std::size_t page = PageSize();
  // For example, a size of 5000 with 4096-byte pages gives 8192 usable bytes inside a 12288-byte
  // reservation.
  const std::size_t usable = (size + page - 1) / page * page;
  // The guard page stays reserved and never committed: touching it faults.
  char* reservation = static_cast<char*>(::VirtualAlloc(nullptr, usable + page, MEM_RESERVE, PAGE_NOACCESS));
  if (reservation == nullptr) throw std::bad_alloc();
  // If the commit fails, the reservation is released before throwing so that nothing leaks.
  if (::VirtualAlloc(reservation + page, usable, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    ::VirtualFree(reservation, 0, MEM_RELEASE);
    throw std::bad_alloc();
  }
  return {reservation + page, usable};
}

void FreeStackMemory(StackMemory stack) noexcept {
  if (stack.base == nullptr) return;
  ::VirtualFree(static_cast<char*>(stack.base) - PageSize(), 0, MEM_RELEASE);
}

}  // namespace varnix::platform
