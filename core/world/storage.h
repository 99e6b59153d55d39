// A mod's persistent storage value: the one thing a key of a mod's store holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orrvik_core::storage {

/// One stored value, exactly one of: text (UTF-8), number (a 64-bit float; integers
/// given by a mod become this float) or boolean, in that variant order. Its stored form
/// is its compact encoding: the variant index, then the text, the float's 8
/// little-endian bytes, or one byte 0 or 1.
using Value = std::variant<std::string, double, bool>;

/// Bytes a pair of a `key_bytes` key and a text of `text_bytes` counts against its mod's
/// quota: the key, the variant byte, the text's length varint and the text.
constexpr std::uint64_t text_stored_bytes(std::uint64_t key_bytes, std::uint64_t text_bytes) {
  std::uint64_t varint = 1;
  for (std::uint64_t n = text_bytes; n >= 0x80; n >>= 7) ++varint;
  return key_bytes + 1 + varint + text_bytes;
}

/// Bytes a pair counts against its mod's quota: the key's bytes and the value's stored
/// form (its variant byte, then a text's length varint and bytes, a number's 8 bytes or a
/// boolean's one), which is what the pair's row holds.
constexpr std::uint64_t stored_bytes(std::string_view key, const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    return text_stored_bytes(key.size(), text->size());
  return key.size() + 1 + (std::holds_alternative<double>(value) ? 8 : 1);
}

/// One stored pair as a bounded load reads it: the value, or none when the load left it in
/// its row (the mod's values in memory had reached their allowance).
struct StoredPair {
  std::string key;
  std::optional<Value> value;
  std::uint64_t bytes = 0;  // what the pair counts against its mod's quota
  bool operator==(const StoredPair&) const = default;
};

}  // namespace orrvik_core::storage
