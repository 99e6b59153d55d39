// Link impairment: the writing end of a connection's send stream that can drop a share of
// the messages written through it and deliver the rest late, to reproduce the game under
// loss and latency on a good network. Losses come from a seeded stream, so one seed loses
// the same messages every time. The client writes every message it sends through one link
// per connection; the server sees only fewer or later frames, each well formed.
// Networking code only (it brings in Asio).
//
// Two states. Direct: frames go to the stream as `frame::write` writes them. Delayed,
// from the first impairment with a delay: the stream belongs to a writer task fed by an
// unbounded first-in first-out queue of (deadline, payload); each frame leaves at its
// deadline and never before the ones queued ahead of it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/base/rng.h"
#include "core/proto/client.h"
#include "net/runtime/runtime.h"
#include "net/transport/frame.h"

namespace orrvik_server::transport::impair {

/// The settings of a link.
struct Impairment {
  std::uint64_t delay_ms = 0;      // wait before each message is written; 0: none
  std::uint64_t seed = 0;          // seed of the loss stream
  std::uint32_t loss_percent = 0;  // chance of dropping a message; 0: none, 100 or more: all

  bool operator==(const Impairment&) const = default;
};

/// The sending half of a connection's stream, as a link writes to it (the QUIC send
/// stream, or memory in tests): takes a prefix of the bytes and says how many.
class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual asio::awaitable<std::expected<std::size_t, StreamError>> write_some(
      std::span<const std::uint8_t> bytes) = 0;
  /// Ends the stream after the bytes written so far; a stream without an end of its own
  /// does nothing. Errors: the stream's failure.
  [[nodiscard]] virtual std::expected<void, StreamError> finish() { return {}; }
};

/// The text of the failure every write gives once the delayed writer has ended.
inline constexpr const char* kWriterEnded = "the delayed writer ended";

/// One connection's impaired writer. Used by one task at a time, which awaits each write
/// before the next. Dropping it stops the delayed writer (queued messages are lost). It
/// must not outlive the runtime it was given.
class Link {
 public:
  /// A direct link around `stream`: no delay, no loss, the loss stream seeded with 0.
  /// `runtime` will run the delayed writer once there is one.
  Link(runtime::RuntimeHandle runtime, std::unique_ptr<SendStream> stream);
  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  /// Replaces the settings and re-seeds the loss stream (seed, position (0, 0, 0), label
  /// "link:loss"), so the same settings restart the same sequence of decisions. The first
  /// impairment with a delay above 0 turns the link delayed for the rest of its life; a
  /// later delay of 0 only makes deadlines the moment of writing.
  void impair(const Impairment& impairment);

  /// Writes one message, or drops it by the loss draw (which succeeds without writing).
  /// Errors: `Protocol` when the message does not encode (over 1,048,576 bytes; nothing
  /// written or queued); `Stream` when a direct write fails or takes nothing (part of the
  /// frame may be on the stream), or, delayed, when the writer has ended (`BrokenPipe`
  /// "the delayed writer ended"; the message is lost).
  asio::awaitable<std::expected<void, FrameError>> write(
      const orrvik_core::proto::ClientMessage& message);

  /// Ends the stream after the frames written so far, if the link still holds it (a
  /// delayed link's writer owns it, and the frames it still queues must go first).
  /// Errors: the stream's failure; nothing when the link no longer holds the stream.
  [[nodiscard]] std::expected<void, StreamError> finish();

  const Impairment& impairment() const { return impairment_; }
  /// True once a delayed writer was started and has ended (its stream failed): every
  /// later write that is not dropped fails.
  bool writer_ended() const;

 private:
  struct Delayed;

  /// The loss draw: r uniform in 0..99 from the loss stream; true when r < loss_percent.
  /// Draws nothing when loss_percent is 0.
  bool drops();
  /// Starts the delayed writer on the task's executor, handing it the stream.
  asio::awaitable<void> start_writer();

  runtime::RuntimeHandle runtime_;
  orrvik_core::detgen::StreamRng rng_;  // the loss stream
  Impairment impairment_;               // the settings in force
  bool delayed_ = false;                // an impairment with a delay was given
  std::unique_ptr<SendStream> stream_;  // until the delayed writer takes it
  std::unique_ptr<Delayed> writer_;     // the queue's sending end and the writer task
};

}  // namespace orrvik_server::transport::impair
