// Shared set-up of the world lease tests: the resident world of the world tests, a lease
// that lends it, and helpers that lay out simple terrain before the lend.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "server/lease/lease.h"
#include "server/endpoint/shared.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::lease::testing {

using orrvik_core::BlockValue;
using orrvik_core::Chunk;

/// A player id whose first byte is `n`.
inline PlayerUuid uuid_of(std::uint8_t n) {
  PlayerUuid id;
  id.bytes[0] = n;
  return id;
}

/// The material and occupancy of a whole or partial block reading; none for other readings.
inline std::optional<std::pair<MaterialId, std::uint32_t>> block_reading(
    const orrvik_core::sight::Reading& reading) {
  const auto* block = std::get_if<orrvik_core::sight::reading::Block>(&reading);
  if (block == nullptr) return std::nullopt;
  return std::pair(block->material, block->occupancy);
}

class LeaseTest : public world::testing::ResidentTest {
 protected:
  void TearDown() override {
    if (!world_) world_.emplace(lease_.reclaim());
    ResidentTest::TearDown();
  }

  /// Moves the test's World into the lease, as the tick does around a call into the mods.
  void lend() {
    lease_.lend(std::move(*world_));
    world_.reset();
  }
  /// Takes it back.
  void reclaim() { world_.emplace(lease_.reclaim()); }

  /// Air chunks over stone chunks for chunk x and z in -r..r: a floor whose top is the
  /// block y = 16 × `floor_chunk` + 15, the ground at the y above it.
  void stone_floor(std::int32_t r, std::int32_t floor_chunk = 3) {
    for (std::int32_t x = -r; x <= r; ++x) {
      for (std::int32_t z = -r; z <= r; ++z) {
        chunk({x, floor_chunk, z}, stone_);
        chunk({x, floor_chunk + 1, z}, 0);
      }
    }
  }

  /// A player's body in `lease_`'s players map.
  void add_player(const PlayerUuid& player, ChunkPos chunk, std::array<float, 3> feet,
                  std::array<float, 2> facing, std::string domain = "overworld") {
    if (!bodies_) {
      bodies_ = std::make_shared<transport::endpoint::Bodies>();
      lease_ = std::move(lease_).with_players(bodies_);
      shared_ = std::make_unique<Shared>(lease_.shared());
    }
    transport::endpoint::PlayerSim body;
    body.domain = std::move(domain);
    body.chunk = chunk;
    body.position = feet;
    body.look = facing;
    std::lock_guard held(bodies_->mutex);
    bodies_->map.insert_or_assign(player, std::move(body));
  }

  Lease lease_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>(lease_.shared());
  std::shared_ptr<transport::endpoint::Bodies> bodies_;
};

}  // namespace orrvik_server::lease::testing
