#include "core/persist/migrate.h"

#include <fmt/format.h>

#include "core/base/fields.h"
#include "core/base/codec.h"

namespace orrvik_core::persist::migrate {

namespace migration_error {

std::string NoStep::message() const {
  return fmt::format("no migration step from format version {}", from);
}

std::string Decode::message() const {
  return fmt::format("a blob does not decode as format version {}", version);
}

}  // namespace migration_error

namespace {

/// The chunk payload of format 0: format 1 without the mixed free list.
struct PartsV0 {
  std::vector<ChunkParts::Slot> palette;  // slot order, free slots included
  std::uint8_t bits = 0;                  // index width
  std::vector<std::uint64_t> words;       // packed indices
  std::vector<CellMaterials> mixed;       // mixed rows in slot order

  static constexpr Fields<&PartsV0::palette, &PartsV0::bits, &PartsV0::words, &PartsV0::mixed>
      fields{};
};

}  // namespace

[[nodiscard]] std::expected<ChunkParts, MigrationError> migrate_chunk(
    std::uint8_t version, std::span<const std::uint8_t> payload) {
  if (version != 0) return std::unexpected(MigrationError(migration_error::NoStep{version}));
  auto old = proto::decode_prefix<PartsV0>(payload);
  if (!old) {
    return std::unexpected(
        MigrationError(migration_error::Decode{version}, make_source(std::move(old).error())));
  }
  ChunkParts parts;
  parts.palette = std::move(old->palette);
  parts.bits = old->bits;
  parts.words = std::move(old->words);
  parts.mixed = std::move(old->mixed);
  return parts;
}

}  // namespace orrvik_core::persist::migrate
