// The CUDA engine's count of host waits: one per successful synchronous call, and one whenever a
// workspace must wait for queued work before it regrows. Steady-state calls make none.
#pragma once

namespace varnix::CUDA::detail {

// Counts one wait; called just before the wait.
void CountNeuralEngineHostWait();

}  // namespace varnix::CUDA::detail
