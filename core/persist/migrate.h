// Reading older stored formats: the chunk payload of format 0, and the error shared by
// every reader of an older format.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/base/error.h"
#include "core/world/chunk.h"
#include "core/ent/store.h"

namespace orrvik_core::persist::migrate {

namespace migration_error {
/// No reader exists for the format.
struct NoStep {
  std::uint8_t from;  // the format number read
  std::string message() const;
};
/// The bytes do not decode as the format; the compact encoding's error is the source.
struct Decode {
  std::uint8_t version;  // the format number tried
  std::string message() const;
};
}  // namespace migration_error

/// The error of reading an older stored format.
struct MigrationError : ErrorOf<migration_error::NoStep, migration_error::Decode> {
  using ErrorOf::ErrorOf;
};

/// Reads a decompressed chunk payload of an older format. Format 0 holds the palette,
/// width, words and mixed rows of format 1 without the mixed free list, which comes back
/// empty; bytes after the fourth field are ignored. Errors: `Decode` (format 0 and the
/// encoding's error as source); `NoStep` for any other format.
[[nodiscard]] std::expected<ChunkParts, MigrationError> migrate_chunk(
    std::uint8_t version, std::span<const std::uint8_t> payload);

/// Reads an entity record of an older format (1, 2 or 3); the item's stack still names
/// world ids, and what no format stores is as on a newly spawned entity. Errors: `NoStep`
/// for any other format, without reading; `Decode` (the encoding's error as source).
[[nodiscard]] std::expected<ent::Entity, MigrationError> migrate_entity(
    std::uint8_t version, std::span<const std::uint8_t> bytes);

}  // namespace orrvik_core::persist::migrate
