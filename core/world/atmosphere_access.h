// The weather service scripts set sky effects, precipitation and clouds through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/world/atmosphere.h"
#include "core/base/uuid.h"
#include "core/world/lightning.h"

namespace orrvik_core::atmosphere {

/// A flash of the sky for the players within reach.
struct FlashRequest {
  std::string domain;
  Flash flash;                   // as sent to clients
  std::array<double, 3> centre{};  // blocks
  float reach = 0;               // radius, blocks
  std::optional<identity::PlayerUuid> target;  // only this player, when given
};

/// A bolt for the players within reach of its upper end.
struct LightningRequest {
  std::string domain;
  lightning::Lightning bolt;  // as sent to clients
  float reach = 0;            // radius, blocks
  std::optional<identity::PlayerUuid> target;
};

/// Weather. Held in the script VM's atmosphere slot. Each setter hands the value (none
/// clears it) to an online player and answers whether the player was online.
class Access {
 public:
  virtual ~Access() = default;
  virtual bool set_sky_modifier(const identity::PlayerUuid& player,
                                std::optional<SkyModifier> modifier) = 0;
  /// Answers the players told.
  virtual std::uint32_t flash(const FlashRequest& request) = 0;
  /// Answers the players told.
  virtual std::uint32_t lightning(const LightningRequest& request) = 0;
  virtual bool set_precipitation(const identity::PlayerUuid& player,
                                 std::optional<Precipitation> precipitation) = 0;
  virtual bool set_rainbow(const identity::PlayerUuid& player, std::optional<Rainbow> rainbow) = 0;
  virtual bool set_clouds(const identity::PlayerUuid& player, std::optional<Clouds> clouds) = 0;
  virtual bool set_cloud_map(const identity::PlayerUuid& player,
                             std::optional<CloudMap> cloud_map) = 0;
};

}  // namespace orrvik_core::atmosphere
