// The per-player pending tables that only the player's serve task drains: HUD values,
// badges, particle bursts, notices and pending messages, each bounded.
#include <algorithm>
#include <utility>

#include "server/endpoint/shared.h"

namespace orrvik_server::transport::endpoint {

namespace {

/// Removes and returns the player's entry; an empty value when there is none.
template <class V>
V take_entry(Table<V>& table, const PlayerUuid& player) {
  std::lock_guard lock(table.mutex);
  // Extracting unlinks the entry in one step, so whatever is queued afterwards starts a new one
  // and nothing is delivered twice. Looking up an absent player this way adds no empty entry.
  auto node = table.map.extract(player);
  return node ? std::move(node.mapped()) : V{};
}

}  // namespace

std::vector<ServerMessage> particle_messages(std::vector<orrvik_core::particle::Burst> bursts) {
  std::vector<ServerMessage> out;
  for (std::size_t at = 0; at < bursts.size(); at += kBurstsPerMessage) {
    // The end is clamped so that the last message takes the remainder: with 4 bursts per message,
    // 10 bursts give messages of 4, 4 and 2. An empty list gives no message.
    const std::size_t end = std::min(bursts.size(), at + kBurstsPerMessage);
    ServerMessage::Particles message;
    message.bursts.assign(
        std::make_move_iterator(bursts.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(bursts.begin() + static_cast<std::ptrdiff_t>(end)));
    out.emplace_back(std::move(message));
  }
  return out;
}

void Shared::set_hud_values(const PlayerUuid& player, std::string_view mod_id,
                            std::map<std::string, orrvik_core::hud::state::Value> values) {
  std::lock_guard lock(hud_values_.mutex);
  auto& slots = hud_values_.map[player];
  auto it = slots.find(mod_id);
  if (it == slots.end()) {
    // A mod's first values get a slot even if they are empty, so they are still sent once.
    it = slots.emplace(std::string(mod_id), HudSlot{}).first;
  } else if (it->second.values == values) {
    return;  // unchanged: nothing more to send
  }
  it->second.values = std::move(values);
  // Values set again before the serve task drains them replace the older ones, so only the newest
  // set goes out. The early return above leaves `sent` alone: equal values still waiting are still
  // sent.
  it->second.sent = false;
}

std::vector<ServerMessage> Shared::unsent_hud_values(const PlayerUuid& player) {
  std::lock_guard lock(hud_values_.mutex);
  std::vector<ServerMessage> out;
  const auto it = hud_values_.map.find(player);
  if (it == hud_values_.map.end()) return out;
  for (auto& [mod_id, slot] : it->second) {
    if (slot.sent) continue;
    // Sent slots stay in the table, because `set_hud_values` compares new values against them. The
    // flag is set when the message is built, not when it is delivered.
    slot.sent = true;
    ServerMessage::HudValues message{mod_id, {}};
    message.values.reserve(slot.values.size());
    for (const auto& [name, value] : slot.values) message.values.emplace_back(name, value);
    out.emplace_back(std::move(message));
  }
  return out;
}

void Shared::forget_hud_values(const PlayerUuid& player) {
  std::lock_guard lock(hud_values_.mutex);
  // This also drops the values used for comparison, so the same values set later count as new and
  // are sent again.
  hud_values_.map.erase(player);
}

bool Shared::queue_badge(const PlayerUuid& player, const orrvik_core::particle::Badge& badge) {
  std::lock_guard lock(badges_.mutex);
  auto& pending = badges_.map[player];
  // A full table still takes a newer badge for an entity it already holds one for.
  if (pending.size() >= kBadgeLimit && !pending.contains(badge.entity)) return false;
  // One badge is kept per entity, and a later one replaces it without using more of the limit.
  pending.insert_or_assign(badge.entity, badge);
  return true;
}

std::vector<orrvik_core::particle::Badge> Shared::take_badges(const PlayerUuid& player) {
  const auto pending = take_entry(badges_, player);
  std::vector<orrvik_core::particle::Badge> out;
  out.reserve(pending.size());
  for (const auto& [entity, badge] : pending) out.push_back(badge);
  return out;
}

bool Shared::queue_particles(const PlayerUuid& player, const orrvik_core::particle::Burst& burst) {
  std::lock_guard lock(particles_.mutex);
  auto& pending = particles_.map[player];
  // When the list is full the new burst is dropped and the waiting ones stay; false tells the
  // caller.
  if (pending.size() >= kBurstLimit) return false;
  pending.push_back(burst);
  return true;
}

std::vector<orrvik_core::particle::Burst> Shared::take_particles(const PlayerUuid& player) {
  return take_entry(particles_, player);
}

void Shared::tell(const PlayerUuid& player, std::string text) {
  std::lock_guard lock(notices_.mutex);
  auto& pending = notices_.map[player];
  // A notice past the limit is dropped with no sign to the caller, unlike a badge or a burst.
  if (pending.size() < kNoticeLimit) pending.push_back(std::move(text));
}

std::vector<std::string> Shared::take_notices(const PlayerUuid& player) {
  return take_entry(notices_, player);
}

bool Shared::push_entity_messages(const PlayerUuid& player, ServerMessage message) {
  std::vector<ServerMessage> one;
  // The message is moved in with `push_back`, since an initializer list would copy it.
  one.push_back(std::move(message));
  return push_entity_messages(player, std::move(one));
}

bool Shared::push_entity_messages(const PlayerUuid& player, std::vector<ServerMessage> messages) {
  std::lock_guard lock(entity_messages_.mutex);
  auto& pending = entity_messages_.map[player];
  std::ranges::move(messages, std::back_inserter(pending));
  // True means overflow here, the reverse of the queueing methods above, where true means
  // accepted. A list of exactly `kPendingMessageLimit` messages is still kept; one more discards
  // the new messages and those already waiting.
  if (pending.size() <= kPendingMessageLimit) return false;
  // The caller resends in full; half a list would leave the client inconsistent.
  pending.clear();
  return true;
}

std::vector<ServerMessage> Shared::take_entity_messages(const PlayerUuid& player) {
  return take_entry(entity_messages_, player);
}

}  // namespace orrvik_server::transport::endpoint
