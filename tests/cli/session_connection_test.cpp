/*
 * Exercises the client side of a session connection against a ScriptedPeer. The peer listens on a
 * real local socket and plays a fixed list of reads, writes, pauses and closes from its own
 * thread. ConnectSession opens the socket, CallSession sends a numbered request and waits for its
 * response, and ReadMessage returns the next decoded message. The tests check request numbering,
 * skipping of unrelated traffic, line reassembly, and the text left in connection.error when a
 * call ends without a result. Each script must be able to finish, because the peer's destructor
 * joins its thread.
 */
#include "cli/session_connection.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace varnix::cli {
namespace {

using automation::AutomationNotification;
using automation::AutomationResponse;

// A peer that accepts one connection on a real local socket and plays a script from its own thread.
class ScriptedPeer {
 public:
  // One scripted action. bytes is used only by Write, and ms only by Pause.
  struct Step {
    enum Kind { ReadLine, Write, Pause, Close, HoldOpen } kind;
    QByteArray bytes;
    int ms = 0;
  };
  static Step ReadLine() { return {Step::ReadLine, {}, 0}; }
  static Step Write(QByteArray bytes) { return {Step::Write, std::move(bytes), 0}; }
  static Step Pause(int ms) { return {Step::Pause, {}, ms}; }
  static Step Close() { return {Step::Close, {}, 0}; }
  // Keeps the connection open, answering nothing, until the client goes away.
  static Step HoldOpen() { return {Step::HoldOpen, {}, 0}; }

  // The name joins the process id and a counter, so peers in one process and tests in other
  // processes get distinct socket names. The constructor waits until the thread has tried to
  // listen, so a client may connect as soon as it returns. The thread uses listening by reference,
  // which holds only because of that wait.
  explicit ScriptedPeer(std::vector<Step> steps)
      : name_(QString("varnix-test-peer-%1-%2").arg(platform::CurrentProcessId()).arg(counter_++)) {
    std::promise<void> listening;
    auto listening_future = listening.get_future();
    thread_ = std::thread([this, steps = std::move(steps), &listening] { Run(steps, listening); });
    listening_future.wait();
  }
  // HoldOpen ends only when the client leaves. Tests cause this by disconnecting, or by letting
  // the connection, declared after the peer, be destroyed first.
  ~ScriptedPeer() { thread_.join(); }

  const QString& name() const { return name_; }
  // Lines read by the peer; complete once the peer is destroyed or its script has ended.
  std::vector<QByteArray> Received() {
    // Joining makes received_ complete and no longer written. An empty thread is put in its place
    // so the destructor still has something to join.
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  // set_value runs whether or not listen succeeded, so the constructor never waits forever. A
  // failed listen, or no client within 30 seconds, ends the script with nothing read. removeServer
  // first clears a socket file left under the same name.
  void Run(const std::vector<Step>& steps, std::promise<void>& listening) {
    QLocalServer server;
    QLocalServer::removeServer(name_);
    const bool ok = server.listen(name_);
    listening.set_value();
    if (!ok || !server.waitForNewConnection(30000)) return;
    QLocalSocket* socket = server.nextPendingConnection();
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::ReadLine:
          // Waits until a whole line is buffered. If the wait times out, readLine still runs and
          // may record a partial or empty line.
          while (!socket->canReadLine() && socket->waitForReadyRead(30000)) {
          }
          received_.push_back(socket->readLine());
          break;
        case Step::Write:
          socket->write(step.bytes);
          socket->waitForBytesWritten(30000);
          break;
        case Step::Pause: QThread::msleep(static_cast<unsigned long>(step.ms)); break;
        case Step::Close: socket->disconnectFromServer(); break;
        case Step::HoldOpen:
          while (socket->state() == QLocalSocket::ConnectedState) socket->waitForReadyRead(100);
          break;
      }
    }
  }

  // Gives each peer in the process a distinct name suffix.
  static inline std::atomic<int> counter_{0};
  QString name_;
  std::thread thread_;
  std::vector<QByteArray> received_;
};

// id and result are raw JSON text; for example, ResultLine("null", ...) yields a response whose id
// is null.
QByteArray ResultLine(const char* id, const char* result) {
  return QByteArray(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":)" + result + "}\n";
}

TEST(SessionConnection, ConnectFailureNamesTheSocket) {
  SessionConnection connection;
  EXPECT_FALSE(ConnectSession(connection, "varnix-test-no-such-socket", 2000));
  EXPECT_TRUE(connection.error.startsWith("cannot connect to socket 'varnix-test-no-such-socket': "))
      << connection.error.toStdString();
}

// The client numbers its requests 1, 2, 3. The first answer arrives after a notification, a
// request from the peer, a response for id 2 and a blank CR line, and all of these must be
// skipped. The second answer has id null, yet it is taken as the answer to request 2.
TEST(SessionConnection, IdsRunFromOneAndOtherMessagesAreSkipped) {
  ScriptedPeer peer({ScriptedPeer::ReadLine(),
                     // A notification, a request and a response to another id, then the answer: one write.
                     ScriptedPeer::Write(R"({"jsonrpc":"2.0","method":"note","params":{}})"
                                         "\n"
                                         R"({"jsonrpc":"2.0","id":9,"method":"ask"})"
                                         "\n" +
                                         ResultLine("2", "\"other\"") + "\r\n  \n" + ResultLine("1", "\"first\"")),
                     ScriptedPeer::ReadLine(), ScriptedPeer::Write(ResultLine("null", "\"null id\"")),
                     ScriptedPeer::ReadLine(), ScriptedPeer::Write(ResultLine("3", "{\"x\":1}"))});
  SessionConnection connection;
  ASSERT_TRUE(ConnectSession(connection, peer.name(), 5000)) << connection.error.toStdString();
  const auto first = CallSession(connection, "a", {{"k", 1}}, 20000);
  ASSERT_TRUE(first) << connection.error.toStdString();
  EXPECT_EQ(first->result, QJsonValue("first"));
  const auto second = CallSession(connection, "b", {}, 20000);
  ASSERT_TRUE(second) << connection.error.toStdString();
  EXPECT_EQ(second->result, QJsonValue("null id"));
  const auto third = CallSession(connection, "c", {}, 20000);
  ASSERT_TRUE(third) << connection.error.toStdString();
  EXPECT_EQ(third->result, QJsonValue(QJsonObject{{"x", 1}}));

  const std::vector<QByteArray> received = peer.Received();
  // Requests use the encoder's sorted compact form, and an empty params is still sent as {}.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], R"({"id":1,"jsonrpc":"2.0","method":"a","params":{"k":1}})"
                         "\n");
  EXPECT_EQ(received[1], R"({"id":2,"jsonrpc":"2.0","method":"b","params":{}})"
                         "\n");
  EXPECT_EQ(received[2], R"({"id":3,"jsonrpc":"2.0","method":"c","params":{}})"
                         "\n");
}

// The first line is 44 bytes long, so both cuts (at 10 and 40) fall inside it, and the pieces come
// 150 ms apart. ReadMessage must keep partial bytes between socket reads.
TEST(SessionConnection, ReassemblesSplitLinesAndDeliversBufferedOnes) {
  const QByteArray two_notes = R"({"jsonrpc":"2.0","method":"one","params":{}})"
                               "\n"
                               R"({"jsonrpc":"2.0","method":"two","params":{"n":2}})"
                               "\n";
  ScriptedPeer peer({ScriptedPeer::Write(two_notes.left(10)), ScriptedPeer::Pause(150),
                     ScriptedPeer::Write(two_notes.mid(10, 30)), ScriptedPeer::Pause(150),
                     ScriptedPeer::Write(two_notes.mid(40)), ScriptedPeer::HoldOpen()});
  SessionConnection connection;
  ASSERT_TRUE(ConnectSession(connection, peer.name(), 5000));
  const auto one = ReadMessage(connection, QDeadlineTimer(20000));
  ASSERT_TRUE(one) << connection.error.toStdString();
  EXPECT_EQ(std::get<AutomationNotification>(*one).method, "one");
  // Already complete in the buffer: returned although the deadline has passed.
  const auto two = ReadMessage(connection, QDeadlineTimer(0));
  ASSERT_TRUE(two) << connection.error.toStdString();
  EXPECT_EQ(std::get<AutomationNotification>(*two).params, (QJsonObject{{"n", 2}}));
  // Disconnecting ends the peer's HoldOpen step so that its thread can be joined.
  connection.socket.disconnectFromServer();
}

// A line that fails to decode ends the call at once with the decoder's message, even though a
// valid answer follows in the same write.
TEST(SessionConnection, InvalidLineEndsTheCallEvenBeforeAValidAnswer) {
  ScriptedPeer peer(
      {ScriptedPeer::ReadLine(), ScriptedPeer::Write("[1]\n" + ResultLine("1", "true")), ScriptedPeer::HoldOpen()});
  SessionConnection connection;
  ASSERT_TRUE(ConnectSession(connection, peer.name(), 5000));
  EXPECT_FALSE(CallSession(connection, "m", {}, 20000));
  EXPECT_EQ(connection.error, "the session sent an invalid line: the message must be a JSON object");
  connection.socket.disconnectFromServer();
}

// The peer sends half a response and then disconnects. The call must report the closed connection
// long before its 60 second wait is over.
TEST(SessionConnection, ClosedConnectionIsReported) {
  ScriptedPeer peer(
      {ScriptedPeer::ReadLine(), ScriptedPeer::Write(R"({"jsonrpc":"2.0","id":1)"), ScriptedPeer::Close()});
  SessionConnection connection;
  ASSERT_TRUE(ConnectSession(connection, peer.name(), 5000));
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(CallSession(connection, "m", {}, 60000));
  EXPECT_EQ(connection.error, "the session closed the connection");
  EXPECT_LT(timer.elapsed(), 30000);
}

// Nothing is ever sent back, so the call uses its full 3000 ms; the lower bound leaves 100 ms for
// timer slack.
TEST(SessionConnection, SilentPeerTimesOutAfterTheWait) {
  ScriptedPeer peer({ScriptedPeer::HoldOpen()});
  SessionConnection connection;
  ASSERT_TRUE(ConnectSession(connection, peer.name(), 5000));
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(CallSession(connection, "session.ping", {}, 3000));
  const qint64 elapsed = timer.elapsed();
  EXPECT_EQ(connection.error, "no answer from the session within the wait time");
  EXPECT_GE(elapsed, 2900);
  EXPECT_LT(elapsed, 8000);  // a loaded machine may add a little, never another full wait
  connection.socket.disconnectFromServer();
}

}  // namespace
}  // namespace varnix::cli
