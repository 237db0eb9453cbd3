/*
 * Checks the two digest helpers: DecodeDigest turns hex text into raw bytes, and Sha256Of hashes a
 * sealed package image, giving no value when the image could not be taken. Expected results come
 * either from fixed hex strings passed through DecodeDigest or from QCryptographicHash over the
 * same bytes, so the helpers are checked against each other and against Qt.
 */
#include "tools/update_helper/digest.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "platform/scratch_dir.h"

namespace varnix::update_helper {
namespace {

using varnix::testing::ScratchDir;

constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DecodeDigestTest, DecodesEitherCaseAndSkipsNonHexCharacters) {
  const QByteArray bytes = QByteArray::fromRawData("\xba\x78\x16\xbf", 4);
  for (const char* text : {"ba7816bf", "BA7816BF", "Ba78 16:bF", "\nba7816bf\n"}) {
    EXPECT_EQ(DecodeDigest(text), bytes) << text;
  }
  const std::string full = kAbcDigest;
  // DecodeDigest does not enforce a length: 64 digits give 32 bytes, 62 give 31 and 66 give 33, so
  // refusing a digest of the wrong size is left to its callers.
  EXPECT_EQ(DecodeDigest(full).size(), 32);
  EXPECT_EQ(DecodeDigest(full.substr(0, 62)).size(), 31);
  EXPECT_EQ(DecodeDigest(full + "00").size(), 33);
  EXPECT_TRUE(DecodeDigest("").isEmpty());
}

TEST(Sha256OfTest, HashesTheWholeImage) {
  const ScratchDir dir;
  const std::vector<std::pair<std::string, const char*>> known = {{"abc", kAbcDigest}, {"", kEmptyDigest}};
  for (const auto& [content, digest] : known) {
    const platform::SealedImage image = platform::SealedImage::Take(dir.WriteFile("package", content));
    EXPECT_EQ(Sha256Of(image), DecodeDigest(digest)) << content;
  }
  // Larger than one read chunk: every chunk must reach the hash, in order.
  std::string large(3 << 20, 'a');
  // The single 'b' at offset 1048581, inside the second MiB, makes the chunks differ, so a hash
  // that dropped or reordered chunks would not match the one taken over the whole string at once.
  large[(1 << 20) + 5] = 'b';
  const platform::SealedImage image = platform::SealedImage::Take(dir.WriteFile("large", large));
  EXPECT_EQ(Sha256Of(image), QCryptographicHash::hash(QByteArray::fromStdString(large), QCryptographicHash::Sha256));
}

TEST(Sha256OfTest, AnImageThatWasNotTakenHasNoDigest) {
  const ScratchDir dir;
  EXPECT_FALSE(Sha256Of(platform::SealedImage::Take(dir / "missing")).has_value());
}

}  // namespace
}  // namespace varnix::update_helper
