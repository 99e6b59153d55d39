// Answering the clients' chunk and summary requests once per tick: resident or stored
// chunks at once, missing ones through the generation pool (parked until the result comes
// back) or generated on the tick, within about 30 ms a call. Every served chunk's fluid and
// light become resident and its light goes to every player of its domain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/fluid/ponds.h"
#include "server/light/lights.h"
#include "server/tick/control.h"
#include "server/tick/statistics.h"
#include "server/endpoint/chunk_request.h"
#include "server/worldgen/pool.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::handle {

namespace ep = transport::endpoint;
using orrvik_core::ChunkPos;

/// The serving state kept across ticks.
struct Parked {
  /// Requests waiting for a chunk the pool generates, by (domain, chunk), in arrival order.
  std::map<std::pair<std::string, ChunkPos>, std::vector<ep::ChunkRequest>> requests;
  /// Results taken from the pool and not yet adopted, by sequence number.
  std::map<std::uint64_t, worldgen::Done> finished;
};

/// What serving works with; all of it lives on the simulation thread.
struct Serving {
  ep::Shared& shared;
  world::World& world;
  /// The main VM's chunk source (grey tint and no fog without a VM).
  world::ChunkSource& source;
  /// Whether `source` runs mods (its fault set is then passed to the pool).
  bool has_vm = false;
  const light::SharedLights& lights;
  const fluid::SharedPonds& ponds;
  const sim::Control& control;
  /// The clock every duration is read from.
  std::function<sim::Clock::time_point()> now = [] { return sim::Clock::now(); };
};

/// The time a serving call may take.
inline constexpr std::chrono::milliseconds kServingBudget{30};

/// Whether one more answer would reach the budget: after `answered` answers that took
/// `spent` (gen + light) in a call running for `elapsed`. Never before the first answer.
bool serving_budget_spent(sim::Duration elapsed, sim::Duration spent, std::uint64_t answered);

/// Answers queued requests and adopts the pool's results within the budget; the rest is
/// put back at the front of the queue. Poisoned fluid or lighting locks are fatal.
sim::ServeStats serve_chunk_requests(Serving& serving, worldgen::Pool* pool, Parked& parked);

/// Answers one chunk request: the chunk (resident, stored or generated on the tick), its
/// fluid and light made resident, the light broadcast to the domain before the answer.
/// `tint` and `fog` come with a pool's result; else the main VM is asked.
void serve_one_chunk(Serving& serving, ep::ChunkRequest request,
                     std::optional<std::pair<world::Tint, std::optional<orrvik_core::proto::ChunkFog>>>
                         computed,
                     sim::ServeStats& stats);

/// The tick's lap "serving": serves the requests, counts the results taken back in the
/// control block, records the five serving parts and every 20 ticks (with a pool) warns
/// when generation has been saturated long enough ("generation behind: ...").
sim::ServeStats serving_lap(Serving& serving, worldgen::Pool* pool, Parked& parked,
                            worldgen::Lag& lag, std::uint64_t tick, sim::Phases& phases);

/// Sends the light layer of each of `chunks` the domain holds, ascending, to every player
/// of the domain as `ChunkLight`; chunks without a layer are skipped.
void broadcast_light(ep::Shared& shared, std::string_view domain, const light::Lighting& lighting,
                     const light::Touched& chunks);

}  // namespace orrvik_server::handle
