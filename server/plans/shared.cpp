// The plan service over the world lease: captures read resident chunks, stored plans are
// rows of the world database, stamps go to the stamping queue.
#include "server/plans/shared.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/world/block.h"

namespace orrvik_server::plans {

namespace {

using orrvik_core::plan::Plan;
using orrvik_core::plan::PlanError;
namespace plan_error = orrvik_core::plan::plan_error;

/// Adds one entry of `material` to `plan`, recorded by name ("engine:unknown" without one).
std::expected<void, PlanError> capture_entry(Plan& plan, const Names& names,
                                             std::array<std::uint16_t, 3> at,
                                             orrvik_core::MaterialId material, std::uint32_t mask) {
  // Null when the id has no name; the entry is then still recorded, under the fallback name, so
  // the block's shape is kept.
  const std::string* name = names.name_of(material);
  return plan.set(at[0], at[1], at[2],
                  name != nullptr ? std::string_view(*name) : orrvik_core::material::kUnknownName,
                  mask);
}

/// Adds the entries of one block: one per non-air material among its cells.
std::expected<void, PlanError> capture_block(Plan& plan, const Names& names,
                                             std::array<std::uint16_t, 3> at,
                                             const orrvik_core::BlockView& block) {
  using orrvik_core::kAllCells;
  using orrvik_core::material::kAir;
  // An air block returns success without an entry, so the plan holds nothing at that position.
  if (const auto* full = std::get_if<orrvik_core::BlockView::Full>(&block.kind)) {
    if (full->material == kAir) return {};
    return capture_entry(plan, names, at, full->material, kAllCells);
  }
  if (const auto* partial = std::get_if<orrvik_core::BlockView::Partial>(&block.kind)) {
    if (partial->material == kAir) return {};
    // Masking drops bits beyond the block's cells before they reach the plan.
    return capture_entry(plan, names, at, partial->material, partial->mask & kAllCells);
  }
  // `std::get` throws on any other alternative, so a new kind of block needs its own branch above
  // this line.
  const auto& cells = std::get<orrvik_core::BlockView::Mixed>(block.kind).cells;
  std::uint32_t covered = 0;  // cells already recorded with their material
  for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
    // Each material is recorded once, at its first cell. With stone in cells 0 and 3 and dirt in
    // cell 1, i = 0 records stone with mask 0b1001, i = 1 records dirt with 0b0010, and i = 3 is
    // skipped as covered.
    if (cells[i] == kAir || ((covered >> i) & 1u) != 0) continue;
    std::uint32_t mask = 0;
    // Starting at `i` misses nothing: an earlier cell of the same material would already have
    // covered this one.
    for (std::uint32_t j = i; j < orrvik_core::kCellsPerBlock; ++j) {
      if (cells[j] == cells[i]) mask |= 1u << j;
    }
    covered |= mask;
    if (auto added = capture_entry(plan, names, at, cells[i], mask); !added) return added;
  }
  return {};
}

}  // namespace

// Members are initialised in the order they are declared, so `names_` must be declared before
// `stamps_`; otherwise `stamps` would already be moved from, and null, when its names are read.
Shared::Shared(std::shared_ptr<lease::WorldSlot> world, std::shared_ptr<Stamps> stamps)
    : world_(std::move(world)), names_(stamps->names()), stamps_(std::move(stamps)) {}

// Copies the box between two corners, given in either order and both included. It is all or
// nothing: the first block that fails drops the plan built so far. `held` stays in scope to the
// end, so the world cannot be swapped out while its chunks are read.
std::expected<Plan, PlanError> Shared::capture(std::string_view domain, BlockPos first,
                                               BlockPos second) {
  auto held = world_->lock();
  if (!held || !(*held)->has_value()) return std::unexpected(PlanError(plan_error::NoWorld{}));
  const world::World& world = ***held;

  const std::array<std::int32_t, 3> a = {first.x, first.y, first.z};
  const std::array<std::int32_t, 3> b = {second.x, second.y, second.z};
  std::array<std::int32_t, 3> low{};
  Plan plan;
  static constexpr const char* kAxes[3] = {"x", "y", "z"};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    low[axis] = std::min(a[axis], b[axis]);
    // Worked in 64 bits because the corners may lie at opposite ends of the 32-bit range, where
    // the side reaches 4294967296. The 1 counts both ends: from 5 to 7 is 3 blocks.
    const std::int64_t side = std::int64_t{std::max(a[axis], b[axis])} - low[axis] + 1;
    if (side > orrvik_core::plan::kMaxCaptureSide) {
      // The error carries a 32-bit length, so a longer side is reported as the largest value that
      // fits.
      const auto length = static_cast<std::uint32_t>(
          std::min<std::int64_t>(side, std::numeric_limits<std::uint32_t>::max()));
      return std::unexpected(PlanError(plan_error::TooBig{kAxes[axis], length}));
    }
    // The narrowing keeps the value only while `kMaxCaptureSide` fits 16 bits; the loop counters
    // below rely on the same limit.
    plan.size[axis] = static_cast<std::uint16_t>(side);
  }

  // An unknown domain gives null here and is then reported as `NotLoaded` at the low corner, not
  // as an error of its own.
  const world::Space* space = world.find_space(domain);
  const orrvik_core::Chunk* chunk = nullptr;  // the chunk of the block before, while resident
  for (std::uint16_t z = 0; z < plan.size[2]; ++z) {
    for (std::uint16_t y = 0; y < plan.size[1]; ++y) {
      for (std::uint16_t x = 0; x < plan.size[0]; ++x) {
        const BlockPos at{low[0] + x, low[1] + y, low[2] + z};
        // `x` runs innermost, so the map is searched only when a row crosses into another chunk: a
        // row from x = 10 to 29 touches chunks 0 and 1 and searches at most twice.
        if (chunk == nullptr || chunk->pos() != at.chunk()) {
          chunk = nullptr;
          if (space != nullptr) {
            const auto found = space->chunks.find(at.chunk());
            if (found != space->chunks.end()) chunk = &found->second;
          }
          if (chunk == nullptr) {
            return std::unexpected(PlanError(plan_error::NotLoaded{{at.x, at.y, at.z}}));
          }
        }
        // The entry's position counts from the low corner, so the plan does not depend on where it
        // was captured.
        auto added = capture_block(plan, *names_, {x, y, z}, chunk->get_block_local(at.local()));
        if (!added) return std::unexpected(std::move(added.error()));
      }
    }
  }
  return plan;
}

bool Shared::save(std::string_view mod_id, std::string_view name, const Plan& plan) {
  auto held = world_->lock();
  if (!held || !(*held)->has_value()) return false;
  auto saved = (**held)->save_plan(mod_id, name, plan);
  if (!saved) {
    // The plan name is a mod's text: quoted short and escaped, so that it can neither forge
    // log lines nor fill them.
    orrvik_core::log::error(fmt::format("could not save plan {} for mod `{}`: {}",
                                        orrvik_core::log::quote_script_text(name), mod_id,
                                        orrvik_core::log::escape_control(saved.error().message())),
                            {{"mod_id", mod_id}});
    return false;
  }
  return true;
}

// None stands for no open world as well as for a failed read; neither is logged here.
std::optional<Plan> Shared::load(std::string_view mod_id, std::string_view name) {
  auto held = world_->lock();
  if (!held || !(*held)->has_value()) return std::nullopt;
  auto loaded = (**held)->load_plan(mod_id, name);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

// An empty list may also mean that no world is open or that the read failed.
std::vector<std::string> Shared::names(std::string_view mod_id) {
  auto held = world_->lock();
  if (!held || !(*held)->has_value()) return {};
  auto names = (**held)->plan_names(mod_id);
  if (!names) return {};
  return std::move(*names);
}

// True needs both a delete that ran without error and its own answer of true.
bool Shared::forget(std::string_view mod_id, std::string_view name) {
  auto held = world_->lock();
  if (!held || !(*held)->has_value()) return false;
  auto deleted = (**held)->delete_plan(mod_id, name);
  return deleted && *deleted;
}

// Takes no world lock: the plan is moved into the queue, and the result is the queue's answer, not
// word that blocks were placed.
bool Shared::stamp(std::string_view domain, BlockPos anchor, Plan plan) {
  return stamps_->enqueue(domain, anchor, Source{Source::Plan{std::move(plan), {}}});
}

bool Shared::stamp_schematic(std::string_view domain, BlockPos root,
                             std::vector<orrvik_core::plan::StampBlock> blocks) {
  return stamps_->enqueue(domain, root, Source{Source::Schematic{std::move(blocks)}});
}

}  // namespace orrvik_server::plans
