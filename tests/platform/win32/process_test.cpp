/*
 * Checks the Win32 side of the platform process helpers directly against the operating system. Ids
 * must match the Win32 calls, and liveness and waits must tell a running child from an ended or
 * released one. A kill must leave kKilledExitCode, marking descriptors must clear inheritance on
 * every handle but the standard ones, and the open-handle listing must follow a handle as it is
 * created and closed. Children are copies of a probe program in a scratch directory, started with
 * commands such as sleep=, exit= or write=, and each test closes its child's handles through
 * CloseProcess.
 */
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/descriptors.h"
#include "platform/termination.h"
#include "platform/win32/probe.h"

namespace varnix::platform {
namespace {

using namespace std::chrono_literals;
using testing::CloseProcess;
using testing::CopyProbe;
using testing::InheritablePipe;
using testing::ReadToEnd;
using testing::StartProbe;
using varnix::testing::ScratchDir;

TEST(PlatformProcessWin32, IdsAreWin32Ids) {
  EXPECT_EQ(CurrentProcessId(), static_cast<ProcessId>(::GetCurrentProcessId()));
  EXPECT_EQ(CurrentThreadId(), static_cast<uint64_t>(::GetCurrentThreadId()));
}

TEST(PlatformProcessWin32, LivenessOfRunningEndedAndReleasedChildren) {
  EXPECT_TRUE(IsProcessAlive(CurrentProcessId()));
  // Each of these ids must read as not alive; 1 << 40 does not fit in a 32-bit Win32 id, so it
  // cannot be passed through unchanged.
  for (ProcessId bad : {ProcessId{0}, ProcessId{-1}, ProcessId{1} << 40}) EXPECT_FALSE(IsProcessAlive(bad)) << bad;

  const ScratchDir dir;
  const auto probe = CopyProbe(dir / "probe.exe");
  PROCESS_INFORMATION running = StartProbe(probe, L"sleep=30000");
  EXPECT_TRUE(IsProcessAlive(running.dwProcessId));
  ASSERT_TRUE(::TerminateProcess(running.hProcess, 7));
  // Waiting on the held handle makes sure the termination has finished before liveness is asked.
  ASSERT_EQ(::WaitForSingleObject(running.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(IsProcessAlive(running.dwProcessId)) << "ended, though its object is still held";
  CloseProcess(running);

  // 259 is STILL_ACTIVE: an exit code check alone would take this ended process for a running one.
  PROCESS_INFORMATION still_active = StartProbe(probe, L"exit=259");
  ASSERT_EQ(::WaitForSingleObject(still_active.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(IsProcessAlive(still_active.dwProcessId));
  CloseProcess(still_active);
}

TEST(PlatformProcessWin32, WaitSeesExitTimeoutAndAbsentProcess) {
  const ScratchDir dir;
  const auto probe = CopyProbe(dir / "probe.exe");
  PROCESS_INFORMATION quick = StartProbe(probe, L"sleep=200");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForProcessExit(quick.dwProcessId, 20s), WaitResult::Exited);
  // The 10 s bound, far under the 20 s timeout, shows the wait returned on exit and not by running
  // out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const DWORD quick_id = quick.dwProcessId;
  CloseProcess(quick);
  // Gone once nobody holds its object; Wine's server may still hold it a while.
  const WaitResult released = WaitForProcessExit(quick_id, 1s);
  EXPECT_TRUE(released == WaitResult::AlreadyGone || released == WaitResult::Exited);
  // Process ids are multiples of 4: no process ever has this one.
  EXPECT_EQ(WaitForProcessExit(0x7FFFFFFE, 1s), WaitResult::AlreadyGone);
  // A negative id cannot name a process, so it must come back as gone, not as a timeout.
  EXPECT_EQ(WaitForProcessExit(-5, 1s), WaitResult::AlreadyGone);

  PROCESS_INFORMATION slow = StartProbe(probe, L"sleep=30000");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForProcessExit(slow.dwProcessId, 150ms), WaitResult::TimedOut);
  // Allowing 10 ms under the 150 ms timeout absorbs clock granularity while still showing the wait
  // really blocked.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 140ms);
  ASSERT_TRUE(::TerminateProcess(slow.hProcess, 1));
  // Unlike the released case above, this handle is still open, so the ended process must count as
  // exited, not gone.
  EXPECT_EQ(WaitForProcessExit(slow.dwProcessId, 10s), WaitResult::Exited) << "ended, its object still held";
  CloseProcess(slow);
}

TEST(PlatformProcessWin32, KillEndsTheProcessWithItsExitCode) {
  const ScratchDir dir;
  PROCESS_INFORMATION child = StartProbe(CopyProbe(dir / "probe.exe"), L"sleep=30000");
  EXPECT_TRUE(KillProcess(child.dwProcessId));
  ASSERT_EQ(::WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(kKilledExitCode));
  CloseProcess(child);
  EXPECT_FALSE(KillProcess(0));
}

// The probe, started with inheritance on, writes "leak" to the pipe's handle value; what arrives
// tells whether it inherited the handle.
std::string LeakThrough(const std::filesystem::path& probe, InheritablePipe& pipe) {
  // The third argument turns on handle inheritance for the child, which is what lets the pipe's
  // write handle reach it.
  PROCESS_INFORMATION child = StartProbe(probe, L"write=" + pipe.WriteValue(), true);
  EXPECT_EQ(::WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
  CloseProcess(child);
  // The write end is closed only after the child has exited, so no writer is left and ReadToEnd
  // reaches end of file instead of waiting.
  pipe.CloseWrite();
  return ReadToEnd(pipe.read);
}

TEST(PlatformProcessWin32, MarkingLeavesOnlyTheStandardHandlesInheritable) {
  const ScratchDir dir;
  const auto probe = CopyProbe(dir / "probe.exe");
  InheritablePipe before;
  // This is the control case: before marking, the same setup must leak, or an empty result later
  // would prove nothing.
  EXPECT_EQ(LeakThrough(probe, before), "leak") << "the check must see an inherited handle";

  // This pipe is created before the marking, so its write handle is among those the call must
  // change.
  InheritablePipe after;
  DWORD standard_flags[3] = {};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  // Standard handle flags are recorded before marking so they can be compared afterwards; if a
  // standard handle is absent, both reads leave 0 and still match.
  for (int i = 0; i < 3; ++i) ::GetHandleInformation(::GetStdHandle(which[i]), &standard_flags[i]);
  ASSERT_TRUE(MarkInheritedDescriptorsCloseOnExec());
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(after.write, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0U);
  for (int i = 0; i < 3; ++i) {
    DWORD now = 0;
    ::GetHandleInformation(::GetStdHandle(which[i]), &now);
    EXPECT_EQ(now, standard_flags[i]) << "standard handle " << i;
  }
  // With inheritance off on the write handle, the child never gets it and nothing arrives.
  EXPECT_EQ(LeakThrough(probe, after), "");
}

TEST(PlatformProcessWin32, OpenHandlesAreListed) {
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The listing holds int values, so the handle is narrowed the same way so that it can be found
  // in the listing.
  const int value = static_cast<int>(reinterpret_cast<intptr_t>(event));
  auto listed = ListOpenDescriptors();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_NE(std::find(listed.begin(), listed.end(), value), listed.end());
  ::CloseHandle(event);
  listed = ListOpenDescriptors();
  // After CloseHandle, the same value must be missing from a fresh listing.
  EXPECT_EQ(std::find(listed.begin(), listed.end(), value), listed.end());
}

}  // namespace
}  // namespace varnix::platform
