// Turning queued plan and schematic stamps into scripted writes, a budget at a time.
#include "server/plans/stamps.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/base/log.h"
#include "core/world/block.h"

namespace orrvik_server::plans {

namespace {

using orrvik_core::kAllCells;
using orrvik_core::kCellsPerBlock;
using orrvik_core::MaterialId;
using orrvik_core::proto::Edit;

/// `anchor` moved by the offset; none when a coordinate leaves the signed 32-bit range
/// (such a block is skipped rather than written somewhere it was never meant to go).
std::optional<BlockPos> stamp_target(BlockPos anchor, std::int64_t dx, std::int64_t dy,
                                     std::int64_t dz) {
  const std::int64_t at[3] = {anchor.x + dx, anchor.y + dy, anchor.z + dz};
  for (const std::int64_t v : at) {
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
  }
  return BlockPos{static_cast<std::int32_t>(at[0]), static_cast<std::int32_t>(at[1]),
                  static_cast<std::int32_t>(at[2])};
}

/// Whether every cell of the block has a signed 32-bit cell position (3·b to 3·b + 2); a
/// block beyond that cannot be written cell by cell without wrapping elsewhere.
bool stamp_cells_fit(BlockPos block) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min() / 3;
  constexpr std::int64_t kHigh = (std::numeric_limits<std::int32_t>::max() - 2) / 3;
  for (const std::int64_t v : {block.x, block.y, block.z}) {
    if (v < kLow || v > kHigh) return false;
  }
  return true;
}

/// One single-cell seed of `material` per cell of `mask`, in cell-index order.
void stamp_cell_seeds(BlockPos block, MaterialId material, std::uint32_t mask,
                      std::vector<Write>& out) {
  for (std::uint32_t i = 0; i < kCellsPerBlock; ++i) {
    if (((mask >> i) & 1u) != 0) out.push_back({Edit{Edit::SubNode{block.cell(i), material}}});
  }
}

}  // namespace

std::size_t Source::length() const {
  if (const auto* plan = std::get_if<Plan>(&value)) return plan->plan.entries.size();
  return std::get<Schematic>(value).blocks.size();
}

std::uint32_t Write::cost() const {
  if (const auto* merge = std::get_if<Merge>(&op)) {
    return static_cast<std::uint32_t>(std::popcount(merge->mask & kAllCells));
  }
  return 1;
}

bool Stamping::step_plan(const Names& names, const EditQueue& edits,
                         std::vector<Write>& out) const {
  out.clear();
  const auto& job = std::get<Source::Plan>(source.value);
  const orrvik_core::plan::PlanEntry& entry = job.plan.entries[progress];
  if (entry.slot >= job.plan.names.size()) return false;
  const std::string& name = job.plan.names[entry.slot];
  const std::optional<MaterialId> material = names.id_of(name);
  if (!material) {
    orrvik_core::log::debug("a stamped plan names a material nothing registered",
                            {{"material", name}});
    return false;
  }
  // A box of no extent has no positions (and reading one would divide by zero); an entry
  // without cells would clear the block it names. Neither comes out of a capture.
  const std::uint32_t sx = job.plan.size[0];
  const std::uint32_t sy = job.plan.size[1];
  const std::uint32_t mask = entry.mask & kAllCells;
  if (sx == 0 || sy == 0 || mask == 0) return false;
  const std::array<std::uint16_t, 3> in_box = {static_cast<std::uint16_t>(entry.index % sx),
                                               static_cast<std::uint16_t>(entry.index / sx % sy),
                                               static_cast<std::uint16_t>(entry.index / (sx * sy))};
  const std::optional<BlockPos> at = stamp_target(anchor, in_box[0], in_box[1], in_box[2]);
  if (!at) return false;

  if (!job.touched.contains(in_box)) {
    if (mask == kAllCells) {
      out.push_back({Edit{Edit::Block{*at, *material}}});
      return true;
    }
    // The edit queue takes a whole material only in its own shape and would refuse this
    // entry at every call, holding the job and every job behind it (a plan captured under
    // another mod set may hold such a mask): skip it instead.
    if (const auto shape = edits.whole_shape(*material); shape && *shape != mask) {
      orrvik_core::log::warn(
          "a stamped plan holds a whole material in a shape that is not its own; the block is "
          "skipped",
          {{"material", name}, {"x", at->x}, {"y", at->y}, {"z", at->z}});
      return false;
    }
    out.push_back({Edit{Edit::Partial{*at, *material, mask}}});
    return true;
  }
  // The block already holds an earlier entry's material: write cell by cell so it stays.
  // The edit queue refuses single cells of a whole material every time, which would hold
  // this job (and every job behind it) at this entry for good: skip it instead.
  if (edits.is_whole(*material)) {
    orrvik_core::log::warn(
        "a stamped plan names part of a whole material in a block it already wrote; a whole "
        "material is written as its own shape, so these cells are skipped",
        {{"material", name}, {"x", at->x}, {"y", at->y}, {"z", at->z}});
    return false;
  }
  if (!stamp_cells_fit(*at)) return false;
  stamp_cell_seeds(*at, *material, mask, out);
  return true;
}

void Stamping::touch() {
  auto* job = std::get_if<Source::Plan>(&source.value);
  if (job == nullptr) return;
  const orrvik_core::plan::PlanEntry& entry = job->plan.entries[progress];
  const std::uint32_t sx = job->plan.size[0];
  const std::uint32_t sy = job->plan.size[1];
  job->touched.insert({static_cast<std::uint16_t>(entry.index % sx),
                       static_cast<std::uint16_t>(entry.index / sx % sy),
                       static_cast<std::uint16_t>(entry.index / (sx * sy))});
}

bool schematic_writes(const orrvik_core::detgen::StampBlock& block, BlockPos anchor,
                      const Names& names, const EditQueue& edits, std::vector<Write>& out) {
  out.clear();
  const std::uint32_t mask = block.mask & kAllCells;
  if (mask == 0) return false;
  if (block.material != orrvik_core::material::kAir && names.name_of(block.material) == nullptr) {
    orrvik_core::log::debug("a stamped schematic names a material nothing registered",
                            {{"material", static_cast<unsigned>(block.material)}});
    return false;
  }
  const std::optional<BlockPos> at = stamp_target(anchor, block.dx, block.dy, block.dz);
  if (!at) return false;

  if (mask == kAllCells) {
    out.push_back({Edit{Edit::Block{*at, block.material}}});
    return true;
  }
  if (block.material == orrvik_core::material::kAir) {
    if (!stamp_cells_fit(*at)) return false;
    stamp_cell_seeds(*at, block.material, mask, out);
    return true;
  }
  if (edits.is_whole(block.material)) {
    orrvik_core::log::warn(
        "a stamped schematic names part of a whole material; a whole material is written as its "
        "own shape, with a full mask (Sub-Node Contract §7.5)",
        {{"material", static_cast<unsigned>(block.material)},
         {"x", at->x},
         {"y", at->y},
         {"z", at->z}});
    return false;
  }
  out.push_back({Merge{*at, block.material, mask}});
  return true;
}

Stamps::Stamps(std::shared_ptr<const Names> names) : names_(std::move(names)) {}

bool Stamps::enqueue(std::string_view domain, BlockPos anchor, Source source) {
  auto queue = queue_.lock();
  if (!queue || (*queue)->size() >= kMaxStampJobs) return false;
  (*queue)->push_back(Stamping{std::string(domain), std::move(source), 0, anchor});
  return true;
}

std::size_t Stamps::waiting() {
  auto queue = queue_.lock();
  return queue ? (*queue)->size() : 0;
}

std::uint64_t Stamps::pump(EditQueue& edits) {
  auto held = queue_.lock();
  if (!held) return 0;
  std::deque<Stamping>& queue = **held;
  std::uint32_t budget = kPumpBudget;
  std::uint64_t total = 0;
  std::vector<Write> writes;  // one entry's, reused

  while (!queue.empty()) {
    Stamping& job = queue.front();
    const std::size_t length = job.source.length();
    const bool is_plan = std::holds_alternative<Source::Plan>(job.source.value);
    while (job.progress < length) {
      if (budget == 0) return total;
      const bool writes_something =
          is_plan
              ? job.step_plan(*names_, edits, writes)
              : schematic_writes(std::get<Source::Schematic>(job.source.value).blocks[job.progress],
                                 job.anchor, *names_, edits, writes);
      if (!writes_something) {
        ++job.progress;
        continue;
      }
      std::uint32_t cost = 0;
      for (const Write& write : writes) cost += write.cost();
      if (cost > budget) return total;  // the entry waits for the next call, whole
      for (const Write& write : writes) {
        const bool accepted = std::visit(
            [&](const auto& op) {
              if constexpr (std::is_same_v<std::decay_t<decltype(op)>, Merge>) {
                return edits.queue_merge(job.domain, op.at, op.material, op.mask);
              } else {
                return edits.queue_seed(job.domain, op);
              }
            },
            write.op);
        // A refusal leaves the entry undone: it is offered again, from its first write.
        if (!accepted) return total;
        const std::uint32_t units = write.cost();
        budget -= std::min(units, budget);
        total += units;
      }
      if (is_plan) job.touch();
      ++job.progress;
    }
    orrvik_core::log::debug("a stamp is fully queued",
                            {{"domain", job.domain}, {"blocks", std::uint64_t{length}}});
    queue.pop_front();
    if (budget == 0) break;
  }
  return total;
}

}  // namespace orrvik_server::plans
