// Records stored with a format version beside them (containers, player data, entities):
// one reader per format, chosen by the stored version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/base/decode_error.h"

namespace orrvik_core::persist {

/// Why a versioned record did not read: no reader for its version (`decode` empty), or
/// the reader's decode error.
struct VersionedMiss {
  std::optional<proto::DecodeError> decode;  // empty when the version has no reader
};

/// Reads one format's payload and brings it to the current form.
template <class Stored>
using VersionReader = std::expected<Stored, proto::DecodeError> (*)(std::span<const std::uint8_t>);

/// The record in `payload`, read by `readers[version - 1]` (format 1 first). Errors: a
/// `VersionedMiss` without a decode error for version 0 or one past the readers; with
/// the reader's error when the payload does not decode.
template <class Stored, std::size_t N>
[[nodiscard]] std::expected<Stored, VersionedMiss> read_versioned(
    std::uint8_t version, std::span<const std::uint8_t> payload,
    const std::array<VersionReader<Stored>, N>& readers) {
  if (version == 0 || version > N) return std::unexpected(VersionedMiss{});
  auto read = readers[version - 1](payload);
  if (!read) return std::unexpected(VersionedMiss{std::move(read).error()});
  return std::move(*read);
}

/// The module error `E` for a miss on a record stored as `version`: `Unsupported{version}`
/// when the version has no reader, `Undecodable{version}` when its payload did not decode.
template <class E, class Unsupported, class Undecodable>
E versioned_error(const VersionedMiss& miss, std::uint8_t version) {
  if (!miss.decode) return E(Unsupported{version});
  return E(Undecodable{version});
}

}  // namespace orrvik_core::persist
