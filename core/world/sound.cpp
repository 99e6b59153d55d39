#include "core/world/sound.h"

#include <algorithm>

#include "core/base/sanitise.h"

namespace orrvik_core::sound {

namespace {

// The part both requests share: where the sound is, how far it carries, how loud.
void sanitise_placement(std::array<double, 3>& pos, float& radius, float& gain) {
  sanitise::zero_non_finite(pos);
  radius = sanitise::clamp(radius, 0.0f, kMaxRadius, kRadiusSubstitute);
  gain = sanitise::clamp(gain, 0.0f, kMaxGain, kGainSubstitute);
}

}  // namespace

Sound sanitise(Sound sound) {
  sanitise_placement(sound.pos, sound.radius, sound.gain);
  return sound;
}

LoopRequest sanitise_loop(LoopRequest loop) {
  sanitise_placement(loop.pos, loop.radius, loop.gain);
  loop.fade_ticks = std::min(loop.fade_ticks, kMaxFadeTicks);
  return loop;
}

}  // namespace orrvik_core::sound
