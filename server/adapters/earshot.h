// The sound and clock service: sound messages put on the pending lists of the online
// players in earshot, and the world's time of day read and set through the shared clock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/world/sound_access.h"

namespace orrvik_core::proto {
struct ServerMessage;
}

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::adapters {

/// Sounds, loops and the time of day for the mods.
class Earshot final : public orrvik_core::sound::Access {
 public:
  explicit Earshot(std::shared_ptr<transport::endpoint::Shared> shared)
      : shared_(std::move(shared)) {}

  /// Tells every online player within the sound's radius, whatever their domain (only the
  /// named player, when given); answers the players whose pending list took it.
  std::uint32_t play(const orrvik_core::sound::Sound& sound) override;
  /// As `play`, or every online player (or the named one) when `everywhere` is set.
  std::uint32_t start_loop(const orrvik_core::sound::LoopRequest& loop) override;
  /// The clock as a fraction of the day; 0 without a day cycle.
  float time_of_day() override;
  /// Sets the clock to `time` (any finite value, reduced into one day) and tells every
  /// online player; false without a day cycle or for a time that is not finite.
  bool set_time_of_day(float time) override;
  /// Tells every online player (or the named one), wherever they are.
  std::uint32_t stop_loop(std::string_view id, std::uint32_t fade_ticks,
                          std::optional<orrvik_core::identity::PlayerUuid> player) override;

  /// Queues `message` for every online player, or only `player` when named and online;
  /// answers the players whose pending list took it.
  std::uint32_t tell_all(const orrvik_core::proto::ServerMessage& message,
                         const std::optional<orrvik_core::identity::PlayerUuid>& player);

 private:
  /// Queues `message` for `player`; whether the list kept it (an overflow empties it).
  bool took(const orrvik_core::identity::PlayerUuid& player,
            const orrvik_core::proto::ServerMessage& message);
  /// Queues `message` for the online players within `radius` of `centre`, any domain.
  std::uint32_t tell_near(const orrvik_core::proto::ServerMessage& message,
                          const std::array<double, 3>& centre, float radius,
                          const std::optional<orrvik_core::identity::PlayerUuid>& player);

  std::shared_ptr<transport::endpoint::Shared> shared_;
};

}  // namespace orrvik_server::adapters
