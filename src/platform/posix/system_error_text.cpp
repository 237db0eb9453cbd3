/*
 * Turns an errno value into text through the generic error category's message.
 */
#include "platform/system_error_text.h"

#include <system_error>

namespace varnix::platform {

std::string SystemErrorText(int code) { return std::generic_category().message(code); }

}  // namespace varnix::platform
