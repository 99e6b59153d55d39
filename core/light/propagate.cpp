#include "core/light/propagate.h"

#include <algorithm>

namespace orrvik_core::light::propagate {

namespace {

struct Step {
  std::int32_t dx, dy, dz;
};
constexpr Step kSteps[6] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};

// The level light of one channel arrives with in a block with falloff `falloff`, having left
// its neighbour at `level` in `direction`.
std::uint8_t arriving(std::uint8_t channel, std::uint8_t level, unsigned direction,
                      std::uint8_t falloff) {
  if (channel == kSun && level == kMaxLevel && direction == kDown && falloff == 0) return kMaxLevel;
  const std::uint8_t loss = std::max<std::uint8_t>(falloff, 1);
  return level > loss ? static_cast<std::uint8_t>(level - loss) : 0;
}

// `current` with each channel raised to what `source` brings in through `direction`.
Light raised(Light current, Light source, unsigned direction, std::uint8_t falloff) {
  Light out = current;
  for (std::uint8_t c = 0; c < 4; ++c) {
    const std::uint8_t a = arriving(c, channel_level(source, c), direction, falloff);
    if (channel_level(out, c) < a) out = with_channel(out, c, a);
  }
  return out;
}

// True when the block in direction `direction` from some block is available and open
// towards it.
bool open_towards(Neighbourhood& world, const BlockPos& n, unsigned direction) {
  const auto mask = world.faces(n);
  return mask && ((*mask >> (direction ^ 1)) & 1u) != 0;
}

// Raises neighbour `n` (reached in `direction`) from light `source`; queues it when it changed.
void light_neighbour(Neighbourhood& world, const BlockPos& n, unsigned direction, Light source,
                     Queue& queue) {
  const Light before = world.light(n);
  const Light after = raised(before, source, direction, world.falloff(n));
  if (after == before) return;
  world.set_light(n, after);
  queue.push_back(n);
}

}  // namespace

Light channel_max(Light a, Light b) {
  Light out = 0;
  for (std::uint8_t c = 0; c < 4; ++c) {
    out = with_channel(out, c, std::max(channel_level(a, c), channel_level(b, c)));
  }
  return out;
}

BlockPos neighbour(const BlockPos& pos, unsigned direction) {
  const Step s = kSteps[direction];
  return {wrapping_add(pos.x, s.dx), wrapping_add(pos.y, s.dy), wrapping_add(pos.z, s.dz)};
}

void seed_emission(Neighbourhood& world, const BlockPos& pos, Queue& queue) {
  const Light e = world.emission(pos);
  if (e == 0) return;
  const Light before = world.light(pos);
  const Light own = channel_max(before, e);
  if (own != before) world.set_light(pos, own);
  queue.push_back(pos);
  for (unsigned i = 0; i < 6; ++i) {
    const BlockPos n = neighbour(pos, i);
    if (!open_towards(world, n, i)) continue;
    light_neighbour(world, n, i, e, queue);
  }
}

void flood(Neighbourhood& world, Queue& queue) {
  while (!queue.empty()) {
    const BlockPos p = queue.front();
    queue.pop_front();
    const Light w = world.light(p);
    if (w == 0) continue;
    const auto mask = world.faces(p);
    if (!mask) continue;
    for (unsigned i = 0; i < 6; ++i) {
      if (((*mask >> i) & 1u) == 0) continue;
      const BlockPos n = neighbour(p, i);
      if (!open_towards(world, n, i)) continue;
      light_neighbour(world, n, i, w, queue);
    }
  }
}

void remove(Neighbourhood& world, const BlockPos& start, std::uint8_t channel, std::uint8_t level,
            Queue& refill) {
  std::deque<std::pair<BlockPos, std::uint8_t>> dark{{start, level}};
  while (!dark.empty()) {
    const auto [p, l] = dark.front();
    dark.pop_front();
    for (unsigned i = 0; i < 6; ++i) {
      const BlockPos n = neighbour(p, i);
      if (!open_towards(world, n, i)) continue;
      const Light current = world.light(n);
      const std::uint8_t v = channel_level(current, channel);
      if (v == 0) continue;
      // Light at least as bright as what p could have given it came from elsewhere (full
      // sunlight falling straight into a clear block always came from p).
      if (v > arriving(channel, l, i, world.falloff(n))) {
        refill.push_back(n);
        continue;
      }
      world.set_light(n, with_channel(current, channel, 0));
      dark.emplace_back(n, v);
    }
  }
}

Region::Iterator& Region::Iterator::operator++() {
  const Region& r = *region_;
  if (at_.x < r.highest.x) {
    ++at_.x;
    return *this;
  }
  at_.x = r.lowest.x;
  if (at_.y < r.highest.y) {
    ++at_.y;
    return *this;
  }
  at_.y = r.lowest.y;
  if (at_.z < r.highest.z) {
    ++at_.z;
    return *this;
  }
  done_ = true;
  return *this;
}

Region::Iterator Region::Blocks::begin() const {
  return Iterator(region, region->is_empty());
}

}  // namespace orrvik_core::light::propagate
