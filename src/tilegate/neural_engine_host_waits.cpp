#include "tilegate/neural_engine_host_waits.h"

#include <atomic>

#include "tilegate/neural_engine.h"

namespace varnix::CUDA {
namespace {

// Atomic, so synchronous calls on several threads count every wait.
std::atomic<uint64_t> g_neural_engine_host_sync_count{0};

}  // namespace

void detail::CountNeuralEngineHostWait() { g_neural_engine_host_sync_count.fetch_add(1, std::memory_order_relaxed); }

uint64_t NeuralEngineHostSyncCountForTest() { return g_neural_engine_host_sync_count.load(); }

void ResetNeuralEngineHostSyncCountForTest() { g_neural_engine_host_sync_count.store(0); }

}  // namespace varnix::CUDA
