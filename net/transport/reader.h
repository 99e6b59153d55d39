// The connection's reader task: reads one frame after another from the receive half of
// the stream, checks each decoded message, and passes it, or the first failure, to the
// serve task over a channel bounded by items and by bytes. A serve task that falls behind
// holds the reader back through the channel's bounds (and the peer through QUIC flow
// control). Networking code only.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "core/proto/client.h"
#include "core/proto/error.h"
#include "net/runtime/channel.h"
#include "net/runtime/runtime.h"
#include "net/runtime/semaphore.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"

namespace orrvik_server::transport::endpoint {

/// Items that wait for the serve task at most; the reader holds one more in its hands.
inline constexpr std::size_t kReaderCapacity = 64;
/// Payload bytes of the items waiting for the serve task at most: a frame larger than
/// this waits until the channel is empty. Honest input is a few dozen bytes a message.
inline constexpr std::size_t kReaderQueuedBytes = 256 * 1024;

/// One item of the reader's channel: a message, or the failure that ended the reader
/// (always the last item).
template <class M>
using ReadItem = std::expected<M, FrameError>;

/// Payload bytes an item holds of the reader's byte budget, given back when it is dropped.
class QueuedBytes {
 public:
  QueuedBytes() = default;
  QueuedBytes(std::shared_ptr<runtime::Semaphore> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  QueuedBytes(QueuedBytes&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  QueuedBytes& operator=(QueuedBytes&& other) noexcept {
    if (this != &other) {
      give_back();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~QueuedBytes() { give_back(); }

 private:
  void give_back() {
    if (budget_ && bytes_ > 0) budget_->release(bytes_);
    bytes_ = 0;
  }
  std::shared_ptr<runtime::Semaphore> budget_;
  std::size_t bytes_ = 0;
};

/// What the channel carries: the item, and its share of the byte budget (returned as soon
/// as the serve task lets go of the item).
template <class M>
struct Inbound {
  ReadItem<M> item;
  QueuedBytes held;
};

/// What the reader checks before it queues a message: the largest payload it reads now
/// (the serve task raises it once the peer has signed in), and the message's own limits.
template <class M>
struct ReadRules {
  /// Shared with the serve task; none: the frame limit alone.
  std::shared_ptr<std::atomic<std::uint32_t>> frame_limit;
  /// Refuses a message whose fields are over their limits; empty: none is refused.
  std::function<std::expected<void, orrvik_core::proto::ProtocolError>(const M&)> check;
};

/// What the serve task keeps of its reader: the receiving end, and the guard whose drop
/// cancels the task.
template <class M>
struct Reader {
  runtime::ChannelReceiver<ReadItem<M>> items;
  runtime::AbortOnDrop task;
};

/// A reader whose channel is bounded by bytes as well: each item carries its share.
template <class M>
struct BoundedReader {
  runtime::ChannelReceiver<Inbound<M>> items;
  runtime::AbortOnDrop task;
};

namespace detail {

/// A stream that counts the bytes read through it.
template <ReadStream S>
struct Counted {
  S* inner;
  std::size_t bytes = 0;
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> buffer) {
    auto got = co_await inner->read_some(buffer);
    if (got) bytes += *got;
    co_return got;
  }
};

/// Reads frames into `sender` until the first failure; `Item` is `ReadItem<M>`, or
/// `Inbound<M>` to hold each item's payload bytes against the byte bound.
template <class M, class Item, ReadStream S>
asio::awaitable<void> read_frames(runtime::ChannelSender<Item> sender, S stream,
                                  ReadRules<M> rules) {
  constexpr bool kBudgeted = std::is_same_v<Item, Inbound<M>>;
  auto budget = kBudgeted ? std::make_shared<runtime::Semaphore>(kReaderQueuedBytes) : nullptr;
  {
    // The stream goes before the sender: the peer learns that nothing more is read
    // before the serve task sees the channel end.
    S held = std::move(stream);
    for (;;) {
      Counted<S> counted{&held};
      // Looked at once the header has come: the serve task may have raised it meanwhile.
      const auto limit = [&rules]() -> std::uint64_t {
        return rules.frame_limit ? rules.frame_limit->load(std::memory_order_acquire)
                                 : frame::kMaxPayloadBytes;
      };
      ReadItem<M> item = co_await frame::read_within<M>(counted, limit);
      if (item && rules.check) {
        // Checked before it is queued: an over-long message costs no queue room.
        if (auto valid = rules.check(*item); !valid) {
          item = std::unexpected(FrameError::protocol(valid.error()));
        }
      }
      const bool last = !item.has_value();
      if constexpr (kBudgeted) {
        QueuedBytes bytes;
        if (!last) {
          const std::size_t payload = std::min(
              counted.bytes - std::min(counted.bytes, frame::kHeaderBytes), kReaderQueuedBytes);
          co_await budget->acquire(payload);
          bytes = QueuedBytes(budget, payload);
        }
        // Named first: GCC 12 mishandles a braced temporary inside a `co_await` operand.
        Inbound<M> inbound{std::move(item), std::move(bytes)};
        if (!co_await sender.send(std::move(inbound))) break;
      } else {
        if (!co_await sender.send(std::move(item))) break;  // the serve task is gone
      }
      if (last) break;
    }
  }
}

}  // namespace detail

/// Starts the reader of `stream` on `runtime`, its channel on `executor`; each message
/// passes `rules` before it is queued.
template <class M, ReadStream S>
Reader<M> spawn_reader(const runtime::RuntimeHandle& runtime, const asio::any_io_executor& executor,
                       S stream, ReadRules<M> rules = {}) {
  auto [sender, receiver] = runtime::channel<ReadItem<M>>(executor, kReaderCapacity);
  runtime::Task task = runtime.spawn(detail::read_frames<M, ReadItem<M>, S>(
      std::move(sender), std::move(stream), std::move(rules)));
  return Reader<M>{std::move(receiver), runtime::AbortOnDrop(std::move(task))};
}

/// `spawn_reader`, its channel bounded by `kReaderQueuedBytes` of payload as well.
template <class M, ReadStream S>
BoundedReader<M> spawn_bounded_reader(const runtime::RuntimeHandle& runtime,
                                      const asio::any_io_executor& executor, S stream,
                                      ReadRules<M> rules = {}) {
  auto [sender, receiver] = runtime::channel<Inbound<M>>(executor, kReaderCapacity);
  runtime::Task task = runtime.spawn(detail::read_frames<M, Inbound<M>, S>(
      std::move(sender), std::move(stream), std::move(rules)));
  return BoundedReader<M>{std::move(receiver), runtime::AbortOnDrop(std::move(task))};
}

/// The server's reader: client messages from the connection's receive half, bounded by
/// bytes, each checked by `validate_client_message` before it is queued, frames over
/// `frame_limit` refused.
BoundedReader<orrvik_core::proto::ClientMessage> spawn_client_reader(
    const runtime::RuntimeHandle& runtime, const asio::any_io_executor& executor,
    quic::RecvStream stream, std::shared_ptr<std::atomic<std::uint32_t>> frame_limit = nullptr);

}  // namespace orrvik_server::transport::endpoint
