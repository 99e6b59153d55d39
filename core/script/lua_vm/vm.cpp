// Texts of `ScriptError`, the hook-message cut and the tint rule.
#include "core/script/lua_vm/vm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/base/utf8.h"
#include "core/script/mod_log.h"

namespace orrvik_core::script::vm {

namespace script_error {
std::string Vm::message() const { return fmt::format("could not initialise the {} script VM", backend); }
std::string Load::message() const { return fmt::format("mod `{}` failed to load", mod_id); }
std::string Runtime::message() const { return fmt::format("mod `{}` errored in {}", mod_id, context); }
std::string BudgetExceeded::message() const {
  // The time net, not the count, ended it: said so, as the count's words would mislead.
  if (!detail.empty())
    return fmt::format("mod `{}` ran past its processor-time allowance in {}", mod_id, context);
  return fmt::format("mod `{}` exceeded its instruction budget in {}", mod_id, context);
}
std::string OutOfMemory::message() const {
  if (held != 0)
    return fmt::format(
        "mod `{}` held {} bytes, the most of any mod, when the script memory limit was reached "
        "in {}",
        mod_id, held, context);
  return fmt::format("mod `{}` exceeded the script memory limit in {}", mod_id, context);
}
std::string RegistrationClosed::message() const {
  return fmt::format("mod `{}` tried to register `{}` after registration closed", mod_id, what);
}
}  // namespace script_error

std::string cut_hook_message(std::string_view text) {
  return std::string(text.substr(0, utf8_cut(text, kMaxHookMessage)));
}

std::string error_detail(const ScriptError& error) {
  if (const auto* budget = error.get<script_error::BudgetExceeded>()) return budget->detail;
  const auto* runtime = error.get<script_error::Runtime>();
  if (runtime == nullptr) return {};
  std::string_view text = runtime->detail;
  // Lua's traceback names the engine's frames more than the mod's; the message already
  // carries the file and line.
  if (const auto cut = text.find("\nstack traceback:"); cut != std::string_view::npos)
    text = text.substr(0, cut);
  return std::string(text);
}

std::string logged_detail(const ScriptError& error) {
  std::string detail = error_detail(error);
  detail.resize(utf8_cut(detail, mod_log::kMaxLogMessage));
  return detail;
}

std::string fault_note(const ScriptError& error) {
  std::string note = error.message();
  std::string detail = error_detail(error);
  if (const auto line = detail.find('\n'); line != std::string::npos) detail.resize(line);
  detail.resize(utf8_cut(detail, kMaxFaultNoteDetail));
  if (detail.empty()) return note;
  for (char& c : detail)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  note += ": ";
  note += detail;
  return note;
}

std::uint8_t tint_channel(std::optional<float> channel) {
  if (!channel) return 128;
  // Single precision, as every VM computes it: halfway goes up.
  const float t = *channel * 128.0f + 0.5f;
  if (std::isnan(t)) return 128;
  return static_cast<std::uint8_t>(std::clamp(t, 0.0f, 255.0f));
}

}  // namespace orrvik_core::script::vm
