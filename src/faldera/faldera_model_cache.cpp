#include "faldera/faldera_model_cache.h"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "faldera/safetensors.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace varnix {
namespace {

namespace fs = std::filesystem;

bool IsDirectory(const fs::path& path) {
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
  if (!search.explicit_dir.empty()) return search.explicit_dir;
  if (search.environment && !search.environment->empty()) return fs::path(*search.environment);
  if (!search.executable_dir.empty()) {
    for (const fs::path& candidate : {search.executable_dir / "config" / "models", search.executable_dir / "models"}) {
      if (IsDirectory(candidate)) return candidate;
    }
  }
  if (!search.source_root.empty()) {
    const fs::path candidate = search.source_root / "src" / "config" / "models";
    if (HoldsWeightFile(candidate)) return candidate;
  }
  for (const char* candidate :
       {"varnix_studio/src/config/models", "../varnix_studio/src/config/models", "../../varnix_studio/src/config/models",
        "../../../varnix_studio/src/config/models", "src/config/models", "../src/config/models"}) {
    if (HoldsWeightFile(candidate)) return fs::path(candidate);
  }
  return {};
}

nn::SafetensorsTensorMap ReadWeightFile(FalderaVariant variant, const fs::path& dir) {
  if (dir.empty()) {
    throw std::runtime_error(
        "Faldera model directory not found (set VARNIX_FALDERA_MODEL_DIR or pass FalderaLoadOptions::model_dir)");
  }
  const fs::path file = dir / (variant == FalderaVariant::XTrans ? "xtrans.safetensors" : "bayer.safetensors");
  if (!IsRegularFile(file)) throw std::runtime_error("Faldera weight file missing: " + file.string());
  return nn::LoadSafetensors(file);
}

}  // namespace faldera_detail

FalderaModelCache::FalderaModelCache(DirectoryResolver resolve_model_dir)
    : resolve_model_dir_(std::move(resolve_model_dir)) {}
FalderaModelCache::~FalderaModelCache() = default;

FalderaModelCache& FalderaModelCache::Instance() {
  static FalderaModelCache cache;
  return cache;
}

fs::path FalderaModelCache::ResolveModelDir(const FalderaLoadOptions& options) {
  return faldera_detail::SearchModelDir({options.model_dir, platform::GetEnv("VARNIX_FALDERA_MODEL_DIR"),
                                         platform::ExecutableDirectory(), BuildSourceRoot()});
}

bool FalderaModelCache::EnsureLoaded(FalderaVariant variant, const FalderaLoadOptions& options) {
  std::lock_guard lock(mutex_);
  if (variant == FalderaVariant::XTrans ? xtrans_ != nullptr : bayer_ != nullptr) return true;
  return LoadVariantLocked(variant, options);
}

bool FalderaModelCache::LoadVariantLocked(FalderaVariant variant, const FalderaLoadOptions& options) {
  try {
    const nn::SafetensorsTensorMap map = faldera_detail::ReadWeightFile(variant, resolve_model_dir_(options));
    if (variant == FalderaVariant::XTrans) {
      auto network = std::make_unique<XTransFaldera>();
      network->LoadWeights(map, options.stream);
      xtrans_ = std::move(network);
    } else {
      auto network = std::make_unique<BayerFaldera>();
      network->LoadWeights(map, options.stream);
      bayer_ = std::move(network);
    }
    last_error_.clear();
    return true;
  } catch (const std::exception& error) {
    last_error_ = error.what();
    return false;
  }
}

bool FalderaModelCache::IsLoaded(FalderaVariant variant) const {
  std::lock_guard lock(mutex_);
  switch (variant) {
    case FalderaVariant::Bayer: return bayer_ != nullptr;
    case FalderaVariant::XTrans: return xtrans_ != nullptr;
  }
  return false;
}

const BayerFaldera& FalderaModelCache::Bayer() const {
  std::lock_guard lock(mutex_);
  if (bayer_ == nullptr) throw std::runtime_error("FalderaModelCache::Bayer: variant not loaded");
  return *bayer_;
}

const XTransFaldera& FalderaModelCache::XTrans() const {
  std::lock_guard lock(mutex_);
  if (xtrans_ == nullptr) throw std::runtime_error("FalderaModelCache::XTrans: variant not loaded");
  return *xtrans_;
}

std::string FalderaModelCache::LastError() {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void FalderaModelCache::Unload(FalderaVariant variant) {
  std::lock_guard lock(mutex_);
  if (variant == FalderaVariant::Bayer) bayer_.reset();
  if (variant == FalderaVariant::XTrans) xtrans_.reset();
}

void FalderaModelCache::UnloadAll() {
  std::lock_guard lock(mutex_);
  bayer_.reset();
  xtrans_.reset();
}

uint64_t FalderaModelCache::ResidentWeightBytes() const {
  std::lock_guard lock(mutex_);
  return (bayer_ ? bayer_->ResidentWeightBytes() : 0) + (xtrans_ ? xtrans_->ResidentWeightBytes() : 0);
}

}  // namespace varnix
