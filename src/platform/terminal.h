// Whether standard error is an interactive terminal (progress displays are drawn only there).
#pragma once

namespace varnix::platform {

bool StandardErrorIsTerminal();

}  // namespace varnix::platform
