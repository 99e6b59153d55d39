// The connection's reader task: reads one frame after another from the receive half of
// the stream and passes each decoded message, or the first failure, to the serve task
// over a bounded channel. A serve task that falls behind holds the reader back through
// the channel's bound (and the peer through QUIC flow control). Networking code only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <utility>

#include "core/proto/client.h"
#include "net/runtime/channel.h"
#include "net/runtime/runtime.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"

namespace orrvik_server::transport::endpoint {

/// Items that wait for the serve task at most; the reader holds one more in its hands.
inline constexpr std::size_t kReaderCapacity = 64;

/// One item of the reader's channel: a message, or the failure that ended the reader
/// (always the last item).
template <class M>
using ReadItem = std::expected<M, FrameError>;

/// What the serve task keeps of its reader: the receiving end, and the guard whose drop
/// cancels the task.
template <class M>
struct Reader {
  runtime::ChannelReceiver<ReadItem<M>> items;
  runtime::AbortOnDrop task;
};

namespace detail {

template <class M, ReadStream S>
asio::awaitable<void> read_frames(runtime::ChannelSender<ReadItem<M>> sender, S stream) {
  {
    // The stream goes before the sender: the peer learns that nothing more is read
    // before the serve task sees the channel end.
    S held = std::move(stream);
    for (;;) {
      ReadItem<M> item = co_await frame::read<M>(held);
      const bool last = !item.has_value();
      if (!co_await sender.send(std::move(item))) break;  // the serve task is gone
      if (last) break;
    }
  }
}

}  // namespace detail

/// Starts the reader of `stream` on `runtime`, its channel on `executor`.
template <class M, ReadStream S>
Reader<M> spawn_reader(const runtime::RuntimeHandle& runtime, const asio::any_io_executor& executor,
                       S stream) {
  auto [sender, receiver] = runtime::channel<ReadItem<M>>(executor, kReaderCapacity);
  runtime::Task task =
      runtime.spawn(detail::read_frames<M, S>(std::move(sender), std::move(stream)));
  return Reader<M>{std::move(receiver), runtime::AbortOnDrop(std::move(task))};
}

/// The server's reader: client messages from the connection's receive half.
Reader<orrvik_core::proto::ClientMessage> spawn_client_reader(const runtime::RuntimeHandle& runtime,
                                                              const asio::any_io_executor& executor,
                                                              quic::RecvStream stream);

}  // namespace orrvik_server::transport::endpoint
