// The process's loaded networks: each variant's weight file is found, read, checked and uploaded at most
// once, on the first demand, and kept until unloaded or the process ends. Failures are a false result
// and a stored text, so callers in loops can turn a missing model into an ordinary failed result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "faldera/faldera_network.h"
#include "faldera/faldera_variant_store.h"
#include "faldera/safetensors.h"
#include "faldera_export.h"

namespace varnix {

struct FalderaLoadOptions {
  std::filesystem::path model_dir;  // empty: searched for (ResolveModelDir)
  CUstream_st* stream = nullptr;    // uploads; null means synchronous uploads
};

class FALDERA_EXPORT FalderaModelCache {
 public:
  using DirectoryResolver = std::function<std::filesystem::path(const FalderaLoadOptions&)>;

  // Hosts use Instance(); a cache of their own is independent of it and may search elsewhere.
  explicit FalderaModelCache(DirectoryResolver resolve_model_dir = ResolveModelDir);
  ~FalderaModelCache();
  FalderaModelCache(const FalderaModelCache&) = delete;
  FalderaModelCache& operator=(const FalderaModelCache&) = delete;

  static FalderaModelCache& Instance();

  // True when the variant is loaded on return; otherwise false with LastError() set. The lock is held
  // for the whole load, so concurrent callers wait for it and the file is read once.
  bool EnsureLoaded(FalderaVariant variant, const FalderaLoadOptions& options);
  bool IsLoaded(FalderaVariant variant) const;
  // The stored network, used without the lock: do not unload it while a pass using it is queued.
  const BayerFaldera& Bayer() const;
  const XTransFaldera& XTrans() const;
  std::string LastError() const;
  void Unload(FalderaVariant variant);
  void UnloadAll();
  uint64_t ResidentWeightBytes() const;

  // The model directory, first match wins: options.model_dir; VARNIX_FALDERA_MODEL_DIR (empty = unset);
  // <executable dir>/config/models, then <executable dir>/models (existing directories); src/config/models
  // under the build's source root; then, relative to the working directory, varnix_studio/src/config/models
  // one to three levels up and src/config/models here or one level up (directories holding a weight
  // file). Empty when nothing matches.
  static std::filesystem::path ResolveModelDir(const FalderaLoadOptions& options);

 private:
  const DirectoryResolver resolve_model_dir_;
  faldera_detail::FalderaVariantStore<BayerFaldera, XTransFaldera> store_{"FalderaModelCache"};
};

namespace faldera_detail {

// What the model directory search looks at, apart from the working directory.
struct ModelDirSearch {
  std::filesystem::path explicit_dir;
  std::optional<std::string> environment;
  std::filesystem::path executable_dir;
  std::filesystem::path source_root;  // empty: the build has none
};

FALDERA_EXPORT std::filesystem::path SearchModelDir(const ModelDirSearch& search);

// The variant's weight file in `dir` ("bayer.safetensors" or "xtrans.safetensors"), read but not yet
// checked. Throws std::runtime_error when `dir` is empty (no model directory was found), when the file
// is not a regular file, and with the reader's messages.
FALDERA_EXPORT nn::SafetensorsTensorMap ReadWeightFile(FalderaVariant variant, const std::filesystem::path& dir);

}  // namespace faldera_detail
}  // namespace varnix
