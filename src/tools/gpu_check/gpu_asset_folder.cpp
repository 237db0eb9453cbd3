/*
 * Checks an installed asset folder against its "runtime-assets.sha256" list. Each line of the list
 * is parsed into a digest and a relative path, and the path is checked against earlier lines. The
 * listed file under the folder is then opened, hashed with SHA-256 and compared with the digest.
 * The listed paths are returned in file order, and the first failure throws std::runtime_error.
 */
#include "tools/gpu_check/gpu_asset_folder.h"

#include <QCryptographicHash>
#include <QFile>

#include <stdexcept>
#include <unordered_set>

namespace varnix::gpu_check {
namespace {

constexpr qsizetype kDigestLength = 64;
// The path begins after the 64 digest characters and the two separating spaces, so at index 66.
constexpr qsizetype kPathStart = kDigestLength + 2;

[[noreturn]] void Fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// Only a leading "/" makes a path absolute here: Qt would also take a name beginning with ":" for a
// resource path, but that is a valid relative file name.
bool IsValidAssetPath(const QString& path) {
  // Paths are joined to the folder with "/", so rejecting a leading slash and any ".." part keeps
  // every asset inside the folder.
  if (path.startsWith(QLatin1Char('/'))) return false;
  for (const QString& part : path.split(QLatin1Char('/'))) {
    if (part == QLatin1String("..")) return false;
  }
  return true;
}

}  // namespace

GpuAssetEntry ParseGpuAssetChecksumLine(const QByteArray& line) {
  const QByteArray stripped = line.trimmed();
  // After trimming, a line needs at least 67 bytes: 64 digest characters, exactly two spaces at 64
  // and 65, and at least one path character.
  if (stripped.size() <= kPathStart || stripped.mid(kDigestLength, 2) != "  ") {
    Fail(QStringLiteral("Invalid GPU asset checksum entry"));
  }
  GpuAssetEntry entry{stripped.left(kDigestLength), QString::fromUtf8(stripped.mid(kPathStart))};
  if (!IsValidAssetPath(entry.path)) Fail(QStringLiteral("Invalid GPU asset path: ") + entry.path);
  return entry;
}

std::vector<std::string> VerifyGpuAssetFolder(const QString& asset_folder) {
  const QString list_path = asset_folder + QStringLiteral("/runtime-assets.sha256");
  QFile list(list_path);
  if (!list.open(QIODevice::ReadOnly)) Fail(QStringLiteral("Cannot read ") + list_path);

  std::vector<std::string> inventory;
  std::unordered_set<std::string> seen;
  while (!list.atEnd()) {
    const GpuAssetEntry entry = ParseGpuAssetChecksumLine(list.readLine());
    const QString& path = entry.path;
    // Duplicates are found by exact path text.
    if (!seen.insert(path.toStdString()).second) Fail(QStringLiteral("Duplicate GPU asset: ") + path);

    const QString file_path = asset_folder + QLatin1Char('/') + path;
    QFile asset(file_path);
    if (!asset.open(QIODevice::ReadOnly)) Fail(QStringLiteral("Missing GPU asset: ") + file_path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The hash reads the whole opened file through the device.
    if (!hash.addData(&asset)) Fail(QStringLiteral("Cannot hash GPU asset: ") + file_path);
    // Exact text comparison: the list must carry lower-case digits, as sha256sum writes them.
    if (hash.result().toHex() != entry.digest) Fail(QStringLiteral("GPU asset differs from build input: ") + file_path);
    inventory.push_back(path.toStdString());
  }
  // An empty list is a failure rather than an empty inventory, so a file with no lines never
  // passes.
  if (inventory.empty()) Fail(QStringLiteral("GPU asset checksum list is empty"));
  return inventory;
}

}  // namespace varnix::gpu_check
