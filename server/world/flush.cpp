// The flushes of world state beside the block chunks.
#include "server/world/flush.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "server/endpoint/shared.h"
#include "server/world/world.h"

namespace orrvik_server::handle {

namespace log = orrvik_core::log;
namespace persist = orrvik_core::persist;

namespace {

constexpr log::Target kHandleTarget{"orrvik_server::handle"};

// The entries' chunks grouped by domain, domains in byte order, chunks in list order.
template <class Entry, class Chunk>
std::map<std::string, std::vector<Chunk>> by_domain(std::vector<Entry> entries) {
  // The map's string keys give the byte order of domains, and appending keeps list order within
  // each. Entries b1, a1, b2 become a: [a1] and b: [b1, b2].
  std::map<std::string, std::vector<Chunk>> domains;
  for (Entry& entry : entries) domains[entry.domain].push_back(std::move(entry.chunk));
  return domains;
}

// Writes each domain's chunks with `write` in its own timed call; stops at the first
// failure.
template <class Entry, class Chunk, class Write>
persist::WorldResult<std::size_t> save_by_domain(world::World& world,
                                                 std::vector<Entry> entries,
                                                 std::string_view label, Write write) {
  std::size_t written = 0;
  // The template arguments are spelled out because `Chunk` appears only in the return type of
  // `by_domain` and cannot be deduced. The grouped map is a temporary that lives until the loop
  // ends, so `domain` and `chunks` stay valid during each write. An empty list makes no write and
  // answers 0.
  for (const auto& [domain, chunks] : by_domain<Entry, Chunk>(std::move(entries))) {
    auto saved = world.sql_calls.time(label, [&] { return write(domain, chunks); });
    // The error replaces the count, so the caller does not learn how many chunks of earlier
    // domains were written.
    if (!saved) return std::unexpected(std::move(saved.error()));
    written += chunks.size();
  }
  return written;
}

}  // namespace

bool save_time_of_day(world::World& world, const transport::endpoint::Shared& shared) {
  constexpr std::string_view kSubject = "the time of day";
  // Relaxed order is enough here: the load needs one untorn value and does not rely on it to make
  // other memory visible.
  const auto bytes =
      orrvik_core::le_bytes<std::uint64_t>(shared.time_of_day.load(std::memory_order_relaxed));
  auto saved = world.sql_calls.time(
      "time of day", [&] { return world.db().set_meta(persist::meta_key::kTimeOfDay, bytes); });
  if (saved) {
    // Success is reported under the same subject and target as failure, so both outcomes concern
    // one entry; changing `kSubject` in one call alone would split them.
    world.save_failures.succeeded(kSubject, kHandleTarget);
    return true;
  }
  world.save_failures.failed(
      kSubject, kHandleTarget,
      "could not save the time of day: " + orrvik_core::error_chain_line(saved.error()));
  return false;
}

// The lambda only picks the database call for fluid; grouping, timing and stopping at an error
// come from `save_by_domain`. The list is taken by value so that its chunks can be moved into the
// groups.
persist::WorldResult<std::size_t> save_fluid_by_domain(world::World& world,
                                                       std::vector<FluidSave> chunks) {
  return save_by_domain<FluidSave, persist::ChunkFluid>(
      world, std::move(chunks), "save fluid",
      [&](std::string_view domain, const std::vector<persist::ChunkFluid>& batch) {
        return world.db().save_chunk_fluid_batch_in(domain, batch);
      });
}

persist::WorldResult<std::size_t> save_entities_by_domain(world::World& world,
                                                          std::vector<EntitySave> chunks) {
  return save_by_domain<EntitySave, persist::ChunkEntities>(
      world, std::move(chunks), "save entities",
      [&](std::string_view domain, const std::vector<persist::ChunkEntities>& batch) {
        return world.db().save_chunk_entities_batch_in(domain, batch);
      });
}

}  // namespace orrvik_server::handle
