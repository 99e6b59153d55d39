// Relighting a domain's chunks: a chunk that became resident is lit from its border, its
// emitters and the open sky; an edited block is relit around itself; and the chunk below
// a newly lit chunk loses the sky it was lit with while that chunk was absent.
#include <cstdint>

#include <array>

#include "server/light/lights.h"
#include "server/light/window.h"

namespace orrvik_server::light {

namespace propagate = orrvik_core::light::propagate;
using orrvik_core::kChunkBlocks;
using propagate::channel_level;
using propagate::kSun;
using propagate::Queue;
using propagate::with_channel;

namespace {

/// Top and bottom face bits.
constexpr unsigned kTopFace = 3;
constexpr std::uint8_t kFullSun = 15;

BlockPos above(const BlockPos& p) {
  return propagate::neighbour(p, 3);
}

}  // namespace

Touched Lighting::chunk_loaded_with_fluid(std::string_view domain, const world::World& world,
                                          const ChunkPos& c, const Glowing& glowing) {
  layers.try_emplace(c, LightLayer(LightLayer::Uniform{0}));

  // A chunk buried in one opaque, dark material needs no pass over its blocks.
  if (const Chunk* chunk = world.resident(domain, c); chunk != nullptr && chunk->live() == 1) {
    for (const auto& entry : chunk->palette()) {
      if (entry.count == 0) continue;
      const auto* full = std::get_if<orrvik_core::block::Full>(&entry.content.kind);
      if (full != nullptr && full->material != orrvik_core::material::kAir &&
          !see_through_of(full->material) && emission_of(full->material) == 0) {
        ++solid_chunks;
        Touched touched{c};
        roof_over_below(domain, world, c, touched, glowing);
        compact(touched);
        return touched;
      }
      break;
    }
  }

  Touched touched{c};
  {
    Lit lit(*this, touched, glowing, world.find_space(domain), c);
    lit.clear_in_hand();
    Window& window = pass_window.get();
    window.open(lit, *this, touched, glowing, c);
    Queue& queue = window.queue();
    const BlockPos origin = c.first_block();

    // The lit blocks of the one-block shell around the chunk.
    window.queue_shell();

    // Every emitting block in block order (x fastest, then y, then z), the others skipped
    // from one table of the chunk's emissions.
    if (any_emission) {
      std::array<Light, kChunkBlocks> emitted;
      window.centre_emissions(emitted);
      for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
        if (emitted[i] == 0) continue;
        propagate::seed_emission_in(window, c.block_at(BlockPos::from_local_index(i)), queue);
      }
    }

    // The open sky above a chunk whose upper neighbour is absent.
    if (!window.faces(above({origin.x, origin.y + 15, origin.z}))) window.open_sky();
    window.flood(queue);
  }
  roof_over_below(domain, world, c, touched, glowing);
  compact(touched);
  return touched;
}

Touched Lighting::edited_with_fluid(std::string_view domain, const world::World& world,
                                    const BlockPos& p, const Glowing& glowing) {
  Touched touched;
  {
    Lit lit(*this, touched, glowing, world.find_space(domain), p.chunk());
    Queue queue;
    const Light old = lit.light(p);
    Light now = lit.emission(p);
    if (!lit.faces(above(p)) && lit.lets_through(p, kTopFace)) {
      now = with_channel(now, kSun, kFullSun);
    }
    lit.set_light(p, now);
    for (std::uint8_t channel = 0; channel < 4; ++channel) {
      const std::uint8_t before = channel_level(old, channel);
      if (channel_level(now, channel) < before) propagate::remove(lit, p, channel, before, queue);
    }
    for (unsigned i = 0; i < 6; ++i) {
      const BlockPos n = propagate::neighbour(p, i);
      if (lit.lets_through(n, i ^ 1u)) queue.push_back(n);
    }
    if (now != 0) propagate::seed_emission(lit, p, queue);
    if (lit.light(p) != 0) queue.push_back(p);
    propagate::flood(lit, queue);
  }
  compact(touched);
  return touched;
}

void Lighting::roof_over_below(std::string_view domain, const world::World& world,
                               const ChunkPos& c, Touched& touched, const Glowing& glowing) {
  const ChunkPos b{c.x, c.y - 1, c.z};
  if (layers.empty()) return;
  const auto below = layers.find(b);
  if (below == layers.end()) return;
  // Only blocks of its top row with full sun can lose it.
  if (const auto* full = std::get_if<LightLayer::Full>(&below->second.kind())) {
    const std::uint32_t top = 15 * 16;
    bool any = false;
    for (std::uint32_t z = 0; z < 16; ++z) {
      for (std::uint32_t x = 0; x < 16; ++x)
        any |= (full->words[top + x + 256 * z] >> 12) == kFullSun;
    }
    if (!any) return;
  } else if (channel_level(below->second.at(0), kSun) < kFullSun) {
    return;
  }
  Lit held(*this, touched, glowing, world.find_space(domain), b);
  Window& lit = pass_window.get();
  lit.open(held, *this, touched, glowing, b);
  if (lit.keeps_all_sky()) return;
  Queue& queue = lit.queue();
  const BlockPos origin = c.first_block();
  for (std::int32_t dz = 0; dz < 16; ++dz) {
    for (std::int32_t dx = 0; dx < 16; ++dx) {
      // Full sun still passes straight down, or there is none to take back.
      if (lit.keeps_sky(static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dz))) continue;
      const BlockPos r{origin.x + dx, origin.y - 1, origin.z + dz};
      const BlockPos a{origin.x + dx, origin.y, origin.z + dz};
      const Light lr = lit.light(r);
      if (channel_level(lit.emission(r), kSun) == kFullSun) continue;
      lit.set_light(r, with_channel(lr, kSun, 0));
      lit.remove_sun(static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dz), queue);
      lit.refill(a);
      for (unsigned i = 0; i < 6; ++i) {
        const BlockPos n = propagate::neighbour(r, i);
        if (lit.lets_through(n, i ^ 1u)) lit.refill(n);
      }
    }
  }
  std::erase_if(queue, [&](const BlockPos& p) { return lit.light(p) == 0; });
  // The window's own flood ends with the light and touched chunks of `propagate::flood_in`;
  // with nothing lit to start from neither would do anything.
  if (!queue.empty() || lit.any_refill_lit()) lit.flood(queue);
}

}  // namespace orrvik_server::light
