// A joined bot at play, for the end-to-end test and the load program: it walks every
// 50 ms (turning now and then, jumping sometimes) and every 2 s digs a ground block near
// it, or places a block into an air block near it when it carries a block's worth.
// (Bodies start in the spawn block, usually under the terrain: walking then mostly
// pushes against rock until digging opens room.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

#include "tests/server/support/bot.h"

namespace orrvik_server::testing {

/// What bots at play did; shared by several.
struct RoamCounts {
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> steps{0};  // walking inputs sent
  std::atomic<std::uint64_t> digs{0};
  std::atomic<std::uint64_t> places{0};
};

/// Plays until `done`, reading as it goes; `number` seeds its choices. True when it
/// played until `done`, false when the connection failed first.
inline bool roam(Bot& bot, std::uint32_t number, const std::atomic<bool>& done,
                 RoamCounts& counts) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  std::mt19937 random(number);
  const auto ground = bot.terrain_ground();
  float yaw = std::uniform_real_distribution<float>(0, 1)(random);
  std::uint64_t seq = 0;
  auto next_input = Clock::now();
  auto next_action = Clock::now() + std::chrono::milliseconds(1000 + random() % 2000);
  std::uint64_t counted = 0;
  while (!done.load(std::memory_order_relaxed)) {
    if (!bot.step()) return false;
    counts.chunks.fetch_add(bot.chunks_received - counted);
    counted = bot.chunks_received;
    const auto now = Clock::now();
    if (now >= next_input) {
      if (random() % 40 == 0) yaw = std::uniform_real_distribution<float>(0, 1)(random);
      if (!bot.walk(seq++, yaw, random() % 20 == 0)) return false;
      counts.steps.fetch_add(1);
      next_input = now + 50ms;
    }
    if (now >= next_action) {
      next_action = now + 2s;
      const auto feet = bot.feet_block();
      if (auto stack = bot.stack_of_at_least(27)) {
        // Into an air block that rests on something.
        const auto holes = bot.blocks_near(feet, 1, [&](const orrvik_core::BlockPos& at) {
          const auto below = bot.block({at.x, at.y - 1, at.z});
          return bot.block(at) == 0 && below && *below != 0;
        });
        if (!holes.empty() && bot.place_on({holes[0].x, holes[0].y - 1, holes[0].z}, *stack))
          counts.places.fetch_add(1);
      } else {
        const auto dig = bot.blocks_near(
            feet, 1, [&](const orrvik_core::BlockPos& at) { return bot.is_ground(at, ground); });
        if (!dig.empty() && bot.dig(dig[0])) counts.digs.fetch_add(1);
      }
    }
  }
  return true;
}

}  // namespace orrvik_server::testing
