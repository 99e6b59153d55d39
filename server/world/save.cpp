// The resident world's write path and its level-of-detail summaries: batched saving of
// dirty chunks, closing, and summary chains stored, computed or generated.
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "core/rules/lod.h"
#include "core/persist/schema.h"
#include "server/world/world.h"

namespace orrvik_server::world {

namespace log = orrvik_core::log;
namespace lod = orrvik_core::lod;
namespace world_error = orrvik_core::persist::world_error;
using orrvik_core::persist::ChunkBlob;
using Clock = std::chrono::steady_clock;

WorldResult<std::uint64_t> World::save_batch(std::string_view domain,
                                             std::span<const ChunkPos> batch, const Space& space) {
  return sql_calls.time("save chunk batch", [&]() -> WorldResult<std::uint64_t> {
    // Encoded before the transaction begins, so the write lock is held only for the SQL.
    std::vector<ChunkBlob> rows;
    rows.reserve(batch.size());
    for (const ChunkPos& pos : batch) {
      const auto found = space.chunks.find(pos);
      if (found == space.chunks.end()) {
        log::warn("a dirty chunk was evicted before it could be saved",
                  {{"domain", domain}, {"pos", orrvik_core::coord_field(pos)}});
        continue;
      }
      rows.push_back({pos, ORRVIK_TRY(db_.encode(domain, pos, found->second))});
    }
    ORRVIK_TRY(db_.save_chunk_blobs(domain, rows));
    return rows.size();
  });
}

SaveReport World::save_dirty_within(std::chrono::nanoseconds budget) {
  const Clock::time_point start = Clock::now();
  SaveReport report;
  for (auto& [domain, space] : spaces_) {
    if (space.dirty.empty()) continue;
    if (report.saved > 0 && Clock::now() - start >= budget) {
      report.left += space.dirty.size();
      continue;
    }
    std::vector<ChunkPos> batch = std::move(space.dirty);
    space.dirty.clear();
    if (batch.size() > kSaveBatch) {
      space.dirty.assign(batch.begin() + kSaveBatch, batch.end());
      batch.resize(kSaveBatch);
      report.left += space.dirty.size();
    }
    auto written = save_batch(domain, batch, space);
    const std::string subject = fmt::format("chunks of domain `{}`", domain);
    if (written) {
      report.saved += *written;
      save_failures.succeeded(subject, log::kDefaultTarget);
      continue;
    }
    save_failures.failed(subject, log::kDefaultTarget,
                         fmt::format("could not save {} chunks: {}", batch.size(),
                                     orrvik_core::error_chain_line(written.error())),
                         {{"domain", domain}});
    // Taken back after the ones not taken, so nothing of the batch is lost.
    space.dirty.insert(space.dirty.end(), batch.begin(), batch.end());
    report.left += batch.size();
  }
  return report;
}

WorldResult<void> World::close(World world) {
  // The largest duration: no pass stops for time.
  constexpr auto kNoLimit = std::chrono::nanoseconds::max();
  // The last attempt: each of its failures is named.
  world.save_failures.report_every_failure();
  SaveReport pass = world.save_dirty_within(kNoLimit);
  while (pass.left > 0 && pass.saved > 0) pass = world.save_dirty_within(kNoLimit);

  auto checkpoint = orrvik_core::persist::schema::checkpoint_passive(world.db_.connection());
  {
    // Dropping the handle closes the connection, whatever happened above.
    World closing = std::move(world);
  }
  if (pass.left > 0) {
    // A stop that lost edits is never reported as clean.
    if (!checkpoint) {
      log::error("could not checkpoint the world database: " + checkpoint.error().message());
    }
    const std::string lost = fmt::format("dirty chunks left unsaved at close: {}", pass.left);
    return std::unexpected(
        WorldError(world_error::Sql{}, orrvik_core::make_source(orrvik_core::TextError(lost))));
  }
  if (!checkpoint) return std::unexpected(WorldError(std::move(checkpoint).error()));
  return {};
}

namespace {

/// The encoded chain whose every level holds `sample` (a world id) alone. The chains of the
/// few such samples a thread meets (air, stone, sea water) are encoded once and kept: a
/// generation worker meets one for every sky or solid chunk.
SummaryChain uniform_chain(MaterialId sample) {
  constexpr std::size_t kKept = 16;
  thread_local std::vector<std::pair<MaterialId, SummaryChain>> kept;
  for (const auto& [id, chain] : kept) {
    if (id == sample) return chain;
  }
  SummaryChain chain;
  for (std::uint8_t level = lod::kMinLevel; level <= lod::kMaxLevel; ++level) {
    chain.emplace_back(level, lod::codec::encode(lod::Summary::uniform(level, sample)));
  }
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.emplace_back(sample, chain);
  return chain;
}

}  // namespace

SummaryChain World::encode_chain(const Chunk& chunk, const FluidLayer& fluid,
                                 const orrvik_core::fluid::Fluids& fluids,
                                 const orrvik_core::persist::MaterialMap& map) {
  if (const auto sample = lod::Summary::uniform_wet(chunk, fluid, fluids)) {
    // Material 1 is "engine:unknown" in every world.
    return uniform_chain(map.is_identity() ? *sample : map.to_world(*sample).value_or(1));
  }
  // Kept between calls: a generation worker encodes a chain for every chunk it makes.
  thread_local lod::ChainSamples samples;
  lod::Summary::chain_wet_into(chunk, fluid, fluids, samples);
  SummaryChain chain;
  chain.reserve(lod::kMaxLevel);
  thread_local std::vector<MaterialId> translated;
  for (std::uint8_t level = lod::kMinLevel; level <= lod::kMaxLevel; ++level) {
    const std::span<const MaterialId> level_samples = samples.level(level);
    if (map.is_identity()) {
      chain.emplace_back(level, lod::codec::encode_samples(level, level_samples));
      continue;
    }
    translated.assign(level_samples.begin(), level_samples.end());
    // Material 1 is "engine:unknown" in every world.
    for (MaterialId& id : translated) id = map.to_world(id).value_or(1);
    chain.emplace_back(level, lod::codec::encode_samples(level, translated));
  }
  return chain;
}

WorldResult<std::optional<std::vector<std::uint8_t>>> World::summary_stored(std::string_view domain,
                                                                            std::uint8_t level,
                                                                            const ChunkPos& pos) {
  if (level < lod::kMinLevel || level > lod::kMaxLevel) {
    return std::unexpected(WorldError(world_error::NoSuchLevel{level}));
  }
  ORRVIK_TRY(check_voxels(domain));
  const Space* space = find_space(domain);
  // A stored summary of a dirty chunk is stale.
  if (space == nullptr || !space->is_dirty(pos)) {
    auto stored = ORRVIK_TRY(
        sql_calls.time("load summary", [&] { return db_.load_summary(domain, level, pos); }));
    if (stored) return stored;
  }
  const FluidLayer fluid = ORRVIK_TRY(sql_calls.time("load fluid", [&] {
                             return db_.load_chunk_fluid_in(domain, pos);
                           })).value_or(FluidLayer());
  SummaryChain chain;
  if (const Chunk* chunk = resident(domain, pos)) {
    chain = encode_chain(*chunk, fluid, fluids, db_.materials());
  } else {
    auto loaded =
        ORRVIK_TRY(sql_calls.time("load chunk", [&] { return db_.load_chunk_in(domain, pos); }));
    if (!loaded) return std::nullopt;
    chain = encode_chain(*loaded, fluid, fluids, db_.materials());
  }
  return ORRVIK_TRY(adopt_summaries(domain, level, pos, chain));
}

WorldResult<std::vector<std::uint8_t>> World::summary(std::string_view domain, std::uint8_t level,
                                                      const ChunkPos& pos, ChunkSource& source) {
  auto stored = ORRVIK_TRY(summary_stored(domain, level, pos));
  if (stored) return std::move(*stored);
  // Generated only to be summarised: not adopted, not dirty, never saved.
  const GeneratedChunk generated = source.generate_with_fluid(domain, pos, seed_);
  const SummaryChain chain =
      encode_chain(generated.chunk, generated.fluid, fluids, db_.materials());
  return adopt_summaries(domain, level, pos, chain);
}

WorldResult<std::vector<std::uint8_t>> World::adopt_summaries(std::string_view domain,
                                                              std::uint8_t level,
                                                              const ChunkPos& pos,
                                                              const SummaryChain& chain) {
  const auto entry =
      std::find_if(chain.begin(), chain.end(), [&](const auto& row) { return row.first == level; });
  if (entry == chain.end()) return std::unexpected(WorldError(world_error::NoSuchLevel{level}));
  std::vector<std::uint8_t> bytes = entry->second;
  const Space* space = find_space(domain);
  if (space != nullptr && space->is_dirty(pos)) return bytes;
  ORRVIK_TRY(
      sql_calls.time("save summaries", [&] { return db_.save_summaries(domain, pos, chain); }));
  return bytes;
}

}  // namespace orrvik_server::world
