/*
 * Forwards every call to a store that keeps one Bayer and one X-Trans network. Only EnsureLoaded
 * adds behaviour: it hands the store a loader that builds a network of whatever type the store
 * asks for. The loader resolves the model directory, reads the variant's weight file, and loads
 * those weights into a fresh network.
 */
#include "tilegate/opencl/opencl_faldera_model_cache.h"

#include <memory>
#include <type_traits>

namespace varnix::opencl {

FalderaModelCache::FalderaModelCache() = default;
FalderaModelCache::~FalderaModelCache() = default;

// A function-local static is built on the first call, only once even under concurrent first calls,
// and destroyed at process exit.
FalderaModelCache& FalderaModelCache::Instance() {
  static FalderaModelCache cache;
  return cache;
}

bool FalderaModelCache::EnsureLoaded(FalderaVariant variant, const std::filesystem::path& model_dir) {
  // The generic lambda receives the network type as std::type_identity<Net>, so one loader serves
  // both variants and the store chooses Net.
  return store_.EnsureLoaded(variant, [&]<typename Net>(std::type_identity<Net>) {
    // The directory is resolved again on every load, with no second option passed.
    const std::filesystem::path dir =
        varnix::FalderaModelCache::ResolveModelDir(FalderaLoadOptions{model_dir, nullptr});
    const nn::SafetensorsTensorMap map = faldera_detail::ReadWeightFile(variant, dir);
    auto network = std::make_unique<Net>();
    network->LoadWeights(map);
    return network;
  });
}

bool FalderaModelCache::IsLoaded(FalderaVariant variant) const { return store_.IsLoaded(variant); }
const BayerFaldera& FalderaModelCache::Bayer() const { return store_.Bayer(); }
const XTransFaldera& FalderaModelCache::XTrans() const { return store_.XTrans(); }
std::string FalderaModelCache::LastError() const { return store_.LastError(); }
void FalderaModelCache::Unload(FalderaVariant variant) { store_.Unload(variant); }
void FalderaModelCache::UnloadAll() { store_.UnloadAll(); }
uint64_t FalderaModelCache::ResidentWeightBytes() const { return store_.ResidentWeightBytes(); }

}  // namespace varnix::opencl
