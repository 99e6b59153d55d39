/*
 * Turns a seeded bolt into line segments and a flickering brightness. Strikes are brought into
 * range by sanitise_lightning, while is_valid only tests the same limits. The path comes from
 * repeated midpoint displacement of a straight line, first for the main channel and then for
 * branches leaving it, all drawn from one random stream. Brightness uses a second stream, so it
 * can be asked for at any time without the path. The number and order of draws are part of the
 * result: changing either gives existing seeds another shape.
 */
#include "core/world/lightning.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/base/sanitise.h"

namespace orrvik_core::lightning {

namespace {

// 2^-23: below this a length counts as zero.
constexpr float kEpsilon = std::bit_cast<float>(0x34000000u);
// A branch's sideways strength factor: the f32 just above 0.7.
constexpr float kSideways = std::bit_cast<float>(0x3F333334u);

// Vector arithmetic in f32, each operation in a fixed order so that every machine agrees.
Point add(Point a, Point b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Point sub(Point a, Point b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Point scale(Point a, float k) {
  return {a[0] * k, a[1] * k, a[2] * k};
}
Point divide(Point a, float k) {
  return {a[0] / k, a[1] / k, a[2] / k};
}
float dot(Point a, Point b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
float length(Point a) {
  return std::sqrt(dot(a, a));
}
Point cross(Point a, Point b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// `a` scaled to unit length, or `fallback` when its length is not above epsilon.
Point normalise_or(Point a, Point fallback) {
  const float len = length(a);
  return len > kEpsilon ? divide(a, len) : fallback;
}

// Two unit vectors across the unit direction `n`.
std::pair<Point, Point> frame_of(Point n) {
  // The helper axis must not lie nearly along `n`, or the cross product shrinks towards zero. For
  // n = (0, -1, 0) it is the x axis, giving u = (0, 0, 1) and v = (-1, 0, 0).
  const Point w = std::fabs(n[1]) < 0.9f ? Point{0, 1, 0} : Point{1, 0, 0};
  const Point u = normalise_or(cross(n, w), Point{1, 0, 0});
  return {u, cross(n, u)};
}

// A signed draw: 2·unit − 1, in f32.
float signed_unit(detgen::StreamRng& rng) {
  return 2.0f * rng.next_f32() - 1.0f;
}

}  // namespace

Strike sanitise_lightning(Strike strike) {
  Lightning& b = strike.bolt;
  for (std::size_t i = 0; i < 3; ++i) {
    b.from[i] = sanitise::clamp(b.from[i], -kMaxCoordinate, kMaxCoordinate, 0.0);
  }
  // Runs after the start is clamped, because each start coordinate is the fallback for the end.
  for (std::size_t i = 0; i < 3; ++i) {
    b.to[i] = sanitise::clamp(b.to[i], -kMaxCoordinate, kMaxCoordinate, b.from[i]);
  }
  const double dx = b.to[0] - b.from[0];
  const double dy = b.to[1] - b.from[1];
  const double dz = b.to[2] - b.from[2];
  const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
  // Too long a bolt keeps its start and direction; only the end is pulled in.
  if (len > kMaxLength) {
    const double k = kMaxLength / len;
    const double d[3] = {dx, dy, dz};
    for (std::size_t i = 0; i < 3; ++i) {
      // The clamp only guards against rounding carrying the end an ulp outside the box.
      b.to[i] = std::clamp(b.from[i] + d[i] * k, -kMaxCoordinate, kMaxCoordinate);
    }
  }
  b.colour[0] = sanitise::clamp(b.colour[0], 0.0f, kMaxColour, 0.85f);
  b.colour[1] = sanitise::clamp(b.colour[1], 0.0f, kMaxColour, 0.8f);
  b.colour[2] = sanitise::clamp(b.colour[2], 0.0f, kMaxColour, 1.0f);
  b.width = sanitise::clamp(b.width, 0.0f, kMaxWidth, 0.4f);
  b.branches = std::min(b.branches, kMaxBranches);
  b.ticks = std::clamp<std::uint16_t>(b.ticks, 1, kMaxTicks);
  strike.radius = sanitise::clamp(strike.radius, 0.0f, kMaxStrikeRadius, 256.0f);
  return strike;
}

bool Lightning::is_valid() const {
  const auto in_box = [](const std::array<double, 3>& p) {
    return std::all_of(p.begin(), p.end(), [](double c) { return std::fabs(c) <= kMaxCoordinate; });
  };
  if (!in_box(from) || !in_box(to)) return false;
  const double dx = to[0] - from[0];
  const double dy = to[1] - from[1];
  const double dz = to[2] - from[2];
  // The extra 1.0 in squared length admits an end that was scaled to kMaxLength and rounded
  // slightly over. The negated test also rejects NaN.
  if (!(dx * dx + dy * dy + dz * dz <= kMaxLength * kMaxLength + 1.0)) return false;
  return std::all_of(colour.begin(), colour.end(),
                     [](float c) { return sanitise::within(c, 0.0f, kMaxColour); }) &&
         sanitise::within(width, 0.0f, kMaxWidth) && branches <= kMaxBranches && ticks >= 1 &&
         ticks <= kMaxTicks;
}

// Each pass puts a shifted midpoint into every segment, doubling their number: 6 passes give 64
// segments, 4 give 16. Both end points stay exactly where they were.
std::vector<Point> displace(detgen::StreamRng& rng, Point a, Point b, unsigned passes) {
  std::vector<Point> points{a, b};
  float factor = 0.15f;
  for (unsigned pass = 1; pass <= passes; ++pass) {
    std::vector<Point> next;
    next.reserve(2 * points.size() - 1);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      const Point p = points[i];
      const Point q = points[i + 1];
      const Point d = sub(q, p);
      const float len = length(d);
      Point u{1, 0, 0};
      Point v{0, 0, 1};
      // A segment of almost no length keeps the default axes, which avoids dividing by zero, yet
      // still takes its two draws so that the stream stays in step.
      if (len > kEpsilon) std::tie(u, v) = frame_of(divide(d, len));
      const float r1 = signed_unit(rng);
      const float r2 = signed_unit(rng);
      // The shift is proportional to the segment's length: up to 15% along each axis in the first
      // pass, 13.5% in the second, and so on.
      const float s1 = (r1 * len) * factor;
      const float s2 = (r2 * len) * factor;
      next.push_back(p);
      next.push_back(add(add(scale(add(p, q), 0.5f), scale(u, s1)), scale(v, s2)));
    }
    next.push_back(points.back());
    points = std::move(next);
    if (pass != passes) factor *= 0.9f;
  }
  return points;
}

std::vector<Segment> build_path(const Lightning& bolt) {
  detgen::StreamRng rng = detgen::StreamRng::from_key(bolt.seed);
  // Subtracting in double before narrowing keeps the shape precise far from the origin; all points
  // are relative to the bolt's start.
  const Point d{static_cast<float>(bolt.to[0] - bolt.from[0]),
                static_cast<float>(bolt.to[1] - bolt.from[1]),
                static_cast<float>(bolt.to[2] - bolt.from[2])};
  const std::vector<Point> main = displace(rng, Point{0, 0, 0}, d, 6);

  // A bolt that skipped validation still gets at most kMaxSegments.
  const std::uint8_t branches = std::min(bolt.branches, kMaxBranches);
  std::vector<Segment> out;
  out.reserve(kMainSegments + std::size_t{branches} * kBranchSegments);
  for (std::size_t i = 0; i < kMainSegments; ++i) out.push_back({main[i], main[i + 1], 1.0f});

  // Without a measurable length there is no direction to branch along, so only the main channel is
  // returned.
  const float g = length(d);
  if (!(g > kEpsilon)) return out;
  const Point n = divide(d, g);
  // A bolt going down caps its branches by height; any other by its own axis.
  const bool down = d[1] < 0.0f;
  const Point axis = down ? Point{0, -1, 0} : n;
  const float reach = down ? -d[1] : g;
  const auto [u, v] = frame_of(n);

  for (std::uint8_t b = 0; b < branches; ++b) {
    // Uniform in 10..=45 by multiply-and-reject.
    const std::size_t index =
        std::min<std::size_t>(10 + static_cast<std::size_t>(rng.below(36)), kMainSegments);
    const Point s = main[index];

    // All four draws happen before the skip test, so a skipped branch consumes them too.
    const float fraction = 0.35f + 0.15f * rng.next_f32();
    const float sideways = 0.5f + kSideways * rng.next_f32();
    const float a = signed_unit(rng);
    const float c = signed_unit(rng);

    const float proj = dot(axis, s);
    const float remaining = reach - proj;
    // Displacement can carry the starting point level with or past the bolt's end, leaving no room
    // for a branch.
    if (remaining <= 0.0f) continue;
    const Point side = normalise_or(add(scale(u, a), scale(v, c)), u);
    const Point dir = normalise_or(add(n, scale(side, sideways)), n);
    const float len = fraction * length(sub(d, s));
    const Point e = add(s, scale(dir, len));
    std::vector<Point> branch = displace(rng, s, e, 4);

    // No branch goes beyond 80% of what remains along the axis. With reach 100 and a start at 40
    // the cap is 88, so a point at 95 is moved back by 7.
    const float cap = proj + 0.8f * remaining;
    for (Point& p : branch) {
      const float h = dot(axis, p) - cap;
      if (h > 0.0f) p = sub(p, scale(axis, h));
    }
    for (std::size_t i = 0; i < kBranchSegments; ++i) {
      // Weights fall evenly from about 0.484 on the first segment to about 0.016 on the last,
      // against 1 for the main channel.
      const float weight = (1.0f - (static_cast<float>(i) + 0.5f) / 16.0f) * 0.5f;
      out.push_back({branch[i], branch[i + 1], weight});
    }
  }
  return out;
}

float brightness(const Lightning& bolt, float t) {
  const float duration = static_cast<float>(bolt.ticks);
  // A bolt of no ticks is dark at once (and would otherwise divide 0 by 0 below).
  if (std::isnan(t) || t >= duration || bolt.ticks == 0) return 0.0f;
  detgen::StreamRng rng = detgen::StreamRng::from_key(bolt.seed ^ detgen::kLightningFlickerSalt);
  const unsigned dips = rng.next_bool() ? 3 : 2;  // k − 1 of 3 or 4 parts
  const float k = static_cast<float>(dips + 1);
  const float at = std::max(t, 0.0f);
  const float part = duration / k;
  const float half = 0.3f * part;
  float level = 1.0f;
  for (unsigned j = 1; j <= dips; ++j) {
    // Each centre strays at most 0.2 of a part, and a dip reaches 0.3 to either side, so
    // neighbouring dips can touch but not overlap. With 12 ticks and 2 dips, a part is 4, the
    // centres lie within 0.8 of 4 and 8, and brightness drops to 0.15 at a centre.
    const float centre = (signed_unit(rng) * part) * 0.2f + static_cast<float>(j) * part;
    const float off = std::fabs(at - centre);
    if (off < half) level = std::min(level, 0.15f + 0.85f * off / half);
  }
  // The dips ride on a steady fade from 1 towards 0.6; halfway through, the fade alone gives 0.8.
  return (1.0f - 0.4f * at / duration) * level;
}

}  // namespace orrvik_core::lightning
