// A joined bot at play, for the end-to-end test and the load program: it walks every
// 50 ms (turning now and then, jumping sometimes) and every 2 s digs a ground block near
// it, or places a block into an air block near it when it carries a block's worth.
// (Bodies start in the spawn block, usually under the terrain: walking then mostly
// pushes against rock until digging opens room.)
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/server/support/bot.h"

namespace orrvik_server::testing {

/// What bots at play did; shared by several.
struct RoamCounts {
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> steps{0};  // walking inputs sent
  std::atomic<std::uint64_t> digs{0};
  std::atomic<std::uint64_t> places{0};
};

/// A bot's choices at play, apart from its reading: `act` walks and digs or places when
/// their time has come, so a caller may read the bot's stream however it likes.
class Roamer {
 public:
  using Clock = std::chrono::steady_clock;

  /// Choices seeded by `number`, against the ground materials of `bot`'s table.
  Roamer(const Bot& bot, std::uint32_t number) : random_(number), ground_(bot.terrain_ground()) {
    yaw_ = std::uniform_real_distribution<float>(0, 1)(random_);
    next_input_ = Clock::now();
    next_action_ = Clock::now() + std::chrono::milliseconds(1000 + random_() % 2000);
  }

  /// Counts the chunks `bot` received since the last call, then sends what is due at
  /// `now`; false when a write failed.
  bool act(Bot& bot, RoamCounts& counts, Clock::time_point now = Clock::now()) {
    using namespace std::chrono_literals;
    counts.chunks.fetch_add(bot.chunks_received - counted_);
    counted_ = bot.chunks_received;
    if (now >= next_input_) {
      if (random_() % 40 == 0) yaw_ = std::uniform_real_distribution<float>(0, 1)(random_);
      if (!bot.walk(seq_++, yaw_, random_() % 20 == 0)) return false;
      counts.steps.fetch_add(1);
      next_input_ = now + 50ms;
    }
    if (now >= next_action_) {
      next_action_ = now + 2s;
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
            feet, 1, [&](const orrvik_core::BlockPos& at) { return bot.is_ground(at, ground_); });
        if (!dig.empty() && bot.dig(dig[0])) counts.digs.fetch_add(1);
      }
    }
    return true;
  }

  /// When `act` next has something to send.
  Clock::time_point next_due() const { return std::min(next_input_, next_action_); }

 private:
  std::mt19937 random_;
  std::vector<orrvik_core::MaterialId> ground_;
  float yaw_ = 0;
  std::uint64_t seq_ = 0;
  Clock::time_point next_input_;
  Clock::time_point next_action_;
  std::uint64_t counted_ = 0;  // chunks already counted
};

/// Plays until `done`, reading as it goes; `number` seeds its choices. True when it
/// played until `done`, false when the connection failed first.
inline bool roam(Bot& bot, std::uint32_t number, const std::atomic<bool>& done,
                 RoamCounts& counts) {
  Roamer roamer(bot, number);
  while (!done.load(std::memory_order_relaxed)) {
    if (!bot.step()) return false;
    if (!roamer.act(bot, counts)) return false;
  }
  return true;
}

}  // namespace orrvik_server::testing
