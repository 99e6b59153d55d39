// The endpoint end to end on loopback: a client of our own QUIC layer against the accept
// loop and a small serve function that echoes chat lines and disconnects a client whose
// frames cannot be read, as the real serve task does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "server/transport/endpoint.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "net/transport/reader.h"
#include "tests/server/support/quic.h"
#include "tests/net/support/runtime.h"
#include "tests/net/support/udp.h"

namespace orrvik_server::transport {
namespace {

using namespace std::chrono_literals;
using orrvik_core::proto::ClientMessage;
using orrvik_core::proto::DisconnectReason;
using orrvik_core::proto::ServerMessage;
using quic::ConnectionError;
using testing::eventually;

/// Echoes every chat line back; on a frame failure sends the client its `Disconnect`
/// first; closes with "disconnected" at the end.
asio::awaitable<endpoint::ServeResult> echo_serve(runtime::RuntimeHandle runtime,
                                                  std::atomic<int>* served,
                                                  quic::Connection connection) {
  // Counted before the first wait, so it shows that a connection got through its handshake even if
  // the client never opens a stream. The tests wait on this count.
  served->fetch_add(1);
  auto stream = co_await connection.accept_bi();
  // An empty result is a clean end. An error returned instead is what the accept loop logs as
  // "connection failed".
  if (!stream) co_return endpoint::ServeResult{};
  // The reader takes over the receiving half and runs as a task of its own; this coroutine sees
  // only the items it passes on, each a message or the failure that stopped it.
  auto reader = endpoint::spawn_client_reader(runtime, co_await asio::this_coro::executor,
                                              std::move(stream->recv));
  for (;;) {
    auto inbound = co_await reader.items.recv();
    if (!inbound) co_return endpoint::ServeResult{};
    auto* item = &inbound->item;
    if (!*item) {
      const FrameError error = item->error();
      // The client finished its stream between two frames, which is the normal way to leave: no
      // Disconnect is sent and no error is returned.
      if (error.is_early_eof()) {
        // Flushes first, because closing a QUIC connection drops stream data still on its way, and
        // the last echoes would be lost.
        co_await endpoint::flush_and_close(std::move(stream->send), connection);
        co_return endpoint::ServeResult{};
      }
      const ServerMessage bye{ServerMessage::Disconnect{endpoint::frame_error_reason(error)}};
      (void)co_await frame::write(stream->send, bye);
      // The same order matters here: closed at once, the client could see the connection end
      // without ever reading its Disconnect.
      co_await endpoint::flush_and_close(std::move(stream->send), connection);
      co_return std::unexpected(error);
    }
    // Messages of other kinds are passed over and the loop goes on reading.
    if (const auto* chat = std::get_if<ClientMessage::Chat>(&(*item)->value)) {
      const ServerMessage echo{ServerMessage::Chat{std::nullopt, chat->text}};
      if (auto written = co_await frame::write(stream->send, echo); !written) {
        co_return std::unexpected(written.error());
      }
    }
  }
}

ClientMessage chat(std::string text) {
  return ClientMessage{ClientMessage::Chat{std::move(text)}};
}

class AcceptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is bound first, since the clients need its address and the loop needs the
    // endpoint.
    server_ = testing::bind_server(runtime_, testing::short_server_config(server_idle_));
    server_addr_ = *server_->local_addr();
    start_loop();
  }

  void TearDown() override {
    // The loop and its connections use stop_, served_ and the server, so they must be done before
    // the members are destroyed. A test that already ended the loop passes here at once.
    stop_ = true;
    EXPECT_TRUE(eventually([&] { return loop_.is_finished(); }, 5s));
  }

  void start_loop() {
    endpoint::ServeFn serve = [rt = runtime_.handle(), served = &served_](quic::Connection c) {
      // The arguments are taken by value and so live in the coroutine itself, not in this function
      // object.
      return echo_serve(rt, served, std::move(c));
    };
    // The loop learns of the stop by calling this function, so raising the flag is all a test has
    // to do.
    loop_ = runtime_.handle().spawn(endpoint::accept_loop(
        runtime_.handle(), *server_, [this] { return stop_.load(); }, std::move(serve)));
  }

  /// Connects a new client endpoint with `config`.
  std::expected<quic::Connection, ConnectionError> connect(quic::ClientConfig config) {
    // The endpoint object is dropped on return while the tests go on using the connection, so the
    // connection must not depend on it.
    auto client = testing::bind_client(runtime_);
    return runtime_.block_on(client.connect(server_addr_, std::move(config)));
  }

  std::chrono::milliseconds server_idle_ = 3000ms;
  // Made before any task runs: a sink must not be added while others log.
  orrvik_core::log::Capture capture_;
  // Declared before the server and the loop, so it is destroyed after them.
  runtime::Runtime runtime_ = testing::start_runtime(4);
  std::optional<quic::Endpoint> server_;
  quic::SocketAddr server_addr_;
  // Atomic, as the test's thread and the runtime's threads both use it.
  std::atomic<bool> stop_ = false;
  std::atomic<int> served_ = 0;
  runtime::Task loop_;
};

/// A client's whole exchange: `lines` as chat, the echoes read back, then the end of its
/// stream; returns the echoes and how the connection ended.
struct Exchange {
  // Has fewer entries than there were lines if a write or read failed on the way, so comparing the
  // whole list also shows an exchange that broke off.
  std::vector<std::string> echoes;
  // How the read after the last echo failed. Empty if one more message came instead, or if the
  // exchange never got that far.
  std::optional<FrameError> read_end;
  std::optional<ConnectionError> closed;
};

// Meant for a few short lines: all of them are written before the first echo is read.
asio::awaitable<Exchange> exchange(quic::Connection connection, std::vector<std::string> lines) {
  Exchange out;
  auto stream = connection.open_bi();
  if (!stream) co_return out;
  for (const auto& line : lines) {
    if (!co_await frame::write(stream->send, chat(line))) co_return out;
  }
  // Reads one echo for each line and no more, since the server sends nothing further by itself and
  // another read would wait.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto echo = co_await frame::read<ServerMessage>(stream->recv);
    if (!echo) co_return out;
    // Throws if the server sent another kind of message, such as a Disconnect.
    out.echoes.push_back(std::get<ServerMessage::Chat>(echo->value).text);
  }
  (void)stream->send.finish();
  // Finishing the stream makes the server flush and close. Its own stream ends cleanly, so this
  // read should fail with an early end rather than a lost connection.
  auto after = co_await frame::read<ServerMessage>(stream->recv);
  if (!after) out.read_end = after.error();
  out.closed = co_await connection.closed();
  co_return out;
}

TEST_F(AcceptLoopTest, ClientExchangesFramesAndSeesDisconnected) {
  auto connection = connect(testing::pinned_client_config());
  ASSERT_TRUE(connection) << connection.error().message();
  // The empty line is there on purpose: an empty text still makes a frame with a body, unlike a
  // frame of length zero, and must be echoed.
  const Exchange done = runtime_.block_on(exchange(*connection, {"hello", "", "third line"}));
  EXPECT_EQ(done.echoes, (std::vector<std::string>{"hello", "", "third line"}));
  ASSERT_TRUE(done.read_end);
  EXPECT_TRUE(done.read_end->is_early_eof()) << done.read_end->message();
  ASSERT_TRUE(done.closed);
  const auto* closed = done.closed->get<quic::connection_error::ApplicationClosed>();
  ASSERT_NE(closed, nullptr) << done.closed->message();
  // Code 0 with this reason is the close made by flush_and_close in echo_serve, not one made by
  // the loop or the endpoint.
  EXPECT_EQ(closed->code, 0u);
  EXPECT_EQ(closed->reason, "disconnected");
  // A client that finished its stream between frames leaves no line.
  EXPECT_FALSE(capture_.contains("connection failed"));
  EXPECT_FALSE(capture_.contains("connection closed"));
}

TEST_F(AcceptLoopTest, HandshakesThatFailNeverReachServeAndLogOnlyAtDebug) {
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
    bool wrong_pin;
  };
  const Case cases[] = {
      {"another application protocol", {"other/1"}, false},
      {"no application protocol", {}, false},
      {"a certificate that is not the pinned one", {"orrvik/1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = testing::pinned_client_config();
    config.alpn = c.alpn;
    if (c.wrong_pin) {
      Fingerprint other = testing::test_cert().fingerprint;
      // One changed bit is enough for the pin to differ from the certificate that the server
      // shows.
      other[0] ^= 1;
      config.verifier = std::make_shared<const quic::RecordingVerifier>(other);
    }
    auto connection = connect(config);
    ASSERT_FALSE(connection);
    // The capture keeps the lines of earlier cases, so the count grows: case 0 expects 1 line,
    // case 2 expects 3. The index comes from the element's address, so the loop variable must stay
    // a reference.
    const std::size_t failed = &c - cases + 1;
    // The client can learn of the failure before the server has logged it, hence the wait.
    ASSERT_TRUE(eventually([&] { return capture_.count("handshake failed: ") == failed; }, 5s));
    for (const auto& line : capture_.lines()) {
      if (line.find("handshake failed: ") != std::string::npos) {
        // Finding the text at position 0 means that the line starts with it, so the level is
        // checked too.
        EXPECT_EQ(line.rfind("debug handshake failed: ", 0), 0u) << line;
        EXPECT_NE(line.find("remote=127.0.0.1:"), std::string::npos) << line;
      }
      EXPECT_EQ(line.rfind("warning", 0), std::string::npos) << line;
    }
  }
  // None of the three may get past the handshake into the serve function.
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(AcceptLoopTest, GarbageFramesGetTheirExactDisconnectWhileOthersAreServed) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  // A frame starts with its length in four bytes, highest first. 00 10 00 01 is 0x100001 =
  // 1048577, one more than the limit; it is refused from the length alone, as no body follows. The
  // last case has a correct length of 1 and a byte that is no message.
  const std::vector<Case> cases = {
      {"empty frame", {0, 0, 0, 0}, "peer declared an empty message"},
      {"too large",
       {0x00, 0x10, 0x00, 0x01},
       "peer declared a 1048577-byte message, over the 1048576-byte limit"},
      {"not a message", {0, 0, 0, 1, 0xff}, "malformed message"},
  };
  // Opened before the bad clients and used again after each of them, to show that one client's
  // failure does not touch another's connection.
  auto good = connect(testing::pinned_client_config());
  ASSERT_TRUE(good);
  auto good_stream = good->open_bi();
  ASSERT_TRUE(good_stream);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = connect(testing::pinned_client_config());
    ASSERT_TRUE(bad);
    const auto reply =
        runtime_.block_on([](quic::Connection connection, std::vector<std::uint8_t> bytes)
                              -> asio::awaitable<std::expected<ServerMessage, FrameError>> {
          auto stream = connection.open_bi();
          // Only stands for "no stream"; any error here fails the assertion on the reply.
          if (!stream) co_return std::unexpected(FrameError(frame_error::Empty{}));
          (void)co_await frame::write_all(stream->send, bytes);
          // The sending half is not finished before this read, so the Disconnect must come from
          // the frame itself and not from the stream's end.
          co_return co_await frame::read<ServerMessage>(stream->recv);
        }(*bad, c.bytes));
    ASSERT_TRUE(reply) << orrvik_core::format_error_chain(reply.error());
    const ServerMessage expected{
        ServerMessage::Disconnect{DisconnectReason{DisconnectReason::Rejected{c.reason}}}};
    EXPECT_EQ(*reply, expected);
    const auto closed = runtime_.block_on(bad->closed());
    // The close carries the same code and reason as a normal end. What was wrong is told in the
    // Disconnect message before it.
    EXPECT_EQ(closed.message(), "closed by peer: code 0: disconnected");
    EXPECT_TRUE(
        eventually([&] { return capture_.contains("warning connection failed: " + c.reason); }));

    // The good client is still served on its connection.
    const auto echo = runtime_.block_on(
        [](quic::SendStream& send,
           quic::RecvStream& recv) -> asio::awaitable<std::expected<ServerMessage, FrameError>> {
          (void)co_await frame::write(send, chat("still here"));
          co_return co_await frame::read<ServerMessage>(recv);
        }(good_stream->send, good_stream->recv));
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(std::get<ServerMessage::Chat>(echo->value).text, "still here");
  }
}

TEST_F(AcceptLoopTest, ARaisedStopFlagClosesEveryConnectionWithoutANewAttempt) {
  // The handles are kept, so that nothing on the client's side ends a connection before the stop
  // does.
  std::vector<quic::Connection> clients;
  std::vector<quic::BiStream> streams;
  for (int i = 0; i < 3; ++i) {
    auto connection = connect(testing::pinned_client_config());
    ASSERT_TRUE(connection);
    auto stream = connection->open_bi();
    ASSERT_TRUE(stream);
    // The server learns of the stream with its first bytes.
    ASSERT_TRUE(runtime_.block_on(frame::write(stream->send, chat("hi"))));
    clients.push_back(*connection);
    streams.push_back(std::move(*stream));
  }
  // All three must be in the serve function before the flag goes up; otherwise the stop could meet
  // a handshake instead of a served connection.
  ASSERT_TRUE(eventually([&] { return served_.load() == 3; }));
  const auto raised = std::chrono::steady_clock::now();
  stop_ = true;  // as the remote console's stop does: the endpoint stays open
  for (auto& client : clients) {
    const auto closed = runtime_.block_on(client.closed());
    const auto* app = closed.get<quic::connection_error::ApplicationClosed>();
    ASSERT_NE(app, nullptr) << closed.message();
    EXPECT_EQ(app->code, 0u);
    // Differs from the "disconnected" of echo_serve, which shows that the stop closed the
    // connection and not the serve function.
    EXPECT_EQ(app->reason, "server shutting down");
  }
  // Closed by the stop, not by the 30 s idle timeout (with room for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 15s);
  ASSERT_TRUE(eventually([&] { return loop_.is_finished(); }, 5s));

  // Later attempts are refused without any state kept.
  auto late = connect(testing::pinned_client_config());
  ASSERT_FALSE(late);
  // A close at the transport level, not an application's: the attempt was turned away before there
  // was a connection to close.
  const auto* refused = late.error().get<quic::connection_error::ConnectionClosed>();
  ASSERT_NE(refused, nullptr) << late.error().message();
  EXPECT_EQ(refused->code, 0x2u);  // CONNECTION_REFUSED
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_F(AcceptLoopTest, ShutdownClosesTheEndpointAndTheLoopEndsOnceIdle) {
  auto connection = connect(testing::pinned_client_config());
  ASSERT_TRUE(connection);
  // Closed once the server finished its handshake too (before that, QUIC carries an
  // application's close as a bare transport error).
  ASSERT_TRUE(eventually([&] { return served_.load() == 1; }));
  stop_ = true;
  // The other way to stop: closing the endpoint ends its connections at once, with this code and
  // reason. The raised flag lets the loop end as well.
  server_->close(0, "server shutting down");
  const auto closed = runtime_.block_on(connection->closed());
  EXPECT_EQ(closed.message(), "closed by peer: code 0: server shutting down");
  ASSERT_TRUE(eventually([&] { return loop_.is_finished(); }, 5s));
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_F(AcceptLoopTest, AClientThatResetsItsStreamEndsWithAStreamFailure) {
  auto connection = connect(testing::pinned_client_config());
  ASSERT_TRUE(connection);
  auto stream = connection->open_bi();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runtime_.block_on(frame::write(stream->send, chat("hi"))));
  // Waits until the connection is served, so that the reset meets the serve function and not the
  // handshake.
  ASSERT_TRUE(eventually([&] { return served_.load() == 1; }));
  // A reset abandons the stream, where finish() ends it in order. The reader's failure is then no
  // early end, so echo_serve returns it as an error and it is logged as a warning.
  stream->send.reset(7);
  EXPECT_TRUE(eventually(
      [&] { return capture_.contains("warning connection failed: connection stream failed"); }));
}

TEST_F(AcceptLoopTest, DatagramsThatAreNoAttemptAreDroppedAndServiceGoesOn) {
  const auto from = *quic::SocketAddr::parse("127.0.0.1:9");
  const std::vector<std::vector<std::uint8_t>> junk = {
      {},                                     // empty: legal UDP, no QUIC at all
      {0x40},                                 // a short header with no room for an id
      {0xc0, 0, 0, 0, 1},                     // a long header cut short
      std::vector<std::uint8_t>(1200, 0xc3),  // an Initial-sized datagram of nonsense
  };
  // Hands the bytes straight to the endpoint with a made-up sender address, so no second socket is
  // needed.
  for (const auto& datagram : junk) server_->inject(datagram, from);
  EXPECT_EQ(server_->connection_count(), 0u);
  // The junk must not have stopped the endpoint either: a real client still connects and gets its
  // echo.
  auto connection = connect(testing::pinned_client_config());
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_EQ(runtime_.block_on(exchange(*connection, {"after junk"})).echoes,
            std::vector<std::string>{"after junk"});
}

class IdleTest : public AcceptLoopTest {
 protected:
  // Set in the constructor because the base's SetUp, which runs later, binds the server with it.
  IdleTest() { server_idle_ = 300ms; }
};

TEST_F(IdleTest, ASilentPeerIsDroppedAfterTheIdleTimeout) {
  {
    // The client lives on a runtime of its own; shutting that down silences it for good.
    auto client_runtime = testing::start_runtime(1);
    auto client = testing::bind_client(client_runtime);
    auto config = testing::pinned_client_config();
    // No keep-alive packets: they would keep restarting the server's idle timer.
    config.keep_alive = 0ms;
    auto connection = client_runtime.block_on(client.connect(server_addr_, config));
    ASSERT_TRUE(connection);
    auto stream = connection->open_bi();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(client_runtime.block_on(frame::write(stream->send, chat("hi"))));
    // Without this wait the client could fall silent before the server has a connection to drop.
    ASSERT_TRUE(eventually([&] { return served_.load() == 1; }));
    client_runtime.shutdown();
  }
  // Taken after the client's shutdown, while the server's idle timer runs from the last packet, a
  // little earlier. So the lower bound below is 250 ms and not the full 300 ms.
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return server_->connection_count() == 0; }, 5s));
  const auto after = std::chrono::steady_clock::now() - silent;
  EXPECT_GE(after, 250ms);
  EXPECT_LT(after, 3s);
  // A connection that timed out is not a finished stream, so the serve function returns an error
  // and a warning is logged.
  EXPECT_TRUE(eventually(
      [&] { return capture_.contains("warning connection failed: connection stream failed"); }));
}

TEST_F(AcceptLoopTest, StalledHandshakesDoNotDelayAGoodClient) {
  // Fifty clients' first packets, caught by a socket that never answers...
  std::optional<testing::SilentUdp> sink_socket(std::in_place);
  const int sink = sink_socket->fd();
  const quic::SocketAddr sink_at = sink_socket->at();
  // Two seconds for each receive, so that a packet that never comes fails the test instead of
  // hanging it.
  timeval wait{2, 0};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::vector<std::vector<std::uint8_t>> initials;
  {
    auto client = testing::bind_client(runtime_);
    // Nobody answers these attempts, so they would go on until they time out; leaving the block
    // aborts them.
    std::vector<runtime::AbortOnDrop> attempts;
    for (int i = 0; i < 50; ++i) {
      // The endpoint and the address are parameters and so are copied into the coroutine. Captures
      // would not do, as the lambda is gone once this statement ends.
      attempts.emplace_back(runtime_.handle().spawn(
          [](quic::Endpoint endpoint, quic::SocketAddr to) -> asio::awaitable<void> {
            (void)co_await endpoint.connect(to, testing::pinned_client_config());
          }(client, sink_at)));
      // Large enough for a client's first datagram, which QUIC pads to at least 1200 bytes; it is
      // cut to the length received below.
      std::vector<std::uint8_t> datagram(1500);
      const ssize_t n = ::recv(sink, datagram.data(), datagram.size(), 0);
      ASSERT_GT(n, 0);
      datagram.resize(static_cast<std::size_t>(n));
      initials.push_back(std::move(datagram));
    }
  }
  sink_socket.reset();
  // ... replayed to the server from fifty sockets that never read its answers.
  std::vector<int> stalled;
  for (const auto& initial : initials) {
    // A socket for each packet gives each attempt a sender port of its own, as fifty separate
    // clients would have.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    stalled.push_back(s);
    ASSERT_EQ(::sendto(s, initial.data(), initial.size(), 0, server_addr_.native(),
                       server_addr_.native_len()),
              static_cast<ssize_t>(initial.size()));
  }
  // All fifty must hold state in the server before the clock starts, or the good client would not
  // be competing with them.
  ASSERT_TRUE(eventually([&] { return server_->connection_count() >= 50; }));

  const auto start = std::chrono::steady_clock::now();
  auto connection = connect(testing::pinned_client_config());
  ASSERT_TRUE(connection) << connection.error().message();
  const Exchange done = runtime_.block_on(exchange(*connection, {"through"}));
  EXPECT_EQ(done.echoes, std::vector<std::string>{"through"});
  // Far below the 3 s the stalled attempts take to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Open until now, so that the server's answers went to live sockets and were simply left unread.
  for (int s : stalled) ::close(s);
}

TEST(SendHalfTest, ReportsAcknowledgementOrTimesOutOnASilentPeer) {
  // Client and server get a runtime each, so that the server can be taken away while the client
  // keeps running.
  auto runtime = testing::start_runtime(2);
  auto server_runtime = testing::start_runtime(1);
  auto server = testing::bind_server(server_runtime, testing::short_server_config());
  // The task's handle is not kept: it must not outlive the server's runtime.
  server_runtime.handle().spawn([](quic::Endpoint endpoint) -> asio::awaitable<void> {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    auto connection = co_await std::move(*incoming).accept();
    if (!connection) co_return;
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    // Reading and throwing away keeps the stream and connection alive in this coroutine; the loop
    // ends when a read fails.
    std::vector<std::uint8_t> sink(64);
    while (co_await stream->recv.read_some(sink)) {
    }
  }(server));
  auto client = testing::bind_client(runtime);
  auto connection =
      runtime.block_on(client.connect(*server.local_addr(), testing::pinned_client_config()));
  ASSERT_TRUE(connection) << connection.error().message();
  auto stream = connection->open_bi();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runtime.block_on(frame::write(stream->send, chat("hi"))));
  // Takes a point in time, not a length of time.
  EXPECT_EQ(runtime.block_on(stream->send.acknowledged(quic::Clock::now() + 2s)),
            quic::SendOutcome::Acknowledged);

  // The server's runtime goes, and with it every answer: nothing is acknowledged again.
  server_runtime.shutdown();
  // Still succeeds with nobody there, because a write only hands the bytes to the sending side.
  // Only acknowledged() can tell that they did not arrive.
  ASSERT_TRUE(runtime.block_on(frame::write(stream->send, chat("anyone?"))));
  const auto start = quic::Clock::now();
  EXPECT_EQ(runtime.block_on(stream->send.acknowledged(start + 200ms)),
            quic::SendOutcome::TimedOut);
  // It must wait out the whole time given and not report a timeout early.
  EXPECT_GE(quic::Clock::now() - start, 200ms);
}

}  // namespace
}  // namespace orrvik_server::transport

namespace orrvik_server::transport {
namespace {

// Unread bytes after the connection went: when this side closed it they are dropped (a
// read finds none, not a position past the end); when the peer closed it they stay
// readable until taken (its last message is not lost to a slow reader), then the end.
TEST(RecvHalfTest, UnreadBytesGoWithALocalCloseAndStayAfterThePeersClose) {
  struct Case {
    bool peer_closes;
    std::string reads;  // what the two reads after the close gave
  };
  // 1000 bytes are sent and 4 taken, which leaves 996. After the peer's close the first read gives
  // all 996 and the second fails; after a local close both fail.
  for (const Case& c : {Case{false, "error, error"}, Case{true, "read 996 bytes, error"}}) {
    SCOPED_TRACE(c.peer_closes ? "the peer closes" : "this side closes");
    auto runtime = testing::start_runtime(2);
    auto server = testing::bind_server(runtime, testing::short_server_config());
    // Shared by the test and the coroutine, so it lives as long as either needs it. Each way out
    // of the coroutine sets it once, so a failure shows up as text instead of a wait that runs
    // out.
    auto reads = std::make_shared<std::promise<std::string>>();
    runtime.handle().spawn(
        [](quic::Endpoint endpoint, bool peer_closes,
           std::shared_ptr<std::promise<std::string>> told) -> asio::awaitable<void> {
          auto incoming = co_await endpoint.accept();
          if (!incoming) co_return told->set_value("no attempt");
          auto connection = co_await std::move(*incoming).accept();
          if (!connection) co_return told->set_value("no connection");
          auto stream = co_await connection->accept_bi();
          if (!stream) co_return told->set_value("no stream");
          // Let every byte arrive, take four of them, then let the connection go
          // entirely (its closing or draining period included).
          asio::steady_timer timer(co_await asio::this_coro::executor);
          timer.expires_after(300ms);
          co_await timer.async_wait(asio::use_awaitable);
          std::vector<std::uint8_t> four(4);
          if (!co_await stream->recv.read_some(four))
            co_return told->set_value("first read failed");
          if (peer_closes) {
            (void)co_await connection->closed();
          } else {
            connection->close(0, "bye");
          }
          timer.expires_after(2s);
          co_await timer.async_wait(asio::use_awaitable);
          std::string text;
          // Larger than the 996 bytes left, so one read can take them all and the second one shows
          // what follows.
          std::vector<std::uint8_t> rest(4096);
          for (int i = 0; i < 2; ++i) {
            const auto read = co_await stream->recv.read_some(rest);
            text += i == 0 ? "" : ", ";
            text += read ? "read " + std::to_string(*read) + " bytes" : "error";
          }
          told->set_value(text);
        }(server, c.peer_closes, reads));
    auto client = testing::bind_client(runtime);
    auto connection =
        runtime.block_on(client.connect(*server.local_addr(), testing::pinned_client_config()));
    ASSERT_TRUE(connection) << connection.error().message();
    auto stream = connection->open_bi();
    ASSERT_TRUE(stream);
    const std::vector<std::uint8_t> bytes(1000, 7);
    ASSERT_TRUE(runtime.block_on(frame::write_all(stream->send, std::span(bytes))));
    if (c.peer_closes) {
      // Once the server has every byte.
      EXPECT_EQ(runtime.block_on(stream->send.acknowledged(quic::Clock::now() + 5s)),
                quic::SendOutcome::Acknowledged);
      connection->close(0, "done");
    }
    auto told = reads->get_future();
    // Leaves ample room for the coroutine's own waits of 300 ms and 2 s.
    ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(told.get(), c.reads);
  }
}

// Writes that meet the peer's close: a close with code 0 (a player quitting while chunks
// were on their way) is the stream's end; another code is a lost connection.
TEST(SendHalfTest, APeersCleanCloseEndsWritesAsTheStreamsEnd) {
  struct Case {
    std::uint64_t code;
    std::string failure;
  };
  // The two cases differ only in the code of the close, so the code alone decides which failure
  // the writer sees.
  for (const Case& c : {Case{0, "early eof"}, Case{7, "not connected"}}) {
    SCOPED_TRACE(c.code);
    auto runtime = testing::start_runtime(2);
    auto server = testing::bind_server(runtime, testing::short_server_config());
    auto failure = std::make_shared<std::promise<std::string>>();
    runtime.handle().spawn(
        [](quic::Endpoint endpoint,
           std::shared_ptr<std::promise<std::string>> told) -> asio::awaitable<void> {
          auto incoming = co_await endpoint.accept();
          if (!incoming) co_return told->set_value("no attempt");
          auto connection = co_await std::move(*incoming).accept();
          if (!connection) co_return told->set_value("no connection");
          auto stream = co_await connection->accept_bi();
          if (!stream) co_return told->set_value("no stream");
          // Keep writing until the peer's close stops it.
          const std::vector<std::uint8_t> chunk(16 * 1024, 1);
          // The bound is far out of reach: the client reads at most 1024 bytes, so flow control
          // holds the writer back long before 100000 chunks, and the close finds it waiting in a
          // write.
          for (int i = 0; i < 100000; ++i) {
            const auto wrote = co_await stream->send.write_some(chunk);
            if (!wrote) {
              const bool eof = wrote.error().is<stream_error::EarlyEof>();
              const bool gone = wrote.error().is<stream_error::NotConnected>();
              // Each outcome has its own text, "other" included, so a failed comparison shows
              // which kind of error came.
              co_return told->set_value(eof ? "early eof" : gone ? "not connected" : "other");
            }
          }
          told->set_value("never failed");
        }(server, failure));
    auto client = testing::bind_client(runtime);
    auto connection =
        runtime.block_on(client.connect(*server.local_addr(), testing::pinned_client_config()));
    ASSERT_TRUE(connection) << connection.error().message();
    auto stream = connection->open_bi();
    ASSERT_TRUE(stream);
    const std::vector<std::uint8_t> hello(8, 1);
    // The server accepts the stream only once bytes arrive on it. It never reads these eight.
    ASSERT_TRUE(runtime.block_on(frame::write_all(stream->send, std::span(hello))));
    std::vector<std::uint8_t> some(1024);
    // Data from the server proves that it is already writing, so the close below cuts into its
    // writes and not into the handshake.
    ASSERT_TRUE(runtime.block_on(stream->recv.read_some(some)));
    connection->close(c.code, "bye");
    auto told = failure->get_future();
    ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(told.get(), c.failure);
  }
}

}  // namespace
}  // namespace orrvik_server::transport
