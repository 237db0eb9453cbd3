// ReadSessionRecord on arbitrary file contents: never crashes, and an accepted record holds what
// the validation promises.
#include "cli/session_records.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One directory serves the whole run; the file is truncated and rewritten for each input.
  static const QTemporaryDir directory;
  const QString path = directory.filePath("fuzz.json");
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  QString error;
  const auto record = varnix::cli::ReadSessionRecord(path, &error);
  // Exactly one of record and error may be present.
  if (record.has_value() == !error.isEmpty()) std::abort();
  // The file is always named fuzz.json, so any accepted record must carry session_name "fuzz".
  if (record && (record->session_name != "fuzz" || record->pid < 1 || record->protocol_version < 1 ||
                 record->socket_name.isEmpty() || !record->started_at.isValid() ||
                 (record->host_mode != "headless" && record->host_mode != "gui"))) {
    std::abort();
  }
  return 0;
}
