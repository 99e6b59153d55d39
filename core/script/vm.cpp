// Texts of `ScriptError`, the hook-message cut and the tint rule.
#include "core/script/vm.h"

#include <fmt/format.h>

#include <cmath>

namespace orrvik_core::script::vm {

namespace script_error {
std::string Vm::message() const { return fmt::format("could not initialise the {} script VM", backend); }
std::string Load::message() const { return fmt::format("mod `{}` failed to load", mod_id); }
std::string Runtime::message() const { return fmt::format("mod `{}` errored in {}", mod_id, context); }
std::string BudgetExceeded::message() const {
  return fmt::format("mod `{}` exceeded its instruction budget in {}", mod_id, context);
}
std::string OutOfMemory::message() const {
  return fmt::format("mod `{}` exceeded the script memory limit in {}", mod_id, context);
}
std::string RegistrationClosed::message() const {
  return fmt::format("mod `{}` tried to register `{}` after registration closed", mod_id, what);
}
}  // namespace script_error

std::string cut_hook_message(std::string_view text) {
  if (text.size() <= kMaxHookMessage) return std::string(text);
  // This indexes the first byte dropped, and the size check above keeps it in range. If a
  // three-byte character starts at 511, text[512] is a continuation byte, so the cut moves back to
  // 511 and the whole character goes.
  std::size_t end = kMaxHookMessage;
  // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::uint8_t tint_channel(std::optional<double> channel) {
  // NaN has to leave here: it would fail both limit checks below and reach the cast, which is
  // undefined for it.
  if (!channel || std::isnan(*channel)) return 128;
  double scaled = std::round(*channel * 128.0);
  // Limits are applied while still a double, because casting an out-of-range value is undefined.
  // Infinities end here too; 2.0 scales to 256 and gives 255.
  if (scaled <= 0) return 0;
  if (scaled >= 255) return 255;
  return static_cast<std::uint8_t>(scaled);
}

}  // namespace orrvik_core::script::vm
