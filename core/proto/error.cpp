#include "core/proto/error.h"

namespace orrvik_core::proto::protocol_error {

std::string MessageTooLarge::message() const {
  return "message is " + std::to_string(len) + " bytes, over the " +
         std::to_string(kMaxMessageBytes) + "-byte limit";
}

std::string TrailingBytes::message() const {
  return "message decoded with " + std::to_string(count) + " trailing bytes";
}

std::string FieldTooLarge::message() const {
  std::string text(label);
  text += " is " + std::to_string(len) + " bytes, over the " + std::to_string(max) + "-byte limit";
  return text;
}

}  // namespace orrvik_core::proto::protocol_error
