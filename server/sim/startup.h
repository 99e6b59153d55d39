// Pieces of the simulation thread's start-up that read back what the world database keeps
// (world options, time of day, domains), decide which fluids give light, and check that
// the thread computes subnormal numbers like every other machine.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/world/domain.h"
#include "core/fluid/registry.h"
#include "core/modload/manifest.h"

namespace orrvik_core::persist {
class WorldDb;
}
namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::sim {

/// The resolved world-option values of the mod host, each under its key.
using ResolvedOptions =
    std::vector<std::pair<std::string, orrvik_core::modload::manifest::WorldOptionValue>>;

/// Logs each stored world option ("world option", fields `option`, `value`); a world
/// without stored options stores the host's resolved values first (a toggle as "true" or
/// "false", a choice as its text) and logs them. Failures are logged, never answered.
void settle_world_options(orrvik_core::persist::WorldDb& db, const ResolvedOptions& resolved);

/// Sets the endpoint's time of day from the stored 8 bytes (little endian) modulo the day
/// length; another length, no value or a day length of 0 leaves it. A failed read is logged.
void restore_time_of_day(orrvik_core::persist::WorldDb& db, transport::endpoint::Shared& shared);

/// The domain registry: "overworld", the registered domains in order (a refused one is
/// logged and skipped), then the stored instances, their positions and skies (each read on
/// its own; a failed read is logged and its restore skipped).
orrvik_core::domain::Registry restore_domains(
    orrvik_core::persist::WorldDb& db,
    std::span<const std::pair<std::string, orrvik_core::domain::Spec>> registered);

/// The fluids whose changes need relighting: not placeholders, and either their material
/// emits light (its `emission` entry exists and is not 0) or they take light away.
std::set<orrvik_core::fluid::FluidId> light_fluids(const orrvik_core::fluid::Fluids& fluids,
                                                   std::span<const std::uint16_t> emission);

/// None when halving the smallest normal f32 on this thread gives the subnormal
/// 0x00400000; else the fatal text that stops the simulation (the thread flushes
/// subnormals to zero and would not match other machines).
std::optional<std::string> float_mode_fault();

}  // namespace orrvik_server::sim
