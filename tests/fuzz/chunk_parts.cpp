// Stored chunk parts from arbitrary bytes: decoding and `Chunk::from_parts` never crash,
// over-read or over-allocate, and a chunk they accept behaves like one built by edits: it
// takes further writes (drawn from the rest of the input) and its stored form is accepted
// again with the same blocks.
//
// Input: byte 0 picks the form of the rest. Even: the rest is encoded `ChunkParts`. Odd: the
// rest drives edits of a fresh chunk whose parts then get one field overwritten, so that the
// fuzzer reaches the checks after the reference counts.
#include <cstdlib>

#include "core/world/chunk.h"
#include "core/base/codec.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_chunk_parts {

using namespace orrvik_core;

/// Reads small numbers off the input, 0 once it is used up.
struct Source {
  std::span<const std::uint8_t> in;
  std::uint32_t take(std::uint32_t bytes = 1) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < bytes && !in.empty(); ++i) {
      v = v << 8 | in.front();
      in = in.subspan(1);
    }
    return v;
  }
};

BlockValue value_from(Source& src) {
  const std::uint32_t kind = src.take() % 3;
  if (kind == 0) return BlockValue::Full{static_cast<MaterialId>(src.take() % 8)};
  if (kind == 1) return BlockValue::Partial{static_cast<MaterialId>(src.take() % 8), src.take(4)};
  CellMaterials cells{};
  for (auto& m : cells) m = static_cast<MaterialId>(src.take() % 4);
  return BlockValue::Mixed{cells};
}

void edit(Chunk& chunk, Source& src, int steps) {
  for (int n = 0; n < steps && !src.in.empty(); ++n) {
    chunk.set_block_local(BlockPos::from_local_index(src.take(2) % kChunkBlocks), value_from(src));
  }
}

/// The stored form of `chunk` is accepted and holds the same blocks and live entries.
void check(const Chunk& chunk) {
  const auto back = Chunk::from_parts(chunk.pos(), chunk.to_parts());
  if (!back || back->live() != chunk.live()) std::abort();
  if (back->to_parts() != chunk.to_parts()) std::abort();
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos p = BlockPos::from_local_index(i);
    if (back->block_cells(p) != chunk.block_cells(p)) std::abort();
  }
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Source src{std::span<const std::uint8_t>(data + 1, size - 1)};
  ChunkParts parts;
  if (data[0] % 2 == 0) {
    std::size_t used = 0;
    auto decoded = proto::decode_prefix<ChunkParts>(src.in, &used);
    if (!decoded) return 0;
    parts = std::move(*decoded);
    src.in = src.in.subspan(used);
  } else {
    Chunk built = Chunk::filled({}, static_cast<MaterialId>(src.take() % 4));
    edit(built, src, 64);
    parts = built.to_parts();
    const std::uint32_t field = src.take() % 5;
    const std::uint32_t at = src.take(2);
    const std::uint32_t v = src.take(2);
    if (field == 0 && !parts.palette.empty()) {
      parts.palette[at % parts.palette.size()].count = v;
    } else if (field == 1 && !parts.palette.empty()) {
      parts.palette[at % parts.palette.size()].content =
          BlockContent::Mixed{static_cast<std::uint16_t>(v)};
    } else if (field == 2 && !parts.words.empty()) {
      parts.words[at % parts.words.size()] ^= std::uint64_t{v} << (at % 48);
    } else if (field == 3) {
      parts.mixed_free.push_back(static_cast<std::uint16_t>(v));
    } else if (!parts.palette.empty()) {
      parts.palette[at % parts.palette.size()].content =
          BlockContent::Partial{static_cast<MaterialId>(v % 4), v << 16 | at};
    }
  }
  auto chunk = Chunk::from_parts({1, -2, 3}, std::move(parts));
  if (!chunk) return 0;
  check(*chunk);
  edit(*chunk, src, 256);
  check(*chunk);
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("chunk_parts", test_one_input);

}  // namespace fuzz_chunk_parts
