/*
 * Talks to a session over one local socket without an event loop. ConnectSession opens the socket.
 * CallSession writes one encoded request under a fresh id, then pulls messages through ReadMessage
 * until the matching response arrives. ReadMessage cuts newline-terminated lines from the
 * connection's buffer, blocking in short waits until it has a line, the socket closes or the
 * deadline passes. The buffer and next_id carry state from call to call, and each failure leaves
 * its reason in connection.error. PingSession combines both into a short liveness check.
 */
#include "cli/session_connection.h"

#include <algorithm>

namespace varnix::cli {
namespace {

constexpr int kReadSliceMs = 1000;  // a closed connection is noticed within this time

// Numbers are compared by their double value, so an id sent as the integer 7 matches one decoded
// as 7.0. Other kinds use plain QJsonValue equality.
bool SameId(const QJsonValue& a, const QJsonValue& b) {
  if (a.isDouble() && b.isDouble()) return a.toDouble() == b.toDouble();
  return a == b;
}

void AppendAvailable(SessionConnection& connection) { connection.buffer.append(connection.socket.readAll()); }

}  // namespace

bool ConnectSession(SessionConnection& connection, const QString& socket_name, int wait_ms) {
  connection.socket.connectToServer(socket_name, QIODevice::ReadWrite);
  if (connection.socket.waitForConnected(wait_ms)) return true;
  connection.error = QString("cannot connect to socket '%1': %2").arg(socket_name, connection.socket.errorString());
  return false;
}

std::optional<automation::AutomationResponse> CallSession(SessionConnection& connection, const QString& method,
                                                          const QJsonObject& params, int64_t wait_ms) {
  // Ids start at 1 and grow with each call on this connection, so a late answer to an earlier
  // timed-out call does not match this one and is dropped.
  const QJsonValue id(static_cast<qint64>(connection.next_id++));
  connection.socket.write(automation::EncodeAutomationMessage(automation::AutomationRequest{id, method, params}));
  connection.socket.flush();
  const QDeadlineTimer deadline = wait_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(wait_ms);
  for (;;) {
    auto message = ReadMessage(connection, deadline);
    if (!message) return std::nullopt;
    auto* response = std::get_if<automation::AutomationResponse>(&*message);
    // A response with a null id is also taken as the answer. Other ids and non-response messages
    // are dropped, and the loop reads on.
    if (response != nullptr && (response->id.isNull() || SameId(response->id, id))) return std::move(*response);
  }
}

std::optional<automation::AutomationMessage> ReadMessage(SessionConnection& connection,
                                                         const QDeadlineTimer& deadline) {
  for (;;) {
    const qsizetype line_end = connection.buffer.indexOf('\n');
    if (line_end >= 0) {
      const QByteArray line = connection.buffer.left(line_end);
      // Only the consumed line and its newline leave the buffer. Bytes after it stay for the next
      // read.
      connection.buffer.remove(0, line_end + 1);
      if (line.trimmed().isEmpty()) continue;
      automation::AutomationDecodeResult decoded = automation::DecodeAutomationLine(line);
      // The bad line has already been removed, so a later read continues with the next line.
      if (!decoded.message) {
        connection.error = QString("the session sent an invalid line: %1").arg(decoded.failure->message);
        return std::nullopt;
      }
      return std::move(*decoded.message);
    }
    // Bytes that have already arrived are taken before the state check, so a line sent just before
    // a close is still read.
    if (connection.socket.bytesAvailable() > 0) {
      AppendAvailable(connection);
      continue;
    }
    if (connection.socket.state() != QLocalSocket::ConnectedState) {
      connection.error = "the session closed the connection";
      return std::nullopt;
    }
    if (deadline.hasExpired()) {
      connection.error = "no answer from the session within the wait time";
      return std::nullopt;
    }
    // With 350 ms left the wait is 350 ms, and with 5000 ms left it is 1000 ms. A deadline of
    // Forever waits in 1000 ms slices.
    const int slice = deadline.isForever()
                          ? kReadSliceMs
                          : static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, kReadSliceMs));
    // A timed-out wait just loops back to the close and deadline checks.
    if (connection.socket.waitForReadyRead(slice)) AppendAvailable(connection);
  }
}

bool PingSession(const SessionRecord& record) {
  SessionConnection connection;
  // kPingMs bounds both the connect and the answer, so an unresponsive host can hold this for
  // about 4 s.
  if (!ConnectSession(connection, record.socket_name, kPingMs)) return false;
  const auto response = CallSession(connection, "session.ping", QJsonObject(), kPingMs);
  // An answer that carries an error counts as not alive.
  return response && !response->error;
}

}  // namespace varnix::cli
