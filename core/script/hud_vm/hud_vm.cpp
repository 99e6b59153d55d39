#include "core/script/hud_vm/hud_vm.h"

namespace orrvik_core::script::hud_vm {

std::expected<HudVm, HudVmError> HudVm::new_(const Limits& /*limits*/) {
  return std::unexpected(HudVmError{"this build has no HUD script runtime"});
}

}  // namespace orrvik_core::script::hud_vm
