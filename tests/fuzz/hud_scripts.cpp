// Arbitrary script texts through the HUD VM: loaded and drawn for a few frames under a small
// budget and memory cap. Nothing may crash, hang past the budget or break the frame's caps.
#include <string_view>

#include "core/script/hud_vm/hud_vm.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_hud_scripts {

namespace hud_vm = orrvik_core::script::hud_vm;
namespace state = orrvik_core::hud::state;

state::State sample_state() {
  state::State s;
  s.slots.resize(4);
  s.slots[0] = state::Carried{"stone", {}, "detail", 40, 0, 1};
  s.slots[2] =
      state::Carried{"cut", std::vector<std::uint16_t>(27, 2), std::nullopt, 12, 0b1111, 2};
  s.offhand = s.slots[0];
  s.looking_at = state::LookingAt{1, 2, 3, 4, "dirt"};
  s.tool = state::HeldTool{"pick", "Pick", "round"};
  s.dig = 500;
  s.hud_values["a"]["hp"] = state::Value{state::Number{3}};
  s.hud_values["b"]["name"] = state::Value{state::Text{"x"}};
  return s;
}

using orrvik_core::fuzzing::check;

// hud.log writes a line per call: thousands per run.
void initialize() {
  orrvik_core::fuzzing::quiet_logs();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  hud_vm::Limits limits;
  limits.instructions = 20'000;
  limits.memory_cap = 4 * 1024 * 1024;
  limits.max_commands = 64;
  limits.max_text_bytes = 64;
  limits.sit_out_frames = 1;
  limits.max_failures = 3;
  auto vm = hud_vm::HudVm::new_(limits);
  check(vm.has_value());
  // A zero byte splits the input into two scripts of two mods.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  (void)vm->load("a", text.substr(0, split));
  if (split != std::string_view::npos) (void)vm->load("b", text.substr(split + 1));
  const state::State s = sample_state();
  for (int frame = 0; frame < 4; ++frame) {
    for (const hud_vm::Fault& fault : vm->draw(s)) check(!fault.message.empty());
    const auto& drawn = vm->frame();
    check(drawn.commands.size() <= limits.max_commands);
    for (const auto& command : drawn.commands)
      if (const auto* t = std::get_if<orrvik_core::hud::frame::Text>(&command))
        check(t->text.size() <= limits.max_text_bytes);
  }
  check(vm->memory_used() <= limits.memory_cap);
  return 0;
}

const bool target_added =
    orrvik_core::fuzzing::add_target("hud_scripts", test_one_input, initialize);

}  // namespace fuzz_hud_scripts
