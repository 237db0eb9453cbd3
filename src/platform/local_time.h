#pragma once

#include <ctime>

namespace varnix::platform {

// Broken-down local time of `time`, safe to call from any thread (localtime_r; localtime_s on Windows).
std::tm LocalTime(std::time_t time);

}  // namespace varnix::platform
