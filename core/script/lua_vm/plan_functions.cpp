// `game.plans`: `capture`, `stamp`, `info`, `list` and `forget`. A plan is named, never
// held: each function takes the calling mod's id and a plan name to the plan service in
// the plan slot, so a mod reaches only its own plans.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/plan_access.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

using PlanSlot = ServiceSlot<plan::Access>;

// The reason a capture refusal gives, by the refusal's code.
constexpr std::array<std::string_view, 6> kCaptureReasons = {
    "too big", "too many blocks", "refused", "refused", "no world", "not loaded"};
static_assert(kCaptureReasons.size() == std::variant_size_v<decltype(plan::PlanError::kind)>);

// `plan_store`: the plan handle (null without a world). Errors: the poisoned-slot text.
lua::Result<std::shared_ptr<plan::Access>> plan_store(const PlanSlot& slot) {
  auto handle = slot_handle(slot);
  if (!handle) return lua::fail(std::string(kPlanPoisoned));
  return *std::move(handle);
}

// Argument `position` of `function` as text. Errors: the binding's argument error.
lua::Result<std::string> plan_name(lua_State* L, int position, std::string_view function) {
  auto text = lua::to_text(L, position);
  if (!text) return lua::fail(argument_text(function, position, text.error().text));
  return *std::move(text);
}

// Charges what using `plan` costs: `per_entry` for each entry, and its palette's names.
// Errors: the budget's.
lua::Result<void> charge_plan(lua_State* L, const plan::Plan& plan, std::uint64_t per_entry) {
  return lua::charge(L, plan.entries.size() * per_entry +
                            engine_costs::names_work(plan.names, engine_costs::kPlanEntryWork));
}

// The stored plan `name` of the mod, loaded, and charged by its size (`per_entry` for each
// entry) before it is used: a plan's size shows only once it is read. None without a
// world or such a plan. Errors: the budget's, when the plan is more than the entry has
// left (nothing is used).
lua::Result<std::optional<plan::Plan>> load_charged(lua_State* L, plan::Access* plans,
                                                    std::string_view mod_id,
                                                    std::string_view name,
                                                    std::uint64_t per_entry) {
  if (plans == nullptr) return std::nullopt;
  auto plan = plans->load(mod_id, name);
  if (plan) ORRVIK_TRY(charge_plan(L, *plan, per_entry));
  return plan;
}

// Pushes the summary table of `plan`: `size`, `blocks`, `materials` (units per name).
lua::Result<int> plan_summary(lua_State* L, const plan::Plan& plan) {
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  const int summary = lua_gettop(L);
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  ORRVIK_TRY(set_integer_field(L, -1, "x", plan.size[0]));
  ORRVIK_TRY(set_integer_field(L, -1, "y", plan.size[1]));
  ORRVIK_TRY(set_integer_field(L, -1, "z", plan.size[2]));
  ORRVIK_TRY(lua::set_field(L, summary, "size"));
  ORRVIK_TRY(
      set_integer_field(L, summary, "blocks", static_cast<lua_Integer>(plan.entries.size())));
  const auto tally = plan.tally();
  ORRVIK_TRY(lua::new_table(L, 0, static_cast<int>(std::min<std::size_t>(tally.size(), 1 << 16))));
  for (const auto& [name, units] : tally) ORRVIK_TRY(set_integer_field(L, -1, name, units));
  ORRVIK_TRY(lua::set_field(L, summary, "materials"));
  return 1;
}

lua::Result<int> plans_capture(lua_State* L, const PlanSlot& slot, const std::string& mod_id) {
  constexpr std::string_view kName = "plans.capture";
  lua_settop(L, 3);
  const std::string name = ORRVIK_TRY(plan_name(L, 1, kName));
  ORRVIK_TRY(table_argument(L, 2, kName));
  ORRVIK_TRY(table_argument(L, 3, kName));
  // The box lies in `from`'s domain; `to`'s is never read.
  const std::string domain = ORRVIK_TRY(domain_of(L, 2, kName, 2));
  const BlockPos from = ORRVIK_TRY(block_fields_argument(L, 2, kName));
  const BlockPos to = ORRVIK_TRY(block_fields_argument(L, 3, kName));
  const auto plans = ORRVIK_TRY(plan_store(slot));
  if (!plans) return refusal(L, "no world");
  auto captured = plans->capture(domain, from, to);
  if (!captured) return refusal(L, kCaptureReasons[captured.error().code()]);
  // The box was charged by its volume; a block of many materials makes many entries, each
  // summed and saved.
  ORRVIK_TRY(charge_plan(L, *captured, engine_costs::kPlanEntryWork + engine_costs::kPlanTallyWork));
  ORRVIK_TRY(plan_summary(L, *captured));
  if (!plans->save(mod_id, name, *captured)) return refusal(L, "not saved");
  return 1;
}

lua::Result<int> plans_stamp(lua_State* L, const PlanSlot& slot, const std::string& mod_id) {
  constexpr std::string_view kName = "plans.stamp";
  lua_settop(L, 2);
  const std::string name = ORRVIK_TRY(plan_name(L, 1, kName));
  const auto [domain, at] = ORRVIK_TRY(block_position_argument(L, 2, kName));
  const auto plans = ORRVIK_TRY(plan_store(slot));
  bool queued = false;
  // Loaded now: forgetting or recapturing the name later leaves this stamp as it is.
  if (auto plan = ORRVIK_TRY(load_charged(L, plans.get(), mod_id, name, engine_costs::kPlanEntryWork)))
    queued = plans->stamp(domain, at, *std::move(plan));
  lua_pushboolean(L, queued ? 1 : 0);
  return 1;
}

lua::Result<int> plans_info(lua_State* L, const PlanSlot& slot, const std::string& mod_id) {
  const std::string name = ORRVIK_TRY(plan_name(L, 1, "plans.info"));
  const auto plans = ORRVIK_TRY(plan_store(slot));
  const auto plan = ORRVIK_TRY(load_charged(L, plans.get(), mod_id, name,
                                            engine_costs::kPlanEntryWork +
                                                engine_costs::kPlanTallyWork));
  if (!plan) {
    lua_pushnil(L);
    return 1;
  }
  return plan_summary(L, *plan);
}

lua::Result<int> plans_list(lua_State* L, const PlanSlot& slot, const std::string& mod_id) {
  ORRVIK_TRY(lua::new_table(L));
  const int list = lua_gettop(L);
  const auto plans = ORRVIK_TRY(plan_store(slot));
  if (!plans) return 1;
  const auto names = plans->names(mod_id);
  ORRVIK_TRY(lua::charge(L, engine_costs::names_work(names, engine_costs::kStoredNameWork)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    ORRVIK_TRY(lua::push_text(L, names[i]));
    ORRVIK_TRY(set_index(L, list, static_cast<lua_Integer>(i + 1)));
  }
  return 1;
}

lua::Result<int> plans_forget(lua_State* L, const PlanSlot& slot, const std::string& mod_id) {
  const std::string name = ORRVIK_TRY(plan_name(L, 1, "plans.forget"));
  const auto plans = ORRVIK_TRY(plan_store(slot));
  lua_pushboolean(L, plans && plans->forget(mod_id, name) ? 1 : 0);
  return 1;
}

// `info`, `list` and `forget`, set in that order into the table at `table`.
lua::Result<void> plan_listings(lua_State* L, int table, const PlanSlot& slot,
                                const std::string& id) {
  ORRVIK_TRY(store_function(L, table, "info",
                            [slot, id = id](lua_State* S) { return plans_info(S, slot, id); },
                            "game.plans"));
  ORRVIK_TRY(store_function(L, table, "list",
                            [slot, id = id](lua_State* S) { return plans_list(S, slot, id); },
                            "game.plans"));
  return store_function(L, table, "forget",
                        [slot, id = id](lua_State* S) { return plans_forget(S, slot, id); },
                        "game.plans");
}

}  // namespace

lua::Result<void> install_plan_api(lua_State* L, int game, std::string_view mod_id,
                                   const LuaVm& vm) {
  const auto& slot = vm.slots().plan;
  const std::string id(mod_id);
  ORRVIK_TRY(lua::new_table(L, 0, 5));
  const int table = lua_gettop(L);
  ORRVIK_TRY(store_function(L, table, "capture",
                            [slot, id = id](lua_State* S) { return plans_capture(S, slot, id); },
                            "game.plans"));
  ORRVIK_TRY(store_function(L, table, "stamp",
                            [slot, id = id](lua_State* S) { return plans_stamp(S, slot, id); },
                            "game.plans"));
  ORRVIK_TRY(plan_listings(L, table, slot, id));
  return lua::set_field(L, game, "plans");
}

}  // namespace orrvik_core::script::lua_vm
