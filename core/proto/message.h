// Whole messages: a message is the payload of exactly one frame. `encode` writes the
// enumeration form (variant index, then the variant's fields) and refuses a result over
// the frame limit; `decode` refuses an empty or oversized payload, bytes that do not
// decode, and bytes left over. Field limits are not checked here: every decoded message
// goes through its validation before anything acts on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/codec.h"
#include "core/proto/error.h"

namespace orrvik_core::proto {

/// True when `T` is one of the alternatives of the variant `V`.
template <class T, class V>
inline constexpr bool kIsAlternative = false;
template <class T, class... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

/// The unqualified name of a type as the compiler spells it (GCC and clang): "Hello" for
/// `client_message::Hello`. Message names in texts come from here, never from a list kept
/// by hand beside the catalogue.
template <class T>
consteval std::string_view type_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  f.remove_prefix(f.find("T = ") + 4);
  f = f.substr(0, f.find_first_of(";]"));
  return f.substr(f.rfind("::") + 2);
}

/// The names of a variant's alternatives, by index.
template <class V>
inline constexpr auto kAlternativeNames = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      type_name<std::variant_alternative_t<I, V>>()...};
}
(std::make_index_sequence<std::variant_size_v<V>>{});

/// True when every alternative of a catalogue declares `kTag` equal to its index, so a
/// reordered or inserted message cannot silently change a wire tag.
template <class V>
consteval bool tags_match_positions() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, V>::kTag == I) && ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

/// Room an encoding buffer starts with.
inline constexpr std::size_t kEncodeStartBytes = 256;

/// The bytes of one message, ready to be a frame's payload (no length prefix). Errors:
/// `MessageTooLarge` over 1,048,576 bytes (exactly that many is accepted).
template <class M>
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> encode(const M& message) {
  std::vector<std::uint8_t> out;
  out.reserve(kEncodeStartBytes);  // most messages fit: no regrowth from an empty buffer
  encode_append(out, message);
  if (out.size() > kMaxMessageBytes) {
    const std::uint64_t len = out.size();
    std::vector<std::uint8_t>().swap(out);  // release before reporting
    return std::unexpected(protocol_error::MessageTooLarge{len});
  }
  return out;
}

/// Decodes one whole message from a frame's payload. Errors, in this order: `Empty`;
/// `MessageTooLarge` over 1,048,576 bytes; `Malformed` with the `DecodeError` as its
/// source; `TrailingBytes` when the message ends before the payload does.
template <class M>
[[nodiscard]] std::expected<M, ProtocolError> decode(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(protocol_error::Empty{});
  if (payload.size() > kMaxMessageBytes) {
    return std::unexpected(protocol_error::MessageTooLarge{payload.size()});
  }
  Reader reader(payload);
  M message{};
  if (!decode_into(reader, message)) {
    return std::unexpected(ProtocolError(protocol_error::Malformed{}, make_source(reader.error())));
  }
  if (reader.remaining() != 0) {
    return std::unexpected(protocol_error::TrailingBytes{reader.remaining()});
  }
  return message;
}

}  // namespace orrvik_core::proto
