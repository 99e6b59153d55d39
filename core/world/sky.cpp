/*
 * Places stars and worlds by seeded draws, then finds the star nearest to a look direction.
 * `star_catalog` and `default_position` both draw through `sample_position`, each from a stream of
 * its own, so neither shifts the other's numbers. `star_in_view` turns the view by `turn` and
 * scans the catalogue it is handed, keeping no state between calls.
 */
#include "core/world/sky.h"

#include <cmath>
#include <limits>

#include "core/base/trig.h"
#include "core/base/saturating.h"

namespace orrvik_core::sky {

namespace {

// A signed draw: 2·unit − 1, in f32.
float signed_unit(detgen::StreamRng& rng) {
  return 2.0f * rng.next_f32() - 1.0f;
}

// a − b per axis with 64-bit wrapping, as f64.
double wrapping_delta(std::int64_t a, std::int64_t b) {
  return static_cast<double>(
      static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)));
}

}  // namespace

UniversalPos sample_position(detgen::StreamRng& stream, std::int64_t radius) {
  float x = 0, y = 0, z = 0;
  // Each attempt takes three draws even when rejected, so the number used varies: (0.9, 0.9, 0)
  // sums to 1.62 and draws again, (0.5, 0.5, 0.5) sums to 0.75 and stays.
  do {
    x = signed_unit(stream);
    y = signed_unit(stream);
    z = signed_unit(stream);
  } while (!((y * y + x * x) + z * z <= 1.0f));
  const double r = static_cast<double>(radius);
  return {saturating_trunc(static_cast<double>(x) * r), saturating_trunc(static_cast<double>(y) * r),
          saturating_trunc(static_cast<double>(z) * r)};
}

std::vector<StarRecord> star_catalog(std::uint64_t seed) {
  detgen::StreamRng stream(seed, 0, 0, 0, detgen::labels::kSkyStars);
  std::vector<StarRecord> stars;
  stars.reserve(kStarCount);
  // One stream runs through the stars in turn, so changing the draws of one star moves every later
  // one.
  for (std::size_t i = 0; i < kStarCount; ++i) {
    const UniversalPos position = sample_position(stream, kStarRadius);
    const float u1 = stream.next_f32();
    const float u2 = stream.next_f32();
    stars.push_back({position, kFirstStarId + static_cast<std::uint32_t>(i), u1 * u1, u2});
  }
  return stars;
}

std::pair<float, float> turn(float t) {
  // -0.25 leaves f = -0.25, raised to 0.75; the angle is then half a turn, giving about (-1, 0).
  float f = t - std::trunc(t);
  if (f < 0.0f) f = f + 1.0f;
  const float angle = (f - 0.25f) * detgen::trig::kTwoPi;
  return {detgen::trig::cos(angle), detgen::trig::sin(angle)};
}

std::optional<StarSighting> star_in_view(std::span<const StarRecord> catalog,
                                         const UniversalPos& observer,
                                         const std::array<float, 3>& look, float t) {
  const float q = look[2] * look[2] + (look[1] * look[1] + look[0] * look[0]);
  const float len = std::sqrt(q);
  // Squares too large for f32 make the length infinite, so a huge finite look is refused as well.
  if (q == 0.0f || !std::isfinite(len)) return std::nullopt;
  const auto [c, s] = turn(t);
  if (catalog.empty()) return std::nullopt;
  const std::array<float, 3> n = {look[0] / len, look[1] / len, look[2] / len};
  // The view turned about the z axis by the sky's angle.
  const std::array<float, 3> r = {c * n[0] - s * n[1], s * n[0] + c * n[1], n[2]};

  std::optional<StarSighting> best;
  for (const StarRecord& star : catalog) {
    const double dx = wrapping_delta(star.position.x, observer.x);
    const double dy = wrapping_delta(star.position.y, observer.y);
    const double dz = wrapping_delta(star.position.z, observer.z);
    const double dq = dz * dz + (dy * dy + dx * dx);
    if (dq <= 0.0) continue;  // the observer is at this star
    const double dl = std::sqrt(dq);
    // The view is turned once instead of each star; the turn leaves z alone, so `n[2]` serves as
    // the third component.
    const float score = (static_cast<float>(dy / dl) * r[1] + static_cast<float>(dx / dl) * r[0]) +
                        static_cast<float>(dz / dl) * n[2];
    if (!best || score > best->alignment) best = StarSighting{star.id, score};
  }
  return best;
}

UniversalPos default_position(std::uint64_t seed) {
  detgen::StreamRng stream(seed, 0, 0, 0, detgen::labels::kSkyWorldPosition);
  const UniversalPos p = sample_position(stream, kWorldRadius);
  return p == UniversalPos{} ? kWorldFallback : p;
}

}  // namespace orrvik_core::sky
