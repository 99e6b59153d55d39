// The tick's "placing" phase: the placements queued since the last tick become block
// edits (claimed, planned against the inventory, the cells and the bodies, offered to the
// place hook, charged and written), then the use requests go to the mods' use hooks.
// Every refusal reaches its player as a notice.
#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/world/block.h"
#include "core/inventory/stack.h"
#include "core/rules/place.h"
#include "server/ent/population.h"
#include "server/tick/claim.h"
#include "server/tick/context.h"
#include "server/tick/player_edits.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

namespace {

namespace ep = transport::endpoint;
namespace log = orrvik_core::log;
namespace place = orrvik_core::place;
namespace vm = orrvik_core::script::vm;
using orrvik_core::CellMaterials;
using orrvik_core::SubNodePos;
using orrvik_core::inventory::Stack;
using orrvik_core::proto::Edit;

constexpr MaterialId kPlaceAir = orrvik_core::material::kAir;
/// The cells with y = 2: the top layer of a block.
constexpr std::uint32_t kTopLayer = 0x70381C0;
/// Occupied non-card cells from which a block counts as ground to build on.
constexpr std::uint32_t kFullEnough = 21;
/// What a whole material costs, whatever its shape covers.
constexpr std::uint32_t kWholeUnits = 27;
/// The top face.
constexpr place::Face kTopFace = {0, 1, 0};

constexpr std::string_view kNotCarried = "you are not carrying any of that";
constexpr std::string_view kNotBuildable = "that is not something you can build with";
constexpr std::string_view kNothingSelected = "nothing selected to build with";
constexpr std::string_view kTooFar = "that is too far away";
constexpr std::string_view kOnePiece = "that is one piece; it goes down whole or not at all";
constexpr std::string_view kNotFlat = "this is not flat ground";
constexpr std::string_view kSomethingThere = "there is already something there";
constexpr std::string_view kSomeoneThere = "someone is standing there";
constexpr std::string_view kCannotBuild = "you cannot build there";

/// A placement request as the world's runtime materials see it.
struct Claimed {
  placing::Claim claim;                // the exact stack placed from
  std::optional<CellMaterials> cells;  // a request's 27 cell materials, when it names cells
  std::uint32_t mask = 0;              // the occupancy mask asked for, 0 when none
};

std::uint32_t cell_count(std::uint32_t mask) {
  return static_cast<std::uint32_t>(std::popcount(mask & orrvik_core::kAllCells));
}

/// The request's claim, with the cells it named rebuilt from it; none when it names
/// nothing that can be carried.
std::optional<Claimed> claim_of(const ep::Shared& shared, const ep::PlacementRequest& request) {
  auto claim = placing::claim(shared, request);
  if (!claim) return std::nullopt;
  Claimed claimed{std::move(*claim), std::nullopt, request.mask & orrvik_core::kAllCells};
  if (!request.cells.empty()) {
    if (claimed.claim.cells) {
      claimed.cells = claimed.claim.cells;
    } else {
      const std::uint32_t shape = claimed.claim.cut.value_or(orrvik_core::kAllCells);
      CellMaterials cells{};
      for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
        if (((shape >> i) & 1u) != 0) cells[i] = claimed.claim.material;
      }
      claimed.cells = cells;
    }
  }
  return claimed;
}

/// The occupied non-card cells of a block.
std::uint32_t occupied_of(const ep::Shared& shared, const CellMaterials& cells) {
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
    if (cells[i] != kPlaceAir && !shared.card_materials.contains(cells[i])) mask |= 1u << i;
  }
  return mask;
}

/// Whether a body box comes within a cell of `block` on every axis (a cheap superset of
/// the boxes that overlap one of its cells).
bool reaches_block(const ep::BodyBox& box, const BlockPos& block) {
  const std::array<std::int32_t, 3> chunk = {box.chunk.x, box.chunk.y, box.chunk.z};
  const std::array<std::int32_t, 3> b = {block.x, block.y, block.z};
  for (std::size_t a = 0; a < 3; ++a) {
    const double base = static_cast<double>(chunk[a]) * orrvik_core::kChunkCells;
    const double low = static_cast<double>(b[a]) * orrvik_core::kBlockCells;
    const double high = low + orrvik_core::kBlockCells;
    // NaN compares false: such a box is kept and left to the exact test.
    if (base + static_cast<double>(box.max[a]) < low - 1.0) return false;
    if (base + static_cast<double>(box.min[a]) > high + 1.0) return false;
  }
  return true;
}

SubNodePos cell_below(const SubNodePos& cell) {
  return {cell.x, cell.y - 1, cell.z};
}

/// One placement handled to its end: refused, cancelled or applied.
class Placing {
 public:
  Placing(Context& context, world::World& world, Working& working,
          const ep::PlacementRequest& request)
      : context_(context),
        shared_(context.endpoint),
        world_(world),
        working_(working),
        request_(request) {}

  void run() {
    // A player without a body has no domain and no reach: the request is dropped.
    const auto standing = standing_of(shared_, request_.player);
    if (!standing) return;
    standing_ = *standing;
    auto claimed = claim_of(shared_, request_);
    if (!claimed) return refuse(kNotCarried);
    claimed_ = std::move(*claimed);
    const auto inventory = shared_.inventory_of(request_.player);
    carried_ = orrvik_core::inventory::units_of_exactly(inventory, claimed_.claim.kind());

    if (is_item()) return refuse(kNotBuildable);
    if (!within_reach(standing_, request_.target)) return refuse(kTooFar);
    brush_ = shared_.place_brush(request_.player);
    choose_target();
    orient();
    read_occupied();
    const auto plan = make_plan();
    if (!plan) return;
    plan_ = *plan;

    const auto planned = world_.block_cells(domain(), plan_.block, context_.generator);
    const bool one_piece =
        planned && std::ranges::any_of(*planned, [&](MaterialId m) { return is_whole(m); });
    if (!one_piece && !clear_of_obstacles(planned ? &*planned : nullptr)) return;
    const bool swept = sweeping_ || (planned && std::ranges::any_of(*planned, [&](MaterialId m) {
                                       return shared_.card_materials.contains(m);
                                     }));

    const auto outcome = ask_mods(
        context_, world_, "mod disabled after an on_place failure: {}", [&](vm::ScriptVm& v) {
          return v.place(vm::PlaceEvent{request_.player, domain(), plan_.block,
                                        claimed_.claim.material, plan_.cells, plan_.units, swept,
                                        cut_});
        });
    if (!outcome.proceed) {
      tell_reason(shared_, request_.player, outcome.reason, kCannotBuild);
      return;
    }
    if (one_piece) return refuse(kOnePiece);
    charge_and_write();
  }

 private:
  const std::string& domain() const { return standing_.domain; }
  bool is_whole(MaterialId m) const { return shared_.whole_materials.contains(m); }
  bool is_cut() const { return claimed_.cells.has_value(); }
  void refuse(std::string_view text) { shared_.tell(request_.player, std::string(text)); }

  bool is_item() const {
    if (!is_cut()) return shared_.item_materials.contains(claimed_.claim.material);
    return std::ranges::any_of(*claimed_.cells, [&](MaterialId m) {
      return m != kPlaceAir && shared_.item_materials.contains(m);
    });
  }

  /// A whole material on the top face of a block lands on it, or replaces its remains; a
  /// block brush on the top face fills a block below that is not yet ground.
  void choose_target() {
    target_ = request_.target;
    const bool plain = request_.mask == 0 && !is_cut() && request_.face == kTopFace;
    if (!plain) return;
    if (is_whole(claimed_.claim.material)) {
      const SubNodePos clicked_cell = cell_below(target_);
      const BlockPos clicked = clicked_cell.block();
      const auto cells = world_.block_cells(domain(), clicked, context_.generator);
      if (cells && (occupied_of(shared_, *cells) & kTopLayer) != 0) {
        target_ = SubNodePos{clicked.x * 3 + 1, clicked.y * 3 + 3, clicked.z * 3 + 1};
        return;
      }
      target_ = clicked_cell;
      sweeping_ = !shared_.no_sweep_materials.contains(claimed_.claim.material);
      return;
    }
    if (brush_ != orrvik_core::dig::kModeBlock) return;
    if (orrvik_core::floor_mod(target_.y, 3) != 0) return;
    const auto cells =
        world_.block_cells(domain(), cell_below(target_).block(), context_.generator);
    if (!cells || cell_count(occupied_of(shared_, *cells)) < kFullEnough)
      target_ = cell_below(target_);
  }

  void orient() {
    const BlockPos block = target_.block();
    const auto eye = eye_cells(standing_);
    const place::Toward toward = {
        static_cast<float>(eye[0] - (static_cast<double>(block.x) * 3.0 + 1.5)),
        static_cast<float>(eye[2] - (static_cast<double>(block.z) * 3.0 + 1.5))};
    if (claimed_.mask != 0) {
      oriented_ = place::oriented(claimed_.mask, request_.face, toward);
      const std::uint32_t n = cell_count(oriented_);
      partial_ = n >= 1 && n < orrvik_core::kCellsPerBlock;
    }
    if (is_cut()) {
      const CellMaterials turned = place::oriented_cells(*claimed_.cells, request_.face, toward);
      cut_.emplace();
      std::ranges::copy(turned, cut_->begin());
    }
  }

  CellMaterials cut_cells() const {
    CellMaterials cells{};
    std::ranges::copy(*cut_, cells.begin());
    return cells;
  }

  void read_occupied() {
    const auto cells = world_.block_cells(domain(), target_.block(), context_.generator);
    if (sweeping_) {
      const std::uint32_t remains = cells ? cell_count(occupied_of(shared_, *cells)) : 0;
      log::write(log::Level::Debug, kTickTarget,
                 "sweeping a partial block's remains to lay a whole material",
                 {{"cells", remains}});
      occupied_ = 0;
      return;
    }
    occupied_ = cells ? occupied_of(shared_, *cells) : 0;
  }

  std::optional<place::Placement> make_plan() {
    if (is_cut()) {
      if (std::ranges::any_of(*cut_, [&](MaterialId m) { return m != kPlaceAir && is_whole(m); })) {
        refuse(kOnePiece);
        return std::nullopt;
      }
      return planned_or_refused(place::plan_cut(target_, carried_, cut_cells()));
    }
    const auto whole = shared_.whole_materials.find(claimed_.claim.material);
    if (whole != shared_.whole_materials.end()) {
      if (partial_) {
        refuse(kOnePiece);
        return std::nullopt;
      }
      if (carried_ < kWholeUnits) {
        refuse(kNotCarried);
        return std::nullopt;
      }
      const std::uint32_t cells = whole->second & ~occupied_ & orrvik_core::kAllCells;
      if (cells == 0) {
        refuse(kNotFlat);
        return std::nullopt;
      }
      return place::Placement{target_.block(), cells, kWholeUnits};
    }
    return planned_or_refused(place::plan(target_, carried_,
                                          partial_ ? std::optional(oriented_) : std::nullopt,
                                          brush_ == orrvik_core::dig::kModeSubnode, occupied_));
  }

  std::optional<place::Placement> planned_or_refused(
      std::expected<place::Placement, place::Refusal> plan) {
    if (plan) return *plan;
    refuse(plan.error().message());
    return std::nullopt;
  }

  /// Every planned cell empty or a card (unless the remains are swept), and no body in
  /// the way; `planned` is the planned block's cells when they could be read.
  bool clear_of_obstacles(const CellMaterials* planned) {
    if (!sweeping_ && planned != nullptr) {
      for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
        if (((plan_.cells >> i) & 1u) == 0) continue;
        const MaterialId m = (*planned)[i];
        if (m != kPlaceAir && !shared_.card_materials.contains(m)) {
          refuse(kSomethingThere);
          return false;
        }
      }
    }
    // Only the boxes that reach the planned block can block it; the others are not
    // handed to the cell-by-cell test.
    std::vector<place::BodyBox> boxes;
    for (const ep::BodyBox& b : shared_.body_boxes()) {
      if (reaches_block(b, plan_.block)) {
        boxes.push_back({b.chunk, orrvik_core::phys::Aabb{b.min, b.max}});
      }
    }
    if (place::blocks_a_body(plan_, boxes)) {
      refuse(kSomeoneThere);
      return false;
    }
    return true;
  }

  /// Takes the units, writes the cells and gives back what was charged and not written.
  void charge_and_write() {
    const PlayerUuid& player = request_.player;
    const std::uint32_t taken = shared_.debit(player, claimed_.claim.stack(1), plan_.units);
    if (taken == 0) return refuse(kNotCarried);
    if (is_cut() && taken < plan_.units) {
      give_back(taken);
      return refuse(kNotCarried);
    }
    const std::uint32_t mask = place::trim(plan_.cells, taken);

    // Each write with the material whose cells it carries, for a cut's refund.
    std::vector<std::pair<MaterialId, Edit>> writes;
    const auto current = world_.block_cells(domain(), plan_.block, context_.generator);
    const CellMaterials now = current ? *current : CellMaterials{};
    if (is_cut()) {
      auto listed = place::cut_writes(plan_.block, cut_cells(), now);
      if (!listed) {
        give_back(taken);
        return refuse(listed.error().message());
      }
      for (auto& [material, edits] : *listed) {
        for (auto& edit : edits) writes.emplace_back(material, std::move(edit));
      }
    } else {
      const bool sole = std::ranges::all_of(now, [&](MaterialId m) {
        return m == kPlaceAir || shared_.card_materials.contains(m) || m == claimed_.claim.material;
      });
      auto listed = place::writes(plan_.block, mask, claimed_.claim.material, occupied_, sole);
      if (!listed) {
        give_back(taken);
        return refuse(listed.error().message());
      }
      for (auto& edit : *listed) writes.emplace_back(claimed_.claim.material, std::move(edit));
    }

    std::uint32_t written = 0;
    std::optional<std::string> failure;
    CellMaterials set_aside{};
    std::uint32_t set_aside_cells = 0;
    for (const auto& [material, edit] : writes) {
      auto applied = world_.apply(domain(), edit, context_.generator);
      if (!applied) {
        failure = applied.error().message();
        if (is_cut()) set_aside_cells += keep_for_refund(edit, material, set_aside);
        continue;
      }
      written += edit_cells(edit);
      note_landed(context_, working_, domain(), edit);
      send_edit(shared_, domain(), edit, player);
    }
    if (!failure) return;

    const std::uint32_t leftover = taken > written ? taken - written : 0;
    if (is_cut()) {
      if (auto refund = Stack::of_cells(set_aside, set_aside_cells)) {
        refund->detail = claimed_.claim.detail;
        shared_.credit(player, {std::move(*refund)});
      }
    } else if (leftover > 0) {
      give_back(leftover);
    }
    log::write(log::Level::Debug, kTickTarget,
               fmt::format("a placement would not apply: {}", *failure),
               {{"actor", player.short_form()}});
  }

  /// The cut's cells of a write that did not land, noted for the refund; answers their
  /// number.
  std::uint32_t keep_for_refund(const Edit& edit, MaterialId material, CellMaterials& aside) const {
    std::uint32_t cells = 0;
    if (const auto* one = std::get_if<Edit::SubNode>(&edit.value)) {
      cells = 1u << one->at.cell_index();
    } else if (std::holds_alternative<Edit::Block>(edit.value)) {
      cells = orrvik_core::kAllCells;
    } else {
      cells = std::get<Edit::Partial>(edit.value).mask;
    }
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
      if (((cells >> i) & 1u) == 0 || (*cut_)[i] != material || aside[i] != kPlaceAir) continue;
      aside[i] = material;
      ++n;
    }
    return n;
  }

  void give_back(std::uint32_t units) {
    shared_.credit(request_.player, {claimed_.claim.stack(units)});
  }

  Context& context_;
  ep::Shared& shared_;
  world::World& world_;
  Working& working_;
  const ep::PlacementRequest& request_;

  Standing standing_;
  Claimed claimed_;
  std::uint32_t carried_ = 0;  // units of exactly the claimed stack
  std::uint8_t brush_ = orrvik_core::dig::kModeBlock;
  SubNodePos target_;                              // the cell placed into
  bool sweeping_ = false;                          // a whole material clears remains
  std::uint32_t oriented_ = 0;                     // the turned mask
  bool partial_ = false;                           // the turned mask is partial
  std::optional<std::array<MaterialId, 27>> cut_;  // the turned cut
  std::uint32_t occupied_ = 0;                     // occupied non-card cells of the target
  place::Placement plan_;
};

// ---- Using ----

/// The entity the player aims at, if its aim meets one before any solid cell. A poisoned
/// population lock counts as no hit.
std::optional<orrvik_core::sight::looked::Entity> aimed_entity(Context& context,
                                                               const world::World& world,
                                                               const PlayerUuid& player,
                                                               std::string_view domain) {
  const auto aim = context.endpoint.player_aim(player);
  if (!aim) return std::nullopt;
  auto population = context.services.population->read();
  if (!population) return std::nullopt;
  const ent::Population& pop = **population;
  const std::vector<lease::Target> targets = lease::targets_of(pop);
  const lease::Aimer aimer{domain, aim->chunk, aim->position, aim->eye, aim->look, player};
  const auto looked = lease::aim(world, targets, aimer);
  if (!looked) return std::nullopt;
  const auto* hit = std::get_if<orrvik_core::sight::looked::Entity>(&*looked);
  if (hit == nullptr) return std::nullopt;
  return *hit;
}

void use_one(Context& context, world::World& world, const ep::QueuedUse& use) {
  ep::Shared& shared = context.endpoint;
  const auto standing = standing_of(shared, use.player);
  if (!standing) return;
  const auto hands = shared.hands_of(use.player);
  std::optional<std::string_view> wording;
  if (!hands.first) {
    wording = kNothingSelected;
  } else if (shared.item_materials.contains(hands.first->material)) {
    wording = kNotBuildable;
  }
  if (const auto looked = aimed_entity(context, world, use.player, standing->domain)) {
    const auto outcome = ask_mods(
        context, world, "mod disabled after an on_use_entity failure: {}", [&](vm::ScriptVm& v) {
          return v.use_entity({use.player, looked->id, looked->owner, hands.first});
        });
    // For use hooks, proceeding means that nobody handled it.
    if (!outcome.proceed) {
      tell_reason(shared, use.player, outcome.reason, wording);
      return;
    }
  }

  vm::UseBlockEvent event{use.player, standing->domain, hands.first, std::nullopt};
  if (use.target) {
    if (!within_reach(*standing, *use.target)) {
      shared.tell(use.player, std::string(kTooFar));
      return;
    }
    auto chunk = world.chunk(standing->domain, use.target->chunk(), context.generator);
    const auto material = chunk ? (*chunk)->get_subnode(*use.target) : std::optional<MaterialId>();
    if (!material || *material == kPlaceAir) {
      if (wording) shared.tell(use.player, std::string(*wording));
      return;
    }
    event.target.emplace(*use.target, *material);
  }
  const auto outcome = ask_mods(context, world, "mod disabled after an on_use failure: {}",
                                [&](vm::ScriptVm& v) { return v.use_block(event); });
  if (outcome.proceed) {
    if (wording) shared.tell(use.player, std::string(*wording));
    return;
  }
  tell_reason(shared, use.player, outcome.reason, wording);
}

}  // namespace

void placing_phase(Context& context, world::World& world, Working& working,
                   std::uint64_t /*tick*/) {
  for (const auto& request : context.endpoint.drain_placements()) {
    Placing(context, world, working, request).run();
  }
  for (const auto& use : context.endpoint.drain_uses()) use_one(context, world, use);
}

}  // namespace orrvik_server::tick
