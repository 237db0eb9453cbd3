#pragma once

#include <ctime>

namespace varnix::platform {

// Broken-down local time of `time`, safe to call from any thread.
std::tm LocalTime(std::time_t time);

}  // namespace varnix::platform
