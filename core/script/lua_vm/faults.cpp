// The instruction budget as the VM arms it, the classification of a failed entry, the
// faulted set, and the guarded call every entry into a mod's code follows.
#include <algorithm>

#include "core/base/log.h"
#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {

vm::ScriptError install_error(std::string detail) {
  return vm::script_error::Vm{std::string(LuaVm::kBackend), std::move(detail)};
}

vm::ScriptError classify(std::string_view text, bool memory_error, bool budget_exceeded,
                         std::string_view mod_id, std::string_view context,
                         std::string time_fault) {
  if (budget_exceeded || text.find(budget::kExceededText) != std::string_view::npos)
    return vm::script_error::BudgetExceeded{std::string(mod_id), std::string(context),
                                            std::move(time_fault)};
  if (memory_error || text.find(lua::kMemoryErrorText) != std::string_view::npos)
    return vm::script_error::OutOfMemory{std::string(mod_id), std::string(context)};
  return vm::script_error::Runtime{std::string(mod_id), std::string(context), std::string(text)};
}

void LuaVm::fault(std::string_view mod_id) {
  faulted_->with([&](auto& set) { set.emplace(mod_id); });
}

bool LuaVm::is_faulted(std::string_view mod_id) const {
  return faulted_->with([&](const auto& set) { return set.contains(mod_id); });
}

void LuaVm::log_fault(std::string_view message, std::string_view mod_id,
                      const vm::ScriptError& error) {
  const auto line = fault_lines_.note(mod_id, message, log::Repeats::Clock::now());
  if (!line) return;
  const std::string detail = vm::logged_detail(error);
  if (detail.empty()) {
    log::error(*line, {{"mod_id", mod_id}, {"error", error.message()}});
    return;
  }
  log::error(*line, {{"mod_id", mod_id}, {"error", error.message()}, {"detail", detail}});
}

std::optional<vm::ScriptError> LuaVm::fault_error(std::string_view mod_id) const {
  const auto found = fault_errors_.find(mod_id);
  if (found == fault_errors_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> LuaVm::faulted_mods() const {
  return faulted_->with(
      [](const auto& set) { return std::vector<std::string>(set.begin(), set.end()); });
}

std::expected<void, vm::ScriptError> LuaVm::arm_budget() {
  return arm_budget(instruction_budget_);
}

std::expected<void, vm::ScriptError> LuaVm::arm_budget(std::uint32_t limit) {
  collect_after_refusal();  // every entry arms first
  auto armed = budget::arm(state(), limit);
  if (!armed) return std::unexpected(install_error(std::move(armed).error()));
  return {};
}

LuaVm::EntryResult LuaVm::enter(std::string_view mod_id, std::string_view context, int nargs,
                                int nresults, ResultReader* reader,
                                std::optional<std::uint32_t> limit) {
  lua_State* L = state();
  if (is_faulted(mod_id)) {
    lua_pop(L, nargs + 1);
    return {Entry::Skipped, std::nullopt};
  }
  if (auto armed = arm_budget(limit.value_or(instruction_budget_)); !armed) {
    lua_pop(L, nargs + 1);
    return {Entry::NotArmed, std::move(armed).error()};
  }
  int base = lua_gettop(L) - nargs - 1;
  auto called = lua::call(L, nargs, nresults);
  std::optional<ResultReader::Failure> unreadable;
  if (called && reader != nullptr) unreadable = reader->read(L);
  budget::disarm(L);
  if (called && !unreadable) return {Entry::Ran, std::nullopt};
  if (budget::stopped(L)) {  // the owner stops: no fault of the mod's
    lua_settop(L, base);
    return {Entry::Stopped, std::nullopt};
  }
  lua::Failure failure = called ? lua::Failure{unreadable->memory ? LUA_ERRMEM : LUA_ERRRUN,
                                               std::move(unreadable->text)}
                                : std::move(called).error();
  auto error = classify(failure.text, failure.status == LUA_ERRMEM || budget::out_of_memory(L),
                        budget::exceeded(L), mod_id, context, budget::time_fault(L));
  fault(mod_id);
  fault_errors_.try_emplace(std::string(mod_id), error);
  fault_notes_->note(mod_id, error.message());
  if (called) {
    lua_settop(L, base);
    return {Entry::Unreadable, std::move(error)};
  }
  return {Entry::Failed, std::move(error)};
}

}  // namespace orrvik_core::script
