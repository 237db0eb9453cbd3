// The process's networks on OpenCL: each variant's weight file is found (the CUDA cache's search), read,
// checked, re-laid and uploaded at most once, with its programs built, and kept until unloaded or the
// process ends. Failures are a false result and a stored text, as with the CUDA cache, whose state this
// cache neither reads nor changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "faldera/faldera_model_cache.h"
#include "faldera/faldera_variant_store.h"
#include "neuraldemosaicopencl_export.h"
#include "tilegate/opencl/opencl_faldera_network.h"

namespace varnix::opencl {

class NEURAL_DEMOSAIC_OPENCL_EXPORT FalderaModelCache {
 public:
  // Hosts use Instance(); a cache of their own is independent of it.
  FalderaModelCache();
  ~FalderaModelCache();
  FalderaModelCache(const FalderaModelCache&) = delete;
  FalderaModelCache& operator=(const FalderaModelCache&) = delete;

  static FalderaModelCache& Instance();

  // True when the variant is loaded on return; otherwise false with LastError() set. `model_dir` empty
  // means the directory is searched for (varnix::FalderaModelCache::ResolveModelDir). The lock is held for
  // the whole load.
  bool EnsureLoaded(FalderaVariant variant, const std::filesystem::path& model_dir);
  bool IsLoaded(FalderaVariant variant) const;
  // The stored network, used without the lock: do not unload it while a pass using it is queued.
  const BayerFaldera& Bayer() const;
  const XTransFaldera& XTrans() const;
  std::string LastError() const;
  void Unload(FalderaVariant variant);
  void UnloadAll();
  uint64_t ResidentWeightBytes() const;

 private:
  faldera_detail::FalderaVariantStore<BayerFaldera, XTransFaldera> store_{"opencl::FalderaModelCache"};
};

}  // namespace varnix::opencl
