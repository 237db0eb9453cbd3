/*
 * Reports whether descriptor 2 is a terminal, using isatty.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace varnix::platform {

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace varnix::platform
