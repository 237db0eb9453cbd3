/*
 * Decodes hexadecimal digest text and computes SHA-256 over a sealed image, which feeds its bytes
 * chunk by chunk to the ReadAll callback.
 */
#include "tools/update_helper/digest.h"

#include <QByteArrayView>
#include <QCryptographicHash>

namespace varnix::update_helper {

QByteArray DecodeDigest(const std::string& hex) { return QByteArray::fromHex(QByteArray::fromStdString(hex)); }

std::optional<QByteArray> Sha256Of(const platform::SealedImage& image) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  const bool complete = image.ReadAll(
      [&hash](const char* data, size_t size) { hash.addData(QByteArrayView(data, static_cast<qsizetype>(size))); });
  // A partial read gives no digest at all, never a hash of only part of the image.
  if (!complete) return std::nullopt;
  return hash.result();
}

}  // namespace varnix::update_helper
