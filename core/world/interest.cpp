#include "core/world/interest.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace orrvik_core::interest {
namespace {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Every offset of the disc-shaped column, unsorted.
std::vector<Offset> offsets_in_disc(std::uint8_t radius, std::uint8_t height) {
  const std::int32_t r = radius;
  const std::int32_t h = height;
  std::vector<Offset> out;
  out.reserve(static_cast<std::size_t>(2 * r + 1) * static_cast<std::size_t>(2 * r + 1) *
              static_cast<std::size_t>(2 * h + 1));
  for (std::int32_t dy = -h; dy <= h; ++dy) {
    for (std::int32_t dz = -r; dz <= r; ++dz) {
      for (std::int32_t dx = -r; dx <= r; ++dx) {
        if (dx * dx + dz * dz <= r * r) out.push_back({dx, dy, dz});
      }
    }
  }
  return out;
}

}  // namespace

std::int64_t interest_distance(std::int64_t dx, std::int64_t dy, std::int64_t dz) {
  // Unsigned arithmetic: the sum is exact for every radius the streamer uses and merely
  // wraps, instead of being undefined, for positions near opposite i32 limits.
  const std::uint64_t ady =
      dy < 0 ? 0 - static_cast<std::uint64_t>(dy) : static_cast<std::uint64_t>(dy);
  const std::uint64_t v = 4 * std::max<std::uint64_t>(ady, 2) - 8;
  const auto ux = static_cast<std::uint64_t>(dx);
  const auto uz = static_cast<std::uint64_t>(dz);
  return static_cast<std::int64_t>(ux * ux + uz * uz + v * v);
}

std::vector<ChunkPos> chunks_around(ChunkPos centre, std::uint8_t radius, std::uint8_t height) {
  if (!saturates(centre, radius, height)) {
    const std::vector<Offset> offsets = offsets_around(radius, height);
    std::vector<ChunkPos> out;
    out.reserve(offsets.size());
    for (const Offset& o : offsets) {
      out.push_back({centre.x + o.dx, centre.y + o.dy, centre.z + o.dz});
    }
    return out;
  }
  std::vector<ChunkPos> out;
  {
    const std::vector<Offset> disc = offsets_in_disc(radius, height);
    out.reserve(disc.size());
    for (const Offset& o : disc) {
      out.push_back({saturating_add(centre.x, o.dx), saturating_add(centre.y, o.dy),
                     saturating_add(centre.z, o.dz)});
    }
  }
  // Keys come from the saturated positions. They end in the position itself, so the order is
  // total and a plain sort gives what a stable one would (equal keys are equal positions).
  const auto key = [&centre](const ChunkPos& p) {
    const std::int64_t dy = std::int64_t{p.y} - centre.y;
    const std::int64_t d =
        interest_distance(std::int64_t{p.x} - centre.x, dy, std::int64_t{p.z} - centre.z);
    return std::tuple{d, dy < 0 ? -dy : dy, p.x, p.y, p.z};
  };
  std::sort(out.begin(), out.end(),
            [&key](const ChunkPos& a, const ChunkPos& b) { return key(a) < key(b); });
  return out;
}

std::vector<Offset> offsets_around(std::uint8_t radius, std::uint8_t height) {
  // Without saturation x, y, z order the same way as dx, dy, dz, so sorting the offsets by
  // (d, |dy|, dx, dy, dz) gives the positions' order around any such centre. The keys are
  // worked out once per offset, not twice per comparison: a horizon holds tens of thousands.
  struct Keyed {
    std::int64_t d;
    std::int32_t ady;
    Offset o;
    auto key() const { return std::tuple{d, ady, o.dx, o.dy, o.dz}; }
  };
  const std::vector<Offset> disc = offsets_in_disc(radius, height);
  std::vector<Keyed> keyed;
  keyed.reserve(disc.size());
  for (const Offset& o : disc) {
    keyed.push_back({interest_distance(o.dx, o.dy, o.dz), o.dy < 0 ? -o.dy : o.dy, o});
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.key() < b.key(); });
  std::vector<Offset> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) out.push_back(k.o);
  return out;
}

bool saturates(ChunkPos centre, std::uint8_t radius, std::uint8_t height) {
  const auto past = [](std::int32_t c, std::int32_t reach) {
    return std::int64_t{c} - reach < std::numeric_limits<std::int32_t>::min() ||
           std::int64_t{c} + reach > std::numeric_limits<std::int32_t>::max();
  };
  return past(centre.x, radius) || past(centre.z, radius) || past(centre.y, height);
}

}  // namespace orrvik_core::interest
