// The session task: the client's half of one server connection once the transport is up.
// It greets the server, answers the signed challenge, takes in the content tables and
// fetches what the cache lacks, asks to join once the block textures are settled (or the
// join deadline passed), then turns every server message into an event and every
// command into a client message. It ends with exactly one `Event::Closed`.
//
// A second task, the reader, owns the receive half and passes decoded frames over a
// channel of `kReaderCapacity`; each turn of the loop takes, in this order, a reader item,
// a command, or the join deadline. Networking code only (it brings in Asio).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/cache.h"
#include "client/net/connect.h"
#include "client/net/decoders.h"
#include "client/net/events.h"
#include "client/net/offers.h"
#include "core/identity/identity.h"
#include "core/proto/records.h"
#include "net/runtime/runtime.h"
#include "net/runtime/unbounded.h"
#include "net/transport/impair.h"

namespace orrvik_server::runtime {
class Wake;
}

namespace client::net {

/// How long after the Hello the client asks to join even with textures still missing.
inline constexpr std::chrono::seconds kJoinDeadline{20};
/// Most events waiting for the in-world session, which applies a frame's budget of them:
/// past it the session stops reading the server until the frames catch up, and the
/// stream's flow control holds the rest on the server.
inline constexpr std::size_t kMaxQueuedEvents = 2048;
/// How often a session waiting for room looks again.
inline constexpr std::chrono::milliseconds kRoomPoll{2};

/// The clock the join deadline is read on: the steady clock, or a test's.
class JoinClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~JoinClock() = default;

  virtual Clock::time_point now() const = 0;
  /// When a wait for `deadline` should wake up by itself: the deadline on the steady
  /// clock; none for a clock that moves otherwise and raises the watched wake instead.
  virtual std::optional<Clock::time_point> wake_at(Clock::time_point deadline) const = 0;
  /// Raises `wake` (null: none) whenever the time moves other than by passing.
  virtual void watch(orrvik_server::runtime::Wake* wake) = 0;

  /// The steady clock.
  static std::shared_ptr<JoinClock> steady();
};

/// A clock that moves only when told to; for tests of the deadline.
class ManualClock final : public JoinClock {
 public:
  Clock::time_point now() const override;
  std::optional<Clock::time_point> wake_at(Clock::time_point) const override { return {}; }
  void watch(orrvik_server::runtime::Wake* wake) override;
  /// Moves the time on by `by` and wakes the watcher.
  void advance(Clock::duration by);

 private:
  mutable std::mutex mutex_;                         // guards both below
  Clock::time_point now_{};                          // starts at the clock's epoch
  orrvik_server::runtime::Wake* watcher_ = nullptr;  // raised by `advance`
};

/// What tests may replace in a session.
struct SessionSeams {
  std::shared_ptr<const Decoders> decoders = Decoders::standard();
  std::shared_ptr<JoinClock> clock = JoinClock::steady();
};

/// The sentence for the player of the server's reason for ending the session.
std::string describe(const orrvik_core::proto::DisconnectReason& reason);

/// The session task body: every argument is moved in; its only outputs are the events it
/// sends through `events` and the messages it writes. `runtime` runs the reader task and
/// the decoding jobs.
asio::awaitable<void> session(Connected connected, orrvik_core::identity::Identity identity,
                              std::string display_name, cache::ContentCache cache,
                              std::shared_ptr<Outbox> events,
                              orrvik_server::runtime::UnboundedReceiver<Command> commands,
                              orrvik_server::transport::impair::Impairment impairment,
                              orrvik_server::runtime::RuntimeHandle runtime, SessionSeams seams);

}  // namespace client::net
