// One local-socket connection to a session: newline-framed JSON-RPC with deadlines, no event loop.
#pragma once

#include "cli/protocol.h"
#include "cli/session_records.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QLocalSocket>
#include <QString>

#include <cstdint>
#include <optional>

namespace varnix::cli {

struct SessionConnection {
  QLocalSocket socket;
  QByteArray buffer;  // received bytes not yet consumed as lines
  int64_t next_id = 1;
  QString error;  // the last failure
};

inline constexpr int kCommandConnectMs = 5000;
inline constexpr int kPingMs = 2000;

bool ConnectSession(SessionConnection& connection, const QString& socket_name, int wait_ms);
// A negative wait_ms means no deadline. Messages other than the matching response are dropped.
std::optional<automation::AutomationResponse> CallSession(SessionConnection& connection, const QString& method,
                                                          const QJsonObject& params, int64_t wait_ms);
std::optional<automation::AutomationMessage> ReadMessage(SessionConnection& connection, const QDeadlineTimer& deadline);
bool PingSession(const SessionRecord& record);

}  // namespace varnix::cli
