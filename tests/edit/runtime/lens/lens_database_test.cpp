/*
 * Checks how the lens database is found, loaded and cached, and how a shot's camera and lens names
 * are matched to a profile. Most tests go through LensCalibrationResolver::ShotLensProfile against
 * a small test database, so each expectation is a model name. The last fixture gives ChooseLens
 * hand-built lensfun lenses, so ranking and name filtering can be checked apart from any database
 * file. Tests that create directories beside the executable remove them again, because later path
 * lookups search there first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "edit/runtime/lens/lens_database.h"
#include "platform/paths.h"

namespace varnix::lens {
namespace {

namespace fs = std::filesystem;

// Small test database under the build-configured test data root; several tests use it as an
// explicit path so results don't depend on the default search.
const fs::path kAcmeDb = fs::path(VARNIX_LENS_TEST_DATA) / "acme_db";

// Aperture defaults to 0; only the ranking test passes a real aperture.
LensInputMeta Meta(std::string camera_maker, std::string camera_model, std::string lens_model, float focal,
                   float aperture = 0) {
  LensInputMeta meta;
  meta.camera_maker = std::move(camera_maker);
  meta.camera_model = std::move(camera_model);
  meta.lens_model = std::move(lens_model);
  meta.focal_length = focal;
  meta.aperture = aperture;
  return meta;
}

std::string ProfileModel(const LensInputMeta& meta, const fs::path& db) {
  const auto profile = LensCalibrationResolver::ShotLensProfile(meta, db);
  return profile ? profile->model : "<none>";
}

TEST(LensDatabase, DefaultSearchFindsTheDatabaseBesideThePrograms) {
  const fs::path found = LensCalibrationResolver::DefaultDatabasePath();
  // The default is the lens_calib directory beside the running executable, compared in
  // weakly_canonical form so differently spelled equal paths agree.
  EXPECT_EQ(found, fs::weakly_canonical(platform::ExecutableDirectory() / "lens_calib"));
  EXPECT_EQ(ResolveDatabasePath(""), found);
  // A configured path that exists nowhere falls back to the default search.
  EXPECT_EQ(ResolveDatabasePath("/nonexistent/lens/db"), found);
  // An existing path is kept but canonicalised: the ".." step is removed.
  EXPECT_EQ(ResolveDatabasePath(kAcmeDb / ".." / "acme_db"), fs::weakly_canonical(kAcmeDb));
}

TEST(LensDatabase, RelativePathsResolveAgainstTheProgramDirectoryFirst) {
  const fs::path exe_dir = platform::ExecutableDirectory();
  // Created under config/ beside the executable, where relative names are looked up first.
  const fs::path local = exe_dir / "config" / "lens_test_rel";
  fs::create_directories(local);
  EXPECT_EQ(ResolveDatabasePath("lens_test_rel"), fs::weakly_canonical(local));
  // Only the last component of a relative path is searched there, so the unrelated leading
  // directories don't matter.
  EXPECT_EQ(ResolveDatabasePath("somewhere/else/lens_test_rel"), fs::weakly_canonical(local)) << "last component";
  // A trailing separator still names the directory, never the program directory itself.
  for (const char* spelled : {"somewhere/else/lens_test_rel/", "somewhere/else/lens_test_rel/."}) {
    EXPECT_EQ(ResolveDatabasePath(spelled), fs::weakly_canonical(local)) << spelled;
  }
  // Here the last component is "missing", which exists nowhere, so the default search answers.
  EXPECT_EQ(ResolveDatabasePath("somewhere/missing/"), LensCalibrationResolver::DefaultDatabasePath());
  fs::remove_all(local);  // only what the test made: config/ beside the programs also holds the weight files
}

TEST(LensDatabase, ALoadFailureLeavesNoDatabase) {
  // A database that fails to load is returned as null, not as an empty database.
  EXPECT_EQ(GetDatabase(fs::path(VARNIX_LENS_TEST_DATA) / "broken_db"), nullptr);
  EXPECT_NE(GetDatabase(kAcmeDb), nullptr);
  // The same pointer comes back twice, so the second call loads nothing.
  EXPECT_EQ(GetDatabase(kAcmeDb), GetDatabase(kAcmeDb)) << "cached while the path stays the same";
}

// Another path replaces the cached database; a failed load clears it, and the next call loads again.
TEST(LensDatabase, CacheFollowsTheConfiguredPath) {
  // A second database beside the executable, identical to the test one except for one lens name,
  // so the model name shows which database answered.
  const fs::path other = platform::ExecutableDirectory() / "lens_cache_test_db";
  fs::create_directories(other);
  {
    std::ifstream in(kAcmeDb / "acme.xml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "Acme 24-105mm f/4", to = "Acme 24-105mm f/4 Mark II";
    // The test data must contain this name: if find returned npos, replace would throw.
    text.replace(text.find(from), from.size(), to);
    std::ofstream(other / "acme.xml") << text;
  }
  const LensInputMeta meta = Meta("Acme", "Acme D100", "Acme 24-105mm f/4", 50);
  EXPECT_EQ(ProfileModel(meta, kAcmeDb), "Acme 24-105mm f/4");
  EXPECT_EQ(ProfileModel(meta, other), "Acme 24-105mm f/4 Mark II") << "replaced";
  // The broken path replaces the cached database with none, so the same shot finds nothing.
  EXPECT_EQ(ProfileModel(meta, fs::path(VARNIX_LENS_TEST_DATA) / "broken_db"), "<none>") << "cleared";
  // After the failed load, the earlier path loads again instead of staying empty.
  EXPECT_EQ(ProfileModel(meta, other), "Acme 24-105mm f/4 Mark II") << "loaded again";
  EXPECT_EQ(ProfileModel(meta, kAcmeDb), "Acme 24-105mm f/4");
  fs::remove_all(other);
}

TEST(LensDatabase, FindsLensesByTolerantNames) {
  struct Case {
    const char* lens_model;
    float focal;
    const char* expected;
  };
  // Every case uses camera maker "Acme" and model "Acme D100", so only the lens name and focal
  // length vary.
  const Case cases[] = {
      {"Acme 18 \xE2\x80\x93 55mm F3.5-5.6", 18, "Acme 18-55mm f/3.5-5.6"},
      {"18-55mm f/3.5-5.6", 35, "Acme 18-55mm f/3.5-5.6"},
      {"Acme 24-70mm F2.8 Pro", 50, "Acme 24-70mm f/2.8 Pro"},
      {"Acme 24-70mm F2.8", 50, "Acme 24-70mm f/2.8 Pro"},
      // The aperture letter is searched in both spellings.
      {"Acme 24-70mm f2.8 Pro", 50, "Acme 24-70mm f/2.8 Pro"},
      {"Acme 24-70mm F/2.8 Pro", 50, "Acme 24-70mm f/2.8 Pro"},
      // Only the 105 lens shares enough of the name, and its range differs: nothing.
      {"Acme 24-105mm f/2.8", 50, "<none>"},
      {"Acme 24-105mm f/4", 50, "Acme 24-105mm f/4"},
      // Shot focal length far outside the named range.
      {"Acme 18-55mm f/3.5-5.6", 200, "<none>"},
      // Two of four tokens in common ("18", "mm") is not enough.
      {"Other 18mm Name", 18, "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileModel(Meta("Acme", "Acme D100", c.lens_model, c.focal), kAcmeDb), c.expected) << c.lens_model;
  }
}

TEST(LensDatabase, ExactNamesFixedLensCamerasAndEmptyInput) {
  LensInputMeta exact = Meta("", "", "Acme 24-105mm f/4", 50);
  // With an exact name, no camera is needed, but a different name matches nothing rather than
  // something close.
  exact.exact_lens_model = true;
  EXPECT_EQ(ProfileModel(exact, kAcmeDb), "Acme 24-105mm f/4");
  exact.lens_model = "Zeta 105mm";
  EXPECT_EQ(ProfileModel(exact, kAcmeDb), "<none>");

  // A fixed-lens camera gets its built-in lens whether the lens name is empty or unknown.
  EXPECT_EQ(ProfileModel(Meta("Acme", "Acme Pocket", "", 6), kAcmeDb), "Pocket lens");
  EXPECT_EQ(ProfileModel(Meta("Acme", "Acme Pocket", "Unknown Zoom", 6), kAcmeDb), "Pocket lens");
  // An interchangeable-lens camera with no lens name gives no profile.
  EXPECT_EQ(ProfileModel(Meta("Acme", "Acme D100", "", 18), kAcmeDb), "<none>") << "interchangeable mount";
  EXPECT_EQ(ProfileModel(Meta("", "", "", 18), kAcmeDb), "<none>");
}

TEST(LensDatabase, RealDatabaseLenses) {
  struct Case {
    const char* camera;
    const char* lens;
    float focal;
    const char* expected;
  };
  const Case cases[] = {
      {"Nikon D750", "AF-S Zoom-Nikkor 24-70mm f/2.8G ED", 35, "Nikon AF-S Zoom-Nikkor 24-70mm f/2.8G ED"},
      {"Nikon D750", "Nikon AF-S Zoom-Nikkor 24-70mm F2.8G ED", 35, "Nikon AF-S Zoom-Nikkor 24-70mm f/2.8G ED"},
      {"Nikon D750", "Nikon AF-S Zoom-Nikkor 24 \xE2\x80\x93 70mm f/2.8G ED", 35,
       "Nikon AF-S Zoom-Nikkor 24-70mm f/2.8G ED"},
  };
  for (const Case& c : cases) {
    // An empty database path uses the default search, as the first test shows. The database's
    // model carries the "Nikon" prefix even when the shot's name leaves it out.
    EXPECT_EQ(ProfileModel(Meta("Nikon Corporation", c.camera, c.lens, c.focal), ""), c.expected) << c.lens;
  }
}

// ChooseLens ranks a search result by lensfun's score, then the focal fit, then the aperture fit,
// keeping the earlier of equals.
class ChooseLensRanking : public ::testing::Test {
 protected:
  void TearDown() override {
    // Only the lenses need freeing: each list is freed by ChooseLens itself.
    for (lfLens* lens : lenses_) lf_lens_destroy(lens);
  }
  lfLens* Add(const char* model, int score, float min_focal, float max_focal, float min_ap, float max_ap) {
    lfLens* lens = lf_lens_new();
    // Sets the model as a lensfun multi-language string made from nothing but the default text.
    lens->Model = lf_mlstr_add(nullptr, nullptr, model);
    lens->Score = score;
    lens->MinFocal = min_focal;
    lens->MaxFocal = max_focal;
    lens->MinAperture = min_ap;
    lens->MaxAperture = max_ap;
    lenses_.push_back(lens);
    return lens;
  }
  // A null-terminated list allocated as lensfun allocates search results (ChooseLens frees it).
  const lfLens** List(std::initializer_list<lfLens*> items) {
    // calloc zeroes all items.size() + 1 slots, so the slot after the last copied lens is the null
    // terminator.
    auto** list = static_cast<const lfLens**>(std::calloc(items.size() + 1, sizeof(lfLens*)));
    std::copy(items.begin(), items.end(), list);
    return list;
  }
  std::vector<lfLens*> lenses_;
};

TEST_F(ChooseLensRanking, ScoreThenFocalThenApertureThenOrder) {
  LensInputMeta meta = Meta("", "", "", 50, 2.8f);
  lfLens* low = Add("A", 10, 24, 70, 2.8f, 2.8f);
  lfLens* high = Add("B", 20, 100, 200, 4, 4);
  // Score comes first: B wins with 20 over 10 even though its 100-200 mm range misses the shot's
  // 50 mm.
  EXPECT_EQ(ChooseLens(List({low, high}), meta, nullptr), high);
  lfLens* focal_miss = Add("C", 30, 100, 200, 2.8f, 2.8f);
  lfLens* focal_fit = Add("D", 30, 24, 70, 4, 4);
  // With equal scores of 30, D's 24-70 mm range contains 50 mm and C's 100-200 mm does not.
  EXPECT_EQ(ChooseLens(List({focal_miss, focal_fit}), meta, nullptr), focal_fit);
  lfLens* aperture_miss = Add("E", 30, 24, 70, 4, 4);
  lfLens* aperture_fit = Add("F", 30, 24, 70, 2.8f, 4);
  // With equal score and focal range, F's 2.8-4 aperture range contains the shot's 2.8 and E's 4-4
  // does not.
  EXPECT_EQ(ChooseLens(List({aperture_miss, aperture_fit}), meta, nullptr), aperture_fit);
  lfLens* first = Add("G", 30, 24, 70, 2.8f, 4);
  lfLens* second = Add("H", 30, 24, 70, 2.8f, 4);
  // Full ties keep the earlier lens in the list.
  EXPECT_EQ(ChooseLens(List({first, second}), meta, nullptr), first);
  EXPECT_EQ(ChooseLens(List({}), meta, nullptr), nullptr);
  EXPECT_EQ(ChooseLens(nullptr, meta, nullptr), nullptr);
}

TEST_F(ChooseLensRanking, NameQueryFiltersBeforeRanking) {
  const std::string name = NormalizeLensName("XY 24-70mm f/2.8 AB");
  // The query holds the normalised name's tokens, the numbers parsed from it, and the shot's 35 mm
  // focal length.
  const LensNameQuery query{TokenizeLensName(name), ParseLensName(name), 35};
  const LensInputMeta meta = Meta("", "", name, 35);
  // Highest score, but its name says 24-105 mm where the query says 24-70 mm, so the name filter
  // drops it before scores count.
  lfLens* wrong_range = Add("XY 24-105mm f/2.8 AB", 100, 24, 105, 2.8f, 2.8f);
  lfLens* unnamed = Add("XY 24-70mm f/2.8 AB", 1, 24, 70, 2.8f, 2.8f);
  // A lens with no model name can't be compared and is dropped.
  lf_free(unnamed->Model);
  unnamed->Model = nullptr;
  // Every range field is 0, so only the 24-70 mm in its name can place 35 mm.
  lfLens* named_only = Add("XY 24-70mm f/2.8 AB", 1, 0, 0, 0, 0);  // focal range only in its name
  EXPECT_EQ(ChooseLens(List({wrong_range, unnamed, named_only}), meta, &query), named_only);
  const std::string words = NormalizeLensName("aa bb cc dd");
  const LensNameQuery by_words{TokenizeLensName(words), ParseLensName(words), 35};
  lfLens* half = Add("aa bb xx", 100, 0, 0, 0, 0);
  lfLens* three_quarters = Add("aa bb cc xx", 1, 0, 0, 0, 0);
  EXPECT_EQ(ChooseLens(List({half}), meta, &by_words), nullptr) << "similarity 0.5";
  // "aa bb xx" shares 2 of the query's 4 tokens (0.5) and is dropped despite score 100; "aa bb cc
  // xx" shares 3 of 4 (0.75) and is kept.
  EXPECT_EQ(ChooseLens(List({half, three_quarters}), meta, &by_words), three_quarters) << "similarity 0.75";
  const LensNameQuery far{query.tokens, query.numbers, 150};
  EXPECT_EQ(ChooseLens(List({named_only}), meta, &far), nullptr) << "150 mm is beyond 70 + max(3.5, 1)";
}

}  // namespace
}  // namespace varnix::lens
