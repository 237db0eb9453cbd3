// SHA-256 digests of update packages.
#pragma once

#include <QByteArray>
#include <optional>
#include <string>

#include "platform/sealed_image.h"

namespace varnix::update_helper {

// Hexadecimal text to bytes; characters that are not hexadecimal digits are skipped.
QByteArray DecodeDigest(const std::string& hex);

// SHA-256 of every byte of `image`; nullopt when the image cannot be read.
std::optional<QByteArray> Sha256Of(const platform::SealedImage& image);

}  // namespace varnix::update_helper
