#include "client/world/chunk_views.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace client::world {

using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;

namespace {

/// Block (x, y, z) of chunk `pos`'s block coordinates as a world block (wrapping).
BlockPos world_of(ChunkPos pos, std::int32_t x, std::int32_t y, std::int32_t z) {
  const auto first = [](std::int32_t c, std::int32_t b) {
    return orrvik_core::wrapping_add(static_cast<std::int32_t>(static_cast<std::uint32_t>(c) * 16u),
                                     b);
  };
  return {first(pos.x, x), first(pos.y, y), first(pos.z, z)};
}

}  // namespace

ChunkLight::ChunkLight(const ChunkStore& store, ChunkPos pos)
    : store_(store),
      pos_(pos),
      layers_(around<orrvik_core::light::LightLayer>(
          pos, [&store](ChunkPos p) { return store.light_layer(p); })) {}

void ChunkLight::window(std::span<orrvik_core::light::Light, mesher::kWindowBytes> out) const {
  using orrvik_core::light::LightLayer;
  for (std::int32_t z = -1; z <= 16; ++z) {
    for (std::int32_t y = -1; y <= 16; ++y) {
      orrvik_core::light::Light* row = &out[mesher::window_at(-1, y, z)];
      // The row's three pieces: block 15 of the chunk before, the chunk's 16, block 0 of
      // the chunk after.
      const auto layer = [&](std::int32_t x) { return layers_[*around_index(x, y, z)]; };
      const auto word = [&](std::int32_t x) {
        const LightLayer* l = layer(x);
        return l == nullptr ? orrvik_core::light::Light{0} : l->get(x & 15, y & 15, z & 15);
      };
      row[0] = word(-1);
      row[17] = word(16);
      const LightLayer* own = layer(0);
      if (own == nullptr) {
        std::fill_n(row + 1, 16, 0);
      } else if (const auto* full = std::get_if<LightLayer::Full>(&own->kind())) {
        std::copy_n(full->words.begin() + orrvik_core::local_block_index(0, y & 15, z & 15), 16,
                    row + 1);
      } else {
        std::fill_n(row + 1, 16, std::get<LightLayer::Uniform>(own->kind()).word);
      }
    }
  }
}

BlockPos ChunkLight::world_block(std::int32_t x, std::int32_t y, std::int32_t z) const {
  return world_of(pos_, x, y, z);
}

ChunkFluid::ChunkFluid(const ChunkStore& store, ChunkPos pos)
    : store_(store),
      pos_(pos),
      fluids_(around<orrvik_core::fluid::layer::FluidLayer>(
          pos, [&store](ChunkPos p) { return store.fluid_layer(p); })),
      chunks_(around<orrvik_core::Chunk>(pos, [&store](ChunkPos p) { return store.chunk(p); })) {}

bool ChunkFluid::any() const {
  // Self, then the six face neighbours.
  for (const std::size_t at : {13u, 12u, 14u, 10u, 16u, 4u, 22u}) {
    if (fluids_[at] != nullptr && !fluids_[at]->is_dry()) return true;
  }
  return false;
}

orrvik_core::fluid::Fluid ChunkFluid::word(std::int32_t x, std::int32_t y, std::int32_t z) const {
  if (const auto at = around_index(x, y, z)) {
    const auto* layer = fluids_[*at];
    return layer == nullptr ? 0 : layer->get(x & 15, y & 15, z & 15);
  }
  const BlockPos block = world_of(pos_, x, y, z);
  const auto* layer = store_.fluid_layer(block.chunk());
  return layer == nullptr ? 0 : layer->at(block.local_index());
}

std::optional<mesher::FluidAt> ChunkFluid::fill(std::int32_t x, std::int32_t y,
                                                std::int32_t z) const {
  return fill_of(word(x, y, z), word(x, y + 1, z));
}

std::optional<mesher::FluidAt> ChunkFluid::fill_of(orrvik_core::fluid::Fluid w,
                                                   orrvik_core::fluid::Fluid above) const {
  namespace fluid = orrvik_core::fluid;
  const std::uint32_t amount = fluid::amount_of(w);
  const std::uint32_t id = fluid::id_bits(w);
  if (amount == 0 || id >= kFluidIds) return std::nullopt;
  const orrvik_core::MaterialId material = store_.fluid_materials[id];
  if (material == 0) return std::nullopt;
  // Fluid under any fluid fills its block: a falling column shows no steps.
  return mesher::FluidAt{material, fluid::is_wet(above) ? 27u : amount};
}

void ChunkFluid::fills(std::span<mesher::FluidAt, orrvik_core::kChunkBlocks> out) const {
  const auto* own = fluids_[13] != nullptr ? fluids_[13]->wet() : nullptr;
  if (own == nullptr) {
    std::fill(out.begin(), out.end(), mesher::FluidAt{});
    return;
  }
  // Dry blocks, nearly all of them, answer from the word alone: four words are looked at
  // together, by their amount bits.
  static_assert(sizeof(orrvik_core::fluid::Fluid) == 2 && orrvik_core::fluid::kAmountMask == 0x1F);
  constexpr std::uint64_t kAmounts = 0x001F'001F'001F'001Full;
  for (std::uint32_t first = 0; first < orrvik_core::kChunkBlocks; first += 4) {
    std::uint64_t four = 0;
    std::memcpy(&four, own->words.data() + first, sizeof(four));
    std::fill_n(out.begin() + first, 4, mesher::FluidAt{});
    if ((four & kAmounts) == 0) continue;
    for (std::uint32_t b = first; b < first + 4; ++b) {
      if (orrvik_core::fluid::amount_of(own->words[b]) == 0) continue;
      const BlockPos at = BlockPos::from_local_index(b);
      out[b] = fill_in(own->words, b, at.x, at.y, at.z).value_or(mesher::FluidAt{});
    }
  }
}

bool ChunkFluid::blocked(std::int32_t x, std::int32_t y, std::int32_t z) const {
  const orrvik_core::Chunk* chunk = nullptr;
  if (const auto at = around_index(x, y, z)) {
    chunk = chunks_[*at];
  } else {
    chunk = store_.chunk(world_of(pos_, x, y, z).chunk());
  }
  if (chunk == nullptr) return true;
  return !chunk->get_block_local({x & 15, y & 15, z & 15}).is_empty();
}

void ChunkFluid::shell(std::span<mesher::FluidAt, mesher::kWindowBytes> fills,
                       std::span<std::uint8_t, mesher::kWindowBytes> blocked) const {
  // The shell is 26 boxes (six planes, twelve edges, eight corners), each inside one
  // neighbour: its chunk and layer are looked up once, and a shell block's emptiness is its
  // palette slot's, worked out once per slot when first asked.
  std::vector<std::uint8_t> empty;  // per slot of the neighbour at hand, 1 for an empty one
  const auto range = [](std::size_t c) {
    return c == 0 ? std::pair{-1, -1} : c == 1 ? std::pair{0, 15} : std::pair{16, 16};
  };
  // Window and block index steps along x, y and z.
  constexpr std::array<std::size_t, 3> kWindowStep{1, 18, 324};
  constexpr std::array<std::uint32_t, 3> kLocalStep{1, 16, 256};
  for (std::size_t around = 0; around < 27; ++around) {
    if (around == 13) continue;  // the chunk itself
    const std::array<std::pair<std::int32_t, std::int32_t>, 3> box{
        range(around % 3), range(around / 3 % 3), range(around / 9)};
    const orrvik_core::Chunk* chunk = chunks_[around];
    const auto* wet = fluids_[around] != nullptr ? fluids_[around]->wet() : nullptr;
    // The box's long axis, if it has one, runs innermost: a plane across x or an edge along
    // y or z is then 16 blocks a row rather than one.
    const std::size_t inner = box[0].first != box[0].second   ? 0
                              : box[1].first != box[1].second ? 1
                                                              : 2;
    const std::size_t outer_a = inner == 0 ? 1 : 0;
    const std::size_t outer_b = inner == 2 ? 1 : 2;
    const auto n = static_cast<std::size_t>(box[inner].second - box[inner].first + 1);
    // A dry box answers the same for every block when it is not held (walled all along) or
    // when its chunk has one palette slot (the sky, deep stone).
    int uniform_wall = -1;  // none
    if (wet == nullptr && chunk == nullptr) {
      uniform_wall = 1;
    } else if (wet == nullptr && chunk->indices().bits() == 0) {
      uniform_wall = chunk->view_of(chunk->palette()[0].content).is_empty() ? 0 : 1;
    }
    bool slots_known = false;
    for (std::int32_t b = box[outer_b].first; b <= box[outer_b].second; ++b) {
      for (std::int32_t a = box[outer_a].first; a <= box[outer_a].second; ++a) {
        std::array<std::int32_t, 3> first{};
        first[inner] = box[inner].first;
        first[outer_a] = a;
        first[outer_b] = b;
        const std::size_t row_at = mesher::window_at(first[0], first[1], first[2]);
        const std::uint32_t row_local = orrvik_core::local_block_index(
            static_cast<std::uint32_t>(first[0] & 15), static_cast<std::uint32_t>(first[1] & 15),
            static_cast<std::uint32_t>(first[2] & 15));
        if (uniform_wall >= 0) {
          for (std::size_t i = 0; i < n; ++i) {
            fills[row_at + i * kWindowStep[inner]] = mesher::FluidAt{};
            blocked[row_at + i * kWindowStep[inner]] = static_cast<std::uint8_t>(uniform_wall);
          }
          continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t at = row_at + i * kWindowStep[inner];
          const std::uint32_t local = row_local + static_cast<std::uint32_t>(i) * kLocalStep[inner];
          // A dry word, most of the shell, needs nothing above it.
          mesher::FluidAt f{};
          if (wet != nullptr && orrvik_core::fluid::amount_of(wet->words[local]) != 0) {
            std::array<std::int32_t, 3> c = first;
            c[inner] += static_cast<std::int32_t>(i);
            f = fill_in(wet->words, local, c[0], c[1], c[2]).value_or(mesher::FluidAt{});
          }
          fills[at] = f;
          if (f.material != 0) continue;
          if (chunk == nullptr) {
            blocked[at] = 1;
            continue;
          }
          if (!slots_known) {
            empty.clear();
            for (const auto& entry : chunk->palette()) {
              empty.push_back(chunk->view_of(entry.content).is_empty() ? 1 : 0);
            }
            slots_known = true;
          }
          blocked[at] = empty[chunk->indices().get(local)] == 0 ? 1 : 0;
        }
      }
    }
  }
}

}  // namespace client::world
