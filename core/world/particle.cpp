/*
 * Brings a particle request into range and checks a burst against the same limits. Sanitising
 * works on its own copy of the emission and returns it, while the check only reads and answers yes
 * or no.
 */
#include "core/world/particle.h"

#include <algorithm>
#include <cmath>

#include "core/base/sanitise.h"

namespace orrvik_core::particle {

using sanitise::clamp;
using sanitise::clamp_each;
using sanitise::within;

bool Burst::is_valid() const {
  const auto all = [](const auto& values, auto test) {
    return std::all_of(values.begin(), values.end(), test);
  };
  // Positions need only be finite. The `fabs` comparisons also refuse NaN, since any comparison
  // with NaN is false.
  return all(pos, [](double c) { return std::isfinite(c); }) && count <= kMaxCount &&
         within(size, 0.0f, kMaxSize) && within(lifetime, 0.0f, kMaxLifetime) &&
         all(velocity, [](float v) { return std::fabs(v) <= kMaxVelocity; }) &&
         within(spread, 0.0f, kMaxSpread) &&
         all(area, [](float a) { return within(a, 0.0f, kMaxArea); }) &&
         std::fabs(gravity) <= kMaxGravity;
}

Emission sanitise(Emission emission) {
  Burst& b = emission.burst;
  sanitise::zero_non_finite(b.pos);
  b.count = std::min(b.count, kMaxCount);
  // The last argument replaces a non-finite value: a size of 9 becomes 4, but NaN becomes 0.1.
  b.size = clamp(b.size, 0.0f, kMaxSize, kSizeSubstitute);
  b.lifetime = clamp(b.lifetime, 0.0f, kMaxLifetime, kLifetimeSubstitute);
  clamp_each(b.velocity, -kMaxVelocity, kMaxVelocity, 0.0f);
  b.spread = clamp(b.spread, 0.0f, kMaxSpread, 0.0f);
  clamp_each(b.area, 0.0f, kMaxArea, 0.0f);
  b.gravity = clamp(b.gravity, -kMaxGravity, kMaxGravity, 0.0f);
  // The radius belongs to the emission, so `Burst::is_valid` does not cover it.
  emission.radius = clamp(emission.radius, 0.0f, kMaxRadius, kRadiusSubstitute);
  return emission;
}

}  // namespace orrvik_core::particle
