#include "core/proto/server.h"

namespace orrvik_core::proto {

// The codec's instantiations for the whole message live here, compiled once.
template std::expected<std::vector<std::uint8_t>, ProtocolError> encode<ServerMessage>(
    const ServerMessage&);
template std::expected<ServerMessage, ProtocolError> decode<ServerMessage>(
    std::span<const std::uint8_t>);

}  // namespace orrvik_core::proto
