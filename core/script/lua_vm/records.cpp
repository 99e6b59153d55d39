// Quantising block tints and flickers, and resolving tools' speed tables.
#include "core/script/lua_vm/records.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "core/base/repeats.h"
#include "core/script/lua_vm/vm.h"

namespace orrvik_core::script::vm {

std::optional<BlockTint> quantise_tint(float strength, float scale,
                                       const std::array<double, 3>& low,
                                       const std::array<double, 3>& high) {
  if (!std::isfinite(scale) || !(scale > 0.0f)) return std::nullopt;
  BlockTint tint;
  for (std::size_t i = 0; i < 3; ++i) {
    tint.low[i] = tint_channel(low[i]);
    tint.high[i] = tint_channel(high[i]);
  }
  constexpr std::array<std::uint8_t, 3> kGrey{128, 128, 128};
  if (!(strength > 0.0f) && !std::isnan(strength) && tint.low == kGrey && tint.high == kGrey)
    return std::nullopt;
  // A NaN strength counts as none at all.
  float share = std::isnan(strength) ? 0.0f : std::fmin(std::fmax(strength, 0.0f), 1.0f);
  tint.strength = static_cast<std::uint8_t>(share * 255.0f + 0.5f);
  float periods = std::fmax(scale, 1.0f) + 0.5f;
  tint.scale = periods >= 65535.0f ? 65535 : static_cast<std::uint16_t>(periods);
  return tint;
}

BlockFlicker quantise_flicker(double depth, double rate) {
  BlockFlicker flicker;
  double dip = depth >= 0.0 ? depth * 255.0 + 0.5 : 0.5;  // NaN dips nothing
  flicker.depth = dip >= 255.0 ? 255 : static_cast<std::uint8_t>(dip);
  double steps = rate >= 1.0 ? rate + 0.5 : 1.5;  // NaN is the slowest rate
  flicker.rate = steps >= 30.0 ? 30 : static_cast<std::uint8_t>(steps);
  return flicker;
}

namespace {

// The higher of two speeds; a speed that is not a number yields to the other.
float faster(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::fmax(a, b);
}

}  // namespace

std::map<std::string, std::map<MaterialId, float>> resolve_tool_speeds(
    std::span<const Tool> tools, std::span<const BlockRules> rules,
    const material::MaterialRegistry& materials) {
  // Which blocks carry each tag, and the material of each block (none: no material).
  std::unordered_map<std::string_view, std::vector<std::size_t>> carriers;
  std::vector<std::optional<MaterialId>> ids;
  ids.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    ids.push_back(materials.id_of(rules[i].id));
    for (const auto& tag : rules[i].tags) {
      auto& blocks = carriers[tag];
      if (blocks.empty() || blocks.back() != i) blocks.push_back(i);
    }
  }

  std::map<std::string, std::map<MaterialId, float>> result;
  log::RepeatedWarnings warnings;
  for (const auto& tool : tools) {
    std::map<MaterialId, float> speeds;
    for (const auto& [key, speed] : tool.speeds) {
      if (key.empty() || key.front() != '#') continue;
      std::string_view tag = std::string_view(key).substr(1);
      auto found = carriers.find(tag);
      if (found == carriers.end()) {
        // A qualified id begins with its mod's id: that mod's lines are held back together.
        warnings.warn_for_mod(std::string_view(tool.id).substr(0, tool.id.find(':')),
                              log::kDefaultTarget,
                              "register_tool: speeds names a tag no block carries; ignored", {},
                              {{"tool", log::ScriptText{tool.id}}, {"tag", log::ScriptText{tag}}});
        continue;
      }
      for (std::size_t block : found->second) {
        if (!ids[block]) continue;
        auto [at, fresh] = speeds.try_emplace(*ids[block], speed);
        if (!fresh) at->second = faster(at->second, speed);
      }
    }
    for (const auto& [key, speed] : tool.speeds) {
      if (!key.empty() && key.front() == '#') continue;
      if (auto id = materials.id_of(key)) speeds.insert_or_assign(*id, speed);
    }
    result.insert_or_assign(tool.id, std::move(speeds));
  }
  return result;
}

}  // namespace orrvik_core::script::vm
