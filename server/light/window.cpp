#include "server/light/window.h"

#include <algorithm>

namespace orrvik_server::light {

namespace propagate = orrvik_core::light::propagate;
using orrvik_core::kChunkBlocks;
using orrvik_core::fluid::id_bits;
using orrvik_core::fluid::is_wet;

namespace {

constexpr unsigned kTopFace = 3;
constexpr std::uint32_t kRow = 16;     // one step along y in a local index
constexpr std::uint32_t kLayer = 256;  // one step along z

}  // namespace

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

bool Window::centre_tables() {
  if (tables_ != Tables::Unbuilt) return tables_ == Tables::Built;
  tables_ = Tables::Absent;
  Slot& s = *slot_of(centre_.first_block());
  if (s.chunk == nullptr || s.layer == nullptr) return false;
  tables_ = Tables::Built;
  std::array<std::uint16_t, kChunkBlocks> slots;
  s.chunk->indices().unpack(slots);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) centre_faces_[i] = s.faces[slots[i]];
  if (lighting_.any_falloff) {
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) centre_falloffs_[i] = s.falloffs[slots[i]];
  }
  if (any_falloff_ && wet_fluid(s) != nullptr) {
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
      if (const std::uint8_t value = fluid_value(s, i); value != 0) {
        centre_falloffs_[i] = std::max(centre_falloffs_[i], glowing_.falloff(value));
      }
    }
  }
  // The words are written in place from now on (the slot reads and writes the same ones),
  // so the chunk counts as touched: its layer may have become a full array.
  centre_light_ = s.layer->full_words();
  if (!s.touched) {
    s.touched = true;
    touched_.insert(s.pos);
  }
  return true;
}

void Window::open_sky() {
  if (!centre_tables()) return;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::uint32_t i = x + 15 * kRow + z * kLayer;
      if (((centre_faces_[i] >> kTopFace) & 1u) == 0) continue;
      centre_light_[i] = propagate::with_channel(centre_light_[i], propagate::kSun, 15);
      centre_queue_.push_back(static_cast<std::uint16_t>(i));
      // The flood's own steps straight down, taken now: spreading sideways first would
      // raise most blocks of the column twice.
      while (i >= kRow && ((centre_faces_[i] >> propagate::kDown) & 1u) != 0) {
        const std::uint32_t below = i - kRow;
        if (((centre_faces_[below] >> kTopFace) & 1u) == 0) break;
        const Light before = centre_light_[below];
        const Light after = propagate::detail::raised(before, centre_light_[i], propagate::kDown,
                                                      centre_falloffs_[below]);
        if (after == before) break;
        centre_light_[below] = after;
        centre_queue_.push_back(static_cast<std::uint16_t>(below));
        i = below;
      }
    }
  }
}

void Window::flood_centre(std::uint32_t i, Queue& queue) {
  const Light w = centre_light_[i];
  if (w == 0) return;
  const std::uint8_t mask = centre_faces_[i];
  // Per direction: whether the block lies on the chunk's face that way.
  const std::uint32_t x = i & 15u;
  const std::uint32_t y = (i >> 4) & 15u;
  const std::uint32_t z = i >> 8;
  const bool edge[6] = {x == 0, x == 15, y == 0, y == 15, z == 0, z == 15};
  constexpr std::int32_t kStep[6] = {
      -1, 1, -static_cast<std::int32_t>(kRow), kRow, -static_cast<std::int32_t>(kLayer), kLayer};
  for (unsigned d = 0; d < 6; ++d) {
    if (((mask >> d) & 1u) == 0) continue;
    if (edge[d]) {
      // Out of the chunk: through the window.
      const BlockPos n = propagate::neighbour(centre_.block_at(BlockPos::from_local_index(i)), d);
      const Light before = light(n);
      if (before == w || !propagate::detail::open_towards(*this, n, d)) continue;
      propagate::detail::raise_neighbour(*this, n, d, w, before, queue);
      continue;
    }
    const std::uint32_t j = static_cast<std::uint32_t>(static_cast<std::int32_t>(i) + kStep[d]);
    const Light before = centre_light_[j];
    // Light arrives no brighter than it left: a neighbour lit as this block is takes nothing.
    if (before == w || ((centre_faces_[j] >> (d ^ 1u)) & 1u) == 0) continue;
    const Light after = propagate::detail::raised(before, w, d, centre_falloffs_[j]);
    if (after == before) continue;
    centre_light_[j] = after;
    centre_queue_.push_back(static_cast<std::uint16_t>(j));
  }
}

void Window::flood(Queue& queue) {
  const bool flat = centre_tables();
  for (;;) {
    // First in, first out, as the plain flood: light spreads in rings, so a block is
    // seldom raised again by a longer path.
    if (centre_next_ < centre_queue_.size()) {
      flood_centre(centre_queue_[centre_next_++], queue);
      continue;
    }
    centre_queue_.clear();
    centre_next_ = 0;
    if (queue.empty()) return;
    const BlockPos p = queue.front();
    queue.pop_front();
    if (flat && offset(p.x >> 4, centre_.x) == 0 && offset(p.y >> 4, centre_.y) == 0 &&
        offset(p.z >> 4, centre_.z) == 0) {
      centre_queue_.push_back(static_cast<std::uint16_t>(p.local_index()));
      continue;
    }
    propagate::flood_from(*this, p, queue);
  }
}

}  // namespace orrvik_server::light
