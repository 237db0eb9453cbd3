#include "platform/regular_file.h"

#include <fcntl.h>
#include <io.h>

#include <string_view>

#include "platform/system_error_text.h"
#include "platform/win32/regular_file_handle.h"

namespace varnix::platform {
namespace win32 {
namespace {

constexpr const char* kNotRegular = "not a regular file";

// GetFullPathNameW turns a DOS device name in any folder ("C:\dir\NUL", "CON.txt") into "\\.\NUL";
// "\\.\" and "\\?\" paths that name no drive or share lead to devices and pipes as well.
bool NamesADevice(const std::filesystem::path& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return false;
  const std::wstring_view name(full.data(), length);
  if (name.starts_with(LR"(\\.\)")) return true;
  if (!name.starts_with(LR"(\\?\)")) return false;
  const std::wstring_view rest = name.substr(4);
  const bool drive = rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\';
  return !drive && !rest.starts_with(LR"(UNC\)");
}

}  // namespace

UniqueHandle OpenRegularFileHandle(const std::filesystem::path& path, DWORD share, std::string& error) {
  // Looked at before the open, so that no device or pipe is opened at all (opening some has effects),
  // and again after it, as the path may have been replaced in between.
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (NamesADevice(path)) {
    error = kNotRegular;
    return UniqueHandle();
  }
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
    error = SystemErrorText(static_cast<int>(::GetLastError()));
    return UniqueHandle();
  }
  if ((attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = kNotRegular;
    return UniqueHandle();
  }
  UniqueHandle handle(
      ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    error = SystemErrorText(static_cast<int>(::GetLastError()));
    return UniqueHandle();
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = kNotRegular;
    return UniqueHandle();
  }
  return handle;
}

int AdoptAsDescriptor(UniqueHandle handle, std::string& error) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    error = SystemErrorText(static_cast<int>(ERROR_TOO_MANY_OPEN_FILES));
    return -1;
  }
  handle.release();  // the descriptor owns it now
  return fd;
}

}  // namespace win32

UniqueFd OpenRegularFileForReading(const std::filesystem::path& path, std::string& error) {
  win32::UniqueHandle handle =
      win32::OpenRegularFileHandle(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
  if (!handle) return UniqueFd();
  return UniqueFd(win32::AdoptAsDescriptor(std::move(handle), error));
}

}  // namespace varnix::platform
