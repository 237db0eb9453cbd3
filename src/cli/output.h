// Console output of varnix-cli: the only writers to standard output and error.
#pragma once

#include <QJsonValue>
#include <QString>

namespace varnix::cli {

extern const char kUsageText[];

void WriteStdout(const QString& text);
void WriteStderr(const QString& text);
// "varnix-cli: <message>", a blank line and the usage text on standard error; returns 4.
int PrintUsageError(const QString& message);
// Objects and arrays compact or indented (four blanks per level); scalars always compact.
QString JsonToText(const QJsonValue& value, bool compact);

}  // namespace varnix::cli
