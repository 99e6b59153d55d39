#include "server/light/window.h"

#include <algorithm>

namespace orrvik_server::light {

using orrvik_core::fluid::id_bits;
using orrvik_core::fluid::is_wet;

Window::Window(Lit& lit, Lighting& lighting, Touched& touched, const Glowing& glowing,
               const ChunkPos& centre)
    : lit_(lit),
      lighting_(lighting),
      touched_(touched),
      glowing_(glowing),
      any_falloff_(glowing.any_falloff()),
      centre_(centre) {
  // Each neighbour's position as a block step from the centre gives it, wrapping alike.
  const BlockPos origin = centre.first_block();
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        slots_[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)].pos =
            BlockPos{orrvik_core::wrapping_add(origin.x, 16 * dx),
                     orrvik_core::wrapping_add(origin.y, 16 * dy),
                     orrvik_core::wrapping_add(origin.z, 16 * dz)}
                .chunk();
      }
    }
  }
}

void Window::resolve(Slot& s) {
  s.resolved = true;
  s.chunk = lit_.blocks(s.pos);
  if (s.pos == centre_) {
    s.layer = lit_.layer_in_hand();
  } else if (const auto found = lighting_.layers.find(s.pos); found != lighting_.layers.end()) {
    s.layer = &found->second;
  }
  if (s.chunk == nullptr) return;
  const auto palette = s.chunk->palette();
  s.faces.resize(palette.size());
  for (std::size_t i = 0; i < palette.size(); ++i) s.faces[i] = lighting_.faces_of(palette[i]);
  if (lighting_.any_falloff) {
    s.falloffs.resize(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      s.falloffs[i] = lighting_.falloff_of(palette[i].content);
    }
  }
}

const orrvik_core::fluid::layer::FluidLayer* Window::wet_fluid(Slot& s) {
  if (!s.fluid_resolved) {
    s.fluid_resolved = true;
    s.fluid = glowing_.layer(s.pos);
  }
  return s.fluid == nullptr || s.fluid->is_dry() ? nullptr : s.fluid;
}

std::uint8_t Window::fluid_value(Slot& s, std::uint32_t index) {
  const auto* fluid = wet_fluid(s);
  if (fluid == nullptr) return 0;
  const auto word = fluid->at(index);
  return is_wet(word) ? static_cast<std::uint8_t>(id_bits(word)) : 0;
}

const std::vector<Light>& Window::emissions(Slot& s) {
  const auto palette = s.chunk->palette();
  if (s.emissions.size() != palette.size()) {
    s.emissions.resize(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      // Free slots hold stale content that no block names.
      s.emissions[i] =
          palette[i].count == 0 ? 0 : lighting_.emission_of(*s.chunk, palette[i].content);
    }
  }
  return s.emissions;
}

std::uint8_t Window::falloff(const BlockPos& pos) {
  Slot* s = slot_of(pos);
  if (s == nullptr) return lit_.falloff(pos);
  std::uint8_t r = 0;
  if (any_falloff_) {
    if (const std::uint8_t value = fluid_value(*s, pos.local_index()); value != 0) {
      r = glowing_.falloff(value);
    }
  }
  if (!lighting_.any_falloff || s->chunk == nullptr) return r;
  return std::max(r, s->falloffs[s->chunk->indices().get(pos.local_index())]);
}

Light Window::emission(const BlockPos& pos) {
  Slot* s = slot_of(pos);
  if (s == nullptr) return lit_.emission(pos);
  if (s->chunk == nullptr || !lighting_.any_emission) return 0;
  const std::uint32_t i = pos.local_index();
  const Light e = emissions(*s)[s->chunk->indices().get(i)];
  return lighting_.with_fluid_emission(e, fluid_value(*s, i), glowing_);
}

void Window::centre_emissions(std::span<Light, orrvik_core::kChunkBlocks> out) {
  Slot& s = *slot_of(centre_.first_block());
  if (s.chunk == nullptr || !lighting_.any_emission) {
    std::ranges::fill(out, Light{0});
    return;
  }
  const std::vector<Light>& table = emissions(s);
  std::array<std::uint16_t, orrvik_core::kChunkBlocks> slots;
  s.chunk->indices().unpack(slots);
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) out[i] = table[slots[i]];
  if (wet_fluid(s) == nullptr) return;
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) {
    out[i] = lighting_.with_fluid_emission(out[i], fluid_value(s, i), glowing_);
  }
}

}  // namespace orrvik_server::light
