// The loaded networks of one backend, at most one per variant, and the text of the last failed load,
// behind one lock: the state of a model cache. A stored network is always fully loaded; a failed load
// stores nothing and keeps what was stored. The CUDA and OpenCL caches are this store with their own
// loading.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace varnix {

enum class FalderaVariant { Bayer = 0, XTrans = 1 };

namespace faldera_detail {

template <typename BayerNet, typename XTransNet>
class FalderaVariantStore {
 public:
  // `owner` begins the "variant not loaded" messages ("FalderaModelCache").
  explicit FalderaVariantStore(const char* owner) : owner_(owner) {}

  // True when the variant is stored on return. Otherwise `load(std::type_identity<Net>{})` runs under the
  // lock and returns the loaded network, or throws: false, with the exception's text kept for LastError().
  template <typename Load>
  bool EnsureLoaded(FalderaVariant variant, Load load) {
    std::lock_guard lock(mutex_);
    if (variant == FalderaVariant::XTrans ? xtrans_ != nullptr : bayer_ != nullptr) return true;
    try {
      if (variant == FalderaVariant::XTrans) {
        xtrans_ = load(std::type_identity<XTransNet>{});
      } else {
        bayer_ = load(std::type_identity<BayerNet>{});
      }
      last_error_.clear();
      return true;
    } catch (const std::exception& error) {
      last_error_ = error.what();
      return false;
    }
  }

  bool IsLoaded(FalderaVariant variant) const {
    std::lock_guard lock(mutex_);
    switch (variant) {
      case FalderaVariant::Bayer: return bayer_ != nullptr;
      case FalderaVariant::XTrans: return xtrans_ != nullptr;
    }
    return false;
  }

  // Used without the lock: do not unload it while a pass using it is queued.
  const BayerNet& Bayer() const { return Stored(bayer_, "::Bayer"); }
  const XTransNet& XTrans() const { return Stored(xtrans_, "::XTrans"); }

  std::string LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

  void Unload(FalderaVariant variant) {
    std::lock_guard lock(mutex_);
    if (variant == FalderaVariant::Bayer) bayer_.reset();
    if (variant == FalderaVariant::XTrans) xtrans_.reset();
  }

  void UnloadAll() {
    std::lock_guard lock(mutex_);
    bayer_.reset();
    xtrans_.reset();
  }

  uint64_t ResidentWeightBytes() const {
    std::lock_guard lock(mutex_);
    return (bayer_ ? bayer_->ResidentWeightBytes() : 0) + (xtrans_ ? xtrans_->ResidentWeightBytes() : 0);
  }

 private:
  template <typename Net>
  const Net& Stored(const std::unique_ptr<Net>& network, const char* accessor) const {
    std::lock_guard lock(mutex_);
    if (network == nullptr) throw std::runtime_error(std::string(owner_) + accessor + ": variant not loaded");
    return *network;
  }

  const char* const owner_;
  mutable std::mutex mutex_;
  std::unique_ptr<BayerNet> bayer_;
  std::unique_ptr<XTransNet> xtrans_;
  std::string last_error_;
};

}  // namespace faldera_detail
}  // namespace varnix
