#include "tilegate/opencl/opencl_faldera_model_cache.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace varnix::opencl {
namespace {

template <typename Net>
std::unique_ptr<Net> LoadNetwork(const nn::SafetensorsTensorMap& map) {
  auto network = std::make_unique<Net>();
  network->LoadWeights(map);
  return network;
}

}  // namespace

FalderaModelCache::FalderaModelCache() = default;
FalderaModelCache::~FalderaModelCache() = default;

FalderaModelCache& FalderaModelCache::Instance() {
  static FalderaModelCache cache;
  return cache;
}

bool FalderaModelCache::EnsureLoaded(FalderaVariant variant, const std::filesystem::path& model_dir) {
  std::lock_guard lock(mutex_);
  if (variant == FalderaVariant::XTrans ? xtrans_ != nullptr : bayer_ != nullptr) return true;
  try {
    const std::filesystem::path dir = varnix::FalderaModelCache::ResolveModelDir(FalderaLoadOptions{model_dir, nullptr});
    const nn::SafetensorsTensorMap map = faldera_detail::ReadWeightFile(variant, dir);
    if (variant == FalderaVariant::XTrans) {
      xtrans_ = LoadNetwork<XTransFaldera>(map);
    } else {
      bayer_ = LoadNetwork<BayerFaldera>(map);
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
  if (bayer_ == nullptr) throw std::runtime_error("opencl::FalderaModelCache::Bayer: variant not loaded");
  return *bayer_;
}

const XTransFaldera& FalderaModelCache::XTrans() const {
  std::lock_guard lock(mutex_);
  if (xtrans_ == nullptr) throw std::runtime_error("opencl::FalderaModelCache::XTrans: variant not loaded");
  return *xtrans_;
}

std::string FalderaModelCache::LastError() const {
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

}  // namespace varnix::opencl
