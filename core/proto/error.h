// ProtocolError: the one error of encoding, decoding and validating game messages. Both
// connection ends show its text when they close.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace orrvik_core::proto {

/// Largest encoded message, and so the largest frame payload: 1 MiB.
inline constexpr std::uint64_t kMaxMessageBytes = 1'048'576;

namespace protocol_error {

/// An encoded message or a frame payload over `kMaxMessageBytes`.
struct MessageTooLarge {
  std::uint64_t len = 0;  // bytes of the message
  std::string message() const;
};
/// A frame with an empty payload.
struct Empty {
  std::string message() const { return "message is empty"; }
};
/// The payload did not decode; the `DecodeError` is the error's source.
struct Malformed {
  std::string message() const { return "malformed message"; }
};
/// The message decoded before the end of its payload.
struct TrailingBytes {
  std::uint64_t count = 0;  // bytes left unread
  std::string message() const;
};
/// A decoded message that breaks a rule with its own text.
struct Invalid {
  std::string text;  // the whole display text
  std::string message() const { return text; }
};
/// A decoded field over its limit. Also used for counts, bit counts, values and, with
/// `len` and `max` both 0, for floats out of range: the text always says "bytes".
struct FieldTooLarge {
  std::string_view label;  // fixed snake_case name of the checked field
  std::uint64_t len = 0;   // what was found
  std::uint64_t max = 0;   // the limit
  std::string message() const;
};
/// The encoder failed (no value of the message types makes it fail).
struct Encode {
  std::string message() const { return "could not encode message"; }
};

}  // namespace protocol_error

struct ProtocolError
    : ErrorOf<protocol_error::MessageTooLarge, protocol_error::Empty, protocol_error::Malformed,
              protocol_error::TrailingBytes, protocol_error::Invalid, protocol_error::FieldTooLarge,
              protocol_error::Encode> {
  using ErrorOf::ErrorOf;
};

}  // namespace orrvik_core::proto
