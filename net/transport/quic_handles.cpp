// The handles that tasks use on one QUIC connection: the send and receive halves of its
// stream, and the connection itself. Each works on the `ConnCore` under its mutex.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "net/transport/quic_internal.h"

namespace orrvik_server::transport::quic {

using detail::ConnCore;
using detail::Phase;

namespace {

/// How a stream use fails once the connection is gone: a peer that closed with code 0
/// ended the exchange on purpose (a client quitting while chunks were on their way), which
/// is the stream's end, not a failure; anything else is a lost connection.
StreamError ended_error(const ConnCore& core) {
  if (core.error) {
    const auto* closed = core.error->get<connection_error::ApplicationClosed>();
    if (closed != nullptr && closed->code == 0) return StreamError(stream_error::EarlyEof{});
  }
  // Also the answer for a write or a second finish after finish on a live connection, where no
  // error has been recorded yet.
  return StreamError(stream_error::NotConnected{});
}

}  // namespace

// ---- Send half ----------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
// Dropping this half sends neither FIN nor reset, unlike the receive half, whose destructor tells
// the peer. A caller that wants the peer to see an end must call finish or reset first.
SendStream::~SendStream() = default;

asio::awaitable<std::expected<std::size_t, StreamError>> SendStream::write_some(
    std::span<const std::uint8_t> bytes) {
  co_return co_await write_some_until(bytes, Clock::time_point::max());
}

asio::awaitable<std::expected<std::size_t, StreamError>> SendStream::write_some_until(
    std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  using Result = std::expected<std::size_t, StreamError>;
  // The copy sits in the coroutine frame, so the core and its mutex outlive a suspended write even
  // if this object is moved or destroyed meanwhile. It also holds the connection open until the
  // write returns.
  const std::shared_ptr<detail::ConnHandle> handle = handle_;
  ConnCore& core = *handle->conn;
  auto poll = [&]() -> std::optional<Result> {
    // Checked before liveness, so a stopped or reset stream still reports Reset after the
    // connection has ended.
    if (core.stop_received || core.write_reset)
      return Result(std::unexpected(StreamError(stream_error::Reset{})));
    if (!core.alive_locked() || core.fin_requested)
      return Result(std::unexpected(ended_error(core)));
    if (bytes.empty()) return Result(0);
    // Bytes sent but not yet acknowledged still take up room, since they must stay for
    // retransmission. The min keeps the unsigned subtraction from wrapping should more than the
    // limit be pending.
    const std::uint64_t room =
        kSendBufferBytes - std::min<std::uint64_t>(kSendBufferBytes, core.sending.unacked());
    if (room == 0) return std::nullopt;
    // A write may be partial: with 10 bytes of room and 25 given, n is 10 and the caller must
    // offer the other 15 again.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    core.sending.append(bytes.first(n));
    core.flush_soon_locked();
    return Result(n);
  };
  auto taken = co_await detail::wait_for<Result>(core.mutex, core.watchers, poll, deadline);
  // A passed deadline gives 0, not an error, and nothing was appended. The poll runs before the
  // deadline is checked, so even an expired deadline takes what fits at once.
  co_return taken.value_or(Result(0));
}

std::expected<void, StreamError> SendStream::finish() {
  ConnCore& core = *handle_->conn;
  std::lock_guard lock(core.mutex);
  if (core.stop_received || core.write_reset)
    return std::unexpected(StreamError(stream_error::Reset{}));
  if (!core.alive_locked() || core.fin_requested) return std::unexpected(ended_error(core));
  // From here on writes are refused, but bytes already appended still go out ahead of the FIN.
  core.fin_requested = true;
  core.flush_locked(core.now_locked());
  core.schedule_locked();
  return {};
}

void SendStream::reset(std::uint64_t code) {
  ConnCore& core = *handle_->conn;
  std::lock_guard lock(core.mutex);
  // Does nothing when the connection has ended, the reset was already made or no stream exists
  // yet, so repeated calls are harmless.
  if (!core.alive_locked() || core.write_reset || core.stream_id < 0) return;
  core.write_reset = true;
  ngtcp2_conn_shutdown_stream_write(core.conn, core.stream_id, code);
  core.flush_locked(core.now_locked());
  core.schedule_locked();
  // Writers waiting for room and tasks in acknowledged sleep until raised; they poll again and
  // find write_reset.
  core.notify_locked();
}

asio::awaitable<SendOutcome> SendStream::acknowledged(Clock::time_point deadline) {
  const std::shared_ptr<detail::ConnHandle> handle = handle_;
  ConnCore& core = *handle->conn;
  auto poll = [&]() -> std::optional<SendOutcome> {
    if (core.stop_received || core.write_reset) return SendOutcome::Stopped;
    // Tested before liveness, so a connection that ended after the last acknowledgement still
    // counts as success. With end and acked both 3000 and a FIN requested, it waits until
    // fin_sent; that flag says the FIN was sent, not that it was acknowledged. With nothing
    // written and no FIN requested, 0 equals 0 and it returns at once.
    if (core.sending.acked() == core.sending.end() && (!core.fin_requested || core.fin_sent)) {
      return SendOutcome::Acknowledged;
    }
    if (!core.alive_locked()) return SendOutcome::Failed;
    return std::nullopt;
  };
  auto outcome = co_await detail::wait_for<SendOutcome>(core.mutex, core.watchers, poll, deadline);
  co_return outcome.value_or(SendOutcome::TimedOut);
}

// ---- Receive half -------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
// The moved-from half must end up with a null handle. accept_bi and open_bi move a BiStream into
// their result while holding the mutex, and the temporary's destructor would otherwise lock that
// mutex again in release.
RecvStream::RecvStream(RecvStream&&) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    // The old stream is given up first, so its peer is told to stop sending. Without the self
    // check this would drop the very handle being assigned.
    release();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  release();
}

void RecvStream::release() {
  if (!handle_) return;
  // Dropped after the lock: the last handle closes the connection under the same lock.
  const std::shared_ptr<detail::ConnHandle> handle = std::move(handle_);
  ConnCore& core = *handle->conn;
  std::lock_guard lock(core.mutex);
  // The peer is told only while it could still send: after its FIN or reset there is nothing left
  // to stop.
  if (core.alive_locked() && core.stream_id >= 0 && !core.fin_received && !core.reset_received &&
      !core.read_stopped) {
    // Nobody reads any more: tell the peer, and keep nothing it still sends.
    core.read_stopped = true;
    core.received.clear();
    core.read_head = 0;
    ngtcp2_conn_shutdown_stream_read(core.conn, core.stream_id, 0);
    core.flush_locked(core.now_locked());
    core.schedule_locked();
  }
}

asio::awaitable<std::expected<std::size_t, StreamError>> RecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  using Result = std::expected<std::size_t, StreamError>;
  const std::shared_ptr<detail::ConnHandle> handle = handle_;
  ConnCore& core = *handle->conn;
  auto poll = [&]() -> std::optional<Result> {
    const std::size_t waiting = core.received.size() - core.read_head;
    // Buffered bytes are served before any end or error is looked at, so data that arrived before
    // a close or reset can still be read.
    if (waiting > 0 && !buffer.empty()) {
      const std::size_t n = std::min(waiting, buffer.size());
      std::memcpy(buffer.data(), core.received.data() + core.read_head, n);
      core.read_head += n;
      // An emptied buffer resets without moving a byte. With 200000 bytes read 50000 at a time,
      // the first read leaves the head at 50000, below 65536, and moves nothing; the second brings
      // it to 100000, half the size, so the front is erased and the other 100000 move once.
      if (core.read_head == core.received.size()) {
        core.received.clear();
        core.read_head = 0;
      } else if (core.read_head >= 64 * 1024 && core.read_head >= core.received.size() / 2) {
        // Only once the taken part outweighs the rest, so each byte moves O(1) times.
        core.received.erase(core.received.begin(),
                            core.received.begin() + static_cast<std::ptrdiff_t>(core.read_head));
        core.read_head = 0;
      }
      if (core.alive_locked() && core.conn != nullptr) {
        // The bytes are taken: let the peer send as many more.
        ngtcp2_conn_extend_max_stream_offset(core.conn, core.stream_id, n);
        // Stream and connection have separate limits, and both must grow by n; the peer would
        // stall on whichever was left behind.
        ngtcp2_conn_extend_max_offset(core.conn, n);
        core.flush_soon_locked();
      }
      return Result(n);
    }
    if (core.fin_received && waiting == 0) return Result(0);
    if (core.reset_received) return Result(std::unexpected(StreamError(stream_error::Reset{})));
    if (!core.alive_locked()) return Result(std::unexpected(ended_error(core)));
    // An empty buffer never waits, so 0 means the end of the stream only when the buffer had room.
    if (buffer.empty()) return Result(0);
    return std::nullopt;
  };
  co_return co_await detail::wait_ready<Result>(core.mutex, core.watchers, poll);
}

// ---- Connection ---------------------------------------------------------------------

SocketAddr Connection::remote_addr() const {
  // Read without the mutex because remote is const for the life of the core.
  return handle_->conn->remote;
}

namespace {

/// Hands out the stream once. Under the connection's mutex.
std::optional<std::expected<BiStream, ConnectionError>> take_stream(
    const std::shared_ptr<detail::ConnHandle>& handle,
    BiStream (*make)(const std::shared_ptr<detail::ConnHandle>&)) {
  ConnCore& core = *handle->conn;
  if (core.stream_taken) {
    return std::unexpected(
        ConnectionError(connection_error::Transport{0, "the stream was taken already"}));
  }
  // Looked at before liveness, so a stream that arrived just before the connection ended is still
  // handed out with its received bytes.
  if (core.stream_id >= 0) {
    core.stream_taken = true;
    return make(handle);
  }
  if (!core.alive_locked()) {
    return std::unexpected(core.error.value_or(ConnectionError(connection_error::LocallyClosed{})));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() {
  using Result = std::expected<BiStream, ConnectionError>;
  const std::shared_ptr<detail::ConnHandle> handle = handle_;
  ConnCore& core = *handle->conn;
  auto poll = [&]() -> std::optional<Result> {
    // Both halves share the connection's one ConnHandle, so the connection stays open until the
    // Connection and both halves have let go of it.
    return take_stream(handle, [](const std::shared_ptr<detail::ConnHandle>& h) {
      return BiStream{SendStream(h), RecvStream(h)};
    });
  };
  co_return co_await detail::wait_ready<Result>(core.mutex, core.watchers, poll);
}

std::expected<BiStream, ConnectionError> Connection::open_bi() {
  ConnCore& core = *handle_->conn;
  std::lock_guard lock(core.mutex);
  if (!core.alive_locked() || core.conn == nullptr) {
    return std::unexpected(core.error.value_or(ConnectionError(connection_error::LocallyClosed{})));
  }
  if (core.stream_taken || core.stream_id >= 0) {
    return std::unexpected(
        ConnectionError(connection_error::Transport{0, "the stream is open already"}));
  }
  std::int64_t id = -1;
  // A refusal by ngtcp2 is returned at once, without waiting. Since stream_id and stream_taken are
  // set only afterwards, a failed call leaves them untouched and may be repeated.
  if (const int rv = ngtcp2_conn_open_bidi_stream(core.conn, &id, nullptr); rv != 0) {
    return std::unexpected(ConnectionError(connection_error::Transport{
        0, fmt::format("could not open a stream: {}", ngtcp2_strerror(rv))}));
  }
  // Opening sends nothing by itself; the peer learns of the stream from the first data or FIN on
  // it.
  core.stream_id = id;
  core.stream_taken = true;
  return BiStream{SendStream(handle_), RecvStream(handle_)};
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  ConnCore& core = *handle_->conn;
  std::lock_guard lock(core.mutex);
  core.application_close_locked(code, reason, core.now_locked());
  core.schedule_locked();
  core.notify_locked();
}

asio::awaitable<ConnectionError> Connection::closed() {
  const std::shared_ptr<detail::ConnHandle> handle = handle_;
  ConnCore& core = *handle->conn;
  auto poll = [&]() -> std::optional<ConnectionError> {
    // Resolves as soon as the phase leaves Handshaking and Established, so it does not wait for
    // Closing or Draining to run out.
    if (core.alive_locked()) return std::nullopt;
    return core.error.value_or(ConnectionError(connection_error::LocallyClosed{}));
  };
  co_return co_await detail::wait_ready<ConnectionError>(core.mutex, core.watchers, poll);
}

std::optional<ConnectionError> Connection::close_reason() const {
  ConnCore& core = *handle_->conn;
  std::lock_guard lock(core.mutex);
  if (core.alive_locked()) return std::nullopt;
  return core.error.value_or(ConnectionError(connection_error::LocallyClosed{}));
}

}  // namespace orrvik_server::transport::quic
