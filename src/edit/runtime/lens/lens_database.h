// Locating, loading and caching the lens-calibration database, and finding a shot's camera and lens.
#pragma once

#include <lensfun.h>

#include <filesystem>

#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "edit/runtime/lens/lens_name_matching.h"
#include "optiline_export.h"

namespace varnix::lens {

// The directory a configured database path stands for (empty path: the default search); empty when
// nothing exists.
OPTILINE_EXPORT std::filesystem::path ResolveDatabasePath(const std::filesystem::path& configured);
OPTILINE_EXPORT std::filesystem::path DefaultDatabaseSearch();

// The process's cached database for the configured path, loading or replacing it as needed; null when
// no database is available. The database stays owned by the cache.
OPTILINE_EXPORT const lfDatabase* GetDatabase(const std::filesystem::path& configured);

struct LensNameQuery {
  std::vector<std::string> tokens;
  LensNameNumbers numbers;
  float shot_focal = 0.0f;
};

// Picks one lens from a null-terminated search result (which it frees) by name similarity, name
// numbers, focal fit and lensfun's score; null when none qualifies.
OPTILINE_EXPORT const lfLens* ChooseLens(const lfLens** lenses, const LensInputMeta& meta, const LensNameQuery* query);

struct CameraAndLens {
  const lfCamera* camera = nullptr;
  const lfLens* lens = nullptr;
};

// The shot's camera and lens in the database. A name longer than any camera writes (over 255 bytes) is
// not looked up, with a warning in the log.
OPTILINE_EXPORT CameraAndLens FindCameraAndLens(const lfDatabase* db, const LensInputMeta& shot);

}  // namespace varnix::lens
