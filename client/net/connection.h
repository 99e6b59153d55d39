// The client's handle on one server connection: it owns the client network runtime, the
// receiving end of the event channel and the sending end of the command channel. Opening
// blocks until the connection is made, then starts the session task and hands the handle
// back; the in-world session drains events with `poll`, sends commands, and ends the
// connection with `shutdown`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "client/cache.h"
#include "client/net/connect.h"
#include "client/net/events.h"
#include "client/net/session.h"
#include "core/identity/identity.h"
#include "net/runtime/recv_error.h"
#include "net/runtime/runtime.h"
#include "net/runtime/thread_channel.h"
#include "net/transport/impair.h"

namespace client::net {

struct InProcessConnection;

class Connection {
 public:
  /// A connection with no network behind it: its events are what the caller sends into
  /// `InProcessConnection::events`, its commands arrive at `InProcessConnection::commands`
  /// (tests of the in-world session).
  [[nodiscard]] static InProcessConnection in_process();
  /// Connects to `server` (pinning its certificate in `known_hosts` when given) on a new
  /// client network runtime, blocking the caller for the whole attempt, then starts the
  /// session task with the other arguments. Errors: `Thread` when the runtime cannot
  /// start; the errors of `connect`, returned after the runtime was stopped.
  [[nodiscard]] static std::expected<Connection, NetError> open_impaired(
      quic::SocketAddr server, orrvik_core::identity::Identity identity, std::string display_name,
      cache::ContentCache cache, std::optional<std::filesystem::path> known_hosts,
      orrvik_server::transport::impair::Impairment impairment);
  /// `open_impaired` with the session's decoders and join clock given (tests).
  [[nodiscard]] static std::expected<Connection, NetError> open_with(
      quic::SocketAddr server, orrvik_core::identity::Identity identity, std::string display_name,
      cache::ContentCache cache, std::optional<std::filesystem::path> known_hosts,
      orrvik_server::transport::impair::Impairment impairment, SessionSeams seams);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  /// Drops the event receiver, then the command sender (the session task takes that as a
  /// leave), then stops the runtime as `shutdown` does.
  ~Connection();

  /// The next queued event without waiting; `Empty` when none is queued now, `Closed`
  /// once the session task and its decoding jobs have ended and every event was taken.
  [[nodiscard]] std::expected<Event, orrvik_server::runtime::RecvError> poll();
  /// Queues `command` for the session task; never waits. Dropped without notice once the
  /// session task has ended.
  void send(Command command);
  /// Ends the connection: sends `Command::Leave`, waits at most `kLeaveLimit` for the
  /// session task to finish its goodbye (events taken meanwhile are dropped), stops the
  /// runtime waiting at most `kRuntimeStopLimit` for its blocking work, then drops both
  /// channel ends.
  void shutdown() &&;

 private:
  Connection(orrvik_server::runtime::Runtime runtime,
             orrvik_server::runtime::ThreadReceiver<Event> events,
             orrvik_server::runtime::ThreadSender<Command> commands)
      : runtime_(std::move(runtime)), events_(std::move(events)), commands_(std::move(commands)) {}
  Connection(orrvik_server::runtime::ThreadReceiver<Event> events,
             orrvik_server::runtime::ThreadSender<Command> commands)
      : events_(std::move(events)), commands_(std::move(commands)) {}

  std::optional<orrvik_server::runtime::Runtime> runtime_;  // until the stop takes it
  std::optional<orrvik_server::runtime::ThreadReceiver<Event>> events_;
  std::optional<orrvik_server::runtime::ThreadSender<Command>> commands_;
};

/// A connection and the far ends of its two channels.
struct InProcessConnection {
  Connection connection;
  orrvik_server::runtime::ThreadSender<Event> events;        // what the connection will poll
  orrvik_server::runtime::ThreadReceiver<Command> commands;  // what the connection sent
};

}  // namespace client::net
