// The HUD script VM as the client's session holds it. This build has no HUD script
// runtime yet: creating one always fails, and the session goes on without HUD scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace orrvik_core::script::hud_vm {

/// What one VM allows its scripts.
struct Limits {
  std::size_t max_commands = 0;      // draw commands a frame
  std::size_t max_text_bytes = 0;    // bytes of text in one text command
  std::size_t memory_cap = 0;        // bytes of script memory
  std::size_t max_scripts = 0;       // scripts loaded at once
  std::uint32_t sit_out_frames = 0;  // frames a failing script sits out
  std::uint64_t instructions = 0;    // instructions a script a frame
  std::uint32_t max_failures = 0;    // failures before a script is switched off
};

/// Why the VM could not be set up.
struct HudVmError {
  std::string text;
  std::string message() const { return text; }
};

class HudVm {
 public:
  /// Errors: always, in this build: there is no script runtime.
  [[nodiscard]] static std::expected<HudVm, HudVmError> new_(const Limits& limits);

 private:
  HudVm() = default;
};

}  // namespace orrvik_core::script::hud_vm
