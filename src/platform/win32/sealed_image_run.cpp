#include "platform/sealed_image_run.h"

// clang-format off
#include <windows.h>  // before the other Win32 headers, which need it
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "platform/win32/text.h"
#include "platform/win32/unique_handle.h"

namespace varnix::platform {
namespace {

// The path of the file the image holds open, in the ordinary drive or share form: the shell does not
// take "\\?\" paths.
std::wstring HeldFilePath(const SealedImage& image) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(image.descriptor()));
  const DWORD size = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), size, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= size) return {};
  path.resize(length);
  if (path.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + path.substr(8);
  if (path.starts_with(LR"(\\?\)")) return path.substr(4);
  return path;
}

// The shell may hand the call to extensions that need COM on the calling thread.
class ComScope {
 public:
  ComScope() : initialised_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (initialised_) ::CoUninitialize();
  }

 private:
  bool initialised_;
};

}  // namespace

ChildOutcome RunSealedImage(const SealedImage& image, const std::string&, const std::vector<std::string>& arguments) {
  if (image.status() != SealedImage::Status::Ready) return {};
  const std::wstring program = HeldFilePath(image);
  if (program.empty()) return {};
  std::string parameters;
  for (size_t i = 0; i < arguments.size(); ++i) parameters += (i == 0 ? "" : " ") + arguments[i];
  const std::wstring wide_parameters = win32::Widen(parameters);

  const ComScope com;
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  execute.lpVerb = L"runas";
  execute.lpFile = program.c_str();
  execute.lpParameters = wide_parameters.c_str();
  execute.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&execute) || execute.hProcess == nullptr) return {};
  const win32::UniqueHandle process(execute.hProcess);

  ChildOutcome outcome{.started = true, .exit_code = std::nullopt};
  DWORD code = 0;
  if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process.get(), &code)) {
    outcome.exit_code = static_cast<int>(code);
  }
  return outcome;
}

}  // namespace varnix::platform
