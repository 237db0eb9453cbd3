/*
 * Checks the JSON-RPC 2.0 line codec. DecodeAutomationLine turns one line into a request, a
 * notification or a response, or else into a failure that carries an error code, a message and
 * whatever id could still be recovered. EncodeAutomationMessage writes compact lines with sorted
 * keys and a closing newline, and AutomationErrorName maps codes to short names. The round-trip
 * test ties encoder and decoder together: re-encoding a decoded line must give the same bytes.
 */
#include "cli/protocol.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace varnix::automation {
namespace {

// One refused line and what the decoder must report for it. id is the id the result must expose;
// it is Null when the line has no usable string or number id.
struct FailureCase {
  const char* line;
  int code;
  const char* message;  // nullptr: only the prefix "invalid JSON at offset " is checked
  QJsonValue id;
};

// Every case must yield a failure and no message, never both, with data left undefined. The table
// shows the order of checks: syntax (-32700), object shape, the jsonrpc version, method, id,
// params (-32602), message kind, then error shape. The id is still recovered when a later rule
// fails; for example, id 4 is reported although jsonrpc is the number 2.0.
TEST(DecodeAutomationLine, RefusesMalformedLinesWithCodeTextAndId) {
  const FailureCase cases[] = {
      {"", -32700, nullptr, QJsonValue::Null},
      {"{\"jsonrpc\":", -32700, nullptr, QJsonValue::Null},
      {"[1,2]", -32600, "the message must be a JSON object", QJsonValue::Null},
      {"{}", -32600, "the jsonrpc member must be \"2.0\"", QJsonValue::Null},
      {R"({"jsonrpc":2.0,"id":4,"method":"m"})", -32600, "the jsonrpc member must be \"2.0\"", 4},
      {R"({"jsonrpc":"1.0","id":"x","result":1})", -32600, "the jsonrpc member must be \"2.0\"", "x"},
      {R"({"jsonrpc":"2.0","id":5,"method":""})", -32600, "the method member must be a non-empty string", 5},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", -32600, "the method member must be a non-empty string", 5},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", -32600, "the id member must be a string or a number",
       QJsonValue::Null},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", -32600, "the id member must be a string or a number",
       QJsonValue::Null},
      {R"({"jsonrpc":"2.0","id":6,"method":"m","params":[]})", -32602, "the params member must be a JSON object", 6},
      {R"({"jsonrpc":"2.0","method":"m","params":"p"})", -32602, "the params member must be a JSON object",
       QJsonValue::Null},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})", -32600,
       "the message is not a request, a response, or a notification", 1},
      {R"({"jsonrpc":"2.0","id":1})", -32600, "the message is not a request, a response, or a notification", 1},
      {R"({"jsonrpc":"2.0","result":1})", -32600, "the message is not a request, a response, or a notification",
       QJsonValue::Null},
      {R"({"jsonrpc":"2.0","id":true,"result":1})", -32600,
       "the message is not a request, a response, or a notification", QJsonValue::Null},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":1.5,"message":"m"}})", -32600,
       "the error member must have an integer code and a string message", 2},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":2147483648,"message":"m"}})", -32600,
       "the error member must have an integer code and a string message", 2},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-2147483649,"message":"m"}})", -32600,
       "the error member must have an integer code and a string message", 2},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":"1","message":"m"}})", -32600,
       "the error member must have an integer code and a string message", 2},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":1}})", -32600,
       "the error member must have an integer code and a string message", 2},
      {R"({"jsonrpc":"2.0","id":2,"error":"bad"})", -32600,
       "the error member must have an integer code and a string message", 2},
  };
  for (const FailureCase& c : cases) {
    // The whole table runs in one loop, so the trace labels any failed expectation with its input
    // line.
    SCOPED_TRACE(c.line);
    const AutomationDecodeResult result = DecodeAutomationLine(c.line);
    ASSERT_FALSE(result.message.has_value());
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->code, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(result.failure->message.toStdString(), c.message);
    } else {
      EXPECT_TRUE(result.failure->message.startsWith("invalid JSON at offset "))
          << result.failure->message.toStdString();
    }
    EXPECT_TRUE(result.failure->data.isUndefined());
    // An id of true is treated as unusable and reported as Null. The id 1 of a message that has
    // both result and error is kept.
    EXPECT_EQ(result.id, c.id);
  }
}

// The message joins the parser's offset and, after a colon, the parser's own wording.
TEST(DecodeAutomationLine, SyntaxErrorNamesTheOffsetAndTheParserText) {
  const AutomationDecodeResult result = DecodeAutomationLine("{\"a\" 1}");
  ASSERT_TRUE(result.failure.has_value());
  EXPECT_EQ(result.failure->message.toStdString(), "invalid JSON at offset 6: missing name separator");
}

// One block per message kind. Extra top-level members are ignored, a missing params becomes an
// empty object, and a null id with a null result still counts as a response. A trailing carriage
// return is tolerated. The error response keeps its data, ignores unknown error members and
// accepts INT32_MIN as a code; its result stays undefined rather than null, so undefined marks
// absence. Together with the refused codes 2147483648 and -2147483649, this pins the code range to
// 32 bits.
TEST(DecodeAutomationLine, ReadsRequestsNotificationsAndResponses) {
  {
    const auto result = DecodeAutomationLine(R"({"jsonrpc":"2.0","id":"r1","method":"a.b","params":{"x":1}})");
    ASSERT_TRUE(result.message.has_value());
    const auto& request = std::get<AutomationRequest>(*result.message);
    EXPECT_EQ(request.id, QJsonValue("r1"));
    EXPECT_EQ(request.method, "a.b");
    EXPECT_EQ(request.params, (QJsonObject{{"x", 1}}));
    EXPECT_EQ(result.id, QJsonValue("r1"));
  }
  {
    const auto result = DecodeAutomationLine(R"({"jsonrpc":"2.0","method":"note","extra":true})");
    const auto& notification = std::get<AutomationNotification>(*result.message);
    EXPECT_EQ(notification.method, "note");
    EXPECT_TRUE(notification.params.isEmpty());
    EXPECT_TRUE(result.id.isNull());
  }
  {
    const auto result = DecodeAutomationLine(R"({"jsonrpc":"2.0","id":null,"result":null})");
    const auto& response = std::get<AutomationResponse>(*result.message);
    EXPECT_TRUE(response.id.isNull());
    EXPECT_TRUE(response.result.isNull());
    EXPECT_FALSE(response.error.has_value());
  }
  {
    const auto result = DecodeAutomationLine(
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-2147483648,\"message\":\"m\",\"data\":[1],\"x\":0}}\r");
    const auto& response = std::get<AutomationResponse>(*result.message);
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->code, INT32_MIN);
    EXPECT_EQ(response.error->data, QJsonValue(QJsonArray{1}));
    EXPECT_TRUE(response.result.isUndefined());
    EXPECT_EQ(result.id, QJsonValue(3));
  }
}

// Keys come out sorted (id, jsonrpc, method, params), compact, with exactly one newline. An
// undefined result with no error is written as null, so a response always has a result or an error
// member. Undefined error data is omitted, while null data is written.
TEST(EncodeAutomationMessage, WritesCompactSortedLines) {
  EXPECT_EQ(EncodeAutomationMessage(AutomationRequest{7, "m", {{"z", 1}, {"a", 2}}}),
            R"({"id":7,"jsonrpc":"2.0","method":"m","params":{"a":2,"z":1}})"
            "\n");
  EXPECT_EQ(EncodeAutomationMessage(AutomationNotification{"n", {}}), R"({"jsonrpc":"2.0","method":"n","params":{}})"
                                                                      "\n");
  EXPECT_EQ(EncodeAutomationMessage(AutomationResponse{"a", QJsonValue::Undefined, std::nullopt}),
            R"({"id":"a","jsonrpc":"2.0","result":null})"
            "\n");
  EXPECT_EQ(EncodeAutomationMessage(
                AutomationResponse{1, QJsonValue::Undefined, AutomationError{-32006, "late", QJsonValue::Undefined}}),
            R"({"error":{"code":-32006,"message":"late"},"id":1,"jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(EncodeAutomationMessage(
                AutomationResponse{QJsonValue::Null, QJsonValue::Undefined, AutomationError{1, "", QJsonValue::Null}}),
            R"({"error":{"code":1,"data":null,"message":""},"id":null,"jsonrpc":"2.0"})"
            "\n");
}

// The line is decoded without its newline and then re-encoded. Byte equality shows that no member
// is lost or reordered across the pair.
TEST(EncodeAutomationMessage, RoundTripsThroughTheDecoder) {
  const AutomationMessage messages[] = {
      AutomationRequest{"id-1", "session.describe", {{"timeout_ms", 100}}},
      AutomationResponse{42, QJsonObject{{"k", "v"}}, std::nullopt},
      AutomationNotification{"demo.event", {{"index", 3}}},
  };
  for (const AutomationMessage& message : messages) {
    const QByteArray line = EncodeAutomationMessage(message);
    ASSERT_TRUE(line.endsWith('\n'));
    const auto decoded = DecodeAutomationLine(line.chopped(1));
    ASSERT_TRUE(decoded.message.has_value()) << line.toStdString();
    EXPECT_EQ(EncodeAutomationMessage(*decoded.message), line);
  }
}

// -32001 to -32007 each have their own name. The neighbours -32000 and -32008, and 0, fall back to
// unknown_error, so the mapping is by exact code, not by range.
TEST(AutomationErrorName, NamesEveryKnownCode) {
  const std::pair<int, const char*> names[] = {
      {-32700, "parse_error"},    {-32600, "invalid_request"},  {-32601, "method_not_found"},
      {-32602, "invalid_params"}, {-32603, "internal_error"},   {-32001, "not_ready"},
      {-32002, "rejected"},       {-32003, "control_not_held"}, {-32004, "control_revoked_by_user"},
      {-32005, "busy"},           {-32006, "timeout"},          {-32007, "failed"},
      {0, "unknown_error"},       {-32000, "unknown_error"},    {-32008, "unknown_error"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(AutomationErrorName(code).toStdString(), name) << code;
}

}  // namespace
}  // namespace varnix::automation
