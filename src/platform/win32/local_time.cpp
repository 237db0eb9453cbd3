/*
 * Converts a time_t to local broken-down time using localtime_s.
 */
#include "platform/local_time.h"

namespace varnix::platform {

std::tm LocalTime(std::time_t time) {
  std::tm result{};
  ::localtime_s(&result, &time);
  return result;
}

}  // namespace varnix::platform
