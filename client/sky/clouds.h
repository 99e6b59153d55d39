// The cloud deck and the cloud map as the player sees them: each eased from what is on
// screen towards the server's latest target, so cloud cover rolls in instead of switching.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/world/atmosphere.h"

namespace client::sky {

using orrvik_core::atmosphere::CloudMap;
using orrvik_core::atmosphere::Clouds;

/// A cloud map as the session holds it: shared, never changed after it was built; null
/// for no map.
using SharedMap = std::shared_ptr<const CloudMap>;

/// The cloud deck: the last record received and the change towards it.
struct EasedDeck {
  Clouds from;                 // the deck on screen at the last set
  Clouds to;                   // the target; the empty deck after a clear
  std::optional<Clouds> last;  // the record as last received; absent after a clear
  float elapsed = 0;           // seconds since the last set
  float duration = 0;          // seconds the change takes

  /// Starts easing towards `deck`, or towards the empty deck when absent. The change
  /// takes the deck's own ticks; a clear takes those of the deck it clears.
  void set(const std::optional<Clouds>& deck);
  /// The deck now: while easing, the amounts blended (a `base` only when both ends have
  /// one, else the target's at once); once settled, the last record, or none after a
  /// clear.
  std::optional<Clouds> current() const;
  /// `current()`, with none counting as the empty deck.
  Clouds current_or_empty() const { return current().value_or(Clouds{}); }
  /// Lets a frame of `dt` seconds pass.
  void advance(float dt);
};

/// The cloud map: the map on screen at the last set and the target.
struct EasedMap {
  Clouds deck;         // the current deck at the last set; fills a map that fades in
  SharedMap from;      // the map on screen at the last set
  SharedMap to;        // the target
  float elapsed = 0;   // seconds since the last set
  float duration = 0;  // seconds the change takes

  /// Starts easing from the map on screen (judged with `deck`, the current deck) towards
  /// `map` over `ease_ticks`.
  void set(SharedMap map, std::uint32_t ease_ticks, const Clouds& deck);
  /// The map now, with `deck` the current deck. Settled: the target itself, not a copy.
  /// Easing: a newly built blend; a fade in or out blends with a uniform map of the deck;
  /// a target on another grid shows at once.
  SharedMap current(const Clouds& deck) const;
  /// Lets a frame of `dt` seconds pass.
  void advance(float dt);
};

/// True when the two maps lie on the same grid: size, origin and cell equal bit for bit.
bool same_grid(const CloudMap& a, const CloudMap& b);

/// The blend of `a` and `b` at fraction `t`, on `b`'s grid: each channel that either map
/// has gets size × size bytes, a shorter or absent channel reading as zeros, each byte
/// rounded half up; a channel neither has stays absent.
CloudMap blend_maps(const CloudMap& a, const CloudMap& b, float t);

/// A map on `grid`'s grid with every channel filled evenly from `deck`: cover, darkness
/// and the three genera, each clamped to 0..1 and scaled to a byte.
CloudMap filled_like(const CloudMap& grid, const Clouds& deck);

}  // namespace client::sky
