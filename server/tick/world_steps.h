// Small steps the world-side phases of the tick share (edits, light, fluid, unload and
// saving), and the rules of theirs that are worth checking on their own.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/world/coords.h"
#include "core/fluid/fluid.h"
#include "core/fluid/registry.h"
#include "core/proto/records.h"
#include "server/fluid/ponds.h"
#include "server/tick/phases.h"
#include "server/world/world.h"

namespace orrvik_server::tick {

/// The block an edit writes into (a cell's block for a one-cell edit).
orrvik_core::BlockPos edit_block(const orrvik_core::proto::Edit& edit);

/// Wakes the fluid around `pos` in `domain` under the ponds write lock; a poisoned lock
/// stops the thread ("fluid lock").
void touch_fluid(const fluid::SharedPonds& ponds, std::string_view domain,
                 const orrvik_core::BlockPos& pos);

/// Lighting one domain's arrivals may take per tick.
inline constexpr std::uint64_t kLightBudgetNanos = 8'000'000;

/// Whether lighting one more chunk is expected to pass the budget, after `lit` chunks took
/// `elapsed`: elapsed + elapsed / lit over 8 ms. Never before the first chunk.
bool light_budget_spent(sim::Duration elapsed, std::uint64_t lit);

/// Whether a fluid word matters to block light: wet, and its fluid in `light_fluids`.
bool lights_up(orrvik_core::fluid::Fluid word,
               const std::set<orrvik_core::fluid::FluidId>& light_fluids);

/// Chunks unloaded at most per tick.
inline constexpr std::size_t kUnloadsPerTick = 32;

/// The resident chunks of `world` that no player centre of their domain keeps: a centre
/// keeps a chunk within `vertical` + 2 chunks up or down and within `horizontal` + 2 chunks
/// around (x and z, as a circle), both reaches saturating at 255. Domains in name order,
/// chunks ascending.
std::deque<std::pair<std::string, orrvik_core::ChunkPos>> unload_candidates(
    const world::World& world,
    std::span<const std::pair<std::string, orrvik_core::ChunkPos>> centres, std::uint8_t horizontal,
    std::uint8_t vertical);

}  // namespace orrvik_server::tick
