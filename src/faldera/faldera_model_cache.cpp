/*
 * Finds the model directory, reads the variant's weight file, and hands building and keeping each
 * network to a per-variant store. The directory search depends only on its ModelDirSearch inputs
 * and the working directory. ResolveModelDir fills those inputs from the options, the environment
 * variable, the executable's directory and a compile-time source root. EnsureLoaded gives the
 * store a loader that resolves the directory, reads the file and uploads the weights into a new
 * network; every other member forwards straight to the store.
 */
#include "faldera/faldera_model_cache.h"

#include <memory>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "faldera/safetensors.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace varnix {
namespace {

namespace fs = std::filesystem;

bool IsDirectory(const fs::path& path) {
  // The error_code overload turns a missing path or a permission error into false, so the search
  // never throws.
  std::error_code error;
  return fs::is_directory(path, error);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Either weight file qualifies a directory for both variants.
bool HoldsWeightFile(const fs::path& dir) {
  return IsRegularFile(dir / "bayer.safetensors") || IsRegularFile(dir / "xtrans.safetensors");
}

// The source root is a compile-time definition. Without it the path is empty and the search skips
// that step.
fs::path BuildSourceRoot() {
#ifdef VARNIX_FALDERA_SOURCE_ROOT
  return fs::path(VARNIX_FALDERA_SOURCE_ROOT);
#else
  return {};
#endif
}

}  // namespace

namespace faldera_detail {

fs::path SearchModelDir(const ModelDirSearch& search) {
  // The explicit directory and the environment value are returned without any existence check. The
  // executable-directory candidates need only be directories. The later candidates must hold a
  // weight file.
  if (!search.explicit_dir.empty()) return search.explicit_dir;
  if (search.environment && !search.environment->empty()) return platform::PathFromUtf8(*search.environment);
  if (!search.executable_dir.empty()) {
    for (const fs::path& candidate : {search.executable_dir / "config" / "models", search.executable_dir / "models"}) {
      if (IsDirectory(candidate)) return candidate;
    }
  }
  if (!search.source_root.empty()) {
    const fs::path candidate = search.source_root / "src" / "config" / "models";
    if (HoldsWeightFile(candidate)) return candidate;
  }
  // These paths are relative to the working directory and are tried in the listed order.
  for (const char* candidate : {"varnix_studio/src/config/models", "../varnix_studio/src/config/models",
                                "../../varnix_studio/src/config/models", "../../../varnix_studio/src/config/models",
                                "src/config/models", "../src/config/models"}) {
    if (HoldsWeightFile(candidate)) return fs::path(candidate);
  }
  return {};
}

nn::SafetensorsTensorMap ReadWeightFile(FalderaVariant variant, const fs::path& dir) {
  if (dir.empty()) {
    throw std::runtime_error(
        "Faldera model directory not found (set VARNIX_FALDERA_MODEL_DIR or pass FalderaLoadOptions::model_dir)");
  }
  // Any variant other than XTrans reads the Bayer file.
  const fs::path file = dir / (variant == FalderaVariant::XTrans ? "xtrans.safetensors" : "bayer.safetensors");
  if (!IsRegularFile(file)) throw std::runtime_error("Faldera weight file missing: " + file.string());
  return nn::LoadSafetensors(file);
}

}  // namespace faldera_detail

// The resolver is called on every load, so a cache built with another resolver looks in other
// places.
FalderaModelCache::FalderaModelCache(DirectoryResolver resolve_model_dir)
    : resolve_model_dir_(std::move(resolve_model_dir)) {}
FalderaModelCache::~FalderaModelCache() = default;

FalderaModelCache& FalderaModelCache::Instance() {
  // This function-local static is built on the first call, with initialization safe across
  // threads, and is destroyed at exit.
  static FalderaModelCache cache;
  return cache;
}

fs::path FalderaModelCache::ResolveModelDir(const FalderaLoadOptions& options) {
  return faldera_detail::SearchModelDir({options.model_dir, platform::GetEnv("VARNIX_FALDERA_MODEL_DIR"),
                                         platform::ExecutableDirectory(), BuildSourceRoot()});
}

bool FalderaModelCache::EnsureLoaded(FalderaVariant variant, const FalderaLoadOptions& options) {
  // The file is read inside the store's lock, so concurrent callers wait for one load.
  return store_.EnsureLoaded(variant, [&]<typename Net>(std::type_identity<Net>) {
    const nn::SafetensorsTensorMap map = faldera_detail::ReadWeightFile(variant, resolve_model_dir_(options));
    auto network = std::make_unique<Net>();
    network->LoadWeights(map, options.stream);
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

}  // namespace varnix
