#include "net/transport/reader.h"

namespace orrvik_server::transport::endpoint {

Reader<orrvik_core::proto::ClientMessage> spawn_client_reader(const runtime::RuntimeHandle& runtime,
                                                              const asio::any_io_executor& executor,
                                                              quic::RecvStream stream) {
  return spawn_reader<orrvik_core::proto::ClientMessage>(runtime, executor, std::move(stream));
}

}  // namespace orrvik_server::transport::endpoint
