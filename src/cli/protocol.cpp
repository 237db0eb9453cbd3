/*
 * Decodes and encodes line-delimited JSON-RPC 2.0 messages. DecodeAutomationLine sorts an object
 * into a request, a notification or a response by its members, checking them in a fixed order. On
 * failure it returns a JSON-RPC error code together with whatever id it could read, so a reply can
 * name the request. EncodeAutomationMessage writes the reverse, and ParseAutomationError checks
 * the error member of a response.
 */
#include "cli/protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace varnix::automation {
namespace {

AutomationDecodeResult Fail(int code, const QString& text, const QJsonValue& id) {
  AutomationDecodeResult result;
  result.failure = AutomationError{code, text, QJsonValue(QJsonValue::Undefined)};
  result.id = id;
  return result;
}

AutomationDecodeResult Succeed(AutomationMessage message, const QJsonValue& id) {
  AutomationDecodeResult result;
  result.message = std::move(message);
  result.id = id;
  return result;
}

// Only strings and numbers count as ids; a null id is accepted only in responses, where it is
// checked separately.
bool IsIdValue(const QJsonValue& value) { return value.isString() || value.isDouble(); }

QJsonObject ErrorObject(const AutomationError& error) {
  QJsonObject object{{"code", error.code}, {"message", error.message}};
  if (!error.data.isUndefined()) object.insert("data", error.data);
  return object;
}

}  // namespace

AutomationDecodeResult DecodeAutomationLine(const QByteArray& line) {
  QByteArray bytes = line;
  // A line that ended in CR LF still carries its CR, which is dropped before parsing.
  if (bytes.endsWith('\r')) bytes.chop(1);

  QJsonParseError parse_error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
  if (parse_error.error != QJsonParseError::NoError) {
    return Fail(
        -32700,
        QString("invalid JSON at offset %1: %2").arg(QString::number(parse_error.offset), parse_error.errorString()),
        QJsonValue::Null);
  }
  if (!document.isObject()) return Fail(-32600, "the message must be a JSON object", QJsonValue::Null);

  const QJsonObject object = document.object();
  const bool has_id = object.contains("id");
  const QJsonValue raw_id = object.value("id");
  // A malformed id, such as an object or true, is reported as null, so even a failure can be
  // answered.
  const QJsonValue id = IsIdValue(raw_id) ? raw_id : QJsonValue(QJsonValue::Null);

  // This is checked before the kind of message, so a wrong version fails with -32600 even when the
  // request is otherwise valid.
  if (object.value("jsonrpc") != QJsonValue("2.0")) return Fail(-32600, "the jsonrpc member must be \"2.0\"", id);

  if (object.contains("method")) {
    const QJsonValue method = object.value("method");
    if (!method.isString() || method.toString().isEmpty()) {
      return Fail(-32600, "the method member must be a non-empty string", id);
    }
    // Here the id's own type is wrong, so the failure cannot echo it.
    if (has_id && !IsIdValue(raw_id))
      return Fail(-32600, "the id member must be a string or a number", QJsonValue::Null);
    const bool has_params = object.contains("params");
    if (has_params && !object.value("params").isObject()) {
      return Fail(-32602, "the params member must be a JSON object", id);
    }
    const QJsonObject params = object.value("params").toObject();
    // The presence of an id alone decides the kind: {"method": "x", "id": 1} is a request and
    // {"method": "x"} is a notification. Absent params become an empty object.
    if (has_id) return Succeed(AutomationRequest{id, method.toString(), params}, id);
    return Succeed(AutomationNotification{method.toString(), params}, QJsonValue::Null);
  }

  const bool has_result = object.contains("result");
  const bool has_error = object.contains("error");
  // A response needs exactly one of result and error, and an id that is null, a string or a
  // number. A message with both members, or with neither, fails with -32600.
  if (has_result == has_error || !has_id || !(raw_id.isNull() || IsIdValue(raw_id))) {
    return Fail(-32600, "the message is not a request, a response, or a notification", id);
  }
  AutomationResponse response;
  // The raw id is kept here rather than the filtered one, so a null id stays null.
  response.id = raw_id;
  if (has_error) {
    response.error = ParseAutomationError(object.value("error"));
    if (!response.error) return Fail(-32600, "the error member must have an integer code and a string message", id);
  } else {
    response.result = object.value("result");
  }
  return Succeed(std::move(response), id);
}

QByteArray EncodeAutomationMessage(const AutomationMessage& message) {
  QJsonObject object{{"jsonrpc", "2.0"}};
  if (const auto* request = std::get_if<AutomationRequest>(&message)) {
    object.insert("id", request->id);
    object.insert("method", request->method);
    object.insert("params", request->params);
  } else if (const auto* response = std::get_if<AutomationResponse>(&message)) {
    object.insert("id", response->id);
    if (response->error) {
      object.insert("error", ErrorObject(*response->error));
    } else {
      // An unset result is written as null, so the result member is always present.
      object.insert("result", response->result.isUndefined() ? QJsonValue(QJsonValue::Null) : response->result);
    }
  } else {
    const auto& notification = std::get<AutomationNotification>(message);
    object.insert("method", notification.method);
    object.insert("params", notification.params);
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QString AutomationErrorName(int code) {
  switch (code) {
    case -32700: return "parse_error";
    case -32600: return "invalid_request";
    case -32601: return "method_not_found";
    case -32602: return "invalid_params";
    case -32603: return "internal_error";
    case -32001: return "not_ready";
    case -32002: return "rejected";
    case -32003: return "control_not_held";
    case -32004: return "control_revoked_by_user";
    case -32005: return "busy";
    case -32006: return "timeout";
    case -32007: return "failed";
    default: return "unknown_error";
  }
}

// Example: code 3.0 gives 3, while 3.5 or 4e9 fail, as does a missing or non-string message. A
// data member of any JSON type is kept.
std::optional<AutomationError> ParseAutomationError(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const QJsonValue code = object.value("code");
  const QJsonValue message = object.value("message");
  if (!code.isDouble() || !message.isString()) return std::nullopt;
  const double number = code.toDouble();
  if (!std::isfinite(number) || number != std::trunc(number) || number < -2147483648.0 || number > 2147483647.0) {
    return std::nullopt;
  }
  AutomationError error{static_cast<int>(number), message.toString(), QJsonValue(QJsonValue::Undefined)};
  if (object.contains("data")) error.data = object.value("data");
  return error;
}

}  // namespace varnix::automation
