// The tick's "digging" phase: every dig under way advances one tick. It finds what the dig
// bites into, asks the mods when the dig begins and at its first chip, removes the cells
// that came loose, pays the player their yield, tells the domain and wakes the fluid.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/world/block.h"
#include "core/rules/dig.h"
#include "core/inventory/stack.h"
#include "server/tick/context.h"
#include "server/tick/player_edits.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

namespace {

namespace ep = transport::endpoint;
namespace dig = orrvik_core::dig;
namespace log = orrvik_core::log;
namespace vm = orrvik_core::script::vm;
using orrvik_core::CellMaterials;
using orrvik_core::SubNodePos;
using orrvik_core::inventory::Stack;
using orrvik_core::proto::Edit;

constexpr MaterialId kDigAir = orrvik_core::material::kAir;
/// A single cell's share of a block's hardness, and the least hardness a cell counts with.
constexpr float kCellShare = 0.074074075f;  // 2 / 27
constexpr float kLeastCellHardness = 0.0001f;
/// Hardness of a material without a registered one.
constexpr float kDefaultHardness = 0.75f;

/// What one dig bites into this tick.
struct DigTarget {
  MaterialId material = 0;  // the dig's material
  std::uint32_t cells = 0;  // the dig's cell count
  CellMaterials block{};    // the target block's cells (block and whole mode)
  bool block_read = false;  // `block` holds the block
};

vm::Brush brush_of(std::uint8_t mode) {
  if (mode == dig::kModeSubnode) return vm::Brush::Subnode;
  if (mode == dig::kModeWhole) return vm::Brush::Whole;
  return vm::Brush::Block;
}

std::optional<MaterialId> read_cell(Context& context, world::World& world, std::string_view domain,
                                    const SubNodePos& cell) {
  auto chunk = world.chunk(domain, cell.chunk(), context.generator);
  if (!chunk) return std::nullopt;
  return (*chunk)->get_subnode(cell);
}

/// The dig's material and cell count, none when there is nothing to dig.
std::optional<DigTarget> find_dig_target(Context& context, world::World& world,
                                         std::string_view domain, const SubNodePos& cell,
                                         std::uint8_t mode) {
  const ep::Shared& shared = context.endpoint;
  DigTarget target;
  if (mode == dig::kModeBlock) {
    auto cells = world.block_cells(domain, cell.block(), context.generator);
    if (!cells) return std::nullopt;
    target.block = *cells;
    target.block_read = true;
    for (const MaterialId m : target.block) {
      if (m == kDigAir || shared.whole_materials.contains(m)) continue;
      if (target.cells == 0) target.material = m;
      ++target.cells;
    }
    if (target.cells == 0) return std::nullopt;
    return target;
  }
  const auto material = read_cell(context, world, domain, cell);
  if (!material || *material == kDigAir) return std::nullopt;
  target.material = *material;
  target.cells = 1;
  return target;
}

/// The block view of 27 cells, in its canonical form.
orrvik_core::BlockView view_of_cells(const CellMaterials& cells) {
  MaterialId first = kDigAir;
  std::uint32_t mask = 0;
  bool single = true;
  for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
    if (cells[i] == kDigAir) continue;
    if (first == kDigAir) first = cells[i];
    single = single && cells[i] == first;
    mask |= 1u << i;
  }
  if (!single) return orrvik_core::BlockView(orrvik_core::BlockView::Mixed{cells});
  if (mask == 0 || mask == orrvik_core::kAllCells) {
    return orrvik_core::BlockView(orrvik_core::block::Full{first});
  }
  return orrvik_core::BlockView(orrvik_core::block::Partial{first, mask});
}

float dig_hardness(const ep::Shared& shared, const DigTarget& target, std::uint8_t mode) {
  if (mode == dig::kModeSubnode) {
    const auto it = shared.hardness.find(target.material);
    float h = it == shared.hardness.end() ? kDefaultHardness : it->second.hardness;
    if (!std::isfinite(h) || h < kLeastCellHardness) h = kLeastCellHardness;
    return h * kCellShare;
  }
  if (mode == dig::kModeWhole) {
    return shared.block_hardness_of(
        orrvik_core::BlockView(orrvik_core::block::Full{target.material}));
  }
  CellMaterials diggable = target.block;
  for (MaterialId& m : diggable) {
    if (shared.whole_materials.contains(m)) m = kDigAir;
  }
  return shared.block_hardness_of(view_of_cells(diggable));
}

/// The edits of this tick's bites; for a whole dig `whole_yield` becomes its 27 units.
std::vector<Edit> bites_of(Context& context, world::World& world, const ep::DigInProgress& d,
                           const Standing& standing, const DigTarget& target, std::uint8_t mode,
                           std::uint32_t loosened) {
  const ep::Shared& shared = context.endpoint;
  std::vector<Edit> bites;
  const BlockPos block = d.target.block();
  if (mode == dig::kModeSubnode) {
    bites.push_back(Edit{Edit::SubNode{d.target, kDigAir}});
    return bites;
  }
  auto read = world.block_cells(standing.domain, block, context.generator);
  if (!read) return bites;
  const CellMaterials& cells = *read;
  if (mode == dig::kModeWhole) {
    const bool only_material = std::ranges::all_of(
        cells, [&](MaterialId m) { return m == kDigAir || m == target.material; });
    if (only_material) {
      bites.push_back(Edit{Edit::Block{block, kDigAir}});
      return bites;
    }
    for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
      if (cells[i] == target.material) bites.push_back(Edit{Edit::SubNode{block.cell(i), kDigAir}});
    }
    return bites;
  }
  // Block mode: the loose cells crumble in an order that starts on the digger's side.
  std::array<double, 3> toward = {0.0, 1.0, 0.0};
  const auto eye = eye_cells(standing);
  const std::array<std::int32_t, 3> b = {block.x, block.y, block.z};
  for (std::size_t a = 0; a < 3; ++a) {
    toward[a] = eye[a] / orrvik_core::kBlockCells - (static_cast<double>(b[a]) + 0.5);
  }
  const auto order = dig::crumble_order(context.endpoint.seed.load(), b, toward);
  for (const std::uint8_t i : order) {
    if (bites.size() >= loosened) break;
    const MaterialId m = cells[i];
    if (m == kDigAir || shared.whole_materials.contains(m)) continue;
    bites.push_back(Edit{Edit::SubNode{block.cell(i), kDigAir}});
  }
  return bites;
}

/// What the bites remove, one unit per cell grouped by material (27 units for a whole dig).
std::vector<Stack> bitten_stacks(world::World& world, Context& context, std::string_view domain,
                                 const std::vector<Edit>& bites, const DigTarget& target,
                                 std::uint8_t mode) {
  if (mode == dig::kModeWhole) return {Stack::of(target.material, orrvik_core::kCellsPerBlock)};
  std::map<MaterialId, std::uint32_t> units;
  for (const Edit& bite : bites) {
    const auto& cell = std::get<Edit::SubNode>(bite.value).at;
    const auto material = read_cell(context, world, domain, cell);
    if (material && *material != kDigAir) ++units[*material];
  }
  std::vector<Stack> stacks;
  for (const auto& [material, n] : units) stacks.push_back(Stack::of(material, n));
  return stacks;
}

void stop_dig(ep::Shared& shared, const PlayerUuid& player) {
  shared.set_dig(player, std::nullopt);
}

/// Asks one dig hook with the world lent; a refusal stops the dig and tells its reason when
/// it is a non-empty text. Answers the outcome, none after a refusal.
std::optional<vm::HookOutcome> ask_dig_hook(Context& context, world::World& world,
                                            const PlayerUuid& player, std::string_view hook,
                                            std::string_view list, std::string_view failure,
                                            const vm::DigEvent& event) {
  auto outcome = ask_mods(context, world, failure,
                          [&](vm::ScriptVm& v) { return v.run_dig_hook(hook, list, event); });
  if (outcome.proceed) return outcome;
  stop_dig(context.endpoint, player);
  tell_reason(context.endpoint, player, outcome.reason);
  return std::nullopt;
}

void advance_one(Context& context, world::World& world, Working& working,
                 const ep::DigInProgress& d) {
  ep::Shared& shared = context.endpoint;
  // A player without a body has no domain and no reach: its dig is dropped.
  const auto standing = standing_of(shared, d.player);
  if (!standing) return;
  const std::string& domain = standing->domain;

  std::uint8_t mode = d.brush;
  if (d.fresh && mode != dig::kModeWhole) {
    const auto material = read_cell(context, world, domain, d.target);
    if (material && shared.whole_materials.contains(*material)) {
      shared.make_dig_whole(d.player);
      mode = dig::kModeWhole;
    }
  }

  const auto target = find_dig_target(context, world, domain, d.target, mode);
  if (!target) {
    stop_dig(shared, d.player);
    return;
  }
  if (!within_reach(*standing, d.target)) {
    stop_dig(shared, d.player);
    shared.tell(d.player, "that is too far away");
    return;
  }
  const float hardness = dig_hardness(shared, *target, mode);
  const vm::DigEvent event{domain, d.player, d.target, target->material, brush_of(mode)};

  if (d.fresh && !ask_dig_hook(context, world, d.player, vm::kDigStartHook, vm::kDigStartList,
                               "mod disabled after an on_dig_start failure: {}", event)) {
    return;
  }

  const auto step = shared.advance_dig(d.player, target->cells, target->material, hardness);
  if (!step || step->loosened == 0) return;

  if (step->began) {
    const auto outcome =
        ask_dig_hook(context, world, d.player, vm::kDigCompleteHook, vm::kDigCompleteList,
                     "mod disabled after an on_dig_complete failure: {}", event);
    if (!outcome) return;
    // The drops of the answer follow this dig's later bites; without mods none are kept.
    if (script_vm(context) != nullptr) shared.set_dig_drops(d.player, outcome->drops);
  }

  const auto bites = bites_of(context, world, d, *standing, *target, mode, step->loosened);
  if (shared.main_slots) {
    const auto removed = bitten_stacks(world, context, domain, bites, *target, mode);
    if (!shared.can_carry(d.player, shared.would_yield(d.player, removed))) {
      stop_dig(shared, d.player);
      shared.tell(d.player, "you cannot carry any more");
      return;
    }
  }

  bool whole_paid = false;
  for (const Edit& bite : bites) {
    auto applied = world.apply(domain, bite, context.generator);
    if (!applied) {
      log::write(log::Level::Debug, kTickTarget,
                 fmt::format("a dig bite would not apply: {}", applied.error().message()),
                 {{"actor", d.player.short_form()}});
      continue;
    }
    note_landed(context, working, domain, bite);
    std::vector<Stack> removed;
    if (mode == dig::kModeWhole) {
      if (!whole_paid) removed.push_back(Stack::of(target->material, orrvik_core::kCellsPerBlock));
      whole_paid = true;
    } else {
      removed = std::move(applied->removed);
    }
    if (!removed.empty()) shared.credit(d.player, shared.yield_of(d.player, std::move(removed)));
    send_edit(shared, domain, bite, d.player);
  }

  if (step->finished) stop_dig(shared, d.player);
}

}  // namespace

void digging_phase(Context& context, world::World& world, Working& working,
                   std::uint64_t /*tick*/) {
  for (const auto& d : context.endpoint.digs_in_progress()) advance_one(context, world, working, d);
}

}  // namespace orrvik_server::tick
