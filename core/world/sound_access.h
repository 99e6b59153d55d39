// The sound service scripts play sounds and read or set the time of day through.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/uuid.h"
#include "core/world/sound.h"

namespace orrvik_core::sound {

/// Sounds and the clock. Held in the script VM's sound slot.
class Access {
 public:
  virtual ~Access() = default;
  /// Plays a sound once; answers the players told.
  virtual std::uint32_t play(const Sound& sound) = 0;
  /// Starts a looping sound; answers the players told.
  virtual std::uint32_t start_loop(const LoopRequest& loop) = 0;
  /// The world's time of day, 0..1 from midnight to midnight.
  virtual float time_of_day() = 0;
  /// Sets the time of day; answers whether it was taken.
  virtual bool set_time_of_day(float time) = 0;
  /// Stops the loop `id` over `fade_ticks`; answers the players told.
  virtual std::uint32_t stop_loop(std::string_view id, std::uint32_t fade_ticks,
                                  std::optional<identity::PlayerUuid> player) = 0;
};

}  // namespace orrvik_core::sound
