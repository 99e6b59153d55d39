/*
 * Gives the server message variant's special members, comparison and codec their single point of
 * compilation.
 */
#include "core/proto/server.h"

namespace orrvik_core::proto {

// Swapping two alternatives in `Value` stops the build here: `Chat`, tag 9, must stay tenth.
static_assert(tags_match_positions<ServerMessage::Value>(), "a message's kTag differs from its index");

// A default message holds the first alternative, a `Greeting` with protocol 0.
ServerMessage::ServerMessage() = default;
ServerMessage::ServerMessage(const ServerMessage&) = default;
ServerMessage::ServerMessage(ServerMessage&&) noexcept = default;
ServerMessage& ServerMessage::operator=(const ServerMessage&) = default;
ServerMessage& ServerMessage::operator=(ServerMessage&&) noexcept = default;
ServerMessage::~ServerMessage() = default;
bool ServerMessage::operator==(const ServerMessage&) const = default;

// The codec's instantiations for the whole message live here, compiled once.
template std::expected<std::vector<std::uint8_t>, ProtocolError> encode<ServerMessage>(
    const ServerMessage&);
// The header's `extern template` suppresses implicit instantiation, so callers link against this
// one.
template std::expected<ServerMessage, ProtocolError> decode<ServerMessage>(
    std::span<const std::uint8_t>);

}  // namespace orrvik_core::proto
