/*
 * Computes the cloud deck and cloud map shown while the server's target changes. A set keeps what
 * is on screen as the start, stores the target and restarts the elapsed time; advance adds frame
 * time, and current derives the blend from those fields without changing them. The map leans on
 * the deck: when one end has no map, a uniform one filled from deck amounts stands in for it, so
 * fades share the ordinary blend.
 */
#include "client/sky/clouds.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "client/sky/ease.h"

namespace client::sky {
namespace {

/// The five channels of a map, in their order.
constexpr std::array<std::vector<std::uint8_t> CloudMap::*, 5> kChannels{
    &CloudMap::cover, &CloudMap::darkness, &CloudMap::stratocumulus, &CloudMap::altocumulus,
    &CloudMap::cumulonimbus};

/// The deck's value for each channel, in the order of kChannels.
std::array<float, 5> channel_values(const Clouds& deck) {
  return {deck.cover, deck.darkness, deck.stratocumulus, deck.altocumulus, deck.cumulonimbus};
}

/// The integer part of `v` clamped to 0..255; 0 for NaN.
std::uint8_t to_byte(float v) {
  // The negated test also catches NaN, which would slip past v <= 0 and make the cast undefined.
  if (!(v > 0.0f)) return 0;
  return static_cast<std::uint8_t>(std::min(v, 255.0f));
}

/// Byte `i` of `channel`, 0 past its end.
float byte_at(const std::vector<std::uint8_t>& channel, std::size_t i) {
  return i < channel.size() ? static_cast<float>(channel[i]) : 0.0f;
}

/// An empty map on `grid`'s grid.
CloudMap grid_of(const CloudMap& grid) {
  CloudMap map;
  map.origin_x = grid.origin_x;
  map.origin_z = grid.origin_z;
  map.cell = grid.cell;
  map.size = grid.size;
  return map;
}

}  // namespace

void EasedDeck::set(const std::optional<Clouds>& deck) {
  // Must come first: it reads the old from, to and elapsed, so a set halfway through a change
  // continues from the blended amounts without a jump.
  from = current_or_empty();
  // A clear fades out over the ticks the deck faded in with; a second clear is at once.
  duration = ticks_to_seconds(deck ? deck->ease_ticks : to.ease_ticks);
  to = deck.value_or(Clouds{});
  last = deck;
  elapsed = 0;
}

std::optional<Clouds> EasedDeck::current() const {
  // Returns last, not to, so a finished clear yields no deck instead of an empty one.
  if (!is_easing(elapsed, duration)) return last;
  const float t = std::clamp(elapsed / duration, 0.0f, 1.0f);
  Clouds deck = to;
  deck.cover = lerp(from.cover, to.cover, t);
  deck.darkness = lerp(from.darkness, to.darkness, t);
  deck.stratocumulus = lerp(from.stratocumulus, to.stratocumulus, t);
  deck.altocumulus = lerp(from.altocumulus, to.altocumulus, t);
  deck.cumulonimbus = lerp(from.cumulonimbus, to.cumulonimbus, t);
  // A base that appears or disappears switches at once: there is nothing to fade from.
  if (from.base && to.base) deck.base = lerp(*from.base, *to.base, t);
  return deck;
}

void EasedDeck::advance(float dt) {
  elapsed += frame_step(dt);
}

void EasedMap::set(SharedMap map, std::uint32_t ease_ticks, const Clouds& current_deck) {
  // Sampled before the fields it reads are replaced; a null result means no map is showing, so a
  // new one fades in.
  from = current(current_deck);
  deck = current_deck;
  to = std::move(map);
  elapsed = 0;
  duration = ticks_to_seconds(ease_ticks);
}

SharedMap EasedMap::current(const Clouds& current_deck) const {
  if (!is_easing(elapsed, duration)) return to;
  const float t = std::clamp(elapsed / duration, 0.0f, 1.0f);
  if (from && to) {
    if (!same_grid(*from, *to)) return to;
    return std::make_shared<const CloudMap>(blend_maps(*from, *to, t));
  }
  if (from)
    return std::make_shared<const CloudMap>(blend_maps(*from, filled_like(*from, current_deck), t));
  if (to) return std::make_shared<const CloudMap>(blend_maps(filled_like(*to, deck), *to, t));
  return nullptr;
}

void EasedMap::advance(float dt) {
  elapsed += frame_step(dt);
}

bool same_grid(const CloudMap& a, const CloudMap& b) {
  // Comparing bits lets a NaN equal itself and tells 0 from −0.
  return a.size == b.size &&
         std::bit_cast<std::uint32_t>(a.origin_x) == std::bit_cast<std::uint32_t>(b.origin_x) &&
         std::bit_cast<std::uint32_t>(a.origin_z) == std::bit_cast<std::uint32_t>(b.origin_z) &&
         std::bit_cast<std::uint32_t>(a.cell) == std::bit_cast<std::uint32_t>(b.cell);
}

CloudMap blend_maps(const CloudMap& a, const CloudMap& b, float t) {
  CloudMap out = grid_of(b);
  const std::size_t n = std::size_t{b.size} * b.size;
  for (const auto channel : kChannels) {
    const auto& ca = a.*channel;
    const auto& cb = b.*channel;
    if ((ca.empty() && cb.empty()) || n == 0) continue;
    auto& bytes = out.*channel;
    bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Half is added because to_byte truncates: 10 and 13 at t 0.5 give 11.5, then 12.
      bytes[i] = to_byte(lerp(byte_at(ca, i), byte_at(cb, i), t) + 0.5f);
    }
  }
  return out;
}

CloudMap filled_like(const CloudMap& grid, const Clouds& deck) {
  CloudMap out = grid_of(grid);
  const std::size_t n = std::size_t{grid.size} * grid.size;
  const auto values = channel_values(deck);
  for (std::size_t c = 0; c < kChannels.size(); ++c) {
    // An amount of 0.5 becomes 127.5 + 0.5, stored as 128.
    const float v = std::clamp(values[c], 0.0f, 1.0f);
    (out.*kChannels[c]).assign(n, to_byte(v * 255.0f + 0.5f));
  }
  return out;
}

}  // namespace client::sky
