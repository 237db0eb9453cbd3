// Opening a regular file as a Win32 handle, for the regular-file open and the sealed image.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/win32/unique_handle.h"

namespace varnix::platform::win32 {

// Opens an existing regular file (links followed) for reading with `share` as what others may do
// meanwhile. Device names ("NUL", "COM1", "\\.\pipe\x") and directories are refused before any open,
// anything but a disk file after it. On failure the handle is empty and `error` holds the reason:
// "not a regular file" or the system's error text.
UniqueHandle OpenRegularFileHandle(const std::filesystem::path& path, DWORD share, std::string& error);

// The handle as a C runtime descriptor that owns it; -1 (and `error` set) when that fails.
int AdoptAsDescriptor(UniqueHandle handle, std::string& error);

}  // namespace varnix::platform::win32
