// The model cache: every step of the directory search on real directories, loading and unloading,
// failures as texts, and concurrent first loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error_of.h"
#include "faldera/faldera_model_cache.h"
#include "faldera_fixtures.h"
#include "gpu_host/host_control.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;
using faldera_detail::ModelDirSearch;
using faldera_detail::SearchModelDir;

// Each test gets a fresh scratch directory as root_, so directory layouts never leak between
// tests.
class ModelDirs : public ::testing::Test {
 protected:
  void SetUp() override { root_ = scratch_.path(); }

  // A directory holding copies of the requested weight files.
  fs::path ModelsAt(const fs::path& dir,
                    std::initializer_list<const char*> files = {"bayer.safetensors", "xtrans.safetensors"}) {
    fs::create_directories(dir);
    // The source files come from FalderaFixtures, which runs the reference script on first use.
    for (const char* file : files) fs::copy_file(FalderaFixtures::Directory() / file, dir / file);
    return dir;
  }

  nn::testing::ScratchDirectory scratch_;
  fs::path root_;
};

// Changes the working directory for a scope.
class WorkingDirectory {
 public:
  // The previous directory is saved before changing, so the destructor restores it even when an
  // ASSERT ends the test early.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(ModelDirs, SearchTakesTheFirstMatchingStep) {
  const fs::path exe = root_ / "exe";
  const fs::path source = root_ / "source";
  fs::create_directories(exe);
  ModelsAt(source / "src" / "config" / "models", {"xtrans.safetensors"});
  // The fields are, in order, the explicit directory, the environment value, the executable
  // directory and the source root. The explicit path does not exist, yet it is returned.
  const ModelDirSearch everything{root_ / "missing", std::string("/env/dir"), exe, source};

  // An explicit directory and the environment are taken without any test.
  EXPECT_EQ(SearchModelDir(everything), root_ / "missing");
  ModelDirSearch search = everything;
  search.explicit_dir.clear();
  EXPECT_EQ(SearchModelDir(search), fs::path("/env/dir"));
  // An empty environment value counts as unset; the executable's candidates must exist as directories.
  search.environment = std::string();
  // Neither executable candidate exists yet, so the source root's src/config/models wins because
  // it holds a weight file.
  EXPECT_EQ(SearchModelDir(search), source / "src" / "config" / "models");
  fs::create_directories(exe / "models");
  EXPECT_EQ(SearchModelDir(search), exe / "models");
  fs::create_directories(exe / "config" / "models");
  EXPECT_EQ(SearchModelDir(search), exe / "config" / "models") << "config/models comes before models";

  // The source root's directory counts only with a weight file in it.
  search.executable_dir.clear();
  // Once its only weight file is gone, the source directory no longer counts, and the working
  // directory root_ offers no candidates, so the result is an empty path.
  fs::remove(source / "src" / "config" / "models" / "xtrans.safetensors");
  const WorkingDirectory cwd(root_);
  EXPECT_EQ(SearchModelDir(search), fs::path());
}

// Candidates relative to the working directory are returned as relative paths.
// varnix_studio/src/config/models is tried in the working directory and up to three parents;
// src/config/models is tried in the working directory and its parent.
TEST_F(ModelDirs, WorkingDirectoryCandidatesNeedAWeightFile) {
  const fs::path deep = root_ / "a" / "b" / "c" / "d";
  fs::create_directories(deep);
  const WorkingDirectory cwd(deep);
  const ModelDirSearch none{};
  EXPECT_EQ(SearchModelDir(none), fs::path());
  const struct {
    fs::path where;
    const char* expected;
  } steps[] = {
      // From the last candidate to the first: each new one takes precedence over the ones before it.
      {root_ / "a" / "b" / "c" / "src" / "config" / "models", "../src/config/models"},
      {deep / "src" / "config" / "models", "src/config/models"},
      {root_ / "a" / "varnix_studio" / "src" / "config" / "models", "../../../varnix_studio/src/config/models"},
      {root_ / "a" / "b" / "varnix_studio" / "src" / "config" / "models", "../../varnix_studio/src/config/models"},
      {root_ / "a" / "b" / "c" / "varnix_studio" / "src" / "config" / "models", "../varnix_studio/src/config/models"},
      {deep / "varnix_studio" / "src" / "config" / "models", "varnix_studio/src/config/models"},
  };
  fs::path found;
  for (const auto& step : steps) {
    fs::create_directories(step.where);
    // A candidate directory without a weight file is skipped, so the earlier result stands.
    EXPECT_EQ(SearchModelDir(none), found) << "an empty directory does not count: " << step.where;
    ModelsAt(step.where, {"bayer.safetensors"});
    found = step.expected;
    EXPECT_EQ(SearchModelDir(none), found);
  }
}

TEST_F(ModelDirs, EnvironmentVariableReachesTheRealSearch) {
  // The real search reads VARNIX_FALDERA_MODEL_DIR; an explicit model_dir in the options takes
  // precedence over it.
  ASSERT_EQ(setenv("VARNIX_FALDERA_MODEL_DIR", (root_ / "env").c_str(), 1), 0);
  EXPECT_EQ(FalderaModelCache::ResolveModelDir({}), root_ / "env");
  EXPECT_EQ(FalderaModelCache::ResolveModelDir({root_ / "given", nullptr}), root_ / "given");
  ASSERT_EQ(setenv("VARNIX_FALDERA_MODEL_DIR", "", 1), 0);
  const fs::path with_empty = FalderaModelCache::ResolveModelDir({});
  ASSERT_EQ(unsetenv("VARNIX_FALDERA_MODEL_DIR"), 0);
  // Setting the variable empty must give the same result as unsetting it.
  EXPECT_EQ(with_empty, FalderaModelCache::ResolveModelDir({})) << "an empty value counts as unset";
}

// A cache whose search sees only `exe` as the executable's directory, as a host installed there would.
FalderaModelCache CacheInstalledAt(const fs::path& exe) {
  // The injected search has no environment value and no source root, so only the explicit
  // directory, exe and working-directory candidates apply.
  return FalderaModelCache([exe](const FalderaLoadOptions& options) {
    return SearchModelDir({options.model_dir, std::nullopt, exe, {}});
  });
}

TEST_F(ModelDirs, FailedLoadsAreTextsAndALaterDirectoryIsFound) {
  const fs::path exe = root_ / "install";
  fs::create_directories(exe);
  const WorkingDirectory cwd(root_);
  FalderaModelCache cache = CacheInstalledAt(exe);
  // With no directory found, the load fails with a text naming both ways to supply one.
  EXPECT_FALSE(cache.EnsureLoaded(FalderaVariant::Bayer, {}));
  EXPECT_EQ(cache.LastError(),
            "Faldera model directory not found (set VARNIX_FALDERA_MODEL_DIR or pass FalderaLoadOptions::model_dir)");
  EXPECT_FALSE(cache.IsLoaded(FalderaVariant::Bayer));

  ModelsAt(exe / "models", {"bayer.safetensors"});
  // A found directory missing this variant's file fails with that file's full path.
  EXPECT_FALSE(cache.EnsureLoaded(FalderaVariant::XTrans, {}));
  EXPECT_EQ(cache.LastError(), "Faldera weight file missing: " + (exe / "models" / "xtrans.safetensors").string());
  EXPECT_TRUE(cache.EnsureLoaded(FalderaVariant::Bayer, {}));
  // A successful load clears the previous error.
  EXPECT_EQ(cache.LastError(), "");

  // The stored network is kept: the file is not read again.
  std::ofstream(exe / "models" / "bayer.safetensors", std::ios::trunc) << "garbage";
  EXPECT_TRUE(cache.EnsureLoaded(FalderaVariant::Bayer, {}));
  EXPECT_TRUE(cache.IsLoaded(FalderaVariant::Bayer));
  EXPECT_FALSE(cache.IsLoaded(FalderaVariant::XTrans));
  // An out-of-range variant reports not loaded instead of failing.
  EXPECT_FALSE(cache.IsLoaded(static_cast<FalderaVariant>(7)));
}

TEST_F(ModelDirs, WrongFileLeavesNothingStored) {
  const fs::path dir = root_ / "wrong";
  fs::create_directories(dir);
  fs::copy_file(FalderaFixtures::Directory() / "xtrans_as_bayer.safetensors", dir / "bayer.safetensors");
  // The live allocation count before loading is the baseline; a refused file must return to it.
  const size_t live = gpu_host::LiveAllocationCount();
  FalderaModelCache cache = CacheInstalledAt({});
  EXPECT_FALSE(cache.EnsureLoaded(FalderaVariant::Bayer, {dir, nullptr}));
  // The architecture metadata is checked and the file refused, with nothing stored and no bytes
  // counted.
  EXPECT_EQ(cache.LastError(), "BayerFaldera: metadata 'architecture' expected 'bayer_s24_d8', got 'xtrans_p2_s32_d4'");
  EXPECT_FALSE(cache.IsLoaded(FalderaVariant::Bayer));
  EXPECT_EQ(cache.ResidentWeightBytes(), 0u);
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live);

  // A file refused halfway (a missing learned tensor) frees what it had uploaded.
  fs::copy_file(FalderaFixtures::Directory() / "missing_trunk7_bias.safetensors", dir / "bayer.safetensors",
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(cache.EnsureLoaded(FalderaVariant::Bayer, {dir, nullptr}));
  // A file that fails partway through loading still releases everything uploaded before the
  // failure.
  EXPECT_EQ(cache.LastError(), "RequireF32Tensor: key not found: trunk.7.bias");
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live);
}

TEST_F(ModelDirs, UnloadDropsOneVariantAndItsBytes) {
  const fs::path dir = ModelsAt(root_ / "models");
  FalderaModelCache cache = CacheInstalledAt({});
  // The accessors throw, rather than return, when their variant is not loaded.
  EXPECT_EQ(ErrorOf([&] { cache.Bayer(); }), "FalderaModelCache::Bayer: variant not loaded");
  EXPECT_EQ(ErrorOf([&] { cache.XTrans(); }), "FalderaModelCache::XTrans: variant not loaded");
  cudaStream_t stream = nullptr;
  // Bayer is loaded on a created stream and X-Trans on the default one; the stream is destroyed
  // only after UnloadAll.
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_TRUE(cache.EnsureLoaded(FalderaVariant::Bayer, {dir, stream}));
  ASSERT_TRUE(cache.EnsureLoaded(FalderaVariant::XTrans, {dir, nullptr}));
  const uint64_t bayer = cache.Bayer().ResidentWeightBytes();
  const uint64_t xtrans = cache.XTrans().ResidentWeightBytes();
  EXPECT_GT(bayer, 0u);
  // The cache total is the sum of the per-variant byte counts.
  EXPECT_EQ(cache.ResidentWeightBytes(), bayer + xtrans);
  cache.Unload(FalderaVariant::Bayer);
  EXPECT_EQ(ErrorOf([&] { cache.Bayer(); }), "FalderaModelCache::Bayer: variant not loaded");
  EXPECT_EQ(cache.ResidentWeightBytes(), xtrans);
  // Unloading an out-of-range variant leaves the other variants' bytes untouched.
  cache.Unload(static_cast<FalderaVariant>(5));
  EXPECT_EQ(cache.ResidentWeightBytes(), xtrans);
  cache.UnloadAll();
  EXPECT_EQ(cache.ResidentWeightBytes(), 0u);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(ModelDirs, ConcurrentFirstLoadsLoadEachVariantOnce) {
  const fs::path dir = ModelsAt(root_ / "models");
  FalderaModelCache cache = CacheInstalledAt({});
  const size_t live = gpu_host::LiveAllocationCount();
  // Even threads load Bayer first and odd threads X-Trans first, so both orders race on each first
  // load.
  constexpr int kThreads = 8;
  std::vector<const void*> bayer(kThreads);
  std::vector<const void*> xtrans(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const FalderaVariant first = t % 2 == 0 ? FalderaVariant::Bayer : FalderaVariant::XTrans;
      const FalderaVariant second = t % 2 == 0 ? FalderaVariant::XTrans : FalderaVariant::Bayer;
      EXPECT_TRUE(cache.EnsureLoaded(first, {dir, nullptr}));
      EXPECT_TRUE(cache.EnsureLoaded(second, {dir, nullptr}));
      bayer[t] = &cache.Bayer();
      xtrans[t] = &cache.XTrans();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every thread must see the same object for each variant.
  EXPECT_EQ(std::set<const void*>(bayer.begin(), bayer.end()).size(), 1u);
  EXPECT_EQ(std::set<const void*>(xtrans.begin(), xtrans.end()).size(), 1u);
  // 23 Bayer buffers (pack, trunk 0, 7 trunk weights, 8 biases, residual, post and output pairs) and 15
  // X-Trans ones: one network of each, nothing left from a second load.
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live + 23 + 15);
}

}  // namespace
}  // namespace varnix::test
