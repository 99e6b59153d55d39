// What the endpoint's shared state needs of subsystems that are built elsewhere: the
// registered skies and the simulation's tick counter. Each is an interface here so that
// the shared state does not depend on how they are made.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/world/domain.h"
#include "core/proto/server.h"
#include "core/world/sky.h"

namespace orrvik_server::transport::endpoint {

/// The registered skies.
class SkyBook {
 public:
  virtual ~SkyBook() = default;
  /// The sky table of `domain` seen from `position`: with `override`, its keyframes and
  /// cave fog; without, the domain's registered sky (no frames when it has none).
  virtual orrvik_core::proto::ServerMessage::SkyTable table_for_with(
      std::string_view domain, const orrvik_core::sky::UniversalPos& position,
      const std::optional<orrvik_core::domain::DomainSky>& override_sky) const = 0;
  /// Length of a day in ticks.
  virtual std::uint32_t day_length_ticks() const = 0;
};

/// The simulation's count of ticks run; new input queues start at it.
class TickCounter {
 public:
  virtual ~TickCounter() = default;
  virtual std::uint64_t ticks() const = 0;
};

}  // namespace orrvik_server::transport::endpoint
