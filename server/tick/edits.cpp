// The tick's "edits" phase: saves pending identity changes, then brings the block writes
// queued since the last tick into the world (the scripted seeds and the connections'
// edits), each landed write sent as `BlockEdit`, waking the fluid around it and noted
// for the relight. Also the steps the world-side phases share (world_steps.h).
#include <algorithm>
#include <bit>
#include <utility>

#include "core/base/log.h"
#include "core/world/block.h"
#include "core/rules/place.h"
#include "core/session/registry.h"
#include "core/persist/session_store.h"
#include "server/plans/stamps.h"
#include "net/runtime/mutex.h"
#include "server/endpoint/fatal.h"
#include "server/tick/context.h"
#include "server/tick/world_steps.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

namespace log = orrvik_core::log;
namespace ep = transport::endpoint;
using orrvik_core::CellMaterials;
using orrvik_core::kAllCells;
using orrvik_core::proto::Edit;
using orrvik_core::proto::ServerMessage;

// ---- Shared steps ----

BlockPos edit_block(const Edit& edit) {
  if (const auto* cell = std::get_if<Edit::SubNode>(&edit.value)) return cell->at.block();
  if (const auto* block = std::get_if<Edit::Block>(&edit.value)) return block->at;
  return std::get<Edit::Partial>(edit.value).at;
}

void touch_fluid(const fluid::SharedPonds& ponds, std::string_view domain, const BlockPos& pos) {
  auto held = ponds->write();
  if (!held) sim::fatal("fluid lock");
  (*held)->of(domain).solver.touch(pos);
}

namespace {

constexpr std::string_view kMergeIntoWhole =
    "a mod's merge named a block that holds a whole material; nothing is written into one "
    "(Sub-Node Contract §7.5)";
// The stored text keeps its run of spaces.
constexpr std::string_view kWholeOverGround =
    "a mod wrote a whole material over one standing in ground that fills every cell of       "
    "       its shape; nothing was written (Sub-Node Contract §7.5)";

void edits_debug(std::string_view message, log::Fields fields = {}) {
  log::write(log::Level::Debug, kTickTarget, message, fields);
}

/// Step 1: writes the registry's unsaved changes, unless someone else holds it now.
void flush_identities(ep::Shared& endpoint, world::World& world) {
  auto registry = endpoint.identities().try_lock();
  if (!registry || !(*registry)->is_dirty()) return;
  auto flushed = world.sql_calls.time(
      "identities", [&] { return orrvik_core::session::store::flush(world.db(), **registry); });
  constexpr std::string_view kSubject = "identity changes";
  if (flushed) {
    world.save_failures.succeeded(kSubject, kTickTarget);
    return;
  }
  world.save_failures.failed(
      kSubject, kTickTarget,
      "could not persist identity changes: " + orrvik_core::error_chain_line(flushed.error()));
}

/// The cells of `cells` that hold a whole material (`whole`) and those that hold ground:
/// a non-air material that is not whole.
struct SeedCellKinds {
  std::uint32_t whole = 0;
  std::uint32_t ground = 0;
};

SeedCellKinds seed_cell_kinds(const ep::Shared& endpoint, const CellMaterials& cells) {
  SeedCellKinds out;
  for (std::uint32_t i = 0; i < cells.size(); ++i) {
    if (cells[i] == orrvik_core::material::kAir) continue;
    (endpoint.is_whole(cells[i]) ? out.whole : out.ground) |= 1u << i;
  }
  return out;
}

std::vector<Edit> seed_writes_or_none(
    std::expected<std::vector<Edit>, orrvik_core::place::Refusal> plan) {
  // `place::writes` never replaces a filled cell; a write that would is left out whole.
  return plan ? std::move(*plan) : std::vector<Edit>{};
}

/// The edits of a merge seed: the material merged into the named cells, the block's
/// other cells kept; nothing into a block holding a whole material.
std::vector<Edit> merge_edits(Context& context, world::World& world, std::string_view domain,
                              const ep::Seed::Merge& merge) {
  auto cells = world.block_cells(domain, merge.at, context.generator);
  if (!cells) {
    edits_debug("a mod's merge could not read its block: " + cells.error().message());
    return {};
  }
  const SeedCellKinds kinds = seed_cell_kinds(context.endpoint, *cells);
  if (kinds.whole != 0) {
    log::warn(kTickTarget, kMergeIntoWhole,
              {{"x", merge.at.x}, {"y", merge.at.y}, {"z", merge.at.z}});
    return {};
  }
  const std::uint32_t occupied = kinds.ground;
  const bool sole = std::ranges::all_of(*cells, [&](MaterialId m) {
    return m == orrvik_core::material::kAir || m == merge.material;
  });
  return seed_writes_or_none(
      orrvik_core::place::writes(merge.at, merge.mask, merge.material, occupied, sole));
}

/// The edits of a write seed. A whole material written over a whole material that stands
/// in ground takes only the cells the ground leaves free, and what is left of the old one
/// outside the new shape is cleared.
std::vector<Edit> write_edits(Context& context, world::World& world, std::string_view domain,
                              const Edit& edit) {
  const auto* cell = std::get_if<Edit::SubNode>(&edit.value);
  if (cell != nullptr) return {edit};
  const auto* partial = std::get_if<Edit::Partial>(&edit.value);
  const BlockPos at = edit_block(edit);
  const MaterialId material =
      partial != nullptr ? partial->material : std::get<Edit::Block>(edit.value).material;
  if (!context.endpoint.is_whole(material)) return {edit};
  auto cells = world.block_cells(domain, at, context.generator);
  if (!cells) return {edit};
  const SeedCellKinds kinds = seed_cell_kinds(context.endpoint, *cells);
  if (kinds.whole == 0 || kinds.ground == 0) return {edit};
  const std::uint32_t written = partial != nullptr ? partial->mask & kAllCells : kAllCells;
  const std::uint32_t free = written & ~kinds.ground;
  if (free == 0) {
    log::warn(
        kTickTarget, kWholeOverGround,
        {{"x", at.x}, {"y", at.y}, {"z", at.z}, {"material", static_cast<unsigned>(material)}});
    return {};
  }
  std::vector<Edit> edits;
  for (std::uint32_t left = kinds.whole & ~written; left != 0; left &= left - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(left));
    edits.push_back(Edit{Edit::SubNode{at.cell(i), orrvik_core::material::kAir}});
  }
  for (Edit& write :
       seed_writes_or_none(orrvik_core::place::writes(at, free, material, kinds.ground, false))) {
    edits.push_back(std::move(write));
  }
  return edits;
}

/// Step 3: the scripted writes, in queue order, each in its own domain.
void apply_seeds(Context& context, world::World& world, Working& working) {
  for (ep::QueuedSeed& queued : context.endpoint.drain_seeds()) {
    const std::string& domain = queued.domain;
    std::vector<Edit> edits;
    if (const auto* merge = std::get_if<ep::Seed::Merge>(&queued.seed.value)) {
      edits = merge_edits(context, world, domain, *merge);
    } else {
      edits =
          write_edits(context, world, domain, std::get<ep::Seed::Write>(queued.seed.value).edit);
    }
    for (Edit& edit : edits) {
      auto applied = world.apply(domain, edit, context.generator);
      if (!applied) {
        edits_debug("an operator edit would not apply: " + applied.error().message());
        continue;
      }
      const BlockPos block = edit_block(edit);
      working.edited_blocks.emplace_back(domain, block);
      touch_fluid(context.ponds, domain, block);
      // The stacks the write displaced are nobody's: dropped.
      context.endpoint.broadcast_in(domain,
                                    ServerMessage::BlockEdit{std::move(edit), std::nullopt});
    }
  }
}

/// Step 2: the next blocks of the queued plan stamps join the seed queue, so that they land
/// in this same tick.
void pump_stamps(Context& context) {
  plans::Stamps* stamps = context.services.stamps.get();
  if (stamps == nullptr) return;
  const std::uint64_t blocks = stamps->pump(context.endpoint);
  if (blocks == 0) return;
  edits_debug("stamping a plan", {{"blocks", blocks}, {"waiting", stamps->waiting()}});
}

/// Step 4: the connections' edits, always in "overworld". No client message queues one
/// (the session refuses the retired `BlockDelta`); only the engine's own code could.
void apply_connection_edits(Context& context, world::World& world, Working& working) {
  const std::string domain(ep::kOverworld);
  for (ep::QueuedEdit& queued : context.endpoint.drain_edits()) {
    auto applied = world.apply(domain, queued.edit, context.generator);
    if (!applied) {
      edits_debug("rejected an edit: " + applied.error().message(),
                  {{"actor", queued.player.short_form()}});
      continue;
    }
    const BlockPos block = edit_block(queued.edit);
    working.edited_blocks.emplace_back(domain, block);
    touch_fluid(context.ponds, domain, block);
    context.endpoint.credit(queued.player, std::move(applied->removed));
    context.endpoint.broadcast(ServerMessage::BlockEdit{std::move(queued.edit), queued.player});
  }
}

}  // namespace

void edits_phase(Context& context, world::World& world, Working& working, std::uint64_t /*tick*/) {
  flush_identities(context.endpoint, world);
  pump_stamps(context);
  apply_seeds(context, world, working);
  apply_connection_edits(context, world, working);
}

}  // namespace orrvik_server::tick
