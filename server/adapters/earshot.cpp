// Sound adapter: the reach walk for sounds and loops, the walk that tells everybody, and
// the time of day kept in the shared clock.
#include "server/adapters/earshot.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "core/proto/server.h"
#include "server/adapters/reach.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::adapters {

namespace {

using orrvik_core::identity::PlayerUuid;
using orrvik_core::proto::ServerMessage;

/// A fraction of the day, divided in single precision.
float earshot_fraction(std::uint64_t clock, std::uint32_t day) {
  return static_cast<float>(clock) / static_cast<float>(day);
}

/// A non-negative double as ticks: NaN and negatives give 0, 2^64 and beyond the largest.
std::uint64_t earshot_ticks(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

bool Earshot::took(const PlayerUuid& player, const ServerMessage& message) {
  // The push answers true when the list overflowed and was emptied, this message with it.
  return !shared_->push_entity_messages(player, message);
}

std::uint32_t Earshot::tell_near(const ServerMessage& message, const std::array<double, 3>& centre,
                                 float radius, const std::optional<PlayerUuid>& player) {
  // Any domain; a player whose pending list overflowed was not reached.
  return walk_in_reach(*shared_, std::nullopt, centre, radius, player,
                       [&](const PlayerUuid& uuid) { return took(uuid, message); });
}

std::uint32_t Earshot::tell_all(const ServerMessage& message,
                                const std::optional<PlayerUuid>& player) {
  auto& bodies = *shared_->bodies();
  std::lock_guard lock(bodies.mutex);
  if (player) return bodies.map.contains(*player) && took(*player, message) ? 1 : 0;
  std::uint32_t told = 0;
  for (const auto& entry : bodies.map) told += took(entry.first, message) ? 1 : 0;
  return told;
}

std::uint32_t Earshot::play(const orrvik_core::sound::Sound& sound) {
  const ServerMessage message =
      ServerMessage::PlaySound{sound.sound, sound.pos, sound.radius, sound.gain, sound.entity};
  return tell_near(message, sound.pos, sound.radius, sound.player);
}

std::uint32_t Earshot::start_loop(const orrvik_core::sound::LoopRequest& loop) {
  const ServerMessage message = ServerMessage::StartLoop{
      loop.id, loop.sound, loop.pos, loop.radius, loop.gain, loop.everywhere, loop.fade_ticks};
  if (loop.everywhere) return tell_all(message, loop.player);
  return tell_near(message, loop.pos, loop.radius, loop.player);
}

float Earshot::time_of_day() {
  const std::uint32_t day = shared_->day_length_ticks;
  if (day == 0) return 0.0f;
  return earshot_fraction(shared_->time_of_day.load(), day);
}

bool Earshot::set_time_of_day(float time) {
  const std::uint32_t day = shared_->day_length_ticks;
  if (day == 0 || !std::isfinite(time)) return false;
  double fraction = std::fmod(static_cast<double>(time), 1.0);
  if (fraction < 0.0) fraction += 1.0;
  const std::uint64_t clock = earshot_ticks(fraction * static_cast<double>(day)) % day;
  shared_->time_of_day.store(clock);
  const float now = earshot_fraction(shared_->time_of_day.load(), day);
  (void)tell_all(ServerMessage::TimeOfDay{now}, std::nullopt);
  return true;
}

std::uint32_t Earshot::stop_loop(std::string_view id, std::uint32_t fade_ticks,
                                 std::optional<PlayerUuid> player) {
  return tell_all(ServerMessage::StopLoop{std::string(id), fade_ticks}, player);
}

}  // namespace orrvik_server::adapters
