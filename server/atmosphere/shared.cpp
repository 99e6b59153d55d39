// The weather service: setters handed to the endpoint state for online players, and
// flashes and bolts delivered by distance.
#include "server/atmosphere/shared.h"

#include <mutex>
#include <utility>

#include "core/world/coords.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::atmosphere {

namespace ep = transport::endpoint;
namespace atm = orrvik_core::atmosphere;
using orrvik_core::proto::ServerMessage;

namespace {

/// The one pattern of the five setters: an online player's value goes to the endpoint
/// state's setter of the same kind.
template <class Set>
bool set_for_online(ep::Shared& endpoint, const PlayerUuid& player, Set&& set) {
  // For an offline player the callable is never run, so the value is dropped with the caller's
  // argument.
  if (!endpoint.is_online(player)) return false;
  std::forward<Set>(set)();
  return true;
}

}  // namespace

std::uint32_t tell_in_reach(ep::Shared& endpoint, std::string_view domain,
                            const std::array<double, 3>& centre,
                            const std::optional<PlayerUuid>& target, const ServerMessage& message,
                            float reach) {
  // Squared distances are compared, which saves a root per player. With a reach of 5 the bound is
  // 25, and a player 3 blocks off on x and 4 on z sums to exactly 25 and is told.
  const double reach_squared = static_cast<double>(reach) * static_cast<double>(reach);
  const auto& bodies = endpoint.bodies();
  // The bodies first, each player's pending messages second (the endpoint's lock order).
  std::lock_guard lock(bodies->mutex);
  std::uint32_t told = 0;
  for (const auto& [player, body] : bodies->map) {
    if (body.domain != domain) continue;
    // A target narrows the choice but bypasses nothing: a targeted player in another domain or out
    // of reach is not told, and the answer is then 0.
    if (target && *target != player) continue;
    // A body's place is held as a chunk plus a position, so each axis is first turned into a block
    // coordinate that can be compared with `centre`.
    const double dx = orrvik_core::block_coordinate(body.chunk.x, body.position[0]) - centre[0];
    const double dy = orrvik_core::block_coordinate(body.chunk.y, body.position[1]) - centre[1];
    const double dz = orrvik_core::block_coordinate(body.chunk.z, body.position[2]) - centre[2];
    // Written as a negated `<=` so that a NaN distance, for which every comparison is false, skips
    // the player too.
    if (!(dx * dx + dy * dy + dz * dz <= reach_squared)) continue;
    endpoint.push_entity_messages(player, message);
    ++told;
  }
  return told;
}

bool Shared::set_sky_modifier(const PlayerUuid& player, std::optional<atm::SkyModifier> modifier) {
  return set_for_online(*endpoint_, player, [&] { endpoint_->set_sky_modifier(player, modifier); });
}

std::uint32_t Shared::flash(const FlashRequest& request) {
  // Just `request.flash` travels in the message; the domain, centre, target and reach serve to
  // pick the recipients.
  return tell_in_reach(*endpoint_, request.domain, request.centre, request.target,
                       ServerMessage(ServerMessage::Flash{request.flash}), request.reach);
}

std::uint32_t Shared::lightning(const LightningRequest& request) {
  // `bolt.from` does double duty: it is the centre of the distance test and also part of the bolt
  // that is sent.
  return tell_in_reach(*endpoint_, request.domain, request.bolt.from, request.target,
                       ServerMessage(ServerMessage::Lightning{request.bolt}), request.reach);
}

bool Shared::set_precipitation(const PlayerUuid& player,
                               std::optional<atm::Precipitation> precipitation) {
  return set_for_online(*endpoint_, player,
                        [&] { endpoint_->set_precipitation(player, precipitation); });
}

bool Shared::set_rainbow(const PlayerUuid& player, std::optional<atm::Rainbow> rainbow) {
  return set_for_online(*endpoint_, player, [&] { endpoint_->set_rainbow(player, rainbow); });
}

bool Shared::set_clouds(const PlayerUuid& player, std::optional<atm::Clouds> clouds) {
  return set_for_online(*endpoint_, player, [&] { endpoint_->set_clouds(player, clouds); });
}

bool Shared::set_cloud_map(const PlayerUuid& player, std::optional<atm::CloudMap> cloud_map) {
  // The map is moved out of the by-value parameter, which is fine because `set_for_online` runs
  // the callable at most once, before this method returns.
  return set_for_online(*endpoint_, player,
                        [&] { endpoint_->set_cloud_map(player, std::move(cloud_map)); });
}

}  // namespace orrvik_server::atmosphere
