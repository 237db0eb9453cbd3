// JSON-RPC 2.0 messages exchanged with editor sessions, one JSON object per line.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <variant>

namespace varnix::automation {

struct AutomationError {
  int code = 0;
  QString message;
  QJsonValue data = QJsonValue(QJsonValue::Undefined);  // undefined when absent
};

struct AutomationRequest {
  QJsonValue id;  // string or number
  QString method;
  QJsonObject params;
};

struct AutomationResponse {
  QJsonValue id;                                          // string, number or null
  QJsonValue result = QJsonValue(QJsonValue::Undefined);  // undefined when `error` is set
  std::optional<AutomationError> error;
};

struct AutomationNotification {
  QString method;
  QJsonObject params;
};

using AutomationMessage = std::variant<AutomationRequest, AutomationResponse, AutomationNotification>;

struct AutomationDecodeResult {
  std::optional<AutomationMessage> message;
  std::optional<AutomationError> failure;  // set exactly when `message` is not
  QJsonValue id;                           // the line's id when readable as string or number, else null
};

// Decodes one line (without its line feed); never throws.
AutomationDecodeResult DecodeAutomationLine(const QByteArray& line);
// Compact JSON with keys in ascending order, followed by one line feed.
QByteArray EncodeAutomationMessage(const AutomationMessage& message);
QString AutomationErrorName(int code);
std::optional<AutomationError> ParseAutomationError(const QJsonValue& value);

}  // namespace varnix::automation
