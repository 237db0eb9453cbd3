// Any bytes as one checksum list line: either a clear error, or an entry whose path cannot leave the
// asset folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <QStringList>

#include "tools/gpu_check/gpu_asset_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray line(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const varnix::gpu_check::GpuAssetEntry entry = varnix::gpu_check::ParseGpuAssetChecksumLine(line);
    if (entry.digest.size() != 64 || entry.path.isEmpty() || entry.path.startsWith(QLatin1Char('/'))) std::abort();
    for (const QString& part : entry.path.split(QLatin1Char('/'))) {
      if (part == QLatin1String("..")) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
