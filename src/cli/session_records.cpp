/*
 * Reads and validates the JSON session records in the session directory, one "<name>.json" file
 * per session, and decides which sessions are live. ReadSessionRecord opens only regular files,
 * parses them, checks every field through RecordDefect and converts the result. ListSessionFiles
 * applies it to each JSON file and marks records whose process is gone as stale. ProbeSessionFiles
 * then pings the rest. SessionStateName names each entry's state. SelectSession uses a named
 * record directly, or otherwise requires exactly one live session.
 */
#include "cli/session_records.h"

#include "cli/session_connection.h"
#include "platform/process.h"
#include "platform/regular_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace varnix::cli {
namespace {

constexpr double kMaxPid = 9007199254740992.0;  // 2^53, the largest exactly representable integer

bool IsPositiveInteger(const QJsonValue& value, double max) {
  if (!value.isDouble()) return false;
  const double number = value.toDouble();
  // 3.0 passes, while 3.5 fails the truncation test and 0 fails the lower bound. NaN fails every
  // comparison.
  return number >= 1 && number <= max && number == std::trunc(number);
}

// The reason a record object is refused, or an empty text when it is valid.
QString RecordDefect(const QJsonObject& object, const QString& path) {
  // The upper bound is the largest int, so the cast in ReadSessionRecord loses nothing.
  if (!IsPositiveInteger(object.value("protocol_version"), 2147483647.0)) {
    return "'protocol_version' is not a positive integer";
  }
  if (!IsPositiveInteger(object.value("pid"), kMaxPid)) return "'pid' is not a positive integer";
  for (const char* key : {"session_name", "socket_name", "host_mode", "started_at"}) {
    // toString() gives an empty text for a missing or non-string value, so one test refuses
    // missing, wrong-type and empty fields alike.
    if (object.value(key).toString().isEmpty()) return QString("'%1' is not a non-empty string").arg(key);
  }
  // project_path may be empty, but it must be present as a string.
  if (!object.value("project_path").isString()) return "'project_path' is not a string";
  const QString name = object.value("session_name").toString();
  if (!IsValidSessionName(name)) return "'session_name' is not a valid session name";
  // The file must be named after its session, so a lookup by name through SessionRecordPath finds
  // the record that claims that name.
  if (QFileInfo(path).fileName() != name + ".json") return QString("the file name is not '%1.json'").arg(name);
  const QString mode = object.value("host_mode").toString();
  if (mode != "headless" && mode != "gui") return "'host_mode' is neither 'headless' nor 'gui'";
  // The format here is the one used for the conversion below, so a record that passes converts to
  // a valid time.
  if (!QDateTime::fromString(object.value("started_at").toString(), Qt::ISODateWithMs).isValid()) {
    return "'started_at' is not an ISO 8601 date and time";
  }
  return {};
}

}  // namespace

bool IsValidSessionName(const QString& name) {
  // Anchored for real: "$" alone would accept a trailing line feed.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[A-Za-z0-9._-]{1,64}"));
  // "." and ".." match the character class, yet they are refused because the name becomes part of
  // a file name. "a.b-1" passes, and a 65-character name fails.
  return name != "." && name != ".." && pattern.match(name).hasMatch();
}

QString SessionRecordPath(const QString& dir, const QString& name) {
  return QDir(dir).absoluteFilePath(name + ".json");
}

std::optional<SessionRecord> ReadSessionRecord(const QString& path, QString* error) {
  const auto refuse = [error](const QString& text) -> std::optional<SessionRecord> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  // Only a regular file is read: a FIFO would block the open until a writer comes, a device may never end.
  std::string open_error;
  const platform::UniqueFd fd = platform::OpenRegularFileForReading(QFile::encodeName(path).toStdString(), open_error);
  QFile file;
  // The descriptor belongs to the UniqueFd, so QFile must not close it as well.
  if (fd.get() < 0 || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    const QString reason = fd.get() < 0 ? QString::fromStdString(open_error) : file.errorString();
    return refuse(QString("cannot read '%1': %2").arg(path, reason));
  }
  QJsonParseError parse_error{};
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse_error);
  if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
    return refuse(QString("'%1' is not a JSON object").arg(path));
  }
  const QJsonObject object = document.object();
  const QString defect = RecordDefect(object, path);
  if (!defect.isEmpty()) return refuse(QString("'%1' is not an Varnix session record: %2").arg(path, defect));

  SessionRecord record;
  // These values come from fields RecordDefect has already checked, so they are integral and in
  // range.
  record.protocol_version = static_cast<int>(object.value("protocol_version").toDouble());
  record.pid = static_cast<int64_t>(object.value("pid").toDouble());
  record.session_name = object.value("session_name").toString();
  record.socket_name = object.value("socket_name").toString();
  record.host_mode = object.value("host_mode").toString();
  record.project_path = object.value("project_path").toString();
  record.started_at = QDateTime::fromString(object.value("started_at").toString(), Qt::ISODateWithMs);
  return record;
}

QList<SessionFileEntry> ListSessionFiles(const QString& dir) {
  // Hidden files are included. Sorting here instead of in QDir gives a fixed order by file name.
  QFileInfoList files =
      QDir(dir).entryInfoList({"*.json"}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
  std::sort(files.begin(), files.end(),
            [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
  QList<SessionFileEntry> entries;
  for (const QFileInfo& file : files) {
    SessionFileEntry entry;
    entry.path = file.absoluteFilePath();
    entry.record = ReadSessionRecord(entry.path, &entry.error);
    // Only readable records can be stale. An unreadable entry keeps stale false and carries its
    // reason in error.
    entry.stale = entry.record && !IsProcessRunning(entry.record->pid);
    entries.append(entry);
  }
  return entries;
}

bool IsProcessRunning(int64_t pid) { return platform::IsProcessAlive(pid); }

void ProbeSessionFiles(QList<SessionFileEntry>& entries) {
  for (SessionFileEntry& entry : entries) {
    // Entries that are unreadable, use another protocol version or are already stale get no ping,
    // so only records whose process runs are probed.
    if (!entry.record || entry.record->protocol_version != kSupportedProtocolVersion || entry.stale) continue;
    if (!PingSession(*entry.record)) entry.stale = true;
  }
}

QString SessionStateName(const SessionFileEntry& entry) {
  // The checks run in order, so an unreadable record is never reported as stale.
  if (!entry.record) return "unreadable";
  if (entry.record->protocol_version != kSupportedProtocolVersion) return "unsupported-protocol";
  return entry.stale ? "stale" : "live";
}

std::optional<SessionRecord> SelectSession(const CliOptions& options, QString& error) {
  // A named session is checked only for its process and version, not pinged.
  if (!options.session.isEmpty()) {
    if (!IsValidSessionName(options.session)) {
      error = QString("invalid session name '%1'").arg(options.session);
      return std::nullopt;
    }
    QString read_error;
    const auto record = ReadSessionRecord(SessionRecordPath(options.session_dir, options.session), &read_error);
    if (!record) {
      error = QString("no session named '%1' in '%2' (%3)").arg(options.session, options.session_dir, read_error);
      return std::nullopt;
    }
    if (record->protocol_version != kSupportedProtocolVersion) {
      error = QString("session '%1' uses protocol version %2; this varnix-cli supports version %3")
                  .arg(record->session_name, QString::number(record->protocol_version),
                       QString::number(kSupportedProtocolVersion));
      return std::nullopt;
    }
    if (!IsProcessRunning(record->pid)) {
      error = QString("session '%1' is stale: process %2 does not run")
                  .arg(record->session_name, QString::number(record->pid));
      return std::nullopt;
    }
    return record;
  }

  QList<SessionFileEntry> entries = ListSessionFiles(options.session_dir);
  ProbeSessionFiles(entries);
  QList<SessionRecord> candidates;
  for (const SessionFileEntry& entry : entries) {
    // Only entries that passed the process check and answered a ping are candidates.
    if (SessionStateName(entry) == "live") candidates.append(*entry.record);
  }
  if (candidates.isEmpty()) {
    error = QString("no live session in '%1'").arg(options.session_dir);
    return std::nullopt;
  }
  // Several live sessions make an error listing all their names, in file-name order.
  if (candidates.size() > 1) {
    QStringList names;
    for (const SessionRecord& record : candidates) names.append(record.session_name);
    error = QString("several live sessions; select one with --session: %1").arg(names.join(", "));
    return std::nullopt;
  }
  return candidates.first();
}

}  // namespace varnix::cli
