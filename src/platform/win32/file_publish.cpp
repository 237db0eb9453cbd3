/*
 * Writes a byte buffer to a destination file so that the destination either keeps its old contents
 * or gets all the new ones. PublishFile writes the bytes into a temporary file created beside the
 * destination, flushes it, closes it and then renames it onto the destination with MoveFileExW.
 * TemporaryFile deletes that temporary when it goes out of scope unless Published was called, so
 * an exception at any step leaves no stray file behind. CheckCanPublish runs only the creation
 * step. Failures throw std::system_error with the path, or FileExistsError when an existing
 * destination may not be replaced.
 */
#include "platform/file_publish.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "platform/win32/text.h"
#include "platform/win32/unique_handle.h"

namespace varnix::platform {
namespace {

// GetLastError is read here, so no other Win32 call may run between the failing call and this one.
[[noreturn]] void ThrowLastError(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          what + " " + win32::Narrow(path.native()));
}

// A name no other file of the directory has yet: CREATE_NEW refuses to reuse one, so on a clash the
// next candidate is tried.
std::filesystem::path TemporaryName(const std::filesystem::path& destination, unsigned attempt) {
  // The counter is shared by all threads, so two calls made on the same clock tick still mix in
  // different values.
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const unsigned long long mix = (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^
                                 static_cast<unsigned long long>(now.QuadPart) ^ (counter++ * 0x9E3779B9ULL) ^ attempt;
  // For a destination of "out\data.bin" this gives "out\.data.bin.<digits>", in the same directory
  // as the destination.
  std::wstring name = L"." + destination.filename().native() + L".";
  name += std::to_wstring(mix % 0xFFFFFFFFULL);
  // A bare file name has no parent path, so its temporary is placed in the current directory.
  return (destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(L".")) / name;
}

// Removes the temporary file unless it was published.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& destination) {
    constexpr unsigned kAttempts = 100;
    // Only a name clash (ERROR_FILE_EXISTS) leads to another attempt; any other error ends the
    // loop at once.
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
      path_ = TemporaryName(destination, attempt);
      handle_.reset(
          ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (handle_ || ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!handle_) {
      // The error code is saved and restored around the path work so that ThrowLastError reports
      // the failed CreateFileW.
      const DWORD error = ::GetLastError();
      const std::filesystem::path directory = path_.parent_path();
      path_.clear();
      ::SetLastError(error);
      ThrowLastError("cannot create a file in", directory);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    // The handle is closed before the delete because the file was opened with no sharing.
    handle_.reset();
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }

  HANDLE handle() const { return handle_.get(); }
  const std::filesystem::path& path() const { return path_; }
  void Close() {
    // The UniqueHandle gives up the handle before it is closed, so a failed close is not retried
    // by the destructor, which still deletes the file.
    if (!::CloseHandle(handle_.release())) ThrowLastError("cannot close", path_);
  }
  // Call this only after the rename has succeeded: the cleared path tells the destructor to delete
  // nothing.
  void Published() { path_.clear(); }

 private:
  std::filesystem::path path_;
  win32::UniqueHandle handle_;
};

}  // namespace

// The probe is deleted as it leaves scope; an unwritable directory throws.
void CheckCanPublish(const std::filesystem::path& destination) { TemporaryFile probe(destination); }

void PublishFile(const std::filesystem::path& destination, std::span<const unsigned char> bytes, bool replace) {
  TemporaryFile temporary(destination);
  // The new file takes the directory's inherited permissions, as any file created there would.
  for (size_t written = 0; written < bytes.size();) {
    // WriteFile takes a DWORD count, so writes are capped at 2^30 bytes; 3 GiB takes three calls,
    // and a short write resumes at `written`.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1U << 30));
    DWORD n = 0;
    if (!::WriteFile(temporary.handle(), bytes.data() + written, chunk, &n, nullptr)) {
      ThrowLastError("cannot write", temporary.path());
    }
    written += n;
  }
  // The contents are flushed to disk before any name points at them.
  if (!::FlushFileBuffers(temporary.handle())) ThrowLastError("cannot flush", temporary.path());
  // The file must be closed before the move because its handle denies sharing.
  temporary.Close();
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing destination in the same step.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(temporary.path().c_str(), destination.c_str(), flags)) {
    const DWORD error = ::GetLastError();
    // FileExistsError is thrown only when replacing was not allowed.
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
      throw FileExistsError(win32::Narrow(destination.native()) + " already exists");
    }
    ThrowLastError("cannot rename onto", destination);
  }
  temporary.Published();
}

}  // namespace varnix::platform
