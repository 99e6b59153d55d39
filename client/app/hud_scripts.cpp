// The session's half of the HUD scripts: each frame it gathers what the scripts may know
// about the player into one state, runs the scripts on it and tells the player of the
// scripts that failed.
#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "client/app/app.h"
#include "core/hud/frame.h"
#include "core/script/hud_vm/hud_vm.h"

namespace client::app {

namespace hud_state_ns = orrvik_core::hud::state;

namespace {

/// A dig fraction in thousandths: truncated, kept within 0 to 1000, 0 for NaN.
std::uint16_t dig_thousandths(float fraction) {
  const float v = fraction * 1000.0f;
  if (!(v > 0.0f)) return 0;
  if (v >= 1000.0f) return 1000;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

hud_state_ns::State App::hud_state() const {
  const auto carried = [this](const orrvik_core::proto::StackDef& stack) {
    return hud_state_ns::Carried{material_name(stack.material),
                                 stack.cells,
                                 stack.detail,
                                 stack.units,
                                 stack.shape,
                                 stack.material};
  };

  hud_state_ns::State state;
  state.slots.reserve(hotbar.size());
  for (const auto& slot : hotbar) {
    state.slots.push_back(slot ? std::optional(carried(*slot)) : std::nullopt);
  }
  if (const auto stack = offhand()) state.offhand = carried(*stack);
  if (const auto hit = looking_at(); hit && predictor) {
    const orrvik_core::SubNodePos cell = world_cell(predictor->chunk, hit->cell);
    const orrvik_core::Chunk* chunk = chunks.chunk(cell.chunk());
    const std::uint16_t material = chunk ? chunk->get_subnode(cell).value_or(0) : 0;
    state.looking_at = hud_state_ns::LookingAt{hit->cell[0], hit->cell[1], hit->cell[2], material,
                                               material_name(material)};
  }
  if (held_tool < tools.size()) {
    const auto& tool = tools[held_tool];
    state.tool = hud_state_ns::HeldTool{tool.id, tool.name, tool.brush};
  }
  state.x = 16.0 * camera.chunk.x + camera.offset[0];
  state.y = 16.0 * camera.chunk.y + camera.offset[1];
  state.z = 16.0 * camera.chunk.z + camera.offset[2];
  state.selected = selected_slot;
  for (const auto& [mod_id, values] : hud_values) {
    state.hud_values.emplace(mod_id, hud_state_ns::Values(values.begin(), values.end()));
  }
  if (dig_progress) state.dig = dig_thousandths(dig_progress->second);
  state.yaw = yaw;
  state.pitch = pitch;
  state.time_of_day = sky.time();
  return state;
}

void App::run_hud_scripts() {
  if (!predictor) return;
  const hud_state_ns::State state = hud_state();
  if (!hud_vm) return;
  // The VM makes a failing script sit out frames, so each failure is one notice.
  for (auto& fault : hud_vm->draw(state)) warn(std::move(fault.message));
}

pictures::Resolved App::hud_art(gui::Toolkit& ui) {
  if (!hud_vm) return {};
  // In command order, a picture drawn twice listed twice.
  std::vector<pictures::Hash> drawn;
  for (const auto& command : hud_vm->frame().commands) {
    if (const auto* image = std::get_if<orrvik_core::hud::frame::Image>(&command)) {
      drawn.push_back(image->hash);
    }
  }
  return pictures.resolve_hashes(ui, drawn);
}

}  // namespace client::app
