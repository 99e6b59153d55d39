// Digs under way in the players' bodies: starting, retargeting and ending them, their
// progress per tick, what they yield, and how hard a block is to dig.
#include <cmath>
#include <utility>

#include "core/base/log.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::transport::endpoint {

namespace dig = orrvik_core::dig;

namespace {

/// Hardness below this counts as this, so that no block digs in no time at all.
constexpr float kMinHardness = 0.0001f;

// NaN, infinity, zero and negative values all become the minimum, as does 0.00005. The result is
// therefore finite and above zero, which `block_hardness_of` needs because it divides by it.
float sanitised_hardness(float h) {
  return std::isfinite(h) && h > kMinHardness ? h : kMinHardness;
}
// The result is always positive, so every non-air cell adds weight and a zero sum in
// `block_hardness_of` can only mean that the block holds no material.
float sanitised_dominance(float d) {
  return std::isfinite(d) && d > 0.0f ? d : 1.0f;
}

// The hook's drops and the carry belong to a single dig. Both go when a dig starts, ends or is
// retargeted to something that counts as new, so nothing leaks into the next one.
void reset_yield(PlayerSim& body) {
  body.yield.drops.reset();
  body.yield.carry.clear();
}

/// `yield_of` on the given yield: each stack's material and count through `Yield::earn`.
std::vector<Stack> earn_all(const Shared& shared, dig::drops::Yield& yield,
                            const std::vector<Stack>& stacks) {
  std::vector<Stack> earned;
  for (const Stack& stack : stacks) {
    // None means the material has no entry in `drop_rules`, which `earn` can tell apart from an
    // entry with an empty list. The span points into the map's own vector, so no rules are copied.
    std::optional<std::span<const dig::drops::Rule>> rules;
    if (const auto it = shared.drop_rules.find(stack.material); it != shared.drop_rules.end()) {
      rules = std::span<const dig::drops::Rule>(it->second);
    }
    auto got = yield.earn(stack.material, stack.units, rules);
    std::ranges::move(got, std::back_inserter(earned));
  }
  return orrvik_core::inventory::consolidate(std::move(earned));
}

}  // namespace

void Shared::set_dig(const PlayerUuid& player, std::optional<SubNodePos> target) {
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  if (it == bodies_->map.end()) return;
  PlayerSim& body = it->second;
  // The tool is looked up only when there is a target, so a null pointer stands for both "stop
  // digging" and "no usable tool", and either one ends the dig below.
  const auto* tool = target ? resolve_tool(body.tool) : nullptr;
  if (tool == nullptr) {
    body.dig.reset();
    reset_yield(body);
    return;
  }
  if (!body.dig) {
    body.dig.emplace();
    body.dig->target = *target;
    body.dig->mode = orrvik_core::script::vm::mode_of(tool->brush);
    reset_yield(body);
    return;
  }
  // Repeating the same request must not restart the yield, so it is reset only when `retarget`
  // answers true. The mode is passed again each time because the tool may have changed since the
  // dig began.
  if (body.dig->retarget(*target, orrvik_core::script::vm::mode_of(tool->brush))) reset_yield(body);
}

void Shared::make_dig_whole(const PlayerUuid& player) {
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  // This replaces the mode taken from the tool's brush, but only on a dig already under way. A
  // later `set_dig` hands the brush's own mode to `retarget` again.
  if (it != bodies_->map.end() && it->second.dig) it->second.dig->mode = dig::kModeWhole;
}

std::optional<DigStep> Shared::advance_dig(const PlayerUuid& player, std::uint32_t cells,
                                           MaterialId material, float time) {
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  if (it == bodies_->map.end()) return std::nullopt;
  PlayerSim& body = it->second;
  const auto* tool = resolve_tool(body.tool);
  if (tool == nullptr || !body.dig) return std::nullopt;
  // A speed listed for this tool and material replaces the general speed and isn't multiplied with
  // it: with a general speed of 2 and an entry of 5, the rate is 5.
  float rate = tool->speed;
  if (const auto speeds = tool_speeds.find(tool->id); speeds != tool_speeds.end()) {
    if (const auto s = speeds->second.find(material); s != speeds->second.end()) rate = s->second;
  }
  dig::Dig& d = *body.dig;
  // Read before `advance` changes it, so that the step can report the first loosening: going from
  // 0 to 3 cells sets that flag, going from 3 to 5 doesn't.
  const std::uint32_t before = d.loosened;
  const std::uint32_t loosened = d.advance(cells, time, rate);
  // Without the check for a zero total, a dig with nothing counted yet would pass as finished,
  // since 0 >= 0.
  return DigStep{loosened, d.total != 0 && d.loosened >= d.total, before == 0 && loosened != 0};
}

std::optional<ServerMessage> Shared::dig_progress(const PlayerUuid& player) const {
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  if (it == bodies_->map.end() || !it->second.dig) return std::nullopt;
  const dig::Dig& d = *it->second.dig;
  // The comparison also covers a dig that needs 0 ticks, which would otherwise divide by zero.
  // With 3 of 12 ticks done the answer is 0.25.
  const float progress = d.ticks_done >= d.ticks_needed ? 1.0f
                                                        : static_cast<float>(d.ticks_done) /
                                                              static_cast<float>(d.ticks_needed);
  return ServerMessage(ServerMessage::DigProgress{d.target, progress});
}

std::vector<DigInProgress> Shared::digs_in_progress() const {
  std::lock_guard lock(bodies_->mutex);
  std::vector<DigInProgress> out;
  for (const auto& [player, body] : bodies_->map) {
    if (!body.dig) continue;
    const dig::Dig& d = *body.dig;
    // The last field is true only while the dig has neither spent a tick nor loosened anything.
    out.push_back(DigInProgress{player, d.target, d.mode, d.ticks_done == 0 && d.loosened == 0});
  }
  return out;
}

void Shared::set_dig_drops(
    const PlayerUuid& player,
    std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops) {
  // Names are translated before the lock, so the warnings are logged without it.
  std::optional<std::vector<dig::drops::Rule>> rules;
  if (drops) {
    // The list is engaged even if every name turns out to be unknown, so an empty set of drops
    // stays distinct from none, which removes an earlier override.
    rules.emplace();
    for (const auto& [name, units] : *drops) {
      const auto it = drop_names.find(name);
      if (it == drop_names.end()) {
        orrvik_core::log::warn("a dig hook's `drops` names a block nobody registered; left out",
                               {{"block", name}});
        continue;
      }
      rules->emplace_back(it->second, units);
    }
  }
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  // Starting a dig clears this override, so it has to be set after `set_dig` has begun the dig it
  // is meant for.
  if (it != bodies_->map.end()) it->second.yield.drops = std::move(rules);
}

std::vector<Stack> Shared::yield_of(const PlayerUuid& player, std::vector<Stack> stacks) {
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  if (it == bodies_->map.end()) return stacks;
  // Works on the body's own yield, so whatever `earn` carries over counts towards the player's
  // next call.
  return earn_all(*this, it->second.yield, stacks);
}

std::vector<Stack> Shared::would_yield(const PlayerUuid& player,
                                       const std::vector<Stack>& stacks) const {
  std::lock_guard lock(bodies_->mutex);
  const auto it = bodies_->map.find(player);
  if (it == bodies_->map.end()) return stacks;
  // The preview runs on a copy, so asking what a dig would yield never alters what it later does
  // yield.
  dig::drops::Yield copy = it->second.yield;
  return earn_all(*this, copy, stacks);
}

float Shared::block_hardness_of(const orrvik_core::BlockView& block) const {
  const auto resistance = [this](MaterialId m) {
    const auto it = hardness.find(m);
    return it == hardness.end() ? dig::Resistance{} : it->second;
  };
  // A block of one material takes that material's hardness directly; dominance matters only when
  // materials compete.
  if (block.form() != orrvik_core::block::Form::Mixed) {
    const MaterialId material =
        block.form() == orrvik_core::block::Form::Full
            ? std::get<orrvik_core::BlockView::Full>(block.kind).material
            : std::get<orrvik_core::BlockView::Partial>(block.kind).material;
    if (material == orrvik_core::material::kAir) return 0.0f;
    return sanitised_hardness(resistance(material).hardness);
  }
  // A dominance-weighted harmonic mean over the non-air cells.
  float weights = 0.0f;
  float spread = 0.0f;
  for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
    const MaterialId m = block.cell(i);
    // Air adds to neither sum, so empty cells don't make the block softer.
    if (m == orrvik_core::material::kAir) continue;
    const dig::Resistance r = resistance(m);
    const float d = sanitised_dominance(r.dominance);
    weights += d;
    spread += d / sanitised_hardness(r.hardness);
  }
  // A block with only air cells answers 0, like plain air above, where the division would give
  // 0/0.
  return weights == 0.0f ? 0.0f : weights / spread;
}

}  // namespace orrvik_server::transport::endpoint

// `set_dig` stores what `mode_of` returns while `make_dig_whole` writes `kModeWhole` directly, so
// the two sets of values must agree; a mismatch stops the build here.
static_assert(orrvik_core::script::vm::mode_of(orrvik_core::script::vm::Brush::Block) ==
                  orrvik_core::dig::kModeBlock &&
              orrvik_core::script::vm::mode_of(orrvik_core::script::vm::Brush::Subnode) ==
                  orrvik_core::dig::kModeSubnode &&
              orrvik_core::script::vm::mode_of(orrvik_core::script::vm::Brush::Whole) ==
                  orrvik_core::dig::kModeWhole);
