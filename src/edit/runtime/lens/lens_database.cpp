/*
 * Locates the lens-calibration database on disk, keeps one loaded copy, and matches a shot's
 * camera and lens in it. GetDatabase resolves the configured path through candidate directories
 * and caches the loaded database behind a mutex; a call that resolves to a different path destroys
 * the old database. FindCameraAndLens first drops over-long names and looks up the camera. It then
 * finds the lens either by exact name or by a loose search whose hits ChooseLens filters by name
 * similarity, parsed numbers and focal range. As a last resort it takes the lens of a fixed-lens
 * camera. The camera and lens pointers it returns come from the cached database.
 */
#include "edit/runtime/lens/lens_database.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "edit/runtime/lens/lensfun_adapter.h"
#include "log/log.h"
#include "platform/paths.h"

namespace varnix::lens {
namespace fs = std::filesystem;
namespace {

constexpr int kSearchLoose = 1;
constexpr int kSearchSortAndUniquify = 2;

fs::path Canonical(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  // If weakly_canonical fails, the path is only normalised lexically, never rejected.
  return error ? path.lexically_normal() : canonical;
}

// The directory a path names, without a trailing separator ("db/" and "db/." name "db"); empty when
// the path ends in no name, which would otherwise make the program directory itself a candidate.
fs::path LastComponent(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  const fs::path name = normal.filename();
  // For "data/lens_calib/" this gives "lens_calib"; for "." or ".." it gives an empty path.
  return name == "." || name == ".." ? fs::path() : name;
}

bool IsExistingDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// db, path and loaded always change together under mutex; Clear destroys db before forgetting it.
struct DatabaseCache {
  std::mutex mutex;
  lfDatabase* db = nullptr;
  fs::path path;
  bool loaded = false;

  void Clear() {
    lensfun::DbDestroy(db);
    db = nullptr;
    path.clear();
    loaded = false;
  }
};

DatabaseCache& Cache() {
  static DatabaseCache cache;
  return cache;
}

const char* NonEmptyOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

bool MountMarksFixedLens(const lfCamera* camera) {
  // A mount name starting with a lowercase letter is read as the mark of a camera with a built-in
  // lens.
  return camera->Mount != nullptr && camera->Mount[0] >= 'a' && camera->Mount[0] <= 'z';
}

// Keeps the first entry and frees the array lensfun returned, so callers never free it themselves.
const lfCamera* FirstAndFree(const lfCamera** cameras) {
  if (cameras == nullptr) return nullptr;
  const lfCamera* first = cameras[0];
  lf_free(cameras);
  return first;
}

// Letters 'f'/'F' that start an aperture ("f/2.8", "F4") are spelled one way in a search text.
std::string SpellApertureLetter(const std::string& name, char letter) {
  // With letter 'F', "50mm f/1.8" becomes "50mm F/1.8"; "fisheye" is untouched because its 'f' is
  // followed by neither a digit nor '/'.
  std::string out = name;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 'f' && out[i] != 'F') continue;
    const bool word_start = i == 0 || !std::isalnum(static_cast<unsigned char>(out[i - 1]));
    const bool before_number =
        i + 1 < out.size() && (std::isdigit(static_cast<unsigned char>(out[i + 1])) || out[i + 1] == '/');
    if (word_start && before_number) out[i] = letter;
  }
  return out;
}

const lfCamera* FindFixedLensCamera(const lfDatabase* db, const LensInputMeta& meta) {
  if (meta.camera_maker.empty() || meta.camera_model.empty()) return nullptr;
  // Once an exact search returns anything, its first camera decides the result, and the loose
  // search is never tried even if that camera has no fixed lens.
  if (const lfCamera** exact = lensfun::FindCameras(db, meta.camera_maker.c_str(), meta.camera_model.c_str())) {
    const lfCamera* camera = FirstAndFree(exact);
    return camera != nullptr && MountMarksFixedLens(camera) ? camera : nullptr;
  }
  const lfCamera* camera =
      FirstAndFree(lensfun::FindCamerasExt(db, meta.camera_maker.c_str(), meta.camera_model.c_str(), 0));
  // A loose match counts only with a Score above 199.
  return camera != nullptr && camera->Score > 199 && MountMarksFixedLens(camera) ? camera : nullptr;
}

// Far longer than any name a camera writes (tens of bytes; LibRaw keeps at most 127): such names never
// reach lensfun, whose lens matcher runs a regular expression over the whole name and takes hours
// over a million bytes.
constexpr size_t kLongestShotName = 255;

// `meta` with each name longer than kLongestShotName left out, and a warning for it.
LensInputMeta WithinNameBounds(const LensInputMeta& meta) {
  // Over-long names are cleared, so every later step treats them as absent.
  LensInputMeta bounded = meta;
  const std::pair<std::string LensInputMeta::*, const char*> names[] = {{&LensInputMeta::camera_maker, "camera maker"},
                                                                        {&LensInputMeta::camera_model, "camera model"},
                                                                        {&LensInputMeta::lens_maker, "lens maker"},
                                                                        {&LensInputMeta::lens_model, "lens model"}};
  for (const auto& [member, what] : names) {
    std::string& name = bounded.*member;
    if (name.size() <= kLongestShotName) continue;
    if (log::IsEnabled(log::Level::Warn, log::Category::Lens)) {
      log::Message message(log::Level::Warn, log::Category::Lens, __FILE__, __LINE__, __func__);
      message.stream() << "the shot's " << what << " name is " << name.size()
                       << " bytes long, longer than any camera writes: not looked up";
    }
    name.clear();
  }
  return bounded;
}

}  // namespace

fs::path DefaultDatabaseSearch() {
  // Candidates are tried in order: beside the executable, in its config folder, in the source
  // config folder, then relative to the working directory. An empty path means none exists.
  std::vector<fs::path> candidates;
  const fs::path exe_dir = platform::ExecutableDirectory();
  if (!exe_dir.empty()) {
    candidates.push_back(exe_dir / "lens_calib");
    candidates.push_back(exe_dir / "config" / "lens_calib");
  }
  candidates.push_back(fs::path(VARNIX_SOURCE_CONFIG_DIR) / "lens_calib");
  candidates.push_back("config/lens_calib");
  candidates.push_back("src/config/lens_calib");
  candidates.push_back("varnix/src/config/lens_calib");
  for (const fs::path& candidate : candidates) {
    if (IsExistingDirectory(candidate)) return Canonical(candidate);
  }
  return {};
}

fs::path ResolveDatabasePath(const fs::path& configured) {
  if (configured.empty()) return DefaultDatabaseSearch();
  // An absolute path is used as is only when it exists; otherwise it goes straight to the plain
  // candidate and then the default search.
  if (configured.is_absolute() && IsExistingDirectory(configured)) return Canonical(configured);
  std::vector<fs::path> candidates;
  const fs::path exe_dir = platform::ExecutableDirectory();
  if (configured.is_relative() && !exe_dir.empty()) {
    candidates.push_back(exe_dir / configured);
    candidates.push_back(exe_dir / "config" / configured);
    // Also tries only the last directory name under the executable, so "data/lens_calib/" can find
    // "lens_calib" next to it.
    const fs::path name = LastComponent(configured);
    if (!name.empty()) {
      candidates.push_back(exe_dir / name);
      candidates.push_back(exe_dir / "config" / name);
    }
  }
  candidates.push_back(configured);
  for (const fs::path& candidate : candidates) {
    if (IsExistingDirectory(candidate)) return Canonical(candidate);
  }
  return DefaultDatabaseSearch();
}

const lfDatabase* GetDatabase(const fs::path& configured) {
  DatabaseCache& cache = Cache();
  // The lock covers path resolution and loading, so concurrent callers wait for one load instead
  // of racing.
  const std::lock_guard lock(cache.mutex);
  const fs::path resolved = ResolveDatabasePath(configured);
  if (resolved.empty()) {
    cache.Clear();
    return nullptr;
  }
  // A cache hit needs the same resolved path; any other path triggers a full reload.
  if (cache.db != nullptr && cache.loaded && cache.path == resolved) return cache.db;
  lfDatabase* fresh = lensfun::DbCreate();
  if (fresh == nullptr) {
    cache.Clear();
    return nullptr;
  }
  // Throws filesystem_error ("status") for errors other than "not found".
  const bool loaded = fs::is_directory(resolved) && lensfun::DbLoadPath(fresh, resolved.string().c_str()) == 0;
  // The old database is destroyed before the result is checked, so a failed load leaves the cache
  // empty.
  cache.Clear();
  if (!loaded) {
    lensfun::DbDestroy(fresh);
    return nullptr;
  }
  cache.db = fresh;
  cache.path = resolved;
  cache.loaded = true;
  return fresh;
}

const lfLens* ChooseLens(const lfLens** lenses, const LensInputMeta& meta, const LensNameQuery* query) {
  if (lenses == nullptr) return nullptr;
  const lfLens* best = nullptr;
  std::tuple<int, int, int> best_rank{};
  // The lens array is null-terminated; the loop stops at the terminating null.
  for (const lfLens** it = lenses; *it != nullptr; ++it) {
    const lfLens* lens = *it;
    if (query != nullptr) {
      if (lens->Model == nullptr) continue;
      // With a query, a candidate survives only if its tokenised model name scores at least 0.6
      // similarity against the shot's tokens.
      if (LensNameSimilarity(query->tokens, TokenizeLensName(lens->Model)) < 0.6f) continue;
      const LensNameNumbers numbers = ParseLensName(NormalizeLensName(lens->Model));
      // When both names parse, a candidate is dropped if DifferBeyond reports its focal ends
      // beyond 0.5 or its aperture beyond 0.05.
      if (query->numbers.parsed && numbers.parsed &&
          (DifferBeyond(numbers.min_focal, query->numbers.min_focal, 0.5f) ||
           DifferBeyond(numbers.max_focal, query->numbers.max_focal, 0.5f) ||
           DifferBeyond(numbers.aperture, query->numbers.aperture, 0.05f))) {
        continue;
      }
      const float shot_focal = query->shot_focal;
      // Shot focal lengths below 1 skip the range test.
      if (!(shot_focal < 1.0f)) {
        float lo = lens->MinFocal;
        float hi = lens->MaxFocal;
        if ((!IsValidNumber(lo) || !IsValidNumber(hi)) && numbers.parsed) {
          lo = numbers.min_focal;
          hi = numbers.max_focal;
        }
        // Tolerance is 5% of the upper focal length, at least 1: for a 70–200 lens, 10 mm.
        if (RangeFit(shot_focal, lo, hi, std::max(0.05f * hi, 1.0f)) == -1) continue;
      }
    }
    // Tuples compare left to right, so Score dominates and the focal and aperture fits only break
    // ties. On a full tie the earlier lens is kept.
    const std::tuple<int, int, int> rank{lens->Score, RangeFit(meta.focal_length, lens->MinFocal, lens->MaxFocal, 0.2f),
                                         RangeFit(meta.aperture, lens->MinAperture, lens->MaxAperture, 0.1f)};
    if (best == nullptr || rank > best_rank) {
      best = lens;
      best_rank = rank;
    }
  }
  // Frees the array after the loop, whether or not a lens was chosen.
  lf_free(lenses);
  return best;
}

CameraAndLens FindCameraAndLens(const lfDatabase* db, const LensInputMeta& shot) {
  const LensInputMeta meta = WithinNameBounds(shot);
  CameraAndLens found;
  if (!meta.camera_maker.empty() && !meta.camera_model.empty()) {
    found.camera = FirstAndFree(lensfun::FindCameras(db, meta.camera_maker.c_str(), meta.camera_model.c_str()));
  }
  if (!meta.lens_model.empty()) {
    const char* maker = NonEmptyOrNull(meta.lens_maker);
    if (meta.exact_lens_model) {
      // An exact name is searched with no camera filter and no query filter, and the best-ranked
      // hit is taken.
      found.lens = ChooseLens(lensfun::FindLenses(db, nullptr, maker, meta.lens_model.c_str(), kSearchSortAndUniquify),
                              meta, nullptr);
    } else {
      const std::string normalized = NormalizeLensName(meta.lens_model);
      const LensNameQuery query{TokenizeLensName(normalized), ParseLensName(normalized), meta.focal_length};
      // Searches with the normalised name spelled with 'f', then with 'F', and stops at the first
      // spelling that yields a lens.
      for (const char letter : {'f', 'F'}) {
        const std::string spelling = SpellApertureLetter(normalized, letter);
        found.lens = ChooseLens(
            lensfun::FindLenses(db, found.camera, maker, spelling.c_str(), kSearchLoose | kSearchSortAndUniquify), meta,
            &query);
        if (found.lens != nullptr) break;
      }
    }
  }
  // The fixed-lens fallback replaces the camera as well, so camera and lens always come from the
  // same match.
  if (found.lens == nullptr) {
    if (const lfCamera* fixed = FindFixedLensCamera(db, meta)) {
      if (const lfLens* lens =
              ChooseLens(lensfun::FindLenses(db, fixed, nullptr, nullptr, kSearchSortAndUniquify), meta, nullptr)) {
        found.lens = lens;
        found.camera = fixed;
      }
    }
  }
  return found;
}

}  // namespace varnix::lens
