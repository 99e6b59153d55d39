/*
 * Formats the texts of the protocol errors that carry numbers, from the values stored in each.
 */
#include "core/proto/error.h"

#include <fmt/format.h>

namespace orrvik_core::proto::protocol_error {

std::string MessageTooLarge::message() const {
  return fmt::format("message is {} bytes, over the {}-byte limit", len, kMaxMessageBytes);
}

std::string TrailingBytes::message() const {
  return fmt::format("message decoded with {} trailing bytes", count);
}

std::string FieldTooLarge::message() const {
  // Copied into a string first, because the appends below need an owned buffer.
  std::string text(label);
  text += " is " + std::to_string(len) + " bytes, over the " + std::to_string(max) + "-byte limit";
  return text;
}

}  // namespace orrvik_core::proto::protocol_error
