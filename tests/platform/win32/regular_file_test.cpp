/*
 * Checks that OpenRegularFileForReading opens only regular files on Windows. Plain and non-ASCII
 * names read back their bytes, while a missing path, a directory, device names and a named pipe
 * give -1 with an error text. The pipe test also shows that the refusal leaves the pipe's single
 * instance unconnected.
 */
#include "platform/regular_file.h"

#include <io.h>
#include <windows.h>

#include <string>

#include "platform/scratch_dir.h"
#include "platform/system_error_text.h"

namespace varnix::platform {
namespace {

TEST(PlatformRegularFileWin32, OnlyRegularFilesOpenForReading) {
  const varnix::testing::ScratchDir dir;
  dir.WriteFile("plain", "bytes");
  // The copy gets a name with accented letters and a check mark, so the wide-character path is
  // exercised as well.
  std::filesystem::copy_file(dir / "plain", dir.path() / u8"r\u00e9sum\u00e9 \u2713.txt");
  std::filesystem::create_directory(dir / "directory");
  // A missing file reports the system's own text for ERROR_FILE_NOT_FOUND, not a fixed string.
  const std::string missing = SystemErrorText(ERROR_FILE_NOT_FOUND);
  // Device names open the device from any folder, with or without an extension.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "plain", ""},
      {dir.path() / u8"r\u00e9sum\u00e9 \u2713.txt", ""},
      {dir / "missing", missing},
      {dir / "directory", "not a regular file"},
      {dir / "NUL", "not a regular file"},
      {dir / "COM1.txt", "not a regular file"},
      {L"\\\\.\\NUL", "not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    std::string error;
    const UniqueFd fd = OpenRegularFileForReading(path, error);
    EXPECT_EQ(error, message) << path;
    if (!message.empty()) {
      EXPECT_EQ(fd.get(), -1) << path;
      continue;
    }
    char bytes[8] = {};
    // Asking for 8 bytes and getting 5 shows that the whole file, and nothing more, was read; the
    // zeroed buffer keeps the string terminated.
    ASSERT_EQ(::_read(fd.get(), bytes, sizeof(bytes)), 5) << path;
    EXPECT_EQ(std::string(bytes), "bytes");
  }
}

TEST(PlatformRegularFileWin32, APipeIsRefusedWithoutConnecting) {
  const std::wstring name = L"\\\\.\\pipe\\varnix-regular-file-" + std::to_wstring(::GetCurrentProcessId());
  // The pipe allows one instance at most: had the refused open connected, that instance would be
  // taken and the client open below would fail.
  const HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string error;
  EXPECT_EQ(OpenRegularFileForReading(name, error).get(), -1);
  EXPECT_EQ(error, "not a regular file");
  // The pipe's only instance is still free: the refusal did not connect to it.
  const HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  ::CloseHandle(client);
  ::CloseHandle(server);
}

}  // namespace
}  // namespace varnix::platform
