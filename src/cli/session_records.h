// Session record files: reading, validation, liveness, probing and the choice of a session.
#pragma once

#include "cli/options.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace varnix::cli {

inline constexpr int kSupportedProtocolVersion = 1;

struct SessionRecord {
  int protocol_version = 0;
  QString session_name;
  QString socket_name;
  int64_t pid = 0;
  QString host_mode;
  QString project_path;
  QDateTime started_at;
};

struct SessionFileEntry {
  QString path;
  std::optional<SessionRecord> record;
  QString error;  // why the record could not be read; empty when it could
  bool stale = false;
};

bool IsValidSessionName(const QString& name);
QString SessionRecordPath(const QString& dir, const QString& name);
std::optional<SessionRecord> ReadSessionRecord(const QString& path, QString* error);
// The "*.json" files of the directory, sorted by name; a missing directory gives none.
QList<SessionFileEntry> ListSessionFiles(const QString& dir);
bool IsProcessRunning(int64_t pid);
// Marks the live version-1 entries stale that do not answer a ping, one after another.
void ProbeSessionFiles(QList<SessionFileEntry>& entries);
QString SessionStateName(const SessionFileEntry& entry);
std::optional<SessionRecord> SelectSession(const CliOptions& options, QString& error);

}  // namespace varnix::cli
