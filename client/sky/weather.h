// The weather one player sees: the server sends targets (a sky modifier, flashes, bolts,
// a rainbow, precipitation, clouds) and the client eases from what is on screen towards
// each, then folds it all with the keyframed sky into one sample a frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/sky/clouds.h"
#include "client/sky/ease.h"
#include "client/sky/sky.h"
#include "core/world/atmosphere.h"
#include "core/world/lightning.h"

namespace client::sky {

namespace atmosphere = orrvik_core::atmosphere;
namespace lightning = orrvik_core::lightning;

/// Flashes and bolts alive at once, at most; more are dropped without a word.
inline constexpr std::size_t kMaxFlashes = 16;
inline constexpr std::size_t kMaxBolts = 16;

/// The eased sky modifier. No modifier is the neutral record (`SkyModifier{}`).
/// `intensity`, `sky`, `sky_mix`, `fog_distance` and `saturation` blend inside the record;
/// `stars` and `light_floor` blend when the frame is sampled; `ease_ticks` does not blend.
struct Eased {
  atmosphere::SkyModifier from;  // the blended fields on screen at the last set
  atmosphere::SkyModifier to;    // the target; neutral after a clear
  float elapsed = 0;             // seconds since the last set
  float duration = 0;            // seconds the change takes

  /// Starts easing towards `modifier`, or back to neutral when absent. The change takes
  /// the modifier's own ticks; a clear takes those of the modifier it clears (so a
  /// second clear is at once).
  void set(const std::optional<atmosphere::SkyModifier>& modifier);
  bool easing() const { return is_easing(elapsed, duration); }
  /// The target with its five blended fields as they are now.
  atmosphere::SkyModifier current() const;
  /// Lets a frame of `dt` seconds pass.
  void advance(float dt) { elapsed += frame_step(dt); }
};

/// A flash and how long ago it began.
struct LiveFlash {
  atmosphere::Flash flash;
  float age = 0;  // seconds
};

/// The flashes alive, oldest first.
struct Flashes {
  std::vector<LiveFlash> live;  // at most kMaxFlashes

  /// Appends `flash` at age 0; false (and dropped) when kMaxFlashes are alive.
  bool add(const atmosphere::Flash& flash);
  /// Ages every flash and removes those older than their attack and decay together.
  void advance(float dt);
};

/// The frame's light with the flashes added: their total brightness raises the intensity,
/// and the brightest flash tints the sun fully and the sky by half (both as far as the
/// total allows, up to 1). `moment` unchanged without flashes.
Moment flashed(const Moment& moment, std::span<const LiveFlash> flashes);

/// A lightning bolt being drawn.
struct Bolt {
  std::vector<lightning::Segment> path;  // built once, on arrival
  lightning::Lightning record;           // as received
  float age = 0;                         // seconds
};

/// The bolts being drawn, oldest first.
struct Bolts {
  std::vector<Bolt> live;  // at most kMaxBolts

  /// Builds the bolt's path and appends it at age 0; false (and dropped) when kMaxBolts
  /// are alive.
  bool add(const lightning::Lightning& record);
  /// Ages every bolt and drops those whose `ticks` have run out.
  void advance(float dt);
};

/// The rainbow's strength.
struct EasedRainbow {
  std::optional<atmosphere::Rainbow> last;  // the last record, as forced into range
  Ramp strength;                            // 0..1
  std::uint32_t ease_ticks = 0;             // of the last rainbow present: its fade-out

  /// Starts easing towards `rainbow`'s intensity (clamped to 0..1, NaN as 0, its ticks
  /// cut to the longest easing), or to 0 over the last rainbow's ticks when absent.
  void set(std::optional<atmosphere::Rainbow> rainbow);
  /// The strength now, within 0..1 (0 when not finite).
  float value() const;
  void advance(float dt) { strength.advance(dt); }
};

/// The falling particles: the record, its eased rate and the spawn accumulator.
struct EasedPrecipitation {
  std::optional<atmosphere::Precipitation> record;  // kept through a fade-out
  Ramp rate;                                        // particles a second
  float carry = 0;                                  // fraction of a particle owed

  /// Starts easing the rate towards `precipitation`'s, or to 0 when absent; a clear keeps
  /// the record so that its fade-out is still drawn, and fades over its ticks.
  void set(const std::optional<atmosphere::Precipitation>& precipitation);
  /// The scene's frame step, while there is a record: runs the rate for `dt` seconds and
  /// returns how many particles are due (at most 65535). Once a fade to nothing is over,
  /// the record is dropped and the accumulator emptied. 0 without a record.
  std::uint32_t advance(float dt);
};

/// The weather of a session; a default-built one is empty (neutral modifier, nothing
/// else).
struct Weather {
  Flashes flashes;
  Bolts bolts;
  Eased modifier;
  EasedDeck clouds;
  EasedMap cloud_map;
  EasedRainbow rainbow;
  EasedPrecipitation precipitation;

  /// A new cloud map (null clears it), eased over the ticks of the deck's current target
  /// from the map the current deck shows now.
  void set_cloud_map(SharedMap map);
};

/// The sky values of one frame, for the renderer.
struct SkySample {
  Moment moment;                        // flashed, with the modifier composed in
  float sun_level = 0;                  // how lit the frame is, 0..1
  float light_floor = 0;                // the least light, 0..1
  float sky_light = 1;                  // daylight factor of sky-lit things, 0..1
  float stars = 0;                      // star visibility, 0..1
  std::pair<float, float> star_turn{};  // cosine and sine turning the star field
  float rainbow = 0;                    // rainbow strength, 0..1
  float fog_distance = 1;               // factor on the frame's fog distances
  std::array<float, 3> cave_fog{};      // the sky's cave fog
  std::optional<Clouds> clouds;         // the deck now
  SharedMap cloud_map;                  // the cloud map now
};

/// The frame's sky: runs the sky clock and every easing of `weather` for `dt` seconds,
/// expires flashes and bolts, and samples the lot. Allocates nothing, except the blended
/// cloud map while one is easing.
SkySample sample(Sky& sky, Weather& weather, float dt);

}  // namespace client::sky
