// The weather service scripts reach: standing per-player sky and weather settings, kept by
// the endpoint state and sent once per change, and one-off flashes and lightning bolts told
// at once to the players within reach. Records pass through unchecked: the script layer
// built and clamped them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/world/atmosphere_access.h"
#include "core/proto/server.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::atmosphere {

using orrvik_core::atmosphere::FlashRequest;
using orrvik_core::atmosphere::LightningRequest;
using orrvik_core::identity::PlayerUuid;

/// Appends `message` to the pending messages of every online player in `domain` whose
/// feet are within `reach` blocks of `centre` (the boundary included), only `target` when
/// one is given; answers how many. Holds the player-body lock while it appends.
std::uint32_t tell_in_reach(transport::endpoint::Shared& endpoint, std::string_view domain,
                            const std::array<double, 3>& centre,
                            const std::optional<PlayerUuid>& target,
                            const orrvik_core::proto::ServerMessage& message, float reach);

/// Weather for scripts over the endpoint state. The setters answer whether the player is
/// online (an offline player's value is dropped).
class Shared final : public orrvik_core::atmosphere::Access {
 public:
  explicit Shared(std::shared_ptr<transport::endpoint::Shared> endpoint)
      : endpoint_(std::move(endpoint)) {}

  bool set_sky_modifier(const PlayerUuid& player,
                        std::optional<orrvik_core::atmosphere::SkyModifier> modifier) override;
  /// `ServerMessage::Flash` to the players in reach of the centre; answers how many.
  std::uint32_t flash(const FlashRequest& request) override;
  /// `ServerMessage::Lightning` to the players in reach of the bolt's upper end.
  std::uint32_t lightning(const LightningRequest& request) override;
  bool set_precipitation(
      const PlayerUuid& player,
      std::optional<orrvik_core::atmosphere::Precipitation> precipitation) override;
  bool set_rainbow(const PlayerUuid& player,
                   std::optional<orrvik_core::atmosphere::Rainbow> rainbow) override;
  bool set_clouds(const PlayerUuid& player,
                  std::optional<orrvik_core::atmosphere::Clouds> clouds) override;
  bool set_cloud_map(const PlayerUuid& player,
                     std::optional<orrvik_core::atmosphere::CloudMap> cloud_map) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> endpoint_;
};

}  // namespace orrvik_server::atmosphere
