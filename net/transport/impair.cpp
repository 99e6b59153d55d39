#include "net/transport/impair.h"

#include <asio/this_coro.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "net/runtime/channel.h"
#include "net/runtime/wake.h"

namespace orrvik_server::transport::impair {

namespace {

using Clock = std::chrono::steady_clock;

/// One queued frame: when it may leave, and the encoded message.
struct Entry {
  Clock::time_point deadline;
  std::vector<std::uint8_t> payload;
};

// Unbounded: a writer slower than its owner lets the queue grow, as a real link would.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

/// `now` plus `delay_ms`, at the clock's end when that lies past it.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t delay_ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (delay_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(delay_ms);
}

/// Takes frames in queue order, waits for each one's deadline and writes it. The first
/// failed write ends it: the stream and the queue go with it, and so does what was queued.
asio::awaitable<void> delayed_writer(runtime::ChannelReceiver<Entry> queue,
                                     std::unique_ptr<SendStream> stream) {
  runtime::Wake sleep(co_await asio::this_coro::executor);  // never raised: a plain timer
  for (;;) {
    std::optional<Entry> entry = co_await queue.recv();
    if (!entry) co_return;
    while (Clock::now() < entry->deadline) co_await sleep.wait_until(entry->deadline);
    const auto head = frame::header(static_cast<std::uint32_t>(entry->payload.size()));
    if (!co_await frame::write_all(*stream, head)) co_return;
    if (!co_await frame::write_all(*stream, entry->payload)) co_return;
  }
}

}  // namespace

struct Link::Delayed {
  runtime::ChannelSender<Entry> queue;
  runtime::AbortOnDrop task;
};

Link::Link(runtime::RuntimeHandle runtime, std::unique_ptr<SendStream> stream)
    : runtime_(std::move(runtime)),
      rng_(0, 0, 0, 0, orrvik_core::detgen::labels::kLinkLoss),
      stream_(std::move(stream)) {}

Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
// Dropping `writer_` closes the queue and aborts the task, which drops the stream.
Link::~Link() = default;

std::expected<void, StreamError> Link::finish() {
  if (stream_ == nullptr) return {};
  return stream_->finish();
}

void Link::impair(const Impairment& impairment) {
  rng_ = orrvik_core::detgen::StreamRng(impairment.seed, 0, 0, 0,
                                        orrvik_core::detgen::labels::kLinkLoss);
  impairment_ = impairment;
  // The writer itself starts with the first message after this: until then it would have
  // nothing to do, and the task that writes supplies the executor its queue lives on.
  if (impairment.delay_ms != 0) delayed_ = true;
}

bool Link::writer_ended() const {
  return writer_ != nullptr && writer_->queue.is_closed();
}

bool Link::drops() {
  if (impairment_.loss_percent == 0) return false;
  // Uniform in 0..99 by rejection: products whose low word is under 2^64 mod 100 are drawn
  // again.
  return rng_.below(100) < impairment_.loss_percent;
}

asio::awaitable<void> Link::start_writer() {
  auto [sender, receiver] = runtime::channel<Entry>(co_await asio::this_coro::executor, kUnbounded);
  runtime::Task task = runtime_.spawn(delayed_writer(std::move(receiver), std::move(stream_)));
  writer_ = std::make_unique<Delayed>(Delayed{std::move(sender), runtime::AbortOnDrop(task)});
}

asio::awaitable<std::expected<void, FrameError>> Link::write(
    const orrvik_core::proto::ClientMessage& message) {
  if (drops()) co_return std::expected<void, FrameError>{};
  if (delayed_ && writer_ == nullptr && stream_ != nullptr) co_await start_writer();

  if (writer_ != nullptr) {
    auto payload = orrvik_core::proto::encode(message);
    if (!payload) co_return std::unexpected(FrameError::protocol(payload.error()));
    Entry entry{deadline_after(Clock::now(), impairment_.delay_ms), std::move(*payload)};
    if (writer_->queue.try_send(std::move(entry)) != runtime::TrySend::Sent) {
      co_return std::unexpected(
          FrameError::stream(StreamError(stream_error::BrokenPipe{kWriterEnded})));
    }
    co_return std::expected<void, FrameError>{};
  }
  if (stream_ != nullptr) co_return co_await frame::write(*stream_, message);
  co_return std::expected<void, FrameError>{};
}

}  // namespace orrvik_server::transport::impair
