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
Light channel_max(Light a, Light b);

/// The block one step from `pos` in direction `direction` (0..5), wrapping at the i32 limits.
BlockPos neighbour(const BlockPos& pos, unsigned direction);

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
