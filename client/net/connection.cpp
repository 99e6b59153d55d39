/*
 * Owns one server connection from the calling thread's side and bridges it to a session task on
 * the network runtime. Two channels join them: events flow from the task to poll, and commands
 * flow from send to the task. Opening creates the runtime and the channels, blocks on connect, and
 * only then spawns the task with the far ends. Closing signals the task through the channels
 * before the runtime stops.
 */
#include "client/net/connection.h"

#include <chrono>
#include <thread>
#include <utility>

#include "net/runtime/unbounded.h"

namespace client::net {

namespace runtime = orrvik_server::runtime;

std::expected<Connection, NetError> Connection::open_impaired(
    quic::SocketAddr server, orrvik_core::identity::Identity identity, std::string display_name,
    cache::ContentCache cache, std::optional<std::filesystem::path> known_hosts,
    orrvik_server::transport::impair::Impairment impairment) {
  // Default seams leave the session with its ordinary decoders and join clock.
  return open_with(std::move(server), std::move(identity), std::move(display_name),
                   std::move(cache), std::move(known_hosts), impairment, SessionSeams{});
}

std::expected<Connection, NetError> Connection::open_with(
    quic::SocketAddr server, orrvik_core::identity::Identity identity, std::string display_name,
    cache::ContentCache cache, std::optional<std::filesystem::path> known_hosts,
    orrvik_server::transport::impair::Impairment impairment, SessionSeams seams) {
  auto started = start_runtime();
  if (!started) return std::unexpected(std::move(started).error());
  runtime::Runtime net = std::move(*started);
  auto [event_sender, event_receiver] = runtime::thread_channel<Event>();
  auto [command_sender, command_receiver] = runtime::thread_channel<Command>();

  // Blocks the calling thread, for up to 10 seconds in the handshake alone.
  auto connected = net.block_on(connect(std::move(server), std::move(known_hosts)));
  if (!connected) {
    // In this order: the command channel, the event channel, then the runtime.
    { auto dropped = std::move(command_sender); }
    { auto dropped = std::move(command_receiver); }
    { auto dropped = std::move(event_sender); }
    { auto dropped = std::move(event_receiver); }
    stop_runtime(net);
    return std::unexpected(std::move(connected).error());
  }
  // The task takes both far ends, so their release when it finishes is what poll later sees as
  // Closed. net is still needed for its handle here and is moved only afterwards.
  net.handle().spawn(session(std::move(*connected), std::move(identity), std::move(display_name),
                             std::move(cache), std::make_shared<Outbox>(std::move(event_sender)),
                             runtime::UnboundedReceiver<Command>(std::move(command_receiver)),
                             impairment, net.handle(), std::move(seams)));
  return Connection(std::move(net), std::move(event_receiver), std::move(command_sender));
}

// Leaves runtime_ empty, so shutdown skips its wait and there are no threads to stop.
InProcessConnection Connection::in_process() {
  auto [event_sender, event_receiver] = runtime::thread_channel<Event>();
  auto [command_sender, command_receiver] = runtime::thread_channel<Command>();
  Connection connection(std::move(event_receiver), std::move(command_sender));
  return InProcessConnection{std::move(connection), std::move(event_sender),
                             std::move(command_receiver)};
}

Connection::~Connection() {
  events_.reset();
  commands_.reset();
  // Empty after shutdown, which has then already stopped the runtime.
  if (runtime_) stop_runtime(*runtime_);
}

// Must not be called after shutdown, which empties events_.
std::expected<Event, runtime::RecvError> Connection::poll() {
  return events_->try_recv();
}

void Connection::send(Command command) {
  // A failed send means the receiving end is gone, so the result is dropped on purpose. After
  // shutdown this does nothing.
  if (commands_) (void)commands_->send(std::move(command));
}

void Connection::shutdown() && {
  send(Command::Leave{});
  // The goodbye must leave before the runtime stops, or the server keeps the player until
  // its idle timeout; a silent network must not hold the exit up for longer than the limit.
  if (runtime_ && events_) {
    const auto deadline = std::chrono::steady_clock::now() + kLeaveLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = events_->try_recv();
      // Two signs of the end count: a Closed event, or the channel itself closing without one.
      if (event ? std::holds_alternative<Event::Closed>(event->value)
                : event.error() == runtime::RecvError::Closed) {
        break;
      }
      // Sleeps only when the queue is empty; queued events are drained without a pause, so a
      // backlog does not use up the limit.
      if (!event) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Together with the wait above, leaving can take about 3 seconds at worst: 1000 ms for the
  // goodbye and 2000 ms for blocking work.
  if (runtime_) stop_runtime(*runtime_);
  runtime_.reset();
  events_.reset();
  commands_.reset();
}

}  // namespace client::net
