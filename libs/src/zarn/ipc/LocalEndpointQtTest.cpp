#include "zarn/ipc/LocalEndpointQt.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/Errors.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/LocalSocketPath.h"
#include "zarn/ipc/PipePeer.h"
#include "zarn/ipc/testing/EchoServer.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/ipc/testing/TestMessages.h"

namespace zarn {
namespace {

using test::DrainQtEvents;
using test::RunQtUntil;

// What one client saw.
struct ClientRecord {
  std::vector<std::shared_ptr<LocalPipe>> connected;
  int failed = 0;
};

// What one pipe delivered.
struct PipeRecord {
  std::vector<std::string> chunks;
  int closed = 0;

  std::string Bytes() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }
};

void Record(LocalPipe& pipe, PipeRecord& record) {
  pipe.DataReceived.connect([&record](const void* data, size_t length) {
    record.chunks.emplace_back(static_cast<const char*>(data), length);
  });
  pipe.Closed.connect([&record] { ++record.closed; });
}

void RecordAndRead(LocalPipe& pipe, PipeRecord& record) {
  Record(pipe, record);
  pipe.StartReading();
}

class LocalEndpointQtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureQtApplication(); }

  void TearDown() override {
    clients_.clear();
    servers_.clear();
    DrainQtEvents();
  }

  ThreadRunner* Main() { return ThreadRunnerQt::Current(); }

  LocalClient& Client(ClientRecord& record) {
    clients_.push_back(LocalEndpointQt("unused", false).CreateClient(log_, Main()));
    LocalClient& client = *clients_.back();
    client.Connected.connect(
        [&record](const std::shared_ptr<LocalPipe>& pipe) { record.connected.push_back(pipe); });
    client.ConnectFailed.connect([&record] { ++record.failed; });
    return client;
  }

  LocalServer& Server(const std::string& name, bool world,
                      std::vector<std::shared_ptr<LocalPipe>>& accepted) {
    LocalEndpointQt endpoint(name, world);
    servers_.push_back(endpoint.CreateServer(log_, Main()));
    LocalServer& server = *servers_.back();
    server.NewConnection.connect(
        [&accepted](const std::shared_ptr<LocalPipe>& pipe) { accepted.push_back(pipe); });
    server.Listen(&endpoint);
    return server;
  }

  // A connected pair: the client's pipe and the server's.
  std::pair<std::shared_ptr<LocalPipe>, std::shared_ptr<LocalPipe>> Connect(
      const std::string& name, std::vector<std::shared_ptr<LocalPipe>>& accepted) {
    ClientRecord record;
    LocalEndpointQt endpoint(name, false);
    Client(record).Connect(&endpoint);
    const size_t before = accepted.size();
    EXPECT_TRUE(RunQtUntil([&] { return !record.connected.empty() && accepted.size() > before; }));
    if (record.connected.empty() || accepted.size() <= before) return {};
    return {record.connected.front(), accepted.back()};
  }

  test::ScopedPipeDirectory pipes_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::vector<std::unique_ptr<LocalClient>> clients_;
  std::vector<std::unique_ptr<LocalServer>> servers_;
};

TEST_F(LocalEndpointQtTest, RandomEndpointsHaveFreshUuidNamesAndNoWorldAccess) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto endpoint = LocalEndpointQt::CreateRandom();
    auto* qt = dynamic_cast<LocalEndpointQt*>(endpoint.get());
    ASSERT_NE(qt, nullptr);
    EXPECT_TRUE(std::regex_match(qt->Name(), uuid)) << qt->Name();
    EXPECT_FALSE(qt->WorldAccess());
    names.insert(qt->Name());
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST_F(LocalEndpointQtTest, ConnectingToANameNobodyServesFailsOnce) {
  test::ScopedLogCapture capture;
  ClientRecord record;
  LocalEndpointQt endpoint("nobody", false);
  Client(record).Connect(&endpoint);
  ASSERT_TRUE(RunQtUntil([&] { return record.failed > 0; }));
  DrainQtEvents();
  EXPECT_EQ(record.failed, 1);
  EXPECT_TRUE(record.connected.empty());
  EXPECT_TRUE(capture->Contains(
      "Error connecting: " + std::to_string(static_cast<int>(QLocalSocket::ServerNotFoundError)),
      "localclient_qt"));
}

TEST_F(LocalEndpointQtTest, AnInvalidNameFailsLikeAMissingServer) {
  test::ScopedLogCapture capture;
  ClientRecord record;
  LocalEndpointQt endpoint("../outside", false);
  Client(record).Connect(&endpoint);
  ASSERT_TRUE(RunQtUntil([&] { return record.failed > 0; }));
  DrainQtEvents();
  EXPECT_EQ(record.failed, 1);

  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("../outside", false, accepted);
  EXPECT_TRUE(capture->Contains("Listen failed for: ../outside", "localserver_qt"));
}

TEST_F(LocalEndpointQtTest, ClientAndServerLogTheirLives) {
  test::ScopedLogCapture capture;
  const std::regex ours("localclient_qt|localserver_qt");
  Logger::Instance()->ApplyRegexRules({{ours, Logger::Debug}});
  {
    std::vector<std::shared_ptr<LocalPipe>> accepted;
    Server("lives", false, accepted);
    auto [client, server] = Connect("lives", accepted);
    EXPECT_TRUE(client && server);
    clients_.clear();
    servers_.clear();
  }
  Logger::Instance()->ApplyRegexRules({{ours, Logger::Info}});
  EXPECT_EQ(capture->Messages("localserver_qt"),
            (std::vector<std::string>{"Starting listen on: lives", "New incomming connection",
                                      "Closing local server"}));
  EXPECT_EQ(capture->Messages("localclient_qt"),
            (std::vector<std::string>{"Connecting to server now...", "Client connected!",
                                      "Closing local client"}));
}

TEST_F(LocalEndpointQtTest, AClientDestroyedWhileConnectingReportsNothing) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("gone", false, accepted);
  ClientRecord record;
  LocalEndpointQt served("gone", false), nobody("nobody", false);
  Client(record).Connect(&served);
  Client(record).Connect(&nobody);
  clients_.clear();
  DrainQtEvents();
  EXPECT_TRUE(record.connected.empty());
  EXPECT_EQ(record.failed, 0);
}

TEST_F(LocalEndpointQtTest, BytesFlowBothWaysInOrder) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("both", false, accepted);
  auto [client, server] = Connect("both", accepted);
  ASSERT_TRUE(client && server);
  PipeRecord at_client, at_server;
  RecordAndRead(*client, at_client);
  RecordAndRead(*server, at_server);
  client->Write("hello ", 6);
  client->Write("", 0);
  client->Write("server", 6);
  server->Write("hi client", 9);
  ASSERT_TRUE(
      RunQtUntil([&] { return at_server.Bytes().size() == 12 && at_client.Bytes().size() == 9; }));
  EXPECT_EQ(at_server.Bytes(), "hello server");
  EXPECT_EQ(at_client.Bytes(), "hi client");
}

// A write on the pipe's own thread leaves when the current pass of the event loop ends, one from
// another thread through a posted flush: mixed, they still leave in the order they were made.
TEST_F(LocalEndpointQtTest, WritesFromThePipesThreadAndAWorkerKeepTheirOrder) {
  struct Step {
    bool on_worker;
    std::string bytes;
  };
  const std::string large(100 * 1024, 'L');
  const std::vector<std::vector<Step>> cases = {
      {{false, "a"}, {true, "b"}, {false, "c"}},
      {{true, "a"}, {false, "b"}, {true, "c"}},
      {{false, large}, {true, "x"}, {false, large}, {false, "y"}},
      {{true, large}, {false, "x"}, {true, large}},
  };
  // The accepted pipes outlive each case and report their close into its record.
  std::deque<PipeRecord> records;
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("threads", false, accepted);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto [client, server] = Connect("threads", accepted);
    ASSERT_TRUE(client && server);
    PipeRecord& record = records.emplace_back();
    RecordAndRead(*server, record);
    std::string expected;
    for (const Step& step : cases[i]) {
      expected += step.bytes;
      if (step.on_worker) {
        std::thread worker(
            [&, pipe = client] { pipe->Write(step.bytes.data(), step.bytes.size()); });
        worker.join();
      } else {
        client->Write(step.bytes.data(), step.bytes.size());
      }
    }
    ASSERT_TRUE(RunQtUntil([&] { return record.Bytes().size() >= expected.size(); }));
    EXPECT_EQ(record.Bytes(), expected);
  }
}

// A gathered write leaves as one write, in order with the writes around it, whether the socket
// takes it straight from the caller's pieces, takes part of it, or has no room left; the pieces
// may be reused as soon as the call returns.
TEST_F(LocalEndpointQtTest, GatheredWritesLeaveWholeAndInOrderHoweverMuchTheSocketTakes) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("gather", false, accepted);
  auto [client, server] = Connect("gather", accepted);
  ASSERT_TRUE(client && server);
  std::string expected;
  std::string head = "head";
  std::string body(1024 * 1024, 'b');
  std::string tail = "tail";
  // Before the reader reads, twelve frames overfill the socket: the first go out straight from
  // the pieces, one is cut where the socket filled, the rest wait in the queue.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    head[0] = static_cast<char>('a' + i);
    body.front() = body.back() = static_cast<char>('A' + i);
    const LocalPipe::Piece pieces[] = {{head.data(), head.size()},
                                       {body.data(), body.size()},
                                       {tail.data(), tail.size()},
                                       {nullptr, 0}};
    const size_t total = head.size() + body.size() + tail.size();
    client->WritePieces(pieces, 4, total);
    expected += head + body + tail;
    // The pieces are the caller's again.
    std::fill(body.begin(), body.end(), '-');
    if (i % 3 == 0) {
      const std::string small = "s" + std::to_string(i);
      client->Write(small.data(), small.size());
      expected += small;
    }
    if (i == 5) {
      std::thread worker([&, pipe = client] { pipe->Write("worker", 6); });
      worker.join();
      expected += "worker";
    }
  }
  // Small gathered writes join the block of small writes.
  const LocalPipe::Piece small[] = {{"x", 1}, {"yz", 2}};
  client->WritePieces(small, 2, 3);
  expected += "xyz";
  PipeRecord at_server;
  RecordAndRead(*server, at_server);
  // Written while the reader drains the socket, often with part of the queue still waiting
  // while the socket has room again: each goes out behind what waited.
  const auto received = [&] {
    size_t bytes = 0;
    for (const std::string& chunk : at_server.chunks) bytes += chunk.size();
    return bytes;
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const size_t before = received();
    ASSERT_TRUE(RunQtUntil([&] { return received() > before; }));
    head[0] = static_cast<char>('n' + i);
    body.assign(body.size(), static_cast<char>('N' + i));
    const LocalPipe::Piece pieces[] = {{head.data(), head.size()}, {body.data(), body.size()}};
    client->WritePieces(pieces, 2, head.size() + body.size());
    expected += head + body;
  }
  ASSERT_TRUE(RunQtUntil([&] { return received() >= expected.size(); }));
  EXPECT_TRUE(at_server.Bytes() == expected);
  EXPECT_EQ(client->PendingWriteBytes(), 0u);
}

TEST_F(LocalEndpointQtTest, BytesBeforeStartReadingArriveAsOneChunk) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("early", false, accepted);
  std::string error;
  QLocalSocket raw;
  raw.connectToServer(QString::fromStdString(LocalPipeClientPath("early", error)));
  ASSERT_TRUE(raw.waitForConnected(10000));
  ASSERT_TRUE(RunQtUntil([&] { return !accepted.empty(); }));
  for (const char* part : {"one,", "two,", "three"}) {
    raw.write(part);
    ASSERT_TRUE(raw.flush());
    DrainQtEvents();
  }
  PipeRecord record;
  RecordAndRead(*accepted.front(), record);
  accepted.front()->StartReading();
  ASSERT_TRUE(RunQtUntil([&] { return !record.chunks.empty(); }));
  DrainQtEvents();
  EXPECT_EQ(record.chunks, std::vector<std::string>{"one,two,three"});
}

TEST_F(LocalEndpointQtTest, ASecondConnectHidesTheFirstAttempt) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("second", false, accepted);
  ClientRecord record;
  LocalClient& client = Client(record);
  LocalEndpointQt nobody("nobody", false), second("second", false);
  client.Connect(&nobody);
  client.Connect(&second);
  ASSERT_TRUE(RunQtUntil([&] { return !record.connected.empty(); }));
  DrainQtEvents();
  EXPECT_EQ(record.connected.size(), 1u);
  EXPECT_EQ(record.failed, 0);
}

TEST_F(LocalEndpointQtTest, ClosingTheServerSideClosesTheClientsPipeOnly) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("close", false, accepted);
  ClientRecord record;
  LocalEndpointQt endpoint("close", false);
  Client(record).Connect(&endpoint);
  ASSERT_TRUE(RunQtUntil([&] { return !record.connected.empty() && !accepted.empty(); }));
  PipeRecord at_client;
  RecordAndRead(*record.connected.front(), at_client);
  accepted.front()->Write("last", 4);
  accepted.front()->Close();
  ASSERT_TRUE(RunQtUntil([&] { return at_client.closed > 0; }));
  DrainQtEvents();
  EXPECT_EQ(at_client.closed, 1);
  EXPECT_EQ(at_client.Bytes(), "last");
  EXPECT_EQ(record.failed, 0);
}

// A close that happens before the owner started reading is reported once reading starts, after
// the bytes that came before it.
TEST_F(LocalEndpointQtTest, APeerThatClosesBeforeReadingStartsIsStillReported) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("quick", false, accepted);
  auto [client, server] = Connect("quick", accepted);
  ASSERT_TRUE(client && server);
  PipeRecord at_client;
  RecordAndRead(*client, at_client);
  client->Write("bye", 3);
  client->Close();
  ASSERT_TRUE(RunQtUntil([&] { return at_client.closed > 0; }));
  DrainQtEvents();
  PipeRecord record;
  RecordAndRead(*server, record);
  ASSERT_TRUE(RunQtUntil([&] { return record.closed > 0; }));
  EXPECT_EQ(record.Bytes(), "bye");
  EXPECT_EQ(record.closed, 1);
}

TEST_F(LocalEndpointQtTest, WritesQueuedWhenThePipeIsDestroyedNeverRun) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("drop", false, accepted);
  auto [client, server] = Connect("drop", accepted);
  ASSERT_TRUE(client && server);
  PipeRecord record;
  RecordAndRead(*server, record);
  client->Write("never", 5);
  client.reset();
  ASSERT_TRUE(RunQtUntil([&] { return record.closed > 0; }));
  EXPECT_EQ(record.Bytes(), "");
}

// Writes that follow each other go out together, but never across a Close: what is written
// after it is not sent.
TEST_F(LocalEndpointQtTest, WritesAfterCloseStayBehindIt) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("order", false, accepted);
  auto [client, server] = Connect("order", accepted);
  ASSERT_TRUE(client && server);
  PipeRecord record;
  RecordAndRead(*server, record);
  client->Write("a", 1);
  client->Write("b", 1);
  client->Close();
  client->Write("c", 1);
  ASSERT_TRUE(RunQtUntil([&] { return record.closed > 0; }));
  DrainQtEvents();
  EXPECT_EQ(record.Bytes(), "ab");
}

TEST_F(LocalEndpointQtTest, ListeningAgainKeepsTheAcceptedPipes) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  LocalServer& server = Server("again", false, accepted);
  auto [first_client, first_server] = Connect("again", accepted);
  ASSERT_TRUE(first_client && first_server);
  server.StartListening(false);
  auto [second_client, second_server] = Connect("again", accepted);
  ASSERT_TRUE(second_client && second_server);

  PipeRecord record;
  RecordAndRead(*first_server, record);
  first_client->Write("still here", 10);
  ASSERT_TRUE(RunQtUntil([&] { return record.Bytes() == "still here"; }));
  EXPECT_EQ(record.closed, 0);

  server.StopListening();
  DrainQtEvents();
  ClientRecord late;
  LocalEndpointQt endpoint("again", false);
  Client(late).Connect(&endpoint);
  ASSERT_TRUE(RunQtUntil([&] { return late.failed > 0; }));
}

TEST_F(LocalEndpointQtTest, SocketsAreOwnerOnlyUnlessOpenToEveryAccount) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("private", false, accepted);
  Server("public", true, accepted);
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  const std::string dir = LocalPipeDirectory();
  EXPECT_EQ(mode(dir + "/private"), 0700u);
  EXPECT_EQ(mode(dir + "/public"), 0777u);
  EXPECT_EQ(mode(dir), 0711u);
}

TEST_F(LocalEndpointQtTest, ListenFromAWorkerWaitsOneSecondForABusyMainThread) {
  test::ScopedLogCapture capture;
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  servers_.push_back(LocalEndpointQt("late", false).CreateServer(log_, Main()));
  LocalServer& server = *servers_.back();
  server.NewConnection.connect(
      [&accepted](const std::shared_ptr<LocalPipe>& pipe) { accepted.push_back(pipe); });
  server.SetName("late");
  // The main thread is busy joining the worker, so the listen can only run afterwards.
  std::thread worker([&] { server.StartListening(false); });
  worker.join();
  EXPECT_TRUE(
      capture->Contains("Timed out waiting for server listen on main thread", "localserver_qt"));
  auto [client, pipe] = Connect("late", accepted);
  EXPECT_TRUE(client && pipe);
}

// The pipe's peer is told by the socket's credentials, mapped through the process and session
// tables; here the peer is this very process, signed in to session 3 as alice.
TEST_F(LocalEndpointQtTest, PeerUserAndIdentityComeFromTheSocketCredentials) {
  win32::sim::ScopedSimRoot root;
  win32::sim::JoinOnlySession(3, "alice");
  test::ScopedLogCapture capture;
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("peer", false, accepted);
  auto [client, server] = Connect("peer", accepted);
  ASSERT_TRUE(client && server);

  // No user lookup registered.
  SetSessionUserLookup(nullptr);
  EXPECT_FALSE(server->GetPeerUser());
  EXPECT_TRUE(capture->Contains("LocalUser::FromSessionId failed for session 3", "localendpoint"));

  SetSessionUserLookup([](uint32_t id) -> std::optional<std::string> {
    if (id == 3) return std::string("S-1-5-21-7-7-7-1001");
    return std::nullopt;
  });
  const auto peer = server->GetPeerUser();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->session_id, 3u);
  EXPECT_EQ(peer->user_sid, "S-1-5-21-7-7-7-1001");

  const auto who = server->GetPeerIdentity();
  ASSERT_TRUE(who);
  EXPECT_EQ(who->uid, geteuid());
  EXPECT_EQ(who->pid, getpid());
  EXPECT_EQ(who->sessionId, 3u);
  EXPECT_EQ(who->user, "alice");
  EXPECT_TRUE(who->administrator);

  // The process table cannot answer: the error code is logged.
  capture->Clear();
  win32::sim::FailNext("ProcessIdToSessionId", 5);
  EXPECT_FALSE(server->GetPeerUser());
  EXPECT_TRUE(capture->Contains("GetNamedPipeClientSessionId failed: 5", "localendpoint"));

  // A closed pipe has no peer, and says nothing.
  PipeRecord record;
  RecordAndRead(*server, record);
  server->Close();
  ASSERT_TRUE(RunQtUntil([&] { return record.closed > 0; }));
  capture->Clear();
  EXPECT_FALSE(server->GetPeerUser());
  EXPECT_FALSE(server->GetPeerIdentity());
  EXPECT_TRUE(capture->Messages("localendpoint").empty());
  SetSessionUserLookup(nullptr);
}

TEST(PipePeerTest, NoCredentialsOrProcessGivesAnError) {
  uint32_t session = 0;
  uint32_t error = 0;
  EXPECT_FALSE(GetPipeClientSessionId(-1, session, error));
  EXPECT_EQ(error, win32::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GetPeerCredentials(-1));
  // A peer in another pid namespace reads as pid 0: that must not mean "every process".
  EXPECT_FALSE(GetProcessSessionId(0, session, error));
  EXPECT_EQ(error, win32::ERROR_INVALID_PARAMETER);
}

// ---- across processes

class PeerProcess {
 public:
  explicit PeerProcess(const QStringList& arguments) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Freed blocks go back at once under AddressSanitizer, so that the peers' memory figures
    // show what they hold.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    process_.setProcessEnvironment(environment);
    process_.start(QStringLiteral(ZARN_IPC_TEST_PEER), arguments);
  }
  ~PeerProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }

  bool WaitForLine(const QByteArray& line) {
    return RunQtUntil([&] {
      output_ += process_.readAllStandardOutput();
      return output_.contains(line);
    });
  }
  // The number after "grew " in what the peer printed, or -1.
  long Grew() {
    output_ += process_.readAllStandardOutput();
    const int at = output_.indexOf("grew ");
    return at < 0 ? -1 : std::atol(output_.constData() + at + 5);
  }
  qint64 Pid() const { return process_.processId(); }
  // The exit code once the process ended, or -1.
  int WaitForExit() {
    if (!RunQtUntil([&] { return process_.state() == QProcess::NotRunning; }, 60000)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  void Kill() {
    process_.kill();
    process_.waitForFinished(10000);
  }

 private:
  QProcess process_;
  QByteArray output_;
};

TEST_F(LocalEndpointQtTest, TwoProcessesExchangeTenThousandMessagesIntact) {
  test::EchoServer server("exchange");
  PeerProcess client({"exchange", "exchange", "10000", "42"});
  EXPECT_EQ(client.WaitForExit(), 0);
  EXPECT_EQ(server.Echoed(), 10000);
}

TEST_F(LocalEndpointQtTest, AClientAnnouncingAHugeFrameIsCutOffAndOthersAreStillServed) {
  test::ScopedLogCapture capture;
  test::EchoServer server("busy");
  PeerProcess steady({"exchange", "busy", "2000", "7"});
  PeerProcess hostile({"oversize", "busy"});
  EXPECT_EQ(hostile.WaitForExit(), 0);
  EXPECT_EQ(steady.WaitForExit(), 0);
  EXPECT_TRUE(capture->Contains("Frame of 104857600 bytes is over the limit", "localendpoint"));
  EXPECT_EQ(server.Accepted(), 2);
}

// The peers' send queue is capped at 16 MiB; their peak memory may rise by that, one frame and
// what the allocator and the sanitizers keep around.
constexpr long kPeerGrowthLimitKb = (16 + 1 + 24) * 1024;

// 200 frames of 1 MiB, sent as fast as the queue allows: all arrive intact and in order, and the
// sender never holds more than its cap.
TEST_F(LocalEndpointQtTest, LargeFramesStreamIntactWithTheSenderWithinItsCap) {
  constexpr int kFrames = 200;
  constexpr size_t kSize = 1024 * 1024;
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("stream", false, accepted);
  std::unique_ptr<LocalPipeWithBuffer> pipe;
  int received = 0;
  bool intact = true;
  servers_.back()->NewConnection.connect([&](const std::shared_ptr<LocalPipe>& connected) {
    pipe = std::make_unique<LocalPipeWithBuffer>(connected);
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<test::FrameTestMessage>(*log_, [&](const test::FrameTestMessage& m) {
        intact = intact && m.number() == received &&
                 m.payload() == test::LargeMessage(received, kSize).payload();
        ++received;
      });
    });
  });
  PeerProcess sender({"stream", "stream", QString::number(kFrames), QString::number(kSize)});
  ASSERT_TRUE(RunQtUntil([&] { return received == kFrames; }, 300000));
  EXPECT_TRUE(intact);
  pipe->pipe->Close();
  EXPECT_EQ(sender.WaitForExit(), 0);
  const long grew = sender.Grew();
  EXPECT_GE(grew, 0);
  EXPECT_LT(grew, kPeerGrowthLimitKb);
  RecordProperty("sender_growth_kb", static_cast<int>(grew));
}

// A reader that never reads: the writer's queue reaches its cap and the pipe closes, with the
// writer's memory bounded all along.
TEST_F(LocalEndpointQtTest, AWriterToAPeerThatStopsReadingIsClosedAtTheCap) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("flood", false, accepted);
  PeerProcess flood({"flood", "flood", QString::number(1024 * 1024)});
  EXPECT_EQ(flood.WaitForExit(), 0);
  const long grew = flood.Grew();
  EXPECT_GE(grew, 0);
  EXPECT_LT(grew, kPeerGrowthLimitKb);
}

// Over the high-water mark the writer can tell, and hears when the queue has drained; past the
// hard cap the pipe closes with one ERROR line and later writes are dropped.
TEST_F(LocalEndpointQtTest, TheSendQueueIsBoundedAndTellsWhenItDrained) {
  test::ScopedLogCapture capture;
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("bounded", false, accepted);
  const std::string block(64 * 1024, 'x');
  const LocalPipe::WriteLimits limits{256 * 1024, 64 * 1024, 4 * 1024 * 1024};

  auto [client, server] = Connect("bounded", accepted);
  ASSERT_TRUE(client && server);
  client->SetWriteLimits(limits);
  int drained = 0;
  client->WriteDrained.connect([&] { ++drained; });
  for (int i = 0; i < 32; ++i) client->Write(block.data(), block.size());
  DrainQtEvents();
  EXPECT_GT(client->PendingWriteBytes(), limits.high_water);
  EXPECT_EQ(drained, 0);
  PipeRecord at_server;
  RecordAndRead(*server, at_server);
  ASSERT_TRUE(RunQtUntil([&] { return at_server.Bytes().size() == 32 * block.size(); }));
  ASSERT_TRUE(RunQtUntil([&] { return drained == 1; }));
  EXPECT_EQ(client->PendingWriteBytes(), 0u);

  // A second pair whose reader never reads.
  auto [writer, stalled] = Connect("bounded", accepted);
  ASSERT_TRUE(writer && stalled);
  writer->SetWriteLimits(limits);
  PipeRecord at_writer;
  RecordAndRead(*writer, at_writer);
  for (int i = 0; i < 100; ++i) writer->Write(block.data(), block.size());
  ASSERT_TRUE(RunQtUntil([&] { return at_writer.closed > 0; }));
  writer->Write(block.data(), block.size());
  DrainQtEvents();
  EXPECT_EQ(writer->PendingWriteBytes(), 0u);
  int errors = 0;
  for (const auto& line : capture->Messages("localendpoint"))
    errors += line.find("Pipe send queue would grow past 4194304 bytes") != std::string::npos;
  EXPECT_EQ(errors, 1);
}

TEST_F(LocalEndpointQtTest, ThePeerIdentityIsTheConnectingProcess) {
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("who", false, accepted);
  // This peer writes, then waits for the server to close the pipe.
  PeerProcess child({"oversize", "who"});
  ASSERT_TRUE(RunQtUntil([&] { return !accepted.empty(); }));
  const auto who = accepted.front()->GetPeerIdentity();
  ASSERT_TRUE(who);
  EXPECT_EQ(who->pid, child.Pid());
  EXPECT_EQ(who->uid, geteuid());
  accepted.front()->Close();
  EXPECT_EQ(child.WaitForExit(), 0);
}

// A child that connects to the socket at `path` as account `uid` (it enters the folder first,
// which a world-open pipe keeps reachable), then waits for the other end to close.
pid_t ConnectChildAs(const std::string& path, uid_t uid) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string file = path.substr(path.rfind('/') + 1);
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::chdir(folder.c_str()) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, file.data(), file.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
  ::_exit(0);
}

// Run as root: a child that drops to another account and connects to a world-open pipe is no
// session's user; a child that stays the session user's account is.
TEST_F(LocalEndpointQtTest, APeerOfAnotherAccountGetsNoSessionAndNoUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  win32::sim::ScopedSimRoot root;
  // The children are processes the process table does not list: they count as the console's.
  win32::sim::Session console;
  console.id = 3;
  console.user = "alice";
  console.console = true;
  win32::sim::SetSessions({console});
  SetSessionUserLookup([](uint32_t id) -> std::optional<std::string> {
    if (id == 3) return std::string("S-1-5-21-7-7-7-1001");
    return std::nullopt;
  });
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("world", true, accepted);
  std::string reason;
  const std::string path = LocalPipeClientPath("world", reason);
  ASSERT_FALSE(path.empty()) << reason;

  struct Case {
    uid_t uid;
    bool sessionUser;
  } cases[] = {{65534, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const size_t before = accepted.size();
    const pid_t child = ConnectChildAs(path, c.uid);
    ASSERT_TRUE(RunQtUntil([&] { return accepted.size() > before; }));
    const std::shared_ptr<LocalPipe> pipe = accepted.back();
    const auto who = pipe->GetPeerIdentity();
    ASSERT_TRUE(who);
    EXPECT_EQ(who->uid, c.uid);
    EXPECT_EQ(who->pid, child);
    EXPECT_EQ(who->sessionId, c.sessionUser ? 3u : ClientIdentity::kNoSession);
    EXPECT_EQ(who->user, c.sessionUser ? "alice" : "");
    EXPECT_EQ(who->administrator, c.sessionUser);
    const auto user = pipe->GetPeerUser();
    EXPECT_EQ(user.has_value(), c.sessionUser);
    if (user) {
      EXPECT_EQ(user->user_sid, "S-1-5-21-7-7-7-1001");
    }
    pipe->Close();
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(
        RunQtUntil([&] { return ended || (ended = ::waitpid(child, &status, WNOHANG) == child); }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  SetSessionUserLookup(nullptr);
}

TEST_F(LocalEndpointQtTest, ANewServerTakesOverTheNameOfAKilledOne) {
  test::ScopedLogCapture capture;
  PeerProcess first({"server", "takeover"});
  ASSERT_TRUE(first.WaitForLine("listening"));

  // While the first one lives, the name is taken.
  std::vector<std::shared_ptr<LocalPipe>> accepted;
  Server("takeover", false, accepted);
  EXPECT_TRUE(capture->Contains("Listen failed for: takeover", "localserver_qt"));

  first.Kill();
  capture->Clear();
  servers_.back()->StartListening(false);
  EXPECT_FALSE(capture->Contains("Listen failed for: takeover", "localserver_qt"));
  auto [client, pipe] = Connect("takeover", accepted);
  EXPECT_TRUE(client && pipe);
}

}  // namespace
}  // namespace zarn
