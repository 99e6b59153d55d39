// The remote console for tests: an engine over a real shared state whose control block
// the test sets, a listener on loopback with the port the system chose, and a blocking
// TCP client that speaks the console's line protocol.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/rcon/commands.h"
#include "server/rcon/listener.h"
#include "net/runtime/broadcast.h"
#include "net/runtime/mutex.h"
#include "net/runtime/runtime.h"
#include "tests/server/support/console_engine.h"
#include "tests/server/support/endpoint.h"
#include "tests/net/support/runtime.h"

namespace orrvik_server::testing {

/// A blocking client of the console. Every read gives up after 10 s and fails the test.
class ConsoleClient {
 public:
  explicit ConsoleClient(const SocketAddr& addr) {
    fd_ = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("no socket");
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int rc = -1;
    if (addr.v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(addr.port);
      std::memcpy(&sa.sin6_addr, addr.bytes.data(), 16);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(addr.port);
      std::memcpy(&sa.sin_addr, addr.bytes.data(), 4);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    connected_ = rc == 0;
  }
  ~ConsoleClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConsoleClient(const ConsoleClient&) = delete;
  ConsoleClient& operator=(const ConsoleClient&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  /// Sends `line` and an LF.
  void line(std::string_view text) { send(std::string(text) + "\n"); }
  /// Closes the sending direction: the server sees the end of the stream.
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  /// One message: the text before the next "\n.\n". Throws at the end of the stream.
  std::string message() {
    for (;;) {
      if (const auto end = held_.find(rcon::kTerminator); end != std::string::npos) {
        std::string text = held_.substr(0, end);
        held_.erase(0, end + rcon::kTerminator.size());
        return text;
      }
      if (!fill()) throw std::runtime_error("stream ended inside a message: " + held_);
    }
  }
  /// `line(text)`, then the message that answers it.
  std::string ask(std::string_view text) {
    line(text);
    return message();
  }
  /// Exactly `count` raw bytes (fewer when the stream ends first).
  std::string raw(std::size_t count) {
    while (held_.size() < count && fill()) {
    }
    std::string out = held_.substr(0, count);
    held_.erase(0, out.size());
    return out;
  }
  /// True when the server closed the connection with nothing further to read.
  bool closed() { return held_.empty() && !fill(); }
  /// True when nothing arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    if (!held_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  /// Reads more bytes; false at the end of the stream or on a reset.
  bool fill() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("timed out waiting for the console");
    }
    if (n <= 0) return false;
    held_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string held_;
};

/// A console listening on loopback over a shared state with alice and bob online (each
/// with a connection listening for kicks) and carol known but offline.
class ConsoleHost {
 public:
  struct Options {
    std::vector<orrvik_core::proto::ModEntry> mods;
    std::shared_ptr<const orrvik_core::script::FaultNotes> faults;  // none: no VM's notes
    bool online = true;          // alice and bob hold player slots
    bool kick_listeners = true;  // a connection listens for kicks
  };

  ConsoleHost() : ConsoleHost(Options{}) {}
  explicit ConsoleHost(Options options) : runtime_(start_runtime(2)), players(known_players()) {
    shared = std::make_shared<transport::endpoint::Shared>(basic_setup(), registry_of(players));
    engine = std::make_shared<TestEngine>(shared);
    context = std::make_shared<rcon::RconContext>(rcon::RconContext{
        rcon::Token(std::string(kConsoleToken)), std::move(options.mods), engine,
        std::move(options.faults)});
    if (options.online) {
      for (int i = 0; i < 2; ++i) {
        auto slot =
            transport::endpoint::PlayerSlot::claim(shared, players[i].uuid(), players[i].name);
        if (!slot) throw std::runtime_error("no slot");
        slots_.push_back(std::move(*slot));
      }
    }
    if (options.kick_listeners) kicks.emplace(shared->subscribe_kicks());
    auto run = start(SocketAddr::v4({127, 0, 0, 1}, 0));
    addr = run.bound;
    ended_ = std::move(run.ended);
  }
  ~ConsoleHost() { runtime_.shutdown(); }

  struct Started {
    SocketAddr bound;  // valid when the listener came up
    std::future<std::expected<void, rcon::RconError>> ended;
  };
  /// Starts another listener on `bind_addr` with this host's context; `bound` is
  /// all-zero (port 0) when it never listened.
  Started start(const SocketAddr& bind_addr) {
    auto bound = std::make_shared<std::promise<SocketAddr>>();
    auto ended = std::make_shared<std::promise<std::expected<void, rcon::RconError>>>();
    auto bound_future = bound->get_future();
    Started started{{}, ended->get_future()};
    runtime_.handle().spawn(
        serve_into(runtime_.handle(), bind_addr, context, std::move(bound), std::move(ended)));
    if (bound_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("the console did not start");
    }
    started.bound = bound_future.get();
    return started;
  }

  /// A client that has read the greeting and authenticated.
  std::unique_ptr<ConsoleClient> authenticated() {
    auto client = std::make_unique<ConsoleClient>(addr);
    EXPECT_EQ(client->message(), rcon::kGreeting);
    EXPECT_EQ(client->ask("auth " + std::string(kConsoleToken)), "ok: authenticated");
    return client;
  }

  /// The listener's result, once it ended (none while it runs after `wait`).
  std::optional<std::expected<void, rcon::RconError>> ended(
      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

  runtime::RuntimeHandle runtime() const { return runtime_.handle(); }

 private:
  static asio::awaitable<void> serve_into(
      runtime::RuntimeHandle runtime, SocketAddr bind_addr,
      std::shared_ptr<const rcon::RconContext> context,
      std::shared_ptr<std::promise<SocketAddr>> bound,
      std::shared_ptr<std::promise<std::expected<void, rcon::RconError>>> ended) {
    bool listening = false;
    auto result =
        co_await rcon::serve(runtime, bind_addr, std::move(context), [&](const SocketAddr& local) {
          listening = true;
          bound->set_value(local);
        });
    if (!listening) bound->set_value(SocketAddr{});
    ended->set_value(std::move(result));
  }

  runtime::Runtime runtime_;
  std::vector<transport::endpoint::PlayerSlot> slots_;
  std::future<std::expected<void, rcon::RconError>> ended_;

 public:
  std::vector<Known> players;
  std::shared_ptr<transport::endpoint::Shared> shared;
  std::shared_ptr<TestEngine> engine;
  std::shared_ptr<rcon::RconContext> context;
  std::optional<runtime::BroadcastReceiver<transport::endpoint::Kick>> kicks;
  SocketAddr addr;  // where the console listens
};

}  // namespace orrvik_server::testing
