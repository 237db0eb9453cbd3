#include "platform/file_lock.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/system_error_text.h"
#include "platform/win32/unique_handle.h"

namespace varnix::platform {

ExclusiveFileLock ExclusiveFileLock::TryAcquire(const std::filesystem::path& path) {
  const auto failure = [](DWORD code) {
    return ExclusiveFileLock(Status::Failed, UniqueFd(), SystemErrorText(static_cast<int>(code)));
  };
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of what it names, so a link in the
  // lock's place is seen and refused, and nothing is created where it points. The handle is not
  // inheritable (no security attributes).
  win32::UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return failure(::GetLastError());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle.get(), &information)) return failure(::GetLastError());
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return failure(ERROR_CANT_RESOLVE_FILENAME);
  // Byte-range locks belong to the handle: a second handle, even in this process, is a second
  // holder, and closing the handle or ending the process releases the lock. One byte is enough; it
  // may lie beyond the end of the (empty) file.
  OVERLAPPED at_start{};
  if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return ExclusiveFileLock(Status::Busy, UniqueFd(), {});
    return failure(code);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDWR | _O_BINARY);
  if (fd < 0) return failure(ERROR_TOO_MANY_OPEN_FILES);
  handle.release();
  return ExclusiveFileLock(Status::Held, UniqueFd(fd), {});
}

}  // namespace varnix::platform
