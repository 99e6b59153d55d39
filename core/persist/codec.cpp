#include "core/persist/codec.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/frame.h"
#include "core/persist/migrate.h"
#include "core/base/codec.h"

namespace orrvik_core::persist::codec {

namespace codec_error {

std::string Truncated::message() const {
  return fmt::format("chunk blob is {} bytes, shorter than the {}-byte header", len, kHeaderLen);
}

std::string FutureVersion::message() const {
  return fmt::format(
      "chunk blob claims format version {}, but this build understands at most {}, \u2014 the "
      "world was written by a newer engine",
      found, kFormatVersion);
}

std::string MissingDictionary::message() const {
  return fmt::format("chunk blob references dictionary {}, which is not stored in this world", id);
}

std::string Migration::message() const {
  return fmt::format("could not migrate chunk blob from format version {}", from);
}

}  // namespace codec_error

namespace {

/// Rewrites every material id of `parts` through `translate`, in the order errors are
/// reported: `Full` and `Partial` palette materials in slot order (free slots too), then
/// every cell of every mixed row. `Mixed` slots, counts and masks are not materials.
template <class Translate>
[[nodiscard]] std::expected<void, IdMapError> translate_materials(ChunkParts& parts,
                                                                  Translate translate) {
  for (auto& slot : parts.palette) {
    MaterialId* material = nullptr;
    if (auto* full = std::get_if<block::Full>(&slot.content.kind)) material = &full->material;
    if (auto* partial = std::get_if<block::Partial>(&slot.content.kind)) {
      material = &partial->material;
    }
    if (material != nullptr) *material = ORRVIK_TRY(translate(*material));
  }
  for (auto& row : parts.mixed) {
    for (auto& cell : row) cell = ORRVIK_TRY(translate(cell));
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(
    const Chunk& chunk, const MaterialMap& map, const Dictionary* dictionary) {
  ChunkParts parts = chunk.to_parts();
  if (!map.is_identity()) {
    auto translated = translate_materials(parts, [&](MaterialId id) { return map.to_world(id); });
    if (!translated) {
      return std::unexpected(
          CodecError(codec_error::Materials{}, make_source(std::move(translated).error())));
    }
  }
  const std::vector<std::uint8_t> payload = proto::encode_to_vec(parts);
  auto frame = compress_frame(payload, dictionary != nullptr
                                           ? std::span<const std::uint8_t>(dictionary->bytes)
                                           : std::span<const std::uint8_t>());
  if (!frame) {
    return std::unexpected(
        CodecError(codec_error::Compress{}, make_source(std::move(frame).error())));
  }
  std::vector<std::uint8_t> blob;
  blob.reserve(kHeaderLen + frame->size());
  blob.push_back(kFormatVersion);
  blob.push_back(dictionary != nullptr ? dictionary->id : 0);
  blob.insert(blob.end(), frame->begin(), frame->end());
  return blob;
}

[[nodiscard]] std::expected<Chunk, CodecError> decode_chunk(
    const ChunkPos& pos, std::span<const std::uint8_t> blob, const MaterialMap& map,
    std::span<const Dictionary> dictionaries) {
  if (blob.size() < kHeaderLen) {
    return std::unexpected(CodecError(codec_error::Truncated{blob.size()}));
  }
  const std::uint8_t version = blob[0];
  if (version > kFormatVersion) {
    return std::unexpected(CodecError(codec_error::FutureVersion{version}));
  }
  std::span<const std::uint8_t> dictionary;
  if (const std::uint8_t id = blob[1]; id != 0) {
    const auto found = std::find_if(dictionaries.begin(), dictionaries.end(),
                                    [id](const Dictionary& d) { return d.id == id; });
    if (found == dictionaries.end()) {
      return std::unexpected(CodecError(codec_error::MissingDictionary{id}));
    }
    dictionary = found->bytes;
  }

  auto payload = decompress_bounded(blob.subspan(kHeaderLen), kMaxPayloadBytes, dictionary);
  if (!payload) {
    return std::unexpected(
        CodecError(codec_error::Decompress{}, make_source(std::move(payload).error())));
  }

  ChunkParts parts;
  if (version == kFormatVersion) {
    // Bytes after the fifth field are ignored.
    auto decoded = proto::decode_prefix<ChunkParts>(*payload);
    if (!decoded) {
      return std::unexpected(
          CodecError(codec_error::Payload{}, make_source(std::move(decoded).error())));
    }
    parts = std::move(*decoded);
  } else {
    auto migrated = migrate::migrate_chunk(version, *payload);
    if (!migrated) {
      return std::unexpected(
          CodecError(codec_error::Migration{version}, make_source(std::move(migrated).error())));
    }
    parts = std::move(*migrated);
  }

  if (!map.is_identity()) {
    // Neighbouring cells mostly repeat a material: remember the last lookup of the map.
    std::optional<std::pair<WorldMaterialId, MaterialId>> last;
    auto translated = translate_materials(
        parts, [&](WorldMaterialId id) -> std::expected<MaterialId, IdMapError> {
          if (last && last->first == id) return last->second;
          const MaterialId runtime = ORRVIK_TRY(map.to_runtime(id));
          last.emplace(id, runtime);
          return runtime;
        });
    if (!translated) {
      return std::unexpected(
          CodecError(codec_error::Materials{}, make_source(std::move(translated).error())));
    }
  }

  auto chunk = Chunk::from_parts(pos, std::move(parts));
  if (!chunk) {
    return std::unexpected(
        CodecError(codec_error::Invalid{}, make_source(std::move(chunk).error())));
  }
  return std::move(*chunk);
}

}  // namespace orrvik_core::persist::codec
