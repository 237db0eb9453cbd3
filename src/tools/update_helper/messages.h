// The one-line explanations the helper leaves in its error file.
#pragma once

namespace varnix::update_helper {

inline constexpr char kInputRejected[] = "The update helper rejected its input.";
inline constexpr char kApplicationStillRunning[] = "The application did not close before the update timeout.";
inline constexpr char kInstallerNotStarted[] = "The NSIS installer could not start.";
inline constexpr char kInstallerFailed[] = "The NSIS installer did not complete.";
inline constexpr char kApplicationNotStarted[] = "The updated application could not start.";

}  // namespace varnix::update_helper
