#include "platform/detached_start.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/unique_handle.h"

namespace varnix::platform {
namespace {

// Inheritable duplicates of our standard handles: the handle list may only name inheritable handles,
// and ours need not be. Absent streams stay null; a stream shared by two roles is listed once.
struct StandardHandles {
  HANDLE roles[3] = {nullptr, nullptr, nullptr};  // input, output, error
  std::vector<win32::UniqueHandle> owned;

  StandardHandles() {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE originals[3] = {};
    for (int i = 0; i < 3; ++i) {
      originals[i] = ::GetStdHandle(which[i]);
      if (originals[i] == nullptr || originals[i] == INVALID_HANDLE_VALUE) continue;
      const HANDLE* same = std::find(originals, originals + i, originals[i]);
      if (same != originals + i) {
        roles[i] = roles[same - originals];
        continue;
      }
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), originals[i], ::GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
        continue;
      }
      roles[i] = copy;
      owned.emplace_back(copy);
    }
  }

  std::vector<HANDLE> Distinct() const {
    std::vector<HANDLE> handles;
    for (const win32::UniqueHandle& handle : owned) handles.push_back(handle.get());
    return handles;
  }
};

// A process-thread attribute list carrying PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the child inherits
// exactly the listed handles, whatever else of ours is inheritable.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_ = std::make_unique<char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this array until it is deleted
  std::unique_ptr<char[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return false;
  std::wstring command_line = win32::QuotedCommandLine(program.native(), arguments);
  const StandardHandles standard;
  const std::vector<HANDLE> inherited = standard.Distinct();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.roles[0];
  startup.StartupInfo.hStdOutput = standard.roles[1];
  startup.StartupInfo.hStdError = standard.roles[2];
  // An empty handle list is refused; with nothing to pass on, nothing is inherited at all.
  std::unique_ptr<HandleListAttribute> list;
  if (!inherited.empty()) {
    list = std::make_unique<HandleListAttribute>(inherited);
    if (list->get() == nullptr) return false;
    startup.lpAttributeList = list->get();
  }
  // Neither the starter's console nor its process group: closing that console or interrupting that
  // group does not reach the program. The application name is used as given, with no search of PATH
  // and no ".exe" appended.
  const DWORD flags =
      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

}  // namespace varnix::platform
