#include "server/light/window.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

namespace orrvik_server::light {

namespace propagate = orrvik_core::light::propagate;
using orrvik_core::kChunkBlocks;
using orrvik_core::fluid::id_bits;
using orrvik_core::fluid::is_wet;

namespace {

constexpr unsigned kTopFace = 3;
constexpr unsigned kBottomFace = 2;
constexpr std::uint32_t kRow = 16;     // one step along y in a local index
constexpr std::uint32_t kLayer = 256;  // one step along z
/// Per axis: one step in a local index, and between neighbouring slots of the window.
constexpr std::uint32_t kIndexStride[3] = {1, kRow, kLayer};
constexpr unsigned kSlotStride[3] = {1, 3, 9};
constexpr std::uint32_t kBeyond = ~std::uint32_t{0};

/// `Window::step` with the direction fixed, so that its strides are constants: the window
/// block (slot above local index) one step from `at` in `kDirection`, or kBeyond outside
/// the window.
template <unsigned kDirection>
[[gnu::always_inline]] inline std::uint32_t step_to(std::uint32_t at) {
  constexpr unsigned kAxis = kDirection / 2;
  constexpr bool kUp = (kDirection & 1u) != 0;
  constexpr std::uint32_t kStride = kIndexStride[kAxis];
  const std::uint32_t local = (at >> (4 * kAxis)) & 15u;
  if (kUp ? local < 15 : local > 0) return kUp ? at + kStride : at - kStride;
  const unsigned column = ((at >> 12) / kSlotStride[kAxis]) % 3;
  if (kUp ? column == 2 : column == 0) return kBeyond;
  // Into the next chunk along the axis, at the far side of it.
  constexpr std::uint32_t kNext = kSlotStride[kAxis] << 12;
  constexpr std::uint32_t kAcross = 15 * kStride;
  return kUp ? at + kNext - kAcross : at - kNext + kAcross;
}

/// Each block's byte of `table` by its palette slot, read from the chunk's packed slots of
/// width `B` in one pass, the slots never written out and read back. 64 entries fill
/// exactly B words, so each group's shifts are constants once the loop is unrolled.
template <unsigned B>
void gather_width(const std::uint64_t* __restrict words, const std::uint8_t* __restrict table,
                  std::uint8_t* __restrict out) {
  for (std::uint32_t i = 0; i < kChunkBlocks; i += 64, words += B, out += 64) {
#pragma GCC unroll 64
    for (unsigned j = 0; j < 64; ++j) {
      const unsigned p = j * B;
      const unsigned s = p % 64;
      std::uint64_t v = words[p / 64] >> s;
      if (s + B > 64) v |= words[p / 64 + 1] << (64 - s);
      out[j] = table[v & ((std::uint64_t{1} << B) - 1)];
    }
  }
}

using Gatherer = void (*)(const std::uint64_t*, const std::uint8_t*, std::uint8_t*);

/// The gatherer of each width from 1 to kMaxBitsPerEntry, at index width - 1.
template <std::size_t... I>
constexpr std::array<Gatherer, sizeof...(I)> gatherers(std::index_sequence<I...>) {
  return {&gather_width<I + 1>...};
}
constexpr auto kGatherers = gatherers(std::make_index_sequence<orrvik_core::kMaxBitsPerEntry>{});

/// 16 packed slots of width `B` from `at` in 16-bit lanes: lane 0 the first 8 (B bytes),
/// lane 1 the next 8.
template <unsigned B>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i sixteen_slots(const std::uint8_t* at,
                                                                         __m256i shuffle,
                                                                         __m256i times,
                                                                         __m256i mask) {
  const __m256i raw = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + B)), 1);
  const __m256i moved = _mm256_mullo_epi16(_mm256_shuffle_epi8(raw, shuffle), times);
  return _mm256_and_si256(_mm256_srli_epi16(moved, 7), mask);
}

/// `gather_width` with AVX2 for widths up to 8: 16 slots at a time are moved to 16-bit
/// lanes by one byte shuffle, shifted into place by a multiply (a per-lane shift needs
/// AVX-512), and looked up 16 table bytes per shuffle. `table` holds 256 bytes, zero past
/// the palette. The last slots, whose loads would run past the words, go one by one.
template <unsigned B>
[[gnu::target("avx2")]] void gather_width_avx2(const std::uint64_t* words,
                                               const std::uint8_t* table, std::uint8_t* out) {
  static_assert(B >= 1 && B <= 8);
  constexpr unsigned kTables = B <= 4 ? 1 : 1u << (B - 4);
  // Slot j of a lane of 8: its two bytes into lane word j, then times 2^(7 - its shift), so
  // that a shift right by 7 leaves it in the low bits (at most 9 of them are kept).
  alignas(32) std::uint8_t pattern[32];
  alignas(32) std::uint16_t scale[16];
  for (unsigned lane = 0; lane < 2; ++lane) {
    for (unsigned j = 0; j < 8; ++j) {
      const unsigned bit = j * B;
      pattern[16 * lane + 2 * j] = static_cast<std::uint8_t>(bit / 8);
      pattern[16 * lane + 2 * j + 1] = static_cast<std::uint8_t>(bit / 8 + 1);
      scale[8 * lane + j] = static_cast<std::uint16_t>(1u << (7 - bit % 8));
    }
  }
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(pattern));
  const __m256i times = _mm256_load_si256(reinterpret_cast<const __m256i*>(scale));
  const __m256i mask = _mm256_set1_epi16(static_cast<short>((1u << B) - 1));
  __m256i tables[kTables];
  for (unsigned k = 0; k < kTables; ++k) {
    tables[k] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
  // Each step reads 16 bytes from 3B bytes past its start, and the words hold 512B bytes.
  constexpr std::uint32_t kSteps = (512 * B - 3 * B - 16) / (4 * B) + 1;
  for (std::uint32_t step = 0; step < kSteps; ++step) {
    const std::uint8_t* at = bytes + 4 * B * step;
    // Packing works within lanes; the quarter swap puts the 32 slots back in order.
    const __m256i slots = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(sixteen_slots<B>(at, shuffle, times, mask),
                            sixteen_slots<B>(at + 2 * B, shuffle, times, mask)),
        0xD8);
    __m256i got;
    if constexpr (kTables == 1) {
      got = _mm256_shuffle_epi8(tables[0], slots);
    } else {
      const __m256i low = _mm256_and_si256(slots, _mm256_set1_epi8(0x0F));
      const __m256i high = _mm256_and_si256(_mm256_srli_epi16(slots, 4), _mm256_set1_epi8(0x0F));
      got = _mm256_setzero_si256();
      for (unsigned k = 0; k < kTables; ++k) {
        const __m256i here = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(k)));
        got = _mm256_or_si256(got, _mm256_and_si256(_mm256_shuffle_epi8(tables[k], low), here));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * step), got);
  }
  // Read by words as `gather_width` does: two bytes from the last slot's could run past the
  // array.
  for (std::uint32_t i = 32 * kSteps; i < kChunkBlocks; ++i) {
    const std::uint32_t p = i * B;
    const unsigned s = p % 64;
    std::uint64_t v = words[p / 64] >> s;
    if (s + B > 64) v |= words[p / 64 + 1] << (64 - s);
    out[i] = table[v & ((1u << B) - 1)];
  }
}

/// The AVX2 gatherer of each width from 1 to 8, at index width - 1.
template <std::size_t... I>
constexpr std::array<Gatherer, sizeof...(I)> avx2_gatherers(std::index_sequence<I...>) {
  return {&gather_width_avx2<I + 1>...};
}
constexpr auto kAvx2Gatherers = avx2_gatherers(std::make_index_sequence<8>{});

}  // namespace

/// `out[i] = table[slot of block i]` for every block of a chunk whose palette slots are
/// `slots`; `table` has an entry for every palette slot.
void gather_bytes(const orrvik_core::BitArray& slots, std::span<const std::uint8_t> table,
                  std::span<std::uint8_t, kChunkBlocks> out) {
  if (slots.bits() == 0) {
    std::ranges::fill(out, table[0]);
    return;
  }
  if (slots.len() != kChunkBlocks) [[unlikely]] {
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) out[i] = table[slots.get(i)];
    return;
  }
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && slots.bits() <= 8) {
    // Zero past the palette, so that the lookups read no further than the copy.
    alignas(32) std::array<std::uint8_t, 256> padded{};
    std::copy_n(table.begin(), std::min<std::size_t>(table.size(), padded.size()), padded.begin());
    kAvx2Gatherers[slots.bits() - 1](slots.words().data(), padded.data(), out.data());
    return;
  }
  kGatherers[slots.bits() - 1](slots.words().data(), table.data(), out.data());
}

namespace {

/// Calls `step.template operator()<d>()` for each direction d from 0 to 5 in order, so that
/// each call sees its direction, and so its strides, as constants (`step` always inlined
/// too, or the calls cost more than the constants save).
template <class Step>
[[gnu::always_inline]] inline void each_direction(Step&& step) {
  [&]<unsigned... kD>(std::integer_sequence<unsigned, kD...>) __attribute__((always_inline)) {
    (step.template operator()<kD>(), ...);
  }
  (std::make_integer_sequence<unsigned, 6>{});
}

}  // namespace

inline std::optional<Window::At> Window::step(At at, unsigned direction) {
  const unsigned axis = direction / 2;
  const bool up = (direction & 1u) != 0;
  const unsigned slot = at >> 12;
  const std::uint32_t index = at & 4095u;
  const std::uint32_t local = (index >> (4 * axis)) & 15u;
  if (up ? local < 15 : local > 0) {
    return up ? at + kIndexStride[axis] : at - kIndexStride[axis];
  }
  // Into the next chunk along the axis, at the far side of it.
  const unsigned column = (slot / kSlotStride[axis]) % 3;
  if (up ? column == 2 : column == 0) return std::nullopt;
  const unsigned next = up ? slot + kSlotStride[axis] : slot - kSlotStride[axis];
  const std::uint32_t across = 15 * kIndexStride[axis];
  return (next << 12) | (up ? index - across : index + across);
}

void Window::open(Lit& lit, Lighting& lighting, Touched& touched, const Glowing& glowing,
                  const ChunkPos& centre) {
  lit_ = &lit;
  lighting_ = &lighting;
  touched_ = &touched;
  glowing_ = &glowing;
  any_falloff_ = glowing.any_falloff();
  no_falloff_ = !any_falloff_ && !lighting.any_falloff;
  centre_ = centre;
  tables_ = Tables::Unbuilt;
  centre_light_ = {};
  for (auto& bucket : pending_) bucket.clear();
  top_ = 0;
  dark_.clear();
  refill_.clear();
  shell_ = false;
  queue_.clear();
  // Each neighbour's position as a block step from the centre gives it, wrapping alike.
  const BlockPos origin = centre.first_block();
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        Slot& s = slots_[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)];
        s.pos = BlockPos{orrvik_core::wrapping_add(origin.x, 16 * dx),
                         orrvik_core::wrapping_add(origin.y, 16 * dy),
                         orrvik_core::wrapping_add(origin.z, 16 * dz)}
                    .chunk();
        // The arrays keep their room; `resolve` and `emissions` fill them anew.
        s.resolved = false;
        s.touched = false;
        s.chunk = nullptr;
        s.layer = nullptr;
        s.words = nullptr;
        s.even = 0;
        s.emissions_made = false;
        s.fluid_resolved = false;
        s.fluid = nullptr;
      }
    }
  }
}

void Window::resolve(Slot& s) {
  s.resolved = true;
  s.chunk = lit_->blocks(s.pos);
  if (s.pos == centre_) {
    s.layer = lit_->layer_in_hand();
  } else if (const auto found = lighting_->layers.find(s.pos); found != lighting_->layers.end()) {
    s.layer = &found->second;
  }
  read_form(s);
  if (s.chunk == nullptr) return;
  const auto palette = s.chunk->palette();
  s.faces.resize(palette.size());
  // Free slots hold stale content that no block names.
  for (std::size_t i = 0; i < palette.size(); ++i) {
    s.faces[i] = palette[i].count == 0 ? 0 : lighting_->faces_of(palette[i]);
  }
  if (lighting_->any_falloff) {
    s.falloffs.resize(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      s.falloffs[i] = lighting_->falloff_of(palette[i].content);
    }
  }
}

const orrvik_core::fluid::layer::FluidLayer* Window::wet_fluid(Slot& s) {
  if (!s.fluid_resolved) {
    s.fluid_resolved = true;
    s.fluid = glowing_->layer(s.pos);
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
  if (!s.emissions_made) {
    s.emissions_made = true;
    s.emissions.resize(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      // Free slots hold stale content that no block names.
      s.emissions[i] =
          palette[i].count == 0 ? 0 : lighting_->emission_of(*s.chunk, palette[i].content);
    }
  }
  return s.emissions;
}

std::uint8_t Window::falloff(const BlockPos& pos) {
  Slot* s = slot_of(pos);
  if (s == nullptr) return lit_->falloff(pos);
  return falloff_in(*s, pos.local_index());
}

std::uint8_t Window::falloff_in(Slot& s, std::uint32_t index) {
  std::uint8_t r = 0;
  if (any_falloff_) {
    if (const std::uint8_t value = fluid_value(s, index); value != 0) r = glowing_->falloff(value);
  }
  if (!lighting_->any_falloff || s.chunk == nullptr) return r;
  return std::max(r, s.falloffs[s.chunk->indices().get(index)]);
}

Light Window::emission(const BlockPos& pos) {
  Slot* s = slot_of(pos);
  if (s == nullptr) return lit_->emission(pos);
  if (s->chunk == nullptr || !lighting_->any_emission) return 0;
  const std::uint32_t i = pos.local_index();
  const Light e = emissions(*s)[s->chunk->indices().get(i)];
  return lighting_->with_fluid_emission(e, fluid_value(*s, i), *glowing_);
}

bool Window::keeps_sky(std::uint32_t x, std::uint32_t z) {
  const std::uint32_t r = x + 15 * kRow + z * kLayer;
  Slot& below = slot_at(kCentre);
  if (propagate::channel_level(light_in(below, r), propagate::kSun) < 15) return true;
  const auto r_faces = faces_in(below, r);
  const bool r_open = r_faces && ((*r_faces >> kTopFace) & 1u) != 0;
  Slot& above = slot_at(kCentre + kSlotStride[1]);
  if (above.chunk == nullptr) return below.chunk != nullptr && r_open;
  const std::uint32_t a = x + z * kLayer;
  const auto a_faces = faces_in(above, a);
  return a_faces && ((*a_faces >> kBottomFace) & 1u) != 0 && below.chunk != nullptr && r_open &&
         propagate::channel_level(light_in(above, a), propagate::kSun) == 15 &&
         falloff_in(below, r) == 0;
}

template <unsigned kDirection>
[[gnu::always_inline]] inline bool Window::darken_centre_to(std::uint32_t i, std::uint8_t level) {
  using propagate::detail::arriving;
  constexpr unsigned kAxis = kDirection / 2;
  constexpr bool kUp = (kDirection & 1u) != 0;
  constexpr std::uint32_t kStride = kIndexStride[kAxis];
  const std::uint32_t local = (i >> (4 * kAxis)) & 15u;
  if (kUp ? local == 15 : local == 0) return false;
  const std::uint32_t j = kUp ? i + kStride : i - kStride;
  const Light current = centre_light_[j];
  const auto v = static_cast<std::uint8_t>(current >> 12);
  if (v == 0 || ((centre_faces_[j] >> (kDirection ^ 1u)) & 1u) == 0) return true;
  // Light at least as bright as what the darkened block could have given it came from
  // elsewhere.
  if (v > arriving(propagate::kSun, level, kDirection, centre_falloffs_[j])) {
    refill_.push((kCentre << 12) | j);
    return true;
  }
  centre_light_[j] = static_cast<Light>(current & 0x0FFFu);
  dark_.push({(kCentre << 12) | j, BlockPos{}, v});
  return true;
}

inline void Window::darken_in(At n, unsigned d, std::uint8_t level) {
  using propagate::detail::arriving;
  Slot& t = slot_at(n >> 12);
  const std::uint32_t j = n & 4095u;
  // The light first: most blocks reached hold no sun, and the faces cost more to read.
  const Light current = light_in(t, j);
  const auto v = static_cast<std::uint8_t>(current >> 12);
  if (v == 0) return;
  const auto mask = faces_in(t, j);
  if (!mask || ((*mask >> (d ^ 1u)) & 1u) == 0) return;
  if (v > arriving(propagate::kSun, level, d, no_falloff_ ? 0 : falloff_in(t, j))) {
    refill_.push(n);
    return;
  }
  set_in(t, j, static_cast<Light>(current & 0x0FFFu));
  dark_.push({n, BlockPos{}, v});
}

inline void Window::darken_step(const Dark& from, unsigned d, Queue& refill) {
  using propagate::detail::arriving;
  std::optional<At> n;
  BlockPos p;
  if (from.at != kOutside) {
    n = step(from.at, d);
    if (!n) p = propagate::neighbour(position(from.at), d);
  } else {
    p = propagate::neighbour(from.pos, d);
    n = at_of(p);
  }
  if (n) {
    darken_in(*n, d, from.level);
    return;
  }
  if (!propagate::detail::open_towards(*lit_, p, d)) return;
  const Light current = lit_->light(p);
  const auto v = static_cast<std::uint8_t>(current >> 12);
  if (v == 0) return;
  if (v > arriving(propagate::kSun, from.level, d, lit_->falloff(p))) {
    refill.push_back(p);
    return;
  }
  lit_->set_light(p, static_cast<Light>(current & 0x0FFFu));
  dark_.push({kOutside, p, v});
}

void Window::darken_at(const Dark& from, unsigned d, Queue& refill) {
  darken_step(from, d, refill);
}

template <unsigned kDirection>
[[gnu::always_inline]] inline void Window::darken_window_to(const Dark& from, Queue& refill) {
  const At n = step_to<kDirection>(from.at);
  if (n == kBeyond) {
    darken_step(from, kDirection, refill);
    return;
  }
  darken_in(n, kDirection, from.level);
}

void Window::darken_around(const Dark& from, Queue& refill) {
  if (from.at == kOutside) {
    for (unsigned d = 0; d < 6; ++d) darken_step(from, d, refill);
    return;
  }
  // A window block: each direction with its strides fixed.
  each_direction([&]<unsigned kD>()
                     __attribute__((always_inline)) { darken_window_to<kD>(from, refill); });
}

void Window::remove_sun(std::uint32_t x, std::uint32_t z, Queue& refill) {
  // The flood that follows builds the centre's flat tables anyway, and the caller has
  // darkened a block of the centre, so it is touched already.
  const bool flat = centre_tables();
  dark_.clear();
  dark_.push({(kCentre << 12) | (x + 15 * kRow + z * kLayer), BlockPos{}, 15});
  for (std::size_t head = 0; head < dark_.size(); ++head) {
    const Dark from = dark_[head];
    if (flat && (from.at >> 12) == kCentre) {
      // Within the centre over its flat tables, each direction with its strides fixed; a
      // step out of it through the window.
      const std::uint32_t i = from.at & 4095u;
      if (!darken_centre_to<0>(i, from.level)) darken_at(from, 0, refill);
      if (!darken_centre_to<1>(i, from.level)) darken_at(from, 1, refill);
      if (!darken_centre_to<2>(i, from.level)) darken_at(from, 2, refill);
      if (!darken_centre_to<3>(i, from.level)) darken_at(from, 3, refill);
      if (!darken_centre_to<4>(i, from.level)) darken_at(from, 4, refill);
      if (!darken_centre_to<5>(i, from.level)) darken_at(from, 5, refill);
      continue;
    }
    darken_around(from, refill);
  }
}

bool Window::keeps_all_sky() {
  Slot& below = slot_at(kCentre);
  Slot& above = slot_at(kCentre + kSlotStride[1]);
  if (below.chunk == nullptr || above.chunk == nullptr || above.layer == nullptr) return false;
  if (any_falloff_ && wet_fluid(below) != nullptr) return false;
  const auto open_all = [](const Slot& s, unsigned face, bool no_falloff) {
    const auto palette = s.chunk->palette();
    for (std::size_t i = 0; i < palette.size(); ++i) {
      if (palette[i].count == 0) continue;
      if (((s.faces[i] >> face) & 1u) == 0) return false;
      if (no_falloff && !s.falloffs.empty() && s.falloffs[i] != 0) return false;
    }
    return true;
  };
  if (!open_all(above, kBottomFace, false) || !open_all(below, kTopFace, true)) return false;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      if (propagate::channel_level(light_in(above, x + z * kLayer), propagate::kSun) != 15) {
        return false;
      }
    }
  }
  return true;
}

void Window::centre_emissions(std::span<Light, orrvik_core::kChunkBlocks> out) {
  Slot& s = *slot_of(centre_.first_block());
  if (s.chunk == nullptr || !lighting_->any_emission) {
    std::ranges::fill(out, Light{0});
    return;
  }
  const std::vector<Light>& table = emissions(s);
  std::array<std::uint16_t, orrvik_core::kChunkBlocks> slots;
  s.chunk->indices().unpack(slots);
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) out[i] = table[slots[i]];
  if (wet_fluid(s) == nullptr) return;
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) {
    out[i] = lighting_->with_fluid_emission(out[i], fluid_value(s, i), *glowing_);
  }
}

bool Window::centre_tables() {
  if (tables_ != Tables::Unbuilt) return tables_ == Tables::Built;
  tables_ = Tables::Absent;
  Slot& s = *slot_of(centre_.first_block());
  if (s.chunk == nullptr || s.layer == nullptr) return false;
  tables_ = Tables::Built;
  // A table whose every block has one value (open air, or no block taking levels) is
  // filled without reading the blocks' palette slots.
  const auto palette = s.chunk->palette();
  std::optional<std::uint8_t> one_face;
  std::optional<std::uint8_t> one_falloff;
  bool faces_vary = false;
  bool falloffs_vary = false;
  for (std::size_t k = 0; k < palette.size(); ++k) {
    if (palette[k].count == 0) continue;
    if (!one_face) one_face = s.faces[k];
    faces_vary |= s.faces[k] != *one_face;
    if (lighting_->any_falloff) {
      if (!one_falloff) one_falloff = s.falloffs[k];
      falloffs_vary |= s.falloffs[k] != *one_falloff;
    }
  }
  const bool gather_faces = faces_vary || !one_face;
  const bool gather_falloffs = lighting_->any_falloff && (falloffs_vary || !one_falloff);
  const orrvik_core::BitArray& slots = s.chunk->indices();
  if (gather_faces) {
    gather_bytes(slots, s.faces, centre_faces_);
  } else {
    centre_faces_.fill(*one_face);
  }
  if (gather_falloffs) {
    gather_bytes(slots, s.falloffs, centre_falloffs_);
  } else {
    // Zero when no material takes levels: the table outlives the pass, and fluid may have
    // raised some of its blocks in the last.
    centre_falloffs_.fill(lighting_->any_falloff ? *one_falloff : 0);
  }
  if (any_falloff_ && wet_fluid(s) != nullptr) {
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
      if (const std::uint8_t value = fluid_value(s, i); value != 0) {
        centre_falloffs_[i] = std::max(centre_falloffs_[i], glowing_->falloff(value));
      }
    }
  }
  // The words are written in place from now on (the slot reads and writes the same ones),
  // so the chunk counts as touched: its layer may have become a full array.
  centre_light_ = s.layer->full_words();
  read_form(s);
  if (!s.touched) {
    s.touched = true;
    touched_->insert(s.pos);
  }
  return true;
}

void Window::open_sky() {
  if (!centre_tables()) return;
  // A chunk still dark whose every block lets light through top and bottom with no
  // falloff (the open air above the ground): every column takes full sun all the way down,
  // and nothing else.
  if (open_clear_dark()) {
    const Light sun = propagate::with_channel(0, propagate::kSun, 15);
    std::ranges::fill(centre_light_, sun);
    // Only blocks of the chunk's sides can differ, and only from a neighbour lit otherwise:
    // beside chunks evenly lit as it is (the open air around it), nothing is queued.
    if (!any_face_differs(sun)) return;
    std::array<std::uint8_t, kChunkBlocks> differs{};
    mark_differing(differs, true);
    // In the order the column walk below lists them: column by column, top down. An inner
    // column has just its top and bottom.
    for (std::uint32_t z = 0; z < 16; ++z) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const bool side = x == 0 || x == 15 || z == 0 || z == 15;
        // From the top down; an inner column steps from its top straight to its bottom.
        for (std::uint32_t y = 15;; y = side || y != 15 ? y - 1 : 0) {
          const std::uint32_t i = x + y * kRow + z * kLayer;
          if (differs[i] != 0) push((kCentre << 12) | i, centre_light_[i]);
          if (y == 0) break;
        }
      }
    }
    return;
  }
  // On the stack rather than allocated: each block is listed once at most.
  std::array<std::uint16_t, kChunkBlocks> lit_at;
  std::size_t lit_count = 0;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::uint32_t i = x + 15 * kRow + z * kLayer;
      if (((centre_faces_[i] >> kTopFace) & 1u) == 0) continue;
      centre_light_[i] = propagate::with_channel(centre_light_[i], propagate::kSun, 15);
      lit_at[lit_count++] = static_cast<std::uint16_t>(i);
      // The flood's own steps straight down, taken now: spreading sideways first would
      // raise most blocks of the column twice.
      // Down a column of one material each block passes on the word it took. The walk ends
      // at the chunk's floor (local y 0): one row lower by index is the top of the column
      // one step back along z.
      Arriving arriving(centre_light_[i]);
      while ((i & (kLayer - kRow)) != 0 && ((centre_faces_[i] >> propagate::kDown) & 1u) != 0) {
        const std::uint32_t below = i - kRow;
        if (((centre_faces_[below] >> kTopFace) & 1u) == 0) break;
        const Light before = centre_light_[below];
        if (centre_light_[i] != arriving.source) arriving = Arriving(centre_light_[i]);
        const Light in = arriving.through(propagate::kDown, centre_falloffs_[below]);
        if (Arriving::covers(before, in)) break;
        centre_light_[below] = Arriving::onto(before, in);
        lit_at[lit_count++] = static_cast<std::uint16_t>(below);
        i = below;
      }
    }
  }
  // A block whose neighbours all hold its own word can raise none of them, now or later
  // (light only rises, and a block raised again is queued again): the flood skips it. Few
  // lit blocks are told so one by one; many, over the whole chunk at once.
  const std::span<const std::uint16_t> lit(lit_at.data(), lit_count);
  if (lit.size() < kFewLit) {
    for (const std::uint16_t i : lit) {
      if (differs_at(i)) push((kCentre << 12) | i, centre_light_[i]);
    }
    return;
  }
  std::array<std::uint8_t, kChunkBlocks> differs{};
  mark_differing(differs, false);
  for (const std::uint16_t i : lit) {
    if (differs[i] != 0) push((kCentre << 12) | i, centre_light_[i]);
  }
}

bool Window::open_clear_dark() const {
  // Each table reduced on its own, so that the compiler takes many blocks a step; a row of
  // z at a time, most chunks (those with ground in them) told shut in the first.
  const std::uint8_t* faces = centre_faces_.data();
  const std::uint8_t* falloffs = centre_falloffs_.data();
  const Light* words = centre_light_.data();
  for (std::uint32_t at = 0; at < kChunkBlocks; at += kLayer) {
    std::uint8_t open = 0xFFu;
    std::uint8_t lost = 0;
    Light word = 0;
    for (std::uint32_t i = at; i < at + kLayer; ++i) open &= faces[i];
    for (std::uint32_t i = at; i < at + kLayer; ++i) lost |= falloffs[i];
    for (std::uint32_t i = at; i < at + kLayer; ++i) word |= words[i];
    if ((open & 0x0Cu) != 0x0Cu || lost != 0 || word != 0) return false;
  }
  return true;
}

bool Window::any_face_differs(Light word) {
  for (unsigned d = 0; d < 6; ++d) {
    const unsigned axis = d / 2;
    const bool up = (d & 1u) != 0;
    const Slot& t = slot_at(up ? kCentre + kSlotStride[axis] : kCentre - kSlotStride[axis]);
    if (t.chunk == nullptr || t.layer == nullptr) continue;
    if (!t.layer->is_uniform() || t.layer->at(0) != word) return true;
  }
  return false;
}

bool Window::differs_at(std::uint32_t i) {
  const Light w = centre_light_[i];
  for (unsigned d = 0; d < 6; ++d) {
    const unsigned axis = d / 2;
    const bool up = (d & 1u) != 0;
    const std::uint32_t stride = kIndexStride[axis];
    const std::uint32_t local = (i >> (4 * axis)) & 15u;
    if (up ? local < 15 : local > 0) {
      if (centre_light_[up ? i + stride : i - stride] != w) return true;
      continue;
    }
    // Across the face, as `mark_differing` compares it.
    const Slot& t = slot_at(up ? kCentre + kSlotStride[axis] : kCentre - kSlotStride[axis]);
    if (t.chunk == nullptr || t.layer == nullptr) continue;
    if (t.layer->at(up ? i - 15 * stride : i + 15 * stride) != w) return true;
  }
  return false;
}

namespace {

/// `Window::mark_differing` along one axis, the axis fixed so that the compiler sees constant
/// strides and compares many words at once: first whether each block differs from the next
/// along the axis (none past the chunk's side), then each block marked when it or the one
/// before along the axis does.
template <unsigned kAxis>
void mark_along(const Light* words, std::uint8_t* differs) {
  constexpr std::uint32_t kStride = kIndexStride[kAxis];
  std::array<std::uint8_t, kChunkBlocks> next;
  for (std::uint32_t i = 0; i + kStride < kChunkBlocks; ++i) {
    next[i] = static_cast<std::uint8_t>((words[i] != words[i + kStride]) &
                                        (((i >> (4 * kAxis)) & 15u) != 15));
  }
  for (std::uint32_t i = kChunkBlocks - kStride; i < kChunkBlocks; ++i) next[i] = 0;
  for (std::uint32_t i = 0; i < kStride; ++i) differs[i] |= next[i];
  for (std::uint32_t i = kStride; i < kChunkBlocks; ++i) {
    differs[i] |= static_cast<std::uint8_t>(next[i] | next[i - kStride]);
  }
}

}  // namespace

void Window::mark_differing(std::span<std::uint8_t, kChunkBlocks> differs, bool even) {
  const std::span<const Light> words = centre_light_;
  if (!even) {
    mark_along<0>(words.data(), differs.data());
    mark_along<1>(words.data(), differs.data());
    mark_along<2>(words.data(), differs.data());
  }
  // Across each face, against the neighbouring chunk's blocks: one that is not resident or
  // holds no light takes nothing from the flood.
  for (unsigned d = 0; d < 6; ++d) {
    const unsigned axis = d / 2;
    const bool up = (d & 1u) != 0;
    const Slot& t = slot_at(up ? kCentre + kSlotStride[axis] : kCentre - kSlotStride[axis]);
    if (t.chunk == nullptr || t.layer == nullptr) continue;
    const std::uint32_t stride = kIndexStride[axis];
    const std::uint32_t across = kIndexStride[(axis + 1) % 3];
    const std::uint32_t along = kIndexStride[(axis + 2) % 3];
    const std::uint32_t face = up ? 15 * stride : 0;
    const bool uniform = t.layer->is_uniform();
    const Light even_word = t.layer->at(0);
    const Light* their = uniform ? nullptr : t.layer->full_words().data();
    for (std::uint32_t u = 0; u < 16; ++u) {
      for (std::uint32_t v = 0; v < 16; ++v) {
        const std::uint32_t i = face + u * across + v * along;
        const std::uint32_t j = up ? i - 15 * stride : i + 15 * stride;
        if (words[i] != (uniform ? even_word : their[j])) differs[i] = 1;
      }
    }
  }
}

std::optional<Window::At> Window::at_of(const BlockPos& pos) const {
  const int dx = offset(pos.x >> 4, centre_.x);
  const int dy = offset(pos.y >> 4, centre_.y);
  const int dz = offset(pos.z >> 4, centre_.z);
  if (static_cast<unsigned>(dx + 1) > 2 || static_cast<unsigned>(dy + 1) > 2 ||
      static_cast<unsigned>(dz + 1) > 2) {
    return std::nullopt;
  }
  const auto slot = static_cast<unsigned>((dx + 1) + 3 * (dy + 1) + 9 * (dz + 1));
  return (slot << 12) | pos.local_index();
}

void Window::enqueue(At at) {
  const unsigned k = at >> 12;
  const std::uint32_t index = at & 4095u;
  push(at, k == kCentre && tables_ == Tables::Built ? centre_light_[index]
                                                    : light_in(slot_at(k), index));
}

template <unsigned kDirection>
void Window::raise_from_face() {
  constexpr unsigned kAxis = kDirection / 2;
  constexpr bool kUp = (kDirection & 1u) != 0;
  Slot& t = slot_at(kUp ? kCentre + kSlotStride[kAxis] : kCentre - kSlotStride[kAxis]);
  if (t.chunk == nullptr || t.layer == nullptr) return;
  const bool uniform = t.layer->is_uniform();
  if (uniform && t.layer->at(0) == 0) return;
  constexpr std::uint32_t kStride = kIndexStride[kAxis];
  constexpr std::uint32_t kAcross = kIndexStride[(kAxis + 1) % 3];
  constexpr std::uint32_t kAlong = kIndexStride[(kAxis + 2) % 3];
  // The centre's face towards the slot, and the slot's side facing it; light comes in
  // going the other way.
  constexpr std::uint32_t kFace = kUp ? 15 * kStride : 0;
  constexpr unsigned kIn = kDirection ^ 1u;
  const Arriving even(t.layer->at(0));
  const Light* their = uniform ? nullptr : t.layer->full_words().data();
  for (std::uint32_t u = 0; u < 16; ++u) {
    for (std::uint32_t v = 0; v < 16; ++v) {
      const std::uint32_t i = kFace + u * kAcross + v * kAlong;
      const std::uint32_t j = kUp ? i - 15 * kStride : i + 15 * kStride;
      const Light w = uniform ? even.source : their[j];
      // Most centre blocks already hold all that could come in (through no falloff):
      // told from the words before the faces are read.
      const Light before = centre_light_[i];
      if (w == 0 || before == w) continue;
      const Arriving arriving = uniform ? even : Arriving(w);
      if (Arriving::covers(before, arriving.through(kIn, 0))) continue;
      if (((*faces_in(t, j) >> kIn) & 1u) == 0) continue;
      raise_in(kCentre, i, kIn, arriving);
    }
  }
}

void Window::raise_from_shell() {
  raise_from_face<0>();
  raise_from_face<1>();
  raise_from_face<2>();
  raise_from_face<3>();
  raise_from_face<4>();
  raise_from_face<5>();
}

void Window::push_shell() {
  for (unsigned k = 0; k < 27; ++k) {
    if (k == kCentre) continue;
    const Slot& s = slot_at(k);
    if (s.layer == nullptr) continue;
    if (s.layer->is_uniform() && s.layer->at(0) == 0) continue;
    // Per axis, the local coordinates of the shell in this chunk: the side facing the
    // centre, or all sixteen beside it.
    std::uint32_t low[3];
    std::uint32_t high[3];
    for (unsigned axis = 0, rest = k; axis < 3; ++axis, rest /= 3) {
      const unsigned column = rest % 3;
      low[axis] = column == 0 ? 15 : 0;
      high[axis] = column == 2 ? 0 : 15;
    }
    for (std::uint32_t z = low[2]; z <= high[2]; ++z) {
      for (std::uint32_t y = low[1]; y <= high[1]; ++y) {
        for (std::uint32_t x = low[0]; x <= high[0]; ++x) {
          const std::uint32_t index = x + y * kRow + z * kLayer;
          if (const Light word = s.layer->at(index); word != 0) push((k << 12) | index, word);
        }
      }
    }
  }
}

inline void Window::raise_in(unsigned k, std::uint32_t j, unsigned direction,
                             const Arriving& source) {
  if (k == kCentre && tables_ == Tables::Built) {
    const Light before = centre_light_[j];
    if (before == source.source || ((centre_faces_[j] >> (direction ^ 1u)) & 1u) == 0) return;
    const Light in = source.through(direction, centre_falloffs_[j]);
    if (Arriving::covers(before, in)) return;
    const Light after = Arriving::onto(before, in);
    centre_light_[j] = after;
    push((kCentre << 12) | j, after);
    return;
  }
  Slot& t = slot_at(k);
  // Light arrives no brighter than it left: a neighbour lit as its source is takes nothing,
  // and neither does one holding all that could arrive (the most, through no falloff),
  // whatever its faces.
  const Light before = light_in(t, j);
  if (before == source.source || Arriving::covers(before, source.through(direction, 0))) return;
  const auto mask = faces_in(t, j);
  if (!mask || ((*mask >> (direction ^ 1u)) & 1u) == 0) return;
  const Light in = source.through(direction, no_falloff_ ? 0 : falloff_in(t, j));
  if (Arriving::covers(before, in)) return;
  const Light after = Arriving::onto(before, in);
  set_in(t, j, after);
  push((k << 12) | j, after);
}

void Window::raise(std::optional<At> n, const BlockPos& from, unsigned direction,
                   const Arriving& source, Queue& queue) {
  if (!n) {
    const BlockPos p = propagate::neighbour(from, direction);
    const Light before = lit_->light(p);
    if (before == source.source || !propagate::detail::open_towards(*lit_, p, direction)) return;
    propagate::detail::raise_neighbour(*lit_, p, direction, source.source, before, queue);
    return;
  }
  raise_in(*n >> 12, *n & 4095u, direction, source);
}

template <unsigned kDirection>
[[gnu::always_inline]] inline void Window::flood_centre_to(std::uint32_t i, Light w,
                                                           const Arriving& arriving) {
  constexpr unsigned kAxis = kDirection / 2;
  constexpr bool kUp = (kDirection & 1u) != 0;
  constexpr std::uint32_t kStride = kIndexStride[kAxis];
  const std::uint32_t local = (i >> (4 * kAxis)) & 15u;
  if (kUp ? local == 15 : local == 0) {
    // Into the neighbouring chunk, always in the window, at its far side.
    constexpr unsigned k = kUp ? kCentre + kSlotStride[kAxis] : kCentre - kSlotStride[kAxis];
    raise_in(k, kUp ? i - 15 * kStride : i + 15 * kStride, kDirection, arriving);
    return;
  }
  const std::uint32_t j = kUp ? i + kStride : i - kStride;
  const Light before = centre_light_[j];
  // Light arrives no brighter than it left: a neighbour lit as this block is takes nothing.
  if (before == w || ((centre_faces_[j] >> (kDirection ^ 1u)) & 1u) == 0) return;
  const Light in = arriving.through(kDirection, centre_falloffs_[j]);
  if (Arriving::covers(before, in)) return;
  const Light after = Arriving::onto(before, in);
  centre_light_[j] = after;
  push((kCentre << 12) | j, after);
}

void Window::flood_centre(std::uint32_t i) {
  const Light w = centre_light_[i];
  if (w == 0) return;
  const Arriving arriving(w);
  // Each direction with its strides fixed, so that no step looks them up.
  const std::uint8_t mask = centre_faces_[i];
  if ((mask & 0x01u) != 0) flood_centre_to<0>(i, w, arriving);
  if ((mask & 0x02u) != 0) flood_centre_to<1>(i, w, arriving);
  if ((mask & 0x04u) != 0) flood_centre_to<2>(i, w, arriving);
  if ((mask & 0x08u) != 0) flood_centre_to<3>(i, w, arriving);
  if ((mask & 0x10u) != 0) flood_centre_to<4>(i, w, arriving);
  if ((mask & 0x20u) != 0) flood_centre_to<5>(i, w, arriving);
}

template <unsigned kDirection>
[[gnu::always_inline]] inline void Window::flood_at_to(At at, const Arriving& arriving,
                                                       bool as_its_chunk, Queue& queue) {
  constexpr unsigned kAxis = kDirection / 2;
  constexpr bool kUp = (kDirection & 1u) != 0;
  const std::uint32_t local = (at >> (4 * kAxis)) & 15u;
  // Within its chunk: none of its neighbours there is raised when the chunk is evenly lit.
  if ((kUp ? local < 15 : local > 0) && as_its_chunk) return;
  const At n = step_to<kDirection>(at);
  if (n == kBeyond) {
    raise(std::nullopt, position(at), kDirection, arriving, queue);
    return;
  }
  raise_in(n >> 12, n & 4095u, kDirection, arriving);
}

void Window::flood_at(At at, Queue& queue) {
  Slot& s = slot_at(at >> 12);
  const std::uint32_t index = at & 4095u;
  const Light w = light_in(s, index);
  if (w == 0) return;
  const auto mask = faces_in(s, index);
  if (!mask) return;
  const Arriving arriving(w);
  // A block lit as its whole evenly lit chunk raises none of its neighbours in it.
  const bool as_its_chunk = s.layer->is_uniform();
  // Each direction with its strides fixed.
  each_direction([&]<unsigned kD>() __attribute__((always_inline)) {
    if (((*mask >> kD) & 1u) != 0) flood_at_to<kD>(at, arriving, as_its_chunk, queue);
  });
}

void Window::refill(const BlockPos& pos) {
  if (const auto at = at_of(pos)) {
    refill_.push(*at);
  } else {
    queue_.push_back(pos);
  }
}

bool Window::any_refill_lit() {
  for (std::size_t i = 0; i < refill_.size(); ++i) {
    if (light_in(slot_at(refill_[i] >> 12), refill_[i] & 4095u) != 0) return true;
  }
  return false;
}

void Window::flood(Queue& queue) {
  centre_tables();
  // The window blocks to refill from, each as `flood` takes a block of its queue; those
  // darkened since they were listed give nothing.
  for (std::size_t i = 0; i < refill_.size(); ++i) {
    if (light_in(slot_at(refill_[i] >> 12), refill_[i] & 4095u) != 0) enqueue(refill_[i]);
  }
  refill_.clear();
  if (shell_) {
    shell_ = false;
    if (tables_ == Tables::Built) {
      raise_from_shell();
    } else {
      push_shell();
    }
  }
  for (;;) {
    while (top_ > 0 && pending_[top_].empty()) --top_;
    if (Pile<At>& bucket = pending_[top_]; !bucket.empty()) {
      const At at = bucket.pop();
      if ((at >> 12) == kCentre && tables_ == Tables::Built) {
        flood_centre(at & 4095u);
      } else {
        flood_at(at, queue);
      }
      continue;
    }
    if (queue.empty()) return;
    const BlockPos p = queue.front();
    queue.pop_front();
    if (const auto at = at_of(p)) {
      enqueue(*at);
    } else {
      propagate::flood_from(*this, p, queue);
    }
  }
}

KeptWindow::KeptWindow() = default;
KeptWindow::~KeptWindow() = default;
KeptWindow::KeptWindow(const KeptWindow& /*other*/) {}
KeptWindow& KeptWindow::operator=(const KeptWindow& /*other*/) {
  return *this;
}
KeptWindow::KeptWindow(KeptWindow&&) noexcept = default;
KeptWindow& KeptWindow::operator=(KeptWindow&&) noexcept = default;

Window& KeptWindow::get() {
  if (!window_) window_ = std::make_unique<Window>();
  return *window_;
}

}  // namespace orrvik_server::light
