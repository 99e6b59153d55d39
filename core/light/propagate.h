// Block light spreading: seeding an emitting block, flooding breadth-first from a queue,
// and taking away light whose source dropped. The operations know nothing of chunks or
// storage; they read and write the world through `Neighbourhood`.
//
// Directions 0..5 are −x, +x, −y, +y, −z, +z; direction i leaves a block through its face
// bit i and enters the neighbour through the neighbour's face bit i ^ 1. Light loses
// max(falloff, 1) levels per block entered, except that full sunlight going straight down
// into a block with falloff 0 stays 15.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#include "core/world/coords.h"
#include "core/light/layer.h"

namespace orrvik_core::light::propagate {

/// Light channels as `remove` numbers them: the channel's bits start at 12 − 4·channel.
inline constexpr std::uint8_t kSun = 0;
inline constexpr std::uint8_t kRed = 1;
inline constexpr std::uint8_t kGreen = 2;
inline constexpr std::uint8_t kBlue = 3;
/// The brightest level of a channel.
inline constexpr std::uint8_t kMaxLevel = 15;
/// Straight down: the one direction in which full sunlight need not fade.
inline constexpr unsigned kDown = 2;

/// The level of `channel` (0 sun .. 3 blue) in `word`.
constexpr std::uint8_t channel_level(Light word, std::uint8_t channel) {
  return static_cast<std::uint8_t>((word >> (12 - 4 * channel)) & 0xF);
}
/// `word` with `channel` set to `level` (0..15), the other channels kept.
constexpr Light with_channel(Light word, std::uint8_t channel, std::uint8_t level) {
  const unsigned shift = 12 - 4 * channel;
  return static_cast<Light>((word & ~(0xFu << shift)) | (static_cast<unsigned>(level) << shift));
}

/// The channel-by-channel maximum of two words.
constexpr Light channel_max(Light a, Light b) {
  Light out = 0;
  for (std::uint8_t c = 0; c < 4; ++c) {
    const std::uint8_t la = channel_level(a, c);
    const std::uint8_t lb = channel_level(b, c);
    out = with_channel(out, c, la > lb ? la : lb);
  }
  return out;
}

/// The block one step from `pos` in direction `direction` (0..5), wrapping at the i32 limits.
constexpr BlockPos neighbour(const BlockPos& pos, unsigned direction) {
  constexpr std::int32_t kDx[6] = {-1, 1, 0, 0, 0, 0};
  constexpr std::int32_t kDy[6] = {0, 0, -1, 1, 0, 0};
  constexpr std::int32_t kDz[6] = {0, 0, 0, 0, -1, 1};
  return {wrapping_add(pos.x, kDx[direction]), wrapping_add(pos.y, kDy[direction]),
          wrapping_add(pos.z, kDz[direction])};
}

/// What propagation needs of the world.
class Neighbourhood {
 public:
  virtual ~Neighbourhood() = default;
  /// Nothing when the block is not available (its chunk is not held), else the 6-bit mask
  /// of the faces light passes through.
  virtual std::optional<std::uint8_t> faces(const BlockPos& pos) = 0;
  /// How many levels light loses entering the block (at least 1 is always lost, see above).
  virtual std::uint8_t falloff(const BlockPos& pos) = 0;
  /// The light the block emits; 0 for none.
  virtual Light emission(const BlockPos& pos) = 0;
  /// The block's current light; 0 where none is held.
  virtual Light light(const BlockPos& pos) = 0;
  /// Stores the block's light.
  virtual void set_light(const BlockPos& pos, Light word) = 0;
};

/// The work queue shared by the operations and their caller.
using Queue = std::deque<BlockPos>;

namespace detail {

/// The level light of one channel arrives with in a block with falloff `falloff`, having
/// left its neighbour at `level` in `direction`.
constexpr std::uint8_t arriving(std::uint8_t channel, std::uint8_t level, unsigned direction,
                                std::uint8_t falloff) {
  if (channel == kSun && level == kMaxLevel && direction == kDown && falloff == 0) return kMaxLevel;
  const std::uint8_t loss = falloff > 1 ? falloff : 1;
  return level > loss ? static_cast<std::uint8_t>(level - loss) : 0;
}

/// `current` with each channel raised to what `source` brings in through `direction`: per
/// channel, the larger of its level and `arriving`, written out without a loop (it is the
/// innermost step of every flood, so it is always inlined).
[[gnu::always_inline]] constexpr Light raised(Light current, Light source, unsigned direction,
                                              std::uint8_t falloff) {
  const unsigned loss = falloff > 1 ? falloff : 1;
  const auto arrive = [loss](unsigned level) { return level > loss ? level - loss : 0u; };
  const auto larger = [](unsigned a, unsigned b) { return a > b ? a : b; };
  const unsigned sun = source >> 12;
  const unsigned sun_in =
      sun == kMaxLevel && direction == kDown && falloff == 0 ? unsigned{kMaxLevel} : arrive(sun);
  return static_cast<Light>((larger(current >> 12, sun_in) << 12) |
                            (larger((current >> 8) & 0xFu, arrive((source >> 8) & 0xFu)) << 8) |
                            (larger((current >> 4) & 0xFu, arrive((source >> 4) & 0xFu)) << 4) |
                            larger(current & 0xFu, arrive(source & 0xFu)));
}

/// True when block `n`, reached from some block in direction `direction`, is available and
/// open towards it.
template <class World>
bool open_towards(World& world, const BlockPos& n, unsigned direction) {
  const auto mask = world.faces(n);
  return mask && ((*mask >> (direction ^ 1)) & 1u) != 0;
}

/// Raises neighbour `n` (reached in `direction`), whose light is `before`, from light
/// `source`; queues it when it changed.
template <class World>
void raise_neighbour(World& world, const BlockPos& n, unsigned direction, Light source,
                     Light before, Queue& queue) {
  const Light after = raised(before, source, direction, world.falloff(n));
  if (after == before) return;
  world.set_light(n, after);
  queue.push_back(n);
}

/// `raise_neighbour` with the neighbour's light read first.
template <class World>
void light_neighbour(World& world, const BlockPos& n, unsigned direction, Light source,
                     Queue& queue) {
  raise_neighbour(world, n, direction, source, world.light(n), queue);
}

}  // namespace detail

/// `seed_emission` over any `World` with the members of `Neighbourhood`, called directly: a
/// relighting with a faster view of the world than the virtual one uses it.
template <class World>
void seed_emission_in(World& world, const BlockPos& pos, Queue& queue) {
  const Light e = world.emission(pos);
  if (e == 0) return;
  const Light before = world.light(pos);
  const Light own = channel_max(before, e);
  if (own != before) world.set_light(pos, own);
  queue.push_back(pos);
  for (unsigned i = 0; i < 6; ++i) {
    const BlockPos n = neighbour(pos, i);
    if (!detail::open_towards(world, n, i)) continue;
    detail::light_neighbour(world, n, i, e, queue);
  }
}

/// `remove` over any `World` with the members of `Neighbourhood`, called directly.
template <class World>
void remove_in(World& world, const BlockPos& start, std::uint8_t channel, std::uint8_t level,
               Queue& refill) {
  std::deque<std::pair<BlockPos, std::uint8_t>> dark{{start, level}};
  while (!dark.empty()) {
    const auto [p, l] = dark.front();
    dark.pop_front();
    for (unsigned i = 0; i < 6; ++i) {
      const BlockPos n = neighbour(p, i);
      if (!detail::open_towards(world, n, i)) continue;
      const Light current = world.light(n);
      const std::uint8_t v = channel_level(current, channel);
      if (v == 0) continue;
      // Light at least as bright as what p could have given it came from elsewhere (full
      // sunlight falling straight into a clear block always came from p).
      if (v > detail::arriving(channel, l, i, world.falloff(n))) {
        refill.push_back(n);
        continue;
      }
      world.set_light(n, with_channel(current, channel, 0));
      dark.emplace_back(n, v);
    }
  }
}

/// One step of `flood`: block `p` raises the neighbours it is open to (and that are open to
/// it) with its light; every neighbour that changed is queued.
template <class World>
void flood_from(World& world, const BlockPos& p, Queue& queue) {
  const Light w = world.light(p);
  if (w == 0) return;
  const auto mask = world.faces(p);
  if (!mask) return;
  for (unsigned i = 0; i < 6; ++i) {
    if (((*mask >> i) & 1u) == 0) continue;
    const BlockPos n = neighbour(p, i);
    // Light arrives no brighter than it left: a neighbour lit as p is takes nothing.
    const Light before = world.light(n);
    if (before == w || !detail::open_towards(world, n, i)) continue;
    detail::raise_neighbour(world, n, i, w, before, queue);
  }
}

/// `flood` over any `World` with the members of `Neighbourhood`, called directly.
template <class World>
void flood_in(World& world, Queue& queue) {
  while (!queue.empty()) {
    const BlockPos p = queue.front();
    queue.pop_front();
    flood_from(world, p, queue);
  }
}

/// Lights an emitting block and its neighbours: raises the block's light to its emission
/// (channel-wise maximum) and pushes it, then raises each neighbour that is open towards it
/// by the emission less that neighbour's loss, pushing every neighbour that changed. The
/// block's own faces are not consulted. Nothing happens for emission 0.
void seed_emission(Neighbourhood& world, const BlockPos& pos, Queue& queue);

/// Spreads light from every queued position until the queue is empty: each lit block raises
/// the neighbours it is open to (and that are open to it), and every neighbour that changed
/// is queued in turn.
void flood(Neighbourhood& world, Queue& queue);

/// Takes away the light of `channel` (0 sun .. 3 blue) that flowed out of `start`, whose
/// level there was `level` before the caller lowered it. Neighbours whose light in that
/// channel has another source are pushed onto `refill` for a later `flood`; `start` itself is
/// not written.
void remove(Neighbourhood& world, const BlockPos& start, std::uint8_t channel, std::uint8_t level,
            Queue& refill);

/// A box of block positions, both corners included; empty when `lowest` exceeds `highest`
/// on any axis.
struct Region {
  BlockPos lowest;   // the corner with the smallest coordinates
  BlockPos highest;  // the corner with the largest coordinates

  /// Walks the box once, x fastest, then y, then z.
  class Iterator {
   public:
    using value_type = BlockPos;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const Region* region, bool done) : region_(region), at_(region->lowest), done_(done) {}
    const BlockPos& operator*() const { return at_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    const Region* region_ = nullptr;
    BlockPos at_;
    bool done_ = true;
  };

  /// The positions of the box, for range-for; the region must outlive the walk.
  struct Blocks {
    const Region* region;
    Iterator begin() const;
    std::default_sentinel_t end() const { return {}; }
  };

  Blocks blocks() const { return {this}; }
  /// Whether the box holds no position.
  bool is_empty() const {
    return lowest.x > highest.x || lowest.y > highest.y || lowest.z > highest.z;
  }
};

}  // namespace orrvik_core::light::propagate
