// The commands that work on existing sessions and on the session directory.
#pragma once

#include "cli/options.h"
#include "cli/protocol.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace varnix::cli {

inline constexpr int kDefaultTimeLimitMs = 120000;
inline constexpr int kAnswerGraceMs = 5000;

using ResponseHandler = std::function<int(const automation::AutomationResponse&)>;

// The time limit a request asks for; adds "timeout_ms" from --timeout when the params have none.
int64_t ApplyTimeLimit(const CliOptions& options, QJsonObject& params);
// How long to wait for the answer to a request with this time limit.
int64_t AnswerWaitMs(int64_t time_limit_ms);

int RunRequest(const CliOptions& options, const QString& method, QJsonObject params,
               const ResponseHandler& on_response);
int PrintResponse(const CliOptions& options, const automation::AutomationResponse& response);

int RunCall(const CliOptions& options);
int RunSchema(const CliOptions& options);
int RunBatch(const CliOptions& options);
int RunWatch(const CliOptions& options);
int RunSessionList(const CliOptions& options);
int RunSessionPrune(const CliOptions& options);

}  // namespace varnix::cli
