// Bringing stored entities into the population, and writing its changed chunks and the
// domain settings back.
#include "server/tick/state_saves.h"

#include <string>
#include <utility>
#include <vector>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "server/domains/shared.h"
#include "server/domains/upkeep.h"
#include "server/world/flush.h"
#include "server/endpoint/fatal.h"
#include "server/world/world.h"

namespace orrvik_server::tick {

namespace log = orrvik_core::log;
using orrvik_core::ChunkPos;

namespace {

// The same target string as the one in statistics.cpp, so a log filter on it covers the save
// reports and the tick reports together.
constexpr log::Target kStateSavesTarget{"orrvik_server::handle"};
// `save_failures` is told of successes and failures under this subject, so both calls in
// `save_changed_entities` must pass the same one.
constexpr std::string_view kEntitiesSubject = "entities";
constexpr std::string_view kDomainsSubject = "the world's domain instances";

// A domain with no entry in `loaded()` counts as not holding the chunk. The lookup uses `find`, so
// asking adds no entry.
bool holds_chunk(const ent::Population& population, std::string_view domain,
                 const ChunkPos& chunk) {
  const auto found = population.loaded().find(domain);
  return found != population.loaded().end() && found->second.contains(chunk);
}

}  // namespace

bool bring_in_entities(world::World& world, ent::Population& population, std::string_view domain,
                       const ChunkPos& chunk) {
  // Asking again for a held chunk runs no query and leaves the entities in memory as they are,
  // since the stored rows may be older than what the population holds.
  if (holds_chunk(population, domain, chunk)) return true;
  auto stored = world.sql_calls.time(
      "load entities", [&] { return world.db().load_chunk_entities_in(domain, chunk); });
  if (!stored) {
    log::error(kStateSavesTarget,
               "could not load the entities for a chunk: " + stored.error().message(),
               {{"domain", std::string(domain)}, {"pos", orrvik_core::coord_field(chunk)}});
    return false;
  }
  // Reached after a successful read alone. Marking the chunk loaded after a failed one would let a
  // later save put an incomplete list over the stored rows.
  population.chunk_loaded(domain, chunk, std::move(*stored));
  return true;
}

// Works in two passes, because bringing a chunk in changes the population while the first loop is
// still walking its `dirty()` collection. The list keeps its own copies of the domain names and
// positions for the same reason.
void bring_in_changed(world::World& world, ent::Population& population) {
  std::vector<std::pair<std::string, ChunkPos>> unread;
  for (const auto& [domain, chunks] : population.dirty()) {
    for (const ChunkPos& chunk : chunks) {
      if (!holds_chunk(population, domain, chunk)) unread.emplace_back(domain, chunk);
    }
  }
  // A chunk that cannot be read keeps its stored rows: the database leaves such a chunk
  // out of every batch until a read of it succeeds.
  for (const auto& [domain, chunk] : unread) {
    (void)bring_in_entities(world, population, domain, chunk);
  }
}

// The write lock is held while missing chunks are read and the changed ones taken, then released
// before the database write, so other users of the population don't wait for that write. The
// failure path has to take the lock a second time.
bool save_changed_entities(world::World& world, const ent::SharedPopulation& population,
                           std::string_view failure) {
  std::vector<ent::ChunkEntities> taken;
  {
    auto held = population->write();
    if (!held) sim::fatal("entity lock");
    // Must come before `take_dirty`: an entity that moved into an unread chunk would otherwise be
    // saved as that chunk's whole list, and the stored ones would be lost.
    bring_in_changed(world, **held);
    taken = (*held)->take_dirty();
  }
  // With nothing to write, no success is reported either, so this path does not touch an earlier
  // failure recorded under the subject.
  if (taken.empty()) return true;
  std::vector<handle::EntitySave> chunks;
  chunks.reserve(taken.size());
  // The entity lists are moved out, but the domain and position are copied, because the failure
  // path below still reads both from `taken`.
  for (ent::ChunkEntities& chunk : taken)
    chunks.push_back({chunk.domain, {chunk.chunk, std::move(chunk.entities)}});
  auto saved = handle::save_entities_by_domain(world, std::move(chunks));
  if (saved) {
    world.save_failures.succeeded(kEntitiesSubject, kStateSavesTarget);
    return true;
  }
  world.save_failures.failed(kEntitiesSubject, kStateSavesTarget,
                             std::string(failure) + orrvik_core::error_chain_line(saved.error()));
  // Domains written before the failing one are rewritten next time: the same contents.
  auto held = population->write();
  if (!held) sim::fatal("entity lock");
  // Marks add to whatever was changed while the lock was free. The entity lists in `taken` are
  // already gone, so the next save has to collect them from the population again.
  for (const ent::ChunkEntities& chunk : taken) (*held)->dirty_chunk(chunk.domain, chunk.chunk);
  return false;
}

bool save_domain_settings(world::World& world, domains::Shared* service) {
  // A world without a domain service has nothing to save, which counts as success.
  if (service == nullptr) return true;
  auto saved = world.sql_calls.time(
      "domain instances", [&] { return domains::save_domain_state(*service, world.db()); });
  // The result has two levels: the outer one tells whether the call failed, the inner bool whether
  // a success is to be reported. An inner false still answers true but leaves `save_failures`
  // alone.
  if (saved) {
    if (*saved) world.save_failures.succeeded(kDomainsSubject, kStateSavesTarget);
    return true;
  }
  world.save_failures.failed(kDomainsSubject, kStateSavesTarget,
                             "could not write the world's domain instances: " +
                                 orrvik_core::error_chain_line(saved.error()));
  return false;
}

}  // namespace orrvik_server::tick
