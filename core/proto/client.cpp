/*
 * Keeps the compiled side of the client messages in one place: the special members and codec
 * instantiations of the whole message, the wire form of signatures, and the names given to clicks
 * and dialog events.
 */
#include "core/proto/client.h"

#include <algorithm>
#include <iterator>

namespace orrvik_core::proto {

// Moving an alternative within the variant without changing its kTag stops the build here.
static_assert(tags_match_positions<ClientMessage::Value>(),
              "a message's kTag differs from its index");

ClientMessage::ClientMessage() = default;
ClientMessage::ClientMessage(const ClientMessage&) = default;
ClientMessage::ClientMessage(ClientMessage&&) noexcept = default;
ClientMessage& ClientMessage::operator=(const ClientMessage&) = default;
ClientMessage& ClientMessage::operator=(ClientMessage&&) noexcept = default;
ClientMessage::~ClientMessage() = default;
bool ClientMessage::operator==(const ClientMessage&) const = default;

void WireSignature::encode(Writer& w) const {
  w.varint(kSignatureBytes);
  w.bytes(bytes);
}

// The count is checked before any signature byte is taken, and `out` is written only after both
// checks pass, so a failed decode leaves it as it was.
bool WireSignature::decode(Reader& r, WireSignature& out) {
  std::uint64_t count = 0;
  if (!r.count(count)) return false;
  if (count != kSignatureBytes)
    return r.fail(decode_error::BadValue{"a signature is not 64 bytes"});
  std::span<const std::uint8_t> raw;
  if (!r.take(kSignatureBytes, raw)) return false;
  std::copy(raw.begin(), raw.end(), out.bytes.begin());
  return true;
}

std::string_view name(PressKind kind) {
  // Without a default case, compilers can warn here when an enumerator is added. The return after
  // the switch serves values outside the enumerators.
  switch (kind) {
    case PressKind::Left:
      return "left";
    case PressKind::Right:
      return "right";
    case PressKind::Double:
      return "double";
  }
  return "left";
}

std::string_view name(SlotClick click) {
  switch (click) {
    case SlotClick::Left:
      return "left";
    case SlotClick::Right:
      return "right";
    case SlotClick::ShiftLeft:
      return "shift_left";
    case SlotClick::ShiftRight:
      return "shift_right";
  }
  return "left";
}

std::string_view DialogEvent::kind_name() const {
  // `index()` picks the name, so the order must follow the variant: Chiselled is at index 7. The
  // assertion compares only the counts, so swapped entries would still compile.
  static constexpr std::string_view kNames[] = {"pressed", "submitted", "toggled",
                                                "slid",    "chose",     "clicked",
                                                "closed",  "chiselled", "dropped"};
  static_assert(std::size(kNames) == std::variant_size_v<decltype(value)>);
  return kNames[value.index()];
}

// The codec's instantiations for the whole message live here, compiled once.
template std::expected<std::vector<std::uint8_t>, ProtocolError> encode<ClientMessage>(
    const ClientMessage&);
// The header's extern template declarations rely on these definitions; without them, callers would
// not link.
template std::expected<ClientMessage, ProtocolError> decode<ClientMessage>(
    std::span<const std::uint8_t>);

}  // namespace orrvik_core::proto
