/*
 * Specialises the bounded reader for client messages: it joins the shared frame limit and
 * validate_client_message into one set of rules and passes them with the stream to
 * spawn_bounded_reader. Dropping the returned object cancels the reader task.
 */
#include "net/transport/reader.h"

#include "core/proto/validate.h"

namespace orrvik_server::transport::endpoint {

BoundedReader<orrvik_core::proto::ClientMessage> spawn_client_reader(
    const runtime::RuntimeHandle& runtime, const asio::any_io_executor& executor,
    quic::RecvStream stream, std::shared_ptr<std::atomic<std::uint32_t>> frame_limit) {
  ReadRules<orrvik_core::proto::ClientMessage> rules{
      std::move(frame_limit), [](const orrvik_core::proto::ClientMessage& message) {
        return orrvik_core::proto::validate_client_message(message);
      }};
  return spawn_bounded_reader<orrvik_core::proto::ClientMessage>(runtime, executor,
                                                                 std::move(stream), std::move(rules));
}

}  // namespace orrvik_server::transport::endpoint
