#include "core/persist/codec.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/base/codec.h"
#include "core/base/frame.h"
#include "core/base/little_endian.h"
#include "core/persist/migrate.h"
#include "core/world/bitpack_tally.h"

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

/// The material of a chunk of one material as the encoder writes it: one palette slot,
/// `Full`, naming all 4,096 blocks, index width 0, and no words, rows or free rows (bytes
/// after them are ignored, as ever). Read straight from the payload; none for any other
/// payload, which the general decoding then reads. Such parts pass every check of
/// `Chunk::from_parts`, which makes of them what `Chunk::filled` makes: a terrain region is
/// about half air and deep rock, and these spare it the walk over parts and palette.
std::optional<MaterialId> one_material(std::span<const std::uint8_t> payload) {
  // Palette count 1 and variant 0 (Full), the material (a varint of one or two bytes), then
  // the count 4,096 (0x80 0x20) and four zeros: width, words, rows, free rows.
  constexpr std::uint8_t kRest[] = {0x80, 0x20, 0, 0, 0, 0};
  if (payload.size() < 3 + sizeof(kRest) || payload[0] != 1 || payload[1] != 0) {
    return std::nullopt;
  }
  std::size_t at = 2;
  std::uint32_t material = payload[at++];
  if (material >= 0x80) {
    if (payload[at] >= 0x80) return std::nullopt;
    material = (material & 0x7Fu) | (std::uint32_t{payload[at++]} << 7);
  }
  if (payload.size() - at < sizeof(kRest) ||
      !std::equal(std::begin(kRest), std::end(kRest), payload.begin() + at)) {
    return std::nullopt;
  }
  return static_cast<MaterialId>(material);
}

/// Decodes a varint of at most `max_bytes` bytes (1 to 4) at `p`, which has that many
/// readable bytes, into `v`; false for a longer one. Such a varint fits every unsigned
/// type of the compact encoding without a check of its last byte.
template <unsigned max_bytes>
bool short_varint(const std::uint8_t*& p, std::uint32_t& v) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    const std::uint32_t b = p[i];
    value |= (b & 0x7Fu) << (7 * i);
    if (b < 0x80) {
      v = value;
      p += i + 1;
      return true;
    }
  }
  return false;
}

/// The palette read straight from the payload's front, as `proto::decode_into` reads the
/// vector of slots, while every varint in it is short and the bytes after it leave room:
/// then `end` is where it stops. Any other palette answers false and is read the general
/// way, which finds the same slots or refuses it; this way refuses nothing.
bool quick_palette(std::span<const std::uint8_t> payload, std::vector<ChunkParts::Slot>& out,
                   std::size_t& end) {
  // The forms and fields read below are those the records declare.
  static_assert(std::is_same_v<BlockContent::Kind,
                               std::variant<block::Full, block::Partial, block::MixedSlot>>);
  static_assert(decltype(block::Full::fields)::size == 1 &&
                decltype(block::Partial::fields)::size == 2 &&
                decltype(block::MixedSlot::fields)::size == 1 &&
                decltype(ChunkParts::Slot::fields)::size == 2);
  static_assert(std::is_same_v<MaterialId, std::uint16_t>);
  // The most bytes one slot takes here: form, material, mask, count.
  constexpr std::size_t kSlotBytes = 1 + 2 + 4 + 4;
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const stop = payload.data() + payload.size();
  std::uint32_t n = 0;
  if (payload.size() < 2 || !short_varint<2>(p, n) ||
      n > static_cast<std::size_t>(stop - p) / kSlotBytes) {
    return false;
  }
  out.clear();
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    ChunkParts::Slot& slot = out.emplace_back();
    std::uint32_t material = 0;
    std::uint32_t field = 0;
    switch (*p++) {
      case 0:
        if (!short_varint<2>(p, material)) return false;
        slot.content.kind.emplace<block::Full>().material = static_cast<MaterialId>(material);
        break;
      case 1: {
        if (!short_varint<2>(p, material) || !short_varint<4>(p, field)) return false;
        auto& partial = slot.content.kind.emplace<block::Partial>();
        partial.material = static_cast<MaterialId>(material);
        partial.mask = field;
        break;
      }
      case 2:
        if (!short_varint<2>(p, field)) return false;
        slot.content.kind.emplace<block::MixedSlot>().slot = static_cast<std::uint16_t>(field);
        break;
      default:
        return false;
    }
    if (!short_varint<4>(p, slot.count)) return false;
  }
  end = static_cast<std::size_t>(p - payload.data());
  return true;
}

/// Widens the 27 bytes at `bytes` into `cells`: separate places, so that the compiler widens
/// many at a time.
void widen_cells(const std::uint8_t* __restrict bytes, MaterialId* __restrict cells) {
  for (std::size_t i = 0; i < kCellsPerBlock; ++i) cells[i] = bytes[i];
}

/// The mixed rows read straight from the front of `bytes`, as `proto::decode_into` reads
/// them, while the count is short and every material is one varint byte: then `used` is
/// the bytes they take. Any other rows answer false and are read the general way, which
/// finds the same rows or refuses them; this way refuses nothing.
bool quick_rows(std::span<const std::uint8_t> bytes, std::vector<CellMaterials>& out,
                std::size_t& used) {
  static_assert(kCellsPerBlock == 27 && std::is_same_v<MaterialId, std::uint16_t>);
  const std::uint8_t* p = bytes.data();
  std::uint32_t n = 0;
  if (bytes.size() < 2 || !short_varint<2>(p, n) ||
      n > static_cast<std::size_t>(bytes.data() + bytes.size() - p) / kCellsPerBlock) {
    return false;
  }
  out.resize(n);
  for (CellMaterials& row : out) {
    // Every byte's high bit, eight bytes at a time (the last eight overlap).
    const std::uint64_t high = load_le<std::uint64_t>(std::span(p, 8)) |
                               load_le<std::uint64_t>(std::span(p + 8, 8)) |
                               load_le<std::uint64_t>(std::span(p + 16, 8)) |
                               load_le<std::uint64_t>(std::span(p + 19, 8));
    if ((high & 0x8080808080808080ull) != 0) return false;
    widen_cells(p, row.data());
    p += kCellsPerBlock;
  }
  used = static_cast<std::size_t>(p - bytes.data());
  return true;
}

/// The parts of a format-1 payload as `proto::decode_prefix<ChunkParts>` reads them (the
/// same parts, the same errors), the index words counted by slot index as they are read
/// while they are at hand, when there are as many as the width needs: `counted` (not begun)
/// then holds the tally, else it stays not begun and `Chunk::from_parts` counts (or refuses
/// the words).
std::expected<ChunkParts, proto::DecodeError> decode_parts(std::span<const std::uint8_t> payload,
                                                           ValueTally& counted) {
  proto::Reader r(payload);
  ChunkParts parts;
  // A part read quickly is then passed over by the reader.
  std::size_t used = 0;
  std::span<const std::uint8_t> passed;
  if (quick_palette(payload, parts.palette, used)) {
    r.take(used, passed);
  } else if (!proto::decode_into(r, parts.palette)) {
    return std::unexpected(r.error());
  }
  if (!proto::decode_into(r, parts.bits)) {
    return std::unexpected(r.error());
  }
  proto::Reader ahead = r;
  std::uint64_t n = 0;
  if (parts.bits != 0 && parts.bits <= kMaxBitsPerEntry && ahead.count(n) &&
      n == BitArray::word_count(kChunkBlocks, parts.bits)) {
    r = ahead;
    counted.begin(parts.bits);
    // A whole number of the tally's steps at a time, read into the stack, counted, and
    // appended: the vector's places are written once. Its spare place is for the packed
    // array's padding word, as the general decoding leaves it.
    std::array<std::uint64_t, 64> batch;
    const std::size_t step = counted.step_words();
    const std::size_t per_batch = batch.size() / step * step;
    parts.words.reserve(static_cast<std::size_t>(n) + 1);
    while (parts.words.size() < n) {
      const std::size_t take = std::min<std::size_t>(per_batch, n - parts.words.size());
      const std::span<std::uint64_t> read(batch.data(), take);
      if (!r.varint_u64_run(read)) return std::unexpected(r.error());
      counted.add(read);
      parts.words.insert(parts.words.end(), read.begin(), read.end());
    }
  } else if (!proto::decode_into(r, parts.words)) {
    return std::unexpected(r.error());
  }
  if (!r.failed() && quick_rows(payload.subspan(r.position()), parts.mixed, used)) {
    r.take(used, passed);
  } else if (!proto::decode_into(r, parts.mixed)) {
    return std::unexpected(r.error());
  }
  if (!proto::decode_into(r, parts.mixed_free)) return std::unexpected(r.error());
  return parts;
}

/// Frees the buffer it guards, when it grew past what chunk payloads commonly need, on
/// leaving the scope.
struct ReleaseLarge {
  static constexpr std::size_t kKept = 256 * 1024;
  std::vector<std::uint8_t>& buffer;
  ~ReleaseLarge() {
    if (buffer.capacity() > kKept) std::vector<std::uint8_t>().swap(buffer);
  }
};

/// The chunk's parts with world material ids, in the compact encoding.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> chunk_payload(
    const Chunk& chunk, const MaterialMap& map) {
  ChunkParts parts = chunk.to_parts();
  if (!map.is_identity()) {
    auto translated = translate_materials(parts, [&](MaterialId id) { return map.to_world(id); });
    if (!translated) {
      return std::unexpected(
          CodecError(codec_error::Materials{}, make_source(std::move(translated).error())));
    }
  }
  return proto::encode_to_vec(parts);
}

/// The blob of `payload`: the header, then the frame compressed with `dictionary`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> blob_of(
    std::span<const std::uint8_t> payload, const Dictionary* dictionary) {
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

}  // namespace

[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(
    const Chunk& chunk, const MaterialMap& map, const Dictionary* dictionary) {
  const auto payload = chunk_payload(chunk, map);
  if (!payload) return std::unexpected(payload.error());
  return blob_of(*payload, dictionary);
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(
    const Chunk& chunk, const MaterialMap& map, const Dictionary* dictionary, FrameCache& frames) {
  auto payload = chunk_payload(chunk, map);
  if (!payload) return std::unexpected(payload.error());
  const std::uint8_t id = dictionary != nullptr ? dictionary->id : 0;
  if (const std::vector<std::uint8_t>* kept = frames.find(*payload, id)) return *kept;
  auto blob = blob_of(*payload, dictionary);
  if (blob) frames.keep(std::move(*payload), id, *blob);
  return blob;
}

std::uint64_t FrameCache::key_of(std::span<const std::uint8_t> payload, std::uint8_t dictionary) {
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  return std::hash<std::string_view>{}(bytes)*31 + dictionary;
}

const std::vector<std::uint8_t>* FrameCache::find(std::span<const std::uint8_t> payload,
                                                  std::uint8_t dictionary) const {
  const auto found = by_key_.find(key_of(payload, dictionary));
  if (found == by_key_.end()) return nullptr;
  const Entry& entry = entries_[found->second];
  // Equal keys say little: the bytes decide.
  if (entry.dictionary != dictionary || !std::ranges::equal(entry.payload, payload)) {
    return nullptr;
  }
  return &entry.blob;
}

void FrameCache::keep(std::vector<std::uint8_t> payload, std::uint8_t dictionary,
                      std::vector<std::uint8_t> blob) {
  const std::uint64_t key = key_of(payload, dictionary);
  std::size_t slot = 0;
  if (const auto found = by_key_.find(key); found != by_key_.end()) {
    slot = found->second;  // a payload of the same key gives way
  } else if (entries_.size() < kEntries) {
    slot = entries_.size();
    entries_.emplace_back();
    by_key_.emplace(key, slot);
  } else {
    slot = next_;
    next_ = (next_ + 1) % kEntries;
    by_key_.erase(entries_[slot].key);
    by_key_.emplace(key, slot);
  }
  entries_[slot] = Entry{key, dictionary, std::move(payload), std::move(blob)};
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

  // The payload is parsed into parts and then no longer needed: this thread's buffer holds
  // it, so that loading chunk after chunk neither allocates nor clears it for each.
  thread_local std::vector<std::uint8_t> buffer;
  auto payload =
      decompress_bounded_into(blob.subspan(kHeaderLen), kMaxPayloadBytes, dictionary, buffer);
  // A rare large payload does not stay held by the thread.
  const ReleaseLarge release{buffer};
  if (!payload) {
    return std::unexpected(
        CodecError(codec_error::Decompress{}, make_source(std::move(payload).error())));
  }

  if (version == kFormatVersion) {
    if (const auto stored = one_material(*payload)) {
      MaterialId material = *stored;
      if (!map.is_identity()) {
        auto runtime = map.to_runtime(material);
        if (!runtime) {
          return std::unexpected(
              CodecError(codec_error::Materials{}, make_source(std::move(runtime).error())));
        }
        material = *runtime;
      }
      return Chunk::filled(pos, material);
    }
  }

  ChunkParts parts;
  ValueTally counted;
  if (version == kFormatVersion) {
    // Bytes after the fifth field are ignored.
    auto decoded = decode_parts(*payload, counted);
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

  auto chunk = counted.begun() ? Chunk::from_parts(pos, std::move(parts), counted)
                              : Chunk::from_parts(pos, std::move(parts));
  if (!chunk) {
    return std::unexpected(
        CodecError(codec_error::Invalid{}, make_source(std::move(chunk).error())));
  }
  return std::move(*chunk);
}

}  // namespace orrvik_core::persist::codec
