#include "core/persist/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <variant>

#include "core/base/codec.h"
#include "core/base/frame.h"
#include "core/persist/migrate.h"
#include "core/persist/schema.h"

namespace orrvik_core::persist::codec {
namespace {

/// A material map whose world ids differ from the runtime ids: the world first knew
/// m:c, m:b, m:a (world ids 2, 3, 4); this run registers m:a, m:b, m:c (runtime 2, 3, 4).
struct ShuffledWorld {
  ShuffledWorld() {
    conn.emplace(*sqlite::Connection::open_in_memory());
    EXPECT_TRUE(schema::create_tables(*conn).has_value());
    EXPECT_TRUE(conn->execute_batch("INSERT INTO id_map VALUES ('engine:air', 0), "
                                    "('engine:unknown', 1), ('m:c', 2), ('m:b', 3), ('m:a', 4)")
                    .has_value());
    for (const char* name : {"m:a", "m:b", "m:c"}) EXPECT_TRUE(registry.register_name(name));
    IdTable table = *IdTable::load(*conn);
    map = *table.reconcile(*conn, registry);
  }
  std::optional<sqlite::Connection> conn;
  material::Registry registry;
  MaterialMap map;
};

/// A chunk with every kind of entry: Full, Partial and Mixed, a freed palette slot and
/// a freed mixed row (five live entries keep the width at 3 bits, so nothing repacks).
Chunk varied_chunk() {
  Chunk chunk = Chunk::filled({3, -4, 5}, 2);
  chunk.set_block_local({0, 0, 0}, block::Partial{3, 0b101});
  CellMaterials cells{};
  cells.fill(2);
  cells[4] = 4;
  chunk.set_block_local({1, 0, 0}, block::MixedCells{cells});
  cells[5] = 3;
  chunk.set_block_local({2, 0, 0}, block::MixedCells{cells});
  chunk.set_block_local({3, 0, 0}, block::Full{4});
  chunk.set_block_local({4, 0, 0}, block::Full{3});
  chunk.set_block_local({1, 0, 0}, block::Full{2});  // frees the first mixed row and its slot
  return chunk;
}

std::vector<std::uint8_t> blob_of(std::uint8_t version, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> blob{version, 0};
  const auto frame = *compress_frame(payload);
  blob.insert(blob.end(), frame.begin(), frame.end());
  return blob;
}

/// The parts of a one-material chunk with an extra free slot of material `free_material`.
ChunkParts parts_with_free_slot(MaterialId free_material) {
  ChunkParts parts;
  parts.palette = {{block::Full{2}, 4096}, {block::Full{free_material}, 0}};
  parts.bits = 1;
  parts.words.assign(64, 0);
  return parts;
}

TEST(ChunkCodec, BlobIsHeaderThenOneFrameOfTheParts) {
  const Chunk chunk = varied_chunk();
  const auto blob = *encode_chunk(chunk, MaterialMap::identity());
  ASSERT_GT(blob.size(), 6u);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[1], 0);
  EXPECT_EQ(ZSTD_getFrameContentSize(blob.data() + 2, blob.size() - 2),
            proto::encode_to_vec(chunk.to_parts()).size());
  EXPECT_EQ(*decompress_bounded(std::span(blob).subspan(2), kMaxPayloadBytes),
            proto::encode_to_vec(chunk.to_parts()));
}

TEST(ChunkCodec, RoundTripTranslatesBothWays) {
  ShuffledWorld world;
  const Chunk chunk = varied_chunk();
  const ChunkParts runtime_parts = chunk.to_parts();
  ASSERT_FALSE(runtime_parts.mixed_free.empty());
  ASSERT_TRUE(std::any_of(runtime_parts.palette.begin(), runtime_parts.palette.end(),
                          [](const auto& s) { return s.count == 0; }));

  const auto blob = *encode_chunk(chunk, world.map);
  // Stored with world ids: runtime m:a (2) is world 4, m:c (4) is world 2.
  const auto stored =
      *proto::decode_prefix<ChunkParts>(*decompress_bounded(std::span(blob).subspan(2), 1 << 22));
  EXPECT_EQ(stored.palette[0].content, BlockContent(block::Full{4}));
  EXPECT_EQ(stored.mixed[0][4], 2);

  const Chunk back = *decode_chunk({7, 8, 9}, blob, world.map, {});
  EXPECT_EQ(back.pos(), (ChunkPos{7, 8, 9}));
  EXPECT_EQ(back.to_parts(), runtime_parts);

  // A client decodes with the identity map and sees the server world's ids.
  const Chunk client = *decode_chunk({3, -4, 5}, blob, MaterialMap::identity(), {});
  EXPECT_EQ(client.to_parts(), stored);
}

TEST(ChunkCodec, TrailingPayloadBytesAndDictionaries) {
  const ChunkParts parts = varied_chunk().to_parts();
  auto payload = proto::encode_to_vec(parts);
  payload.push_back(0xAB);
  EXPECT_EQ(decode_chunk({}, blob_of(1, payload), MaterialMap::identity(), {})->to_parts(), parts);

  std::vector<std::uint8_t> dict_bytes(2048);
  for (std::size_t i = 0; i < dict_bytes.size(); ++i) dict_bytes[i] = static_cast<std::uint8_t>(i);
  const Dictionary dict{7, dict_bytes};
  const auto blob = *encode_chunk(varied_chunk(), MaterialMap::identity(), &dict);
  EXPECT_EQ(blob[1], 7);
  const Dictionary others[] = {{3, {}}, dict};
  EXPECT_EQ(decode_chunk({}, blob, MaterialMap::identity(), others)->to_parts(), parts);
}

TEST(ChunkCodec, KeptBlobsAreThoseAFreshEncodingGives) {
  // Through one cache: a stream of chunks, many of them again unchanged, some edited in
  // between, under two material maps and with and without a dictionary, and more distinct
  // chunks than the cache keeps. Every blob must be the one a fresh encoding gives.
  ShuffledWorld world;
  std::vector<std::uint8_t> dict_bytes(2048);
  for (std::size_t i = 0; i < dict_bytes.size(); ++i) dict_bytes[i] = static_cast<std::uint8_t>(i);
  const Dictionary dict{7, dict_bytes};
  FrameCache frames;
  std::vector<Chunk> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(varied_chunk());
  std::uint64_t state = 5;
  for (std::size_t step = 0; step < 3 * FrameCache::kEntries; ++step) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    Chunk& chunk = chunks[(state >> 33) % chunks.size()];
    if ((state >> 20) % 3 == 0) {
      // An edit; every so often at a place not seen before, so the cache overflows.
      const auto n = static_cast<std::int32_t>(step % 4096);
      chunk.set_block_local({n % 16, (n / 16) % 16, n / 256},
                            block::Full{static_cast<MaterialId>(2 + (state >> 40) % 3)});
    }
    const MaterialMap& map = (state >> 10) % 2 == 0 ? world.map : MaterialMap::identity();
    const Dictionary* with = (state >> 12) % 4 == 0 ? &dict : nullptr;
    const auto fresh = encode_chunk(chunk, map, with);
    const auto kept = encode_chunk(chunk, map, with, frames);
    ASSERT_TRUE(fresh.has_value() && kept.has_value());
    ASSERT_EQ(*kept, *fresh) << "step " << step;
  }
  // A chunk the map cannot translate is refused as without the cache, and nothing is kept.
  Chunk unmapped = varied_chunk();
  unmapped.set_block_local({5, 5, 5}, block::Full{9});
  EXPECT_FALSE(encode_chunk(unmapped, world.map, nullptr, frames).has_value());
}

TEST(ChunkCodec, OneMaterialChunksDecodeAsTheirParts) {
  // A chunk of one material is read straight from its bytes: it must be the chunk that the
  // parts make, for small and two-byte materials, through a translating map, with trailing
  // bytes; near misses take the general way, with its refusals.
  ShuffledWorld world;
  for (const MaterialId m : {MaterialId{0}, MaterialId{2}, MaterialId{127}, MaterialId{128},
                             MaterialId{300}, MaterialId{16383}}) {
    const Chunk chunk = Chunk::filled({1, 2, 3}, m);
    auto payload = proto::encode_to_vec(chunk.to_parts());
    const Chunk plain = *decode_chunk({4, 5, 6}, blob_of(1, payload), MaterialMap::identity(), {});
    const Chunk rebuilt = *Chunk::from_parts({4, 5, 6}, chunk.to_parts());
    EXPECT_EQ(plain.to_parts(), rebuilt.to_parts()) << m;
    EXPECT_EQ(plain.pos(), rebuilt.pos());
    EXPECT_EQ(plain.palette()[0].permeability, rebuilt.palette()[0].permeability);
    EXPECT_EQ(plain.live(), rebuilt.live());
    EXPECT_EQ(plain.indices().bits(), 0);
    payload.push_back(0x7F);
    EXPECT_EQ(decode_chunk({}, blob_of(1, payload), MaterialMap::identity(), {})->to_parts(),
              chunk.to_parts());
  }
  const Chunk stored = Chunk::filled({}, 2);  // world id 2 is m:c, runtime 4
  const auto translated =
      decode_chunk({}, *encode_chunk(Chunk::filled({}, 4), world.map), world.map, {});
  EXPECT_EQ(translated->to_parts(), Chunk::filled({}, 4).to_parts());
  EXPECT_EQ(*encode_chunk(stored, MaterialMap::identity()),
            *encode_chunk(Chunk::filled({}, 4), world.map));
  auto unknown = decode_chunk({}, *encode_chunk(Chunk::filled({}, 500), MaterialMap::identity()),
                              world.map, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(format_error_chain(unknown.error()),
            "could not translate material ids\ncaused by: world material id 500 is not in this "
            "world's id table");

  ChunkParts short_count;
  short_count.palette = {{block::Full{2}, 4095}};
  auto refused = decode_chunk({}, blob_of(1, proto::encode_to_vec(short_count)),
                              MaterialMap::identity(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<codec_error::Invalid>());
  ChunkParts partial;
  partial.palette = {{block::Partial{2, 0b11}, 4096}};
  EXPECT_EQ(decode_chunk({}, blob_of(1, proto::encode_to_vec(partial)), MaterialMap::identity(),
                         {})
                ->to_parts(),
            partial);
}

TEST(ChunkCodec, RefusalsComeInDecodingOrder) {
  const MaterialMap identity = MaterialMap::identity();
  struct Case {
    std::vector<std::uint8_t> blob;
    std::string chain;
  };
  std::vector<std::uint8_t> damaged_dict{1, 9, 0xFF, 0xFF};
  auto variant3 = proto::encode_to_vec(parts_with_free_slot(2));
  variant3[1] = 3;  // the first BlockContent's variant index
  const std::vector<Case> cases{
      {{}, "chunk blob is 0 bytes, shorter than the 2-byte header"},
      {{1}, "chunk blob is 1 bytes, shorter than the 2-byte header"},
      {{2, 0, 0xFF},
       "chunk blob claims format version 2, but this build understands at most 1, "
       "\u2014 the world was written by a newer engine"},
      {{255, 9},
       "chunk blob claims format version 255, but this build understands at most 1, "
       "\u2014 the world was written by a newer engine"},
      {damaged_dict, "chunk blob references dictionary 9, which is not stored in this world"},
      {{1, 0, 1, 2, 3, 4}, "could not decompress chunk blob\ncaused by: Unknown frame descriptor"},
      {blob_of(1, variant3),
       "chunk blob payload is malformed\ncaused by: the value did not decode: unknown variant "
       "index"},
      {blob_of(1, proto::encode_to_vec(ChunkParts{})),
       "chunk blob decoded but failed validation\ncaused by: chunk palette is empty"},
      {blob_of(0, std::vector<std::uint8_t>{1}),
       "could not migrate chunk blob from format version 0\ncaused by: a blob does not decode "
       "as format version 0\ncaused by: the input ended while more data was expected"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_chunk({}, c.blob, identity, {});
    ASSERT_FALSE(decoded.has_value()) << c.chain;
    EXPECT_EQ(format_error_chain(decoded.error()), c.chain);
  }
}

/// What decoding `payload` by the general way gives: the parts read whole, then checked
/// whole. Answers the refusal's chain, or the chunk's parts.
std::variant<std::string, ChunkParts> decoded_generally(std::span<const std::uint8_t> payload) {
  auto parts = proto::decode_prefix<ChunkParts>(payload);
  if (!parts) {
    return format_error_chain(CodecError(codec_error::Payload{}, make_source(parts.error())));
  }
  auto chunk = Chunk::from_parts({}, std::move(*parts));
  if (!chunk) {
    return format_error_chain(CodecError(codec_error::Invalid{}, make_source(chunk.error())));
  }
  return chunk->to_parts();
}

/// Holds `decode_chunk` of each named payload to `decoded_generally`.
void expect_decoded_generally(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& payloads) {
  for (const auto& [name, payload] : payloads) {
    const auto decoded = decode_chunk({}, blob_of(1, payload), MaterialMap::identity(), {});
    const auto expected = decoded_generally(payload);
    if (const auto* chain = std::get_if<std::string>(&expected)) {
      ASSERT_FALSE(decoded.has_value()) << name;
      EXPECT_EQ(format_error_chain(decoded.error()), *chain) << name;
    } else {
      ASSERT_TRUE(decoded.has_value()) << name << ": " << format_error_chain(decoded.error());
      EXPECT_EQ(decoded->to_parts(), std::get<ChunkParts>(expected)) << name;
    }
  }
}

TEST(ChunkCodec, IndexWordsCountedWhileReadDecodeAsTheGeneralWay) {
  // Index words of the width's count are counted while they are read: every payload,
  // sound or damaged in its words, gives what reading the parts whole and then checking
  // them gives, the same chunk or the same refusal.
  std::vector<ChunkParts> sound;
  for (const std::uint32_t slots : {2u, 5u, 9u, 20u, 40u, 300u}) {
    Chunk chunk = Chunk::filled({}, 1);
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
      // Runs of one material along x, a new material every few rows.
      const auto material = static_cast<MaterialId>(1 + (i / 16 * 7 + i % 3) % slots);
      chunk.set_block_local(BlockPos::from_local_index(i), block::Full{material});
    }
    sound.push_back(chunk.to_parts());
  }
  sound.push_back(varied_chunk().to_parts());
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> payloads;
  for (const ChunkParts& parts : sound) {
    const std::string width = "width " + std::to_string(parts.bits);
    payloads.emplace_back(width, proto::encode_to_vec(parts));
    ASSERT_GE(parts.words.size(), 2u);
    // A block naming a slot past the palette, and one naming another live slot.
    ChunkParts damaged = parts;
    damaged.words[1] |= std::uint64_t{1} << 63;
    damaged.words[1] ^= 1;
    payloads.emplace_back(width + " changed words", proto::encode_to_vec(damaged));
    damaged = parts;
    damaged.words.back() = ~std::uint64_t{0};
    payloads.emplace_back(width + " last word all ones", proto::encode_to_vec(damaged));
    // A word short and a word over.
    damaged = parts;
    damaged.words.pop_back();
    payloads.emplace_back(width + " a word short", proto::encode_to_vec(damaged));
    damaged = parts;
    damaged.words.push_back(0);
    payloads.emplace_back(width + " a word over", proto::encode_to_vec(damaged));
    // Cut inside the words, and a word's tenth byte above 0x01.
    damaged = parts;
    damaged.words[0] = ~std::uint64_t{0};
    auto bytes = proto::encode_to_vec(damaged);
    std::vector<std::uint8_t> front;
    proto::encode_append(front, parts.palette);
    proto::encode_append(front, parts.bits);
    proto::encode_append(front, static_cast<std::uint64_t>(parts.words.size()));
    const std::size_t first_word = front.size();
    payloads.emplace_back(width + " cut in the words",
                          std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + first_word + 40));
    bytes[first_word + 9] = 0x02;
    payloads.emplace_back(width + " tenth byte 0x02", bytes);
  }
  // A width past 16 with the words such a width would have.
  ChunkParts wide = sound.front();
  wide.bits = 17;
  wide.words.assign(BitArray::word_count(kChunkBlocks, 17), 0);
  payloads.emplace_back("width 17", proto::encode_to_vec(wide));

  expect_decoded_generally(payloads);
}

TEST(ChunkCodec, PaletteAndRowsReadQuicklyDecodeAsTheGeneralWay) {
  // A palette of short varints and rows of one-byte materials are read straight from the
  // bytes, any others the general way: every payload, sound or damaged in its palette or
  // rows, gives what reading the parts whole and then checking them gives, the same chunk
  // or the same refusal.
  std::vector<ChunkParts> sound{varied_chunk().to_parts()};
  {
    // Materials, masks, rows and counts of one to five varint bytes; a row with a material
    // of two.
    ChunkParts wide;
    wide.palette = {{block::Full{0x3FFF}, 4096 - 7},
                    {block::Full{0x4000}, 1},
                    {block::Partial{0xFFFF, 0x1FFFFFF}, 1},
                    {block::Partial{5, 0x3}, 1},
                    {block::MixedSlot{0}, 1},
                    {block::MixedSlot{0x4000}, 0},
                    {block::Full{7}, 3}};
    wide.bits = 3;
    BitArray indices(kChunkBlocks, 3);
    for (std::uint32_t slot = 1; slot < 7; ++slot) indices.set(slot, slot == 5 ? 6 : slot);
    indices.set(7, 6);
    const auto words = indices.words();
    wide.words.assign(words.begin(), words.end());
    CellMaterials row{};
    row[0] = 2;
    row[1] = 3;
    wide.mixed = {row, row};
    wide.mixed[1][26] = 300;
    sound.push_back(wide);
  }
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> payloads;
  for (std::size_t k = 0; k < sound.size(); ++k) {
    const std::string name = "parts " + std::to_string(k);
    const auto bytes = proto::encode_to_vec(sound[k]);
    payloads.emplace_back(name, bytes);
    std::vector<std::uint8_t> front;
    proto::encode_append(front, sound[k].palette);
    const std::size_t palette_end = front.size();
    proto::encode_append(front, sound[k].bits);
    proto::encode_append(front, sound[k].words);
    const std::size_t rows_at = front.size();
    proto::encode_append(front, sound[k].mixed);
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < palette_end; ++at) places.push_back(at);
    for (std::size_t at = rows_at; at < front.size(); ++at) places.push_back(at);
    for (const std::size_t at : places) {
      const std::string where = name + " byte " + std::to_string(at);
      payloads.emplace_back(where + " cut", std::vector<std::uint8_t>(bytes.begin(),
                                                                      bytes.begin() + at));
      for (const std::uint8_t value : {0x00, 0x01, 0x02, 0x03, 0x0F, 0x10, 0x7F, 0x80, 0xFF}) {
        auto damaged = bytes;
        damaged[at] = value;
        payloads.emplace_back(where + " = " + std::to_string(value), damaged);
      }
    }
    // A form's tag written in two bytes.
    auto two_byte_tag = bytes;
    two_byte_tag[1] |= 0x80;
    two_byte_tag.insert(two_byte_tag.begin() + 2, 0x00);
    payloads.emplace_back(name + " two-byte form", two_byte_tag);
  }
  expect_decoded_generally(payloads);
}

TEST(ChunkCodec, ContentPastTheBoundIsRefused) {
  // A payload one byte past the bound: refused from the frame header.
  const std::vector<std::uint8_t> big(kMaxPayloadBytes + 1, 0);
  auto decoded = decode_chunk({}, blob_of(1, big), MaterialMap::identity(), {});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().is<codec_error::Decompress>());
  EXPECT_EQ(decoded.error().source()->message(),
            "decompressed content exceeds the bound of 4194304 bytes");
}

TEST(ChunkCodec, MaterialsOutsideTheMap) {
  ShuffledWorld world;
  // A free palette slot whose world id the table does not know still fails the decoding.
  auto decoded =
      decode_chunk({}, blob_of(1, proto::encode_to_vec(parts_with_free_slot(500))), world.map, {});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(format_error_chain(decoded.error()),
            "could not translate material ids\ncaused by: world material id 500 is not in this "
            "world's id table");

  // A material registered after the map was built has no world id.
  const MaterialId late = *world.registry.register_name("m:late");
  const Chunk chunk = Chunk::filled({}, late);
  auto encoded = encode_chunk(chunk, world.map);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_TRUE(encoded.error().is<codec_error::Materials>());
  EXPECT_EQ(encoded.error().source()->message(), "runtime material id " + std::to_string(late) +
                                                     " was never reconciled against this world");
}

TEST(ChunkCodec, FormatZeroIsMigrated) {
  ChunkParts parts = varied_chunk().to_parts();
  std::vector<std::uint8_t> payload;
  proto::encode_append(payload, parts.palette);
  proto::encode_append(payload, parts.bits);
  proto::encode_append(payload, parts.words);
  proto::encode_append(payload, parts.mixed);
  const Chunk chunk = *decode_chunk({}, blob_of(0, payload), MaterialMap::identity(), {});
  parts.mixed_free.clear();
  EXPECT_EQ(chunk.to_parts(), parts);
  EXPECT_EQ((*encode_chunk(chunk, MaterialMap::identity()))[0], 1);

  auto no_step = migrate::migrate_chunk(5, payload);
  ASSERT_FALSE(no_step.has_value());
  EXPECT_EQ(no_step.error().message(), "no migration step from format version 5");
}

}  // namespace
}  // namespace orrvik_core::persist::codec
