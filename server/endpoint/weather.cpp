// Per-player sky and weather slots (one set/unsent/forget pattern for five kinds) and
// the sky table a serve task sends for its player's domain.
#include <shared_mutex>
#include <utility>

#include "core/world/sky.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::transport::endpoint {

namespace atm = orrvik_core::atmosphere;

namespace {

/// Stores `value` unless it equals the value already handed on.
template <class T>
void set_slot(Table<WeatherSlot<T>>& table, const PlayerUuid& player, std::optional<T> value) {
  std::lock_guard lock(table.mutex);
  // A player without a slot gets one here, and `created` then skips the comparison, so a first
  // value is handed on even when it is empty.
  auto [it, created] = table.map.try_emplace(player);
  WeatherSlot<T>& slot = it->second;
  // Equality counts only once the stored value was handed on. Say A was sent and B is set, then A
  // again before B is fetched: `sent` is false, so A replaces B and goes out once more.
  if (!created && slot.sent && slot.value == value) return;
  slot.value = std::move(value);
  slot.sent = false;
}

/// The slot's value wrapped in its message, once per change.
template <class Message, class T>
std::optional<ServerMessage> unsent_slot(Table<WeatherSlot<T>>& table, const PlayerUuid& player) {
  std::lock_guard lock(table.mutex);
  const auto it = table.map.find(player);
  if (it == table.map.end() || it->second.sent) return std::nullopt;
  // Reading and marking share one lock, so a value set afterwards clears the mark again and is not
  // lost.
  it->second.sent = true;
  // An empty value still makes a message, which tells a cleared value apart from the `nullopt`
  // that means nothing to send.
  return ServerMessage(Message{it->second.value});
}

// `T` is the whole slot type here. Erasing also drops the `sent` mark, so the next value set for
// the player goes out even if it equals the last one.
template <class T>
void forget_slot(Table<T>& table, const PlayerUuid& player) {
  std::lock_guard lock(table.mutex);
  table.map.erase(player);
}

}  // namespace

void Shared::set_sky_modifier(const PlayerUuid& player,
                              const std::optional<atm::SkyModifier>& value) {
  set_slot(sky_modifiers_, player, value);
}
void Shared::set_precipitation(const PlayerUuid& player,
                               const std::optional<atm::Precipitation>& value) {
  set_slot(precipitation_, player, value);
}
void Shared::set_rainbow(const PlayerUuid& player, const std::optional<atm::Rainbow>& value) {
  set_slot(rainbows_, player, value);
}
void Shared::set_clouds(const PlayerUuid& player, const std::optional<atm::Clouds>& value) {
  set_slot(clouds_, player, value);
}
void Shared::set_cloud_map(const PlayerUuid& player, std::optional<atm::CloudMap> value) {
  set_slot(cloud_maps_, player, std::move(value));
}

std::optional<ServerMessage> Shared::unsent_sky_modifier(const PlayerUuid& player) {
  return unsent_slot<ServerMessage::SkyModifier>(sky_modifiers_, player);
}
std::optional<ServerMessage> Shared::unsent_precipitation(const PlayerUuid& player) {
  return unsent_slot<ServerMessage::Precipitation>(precipitation_, player);
}
std::optional<ServerMessage> Shared::unsent_rainbow(const PlayerUuid& player) {
  return unsent_slot<ServerMessage::Rainbow>(rainbows_, player);
}
std::optional<ServerMessage> Shared::unsent_clouds(const PlayerUuid& player) {
  return unsent_slot<ServerMessage::Clouds>(clouds_, player);
}
std::optional<ServerMessage> Shared::unsent_cloud_map(const PlayerUuid& player) {
  return unsent_slot<ServerMessage::CloudMap>(cloud_maps_, player);
}

void Shared::forget_sky_modifier(const PlayerUuid& player) {
  forget_slot(sky_modifiers_, player);
}
void Shared::forget_precipitation(const PlayerUuid& player) {
  forget_slot(precipitation_, player);
}
void Shared::forget_rainbow(const PlayerUuid& player) {
  forget_slot(rainbows_, player);
}
// Clears both cloud tables, one lock after the other; the two are not held together.
void Shared::forget_clouds(const PlayerUuid& player) {
  forget_slot(clouds_, player);
  forget_slot(cloud_maps_, player);
}

// Answers 0 while there is no registry; otherwise the shared lock lets readers run side by side
// and holds off writers.
std::uint64_t Shared::sky_revision() const {
  const auto registry = domains();
  if (!registry) return 0;
  std::shared_lock lock(registry->lock);
  return registry->registry.sky_revision();
}

bool Shared::has_runtime_sky(std::string_view domain) const {
  const auto registry = domains();
  if (!registry) return false;
  std::shared_lock lock(registry->lock);
  return registry->registry.skies().contains(domain);
}

// Copies position and sky override out under the lock and builds the table after releasing it.
// Without a registry the domain gets its default position and no override.
ServerMessage Shared::sky_table_for(std::string_view domain) const {
  const auto registry = domains();
  std::optional<orrvik_core::sky::UniversalPos> position;
  std::optional<orrvik_core::domain::DomainSky> override_sky;
  if (registry) {
    std::shared_lock lock(registry->lock);
    position = registry->registry.position_of(domain);
    const auto& skies_now = registry->registry.skies();
    if (const auto it = skies_now.find(domain); it != skies_now.end()) override_sky = it->second;
  }
  // Every domain without a placement sits where the world seed puts it.
  if (!position) position = orrvik_core::sky::default_position(seed.load());
  return ServerMessage(skies->table_for_with(domain, *position, override_sky));
}

}  // namespace orrvik_server::transport::endpoint
