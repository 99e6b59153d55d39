// Creating a LuaVm: the counting allocator with the memory cap, the libraries, the
// sandbox's guards and the registry tables every later step relies on.
#include <span>

#include "core/detgen/buffer.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/budget.h"
#include "core/script/memory_cap.h"
#include "core/script/sandbox.h"

namespace orrvik_core::script {

/// The allocator's accounting: bytes the state holds and the cap (0: none).
struct LuaVm::Memory : memory_cap::Account {};

namespace {

// The registry tables `create` makes, in its order; the hook lists sit in their own step.
constexpr std::string_view kContentTables[] = {vm::kBlocksKey,     vm::kBlockTexturesKey,
                                               vm::kBlockRulesKey, vm::kItemsKey,
                                               vm::kViewsKey,      vm::kToolsKey};
constexpr std::string_view kSettingTables[] = {vm::kSettingsKey, vm::kManifestSettingIdsKey,
                                               vm::kAnswersKey};
constexpr std::string_view kWorldTables[] = {vm::kDomainGenerateList, vm::kDomainsKey,
                                             vm::kFluidsKey,          vm::kSkiesKey,
                                             vm::kCloudsKey,          vm::kModelsKey};
constexpr std::string_view kMapTables[] = {vm::kWorldInitList, vm::kMapsKey};
constexpr std::string_view kTickTables[] = {vm::kTickList, vm::kEntityStepList};
constexpr std::string_view kHookLists[] = {
    vm::kDigCompleteList, vm::kDigStartList,   vm::kPlaceList,       vm::kUseList,
    vm::kUseAnywhereList, vm::kUseScopedList,  vm::kUseEntityList,   vm::kPunchList,
    vm::kFluidFlowList,   vm::kPlayerJoinList, vm::kPlayerMoveList,  vm::kDismountList,
    vm::kPlayerLeaveList, vm::kDomainExitList, vm::kDomainEnterList, vm::kActionList,
    vm::kDialogEventList, vm::kChatList,       vm::kRandomTicksKey,  vm::kRandomTickOwnersKey,
    vm::kChunkTintList,   vm::kChunkFogList};
constexpr std::string_view kLateTables[] = {vm::kGenerateList,  vm::kActionsKey,  vm::kSoundsKey,
                                            vm::kFontsKey,      vm::kPicturesKey, vm::kModDirsKey,
                                            vm::kHudScriptsKey, vm::kBindingsKey};

// Stores a new empty table in the registry under each key, in the order given. The first failure
// ends the loop, and tables stored before it stay in the registry.
std::expected<void, vm::ScriptError> make_tables(lua_State* L,
                                                 std::span<const std::string_view> keys) {
  for (auto key : keys) {
    auto made = lua::new_table(L);
    if (!made) return std::unexpected(install_error(std::move(made).error().text));
    auto stored = lua::set_registry(L, key);
    if (!stored) return std::unexpected(install_error(std::move(stored).error().text));
  }
  return {};
}

// Every standard library but debug; io, os and package stay in the state's own globals,
// which no mod sees.
lua::Result<void> open_libraries(lua_State* L) {
  // Opening a library allocates and can raise a Lua error, for example when memory runs out.
  // Running the body under protect hands that back as a result. The lambda captures nothing, so it
  // can serve as a plain C function.
  auto body = [](lua_State* S) -> int {
    static const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},          {LUA_LOADLIBNAME, luaopen_package},
        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
        {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string},   {LUA_MATHLIBNAME, luaopen_math},
        {LUA_UTF8LIBNAME, luaopen_utf8}};
    for (const auto& library : libraries) {
      // The final 1 also sets the library as a global. luaL_requiref leaves a copy of the module
      // on the stack, so each round pops it to keep the stack level.
      luaL_requiref(S, library.name, library.func, 1);
      lua_pop(S, 1);
    }
    return 0;
  };
  return lua::protect(L, 0, 0, body);
}

}  // namespace

// lua_close frees every block through the allocator, whose user data is the Memory object, so that
// object must outlive the state.
void LuaVm::CloseState::operator()(lua_State* L) const { lua_close(L); }

// Builds the C++ side only; state_ stays empty until `create` gives it a Lua state.
LuaVm::LuaVm(std::unique_ptr<Memory> memory, std::uint64_t memory_limit,
             std::uint32_t instruction_budget)
    : memory_(std::move(memory)),
      memory_limit_(memory_limit),
      instruction_budget_(instruction_budget),
      faulted_(std::make_shared<FaultedSet>()),
      seed_(std::make_shared<SeedSlot>()),
      stars_(std::make_shared<StarSlot>()) {
  // Makes a default object of whatever type the slot's pointer names. Installed functions keep
  // copies of such pointers, so the object has to exist before they are installed, and what it
  // holds later is seen through every copy. A slot added to slots_ needs its own line below.
  auto fill = [](auto& slot) {
    slot = std::make_shared<typename std::decay_t<decltype(slot)>::element_type>();
  };
  fill(slots_.light);
  fill(slots_.fluid);
  fill(slots_.tools);
  fill(slots_.inventory);
  fill(slots_.sound);
  fill(slots_.particle);
  fill(slots_.dialog);
  fill(slots_.world_edit);
  fill(slots_.entity);
  fill(slots_.domain);
  fill(slots_.storage);
  fill(slots_.plan);
  fill(slots_.hud);
  fill(slots_.atmosphere);
  fill(slots_.containers);
  fill(slots_.sight);
  fill(slots_.path);
}

// Defined here because Memory is a complete type only in this file, and the unique_ptr that holds
// it needs the full type to delete it.
LuaVm::~LuaVm() = default;

std::size_t LuaVm::memory_used() const { return memory_->used; }

memory_cap::Account& LuaVm::memory_account() const { return *memory_; }

// Does a full collection only when the account is marked refused, so the usual call costs one
// test. The mark is cleared first, so that a refusal during the collection itself stays recorded
// for the next call.
void LuaVm::collect_after_refusal() {
  if (!memory_->refused) return;
  memory_->refused = false;
  lua_gc(state(), LUA_GCCOLLECT);
}

// Every early return after vm exists destroys it, and with it any Lua state it owns, so a caller
// gets a fully set up VM or an error.
std::expected<std::unique_ptr<LuaVm>, vm::ScriptError> LuaVm::create(
    std::uint64_t memory_limit, std::uint32_t instruction_budget,
    std::shared_ptr<const std::atomic<bool>> stop) {
  auto memory = std::make_unique<Memory>();
  memory->limit = memory_limit;
  // Taken before the move on the next line. The object keeps its heap address when ownership
  // passes to the VM, so the pointer stays valid as long as the VM does.
  Memory* accounting = memory.get();
  std::unique_ptr<LuaVm> vm(new LuaVm(std::move(memory), memory_limit, instruction_budget));
  // The account travels through Lua as a void pointer, so it is converted to the base type first;
  // a void pointer may only be cast back to the type that went in.
  lua_State* L = lua_newstate(memory_cap::allocate, static_cast<memory_cap::Account*>(accounting));
  if (L == nullptr) return std::unexpected(install_error(std::string(lua::kMemoryErrorText)));
  vm->state_.reset(L);
  vm->stop_ = std::move(stop);
  // The stop flag is read from the VM's own member, not the parameter, which the move above has
  // emptied. The VM's share keeps the flag alive while the state uses the raw pointer.
  if (auto given = budget::set_stop(L, vm->stop_.get()); !given)
    return std::unexpected(install_error(std::move(given).error()));
  if (auto opened = open_libraries(L); !opened)
    return std::unexpected(install_error(std::move(opened).error().text));
  if (auto guarded = sandbox::install_guards(L); !guarded)
    return std::unexpected(install_error(std::move(guarded).error().text));
  // The trail needs its account before it is attached. Its address stays fixed because the VM
  // lives on the heap and only the unique_ptr to it is moved.
  vm->trail_.memory = accounting;
  if (!fault_trail::attach(L, &vm->trail_))
    return std::unexpected(install_error(std::string(lua::kMemoryErrorText)));
  ORRVIK_TRY(vm->install_registry());
  return vm;
}

std::expected<void, vm::ScriptError> LuaVm::install_setting_tables() {
  return make_tables(state(), kSettingTables);
}
std::expected<void, vm::ScriptError> LuaVm::install_world_tables() {
  return make_tables(state(), kWorldTables);
}
std::expected<void, vm::ScriptError> LuaVm::install_map_registry() {
  return make_tables(state(), kMapTables);
}
std::expected<void, vm::ScriptError> LuaVm::install_hook_lists() {
  return make_tables(state(), kHookLists);
}

// Runs after the libraries and guards are in place. The first step to fail skips the rest, and
// `create` then drops the whole VM, so partly filled registries are not handed out.
std::expected<void, vm::ScriptError> LuaVm::install_registry() {
  lua_State* L = state();
  ORRVIK_TRY(install_setting_tables());
  ORRVIK_TRY(make_tables(L, kContentTables));
  ORRVIK_TRY(install_world_tables());
  ORRVIK_TRY(install_map_registry());
  ORRVIK_TRY(make_tables(L, kTickTables));
  ORRVIK_TRY(install_hook_lists());
  ORRVIK_TRY(make_tables(L, kLateTables));
  lua_pushinteger(L, first_free_material_);
  if (auto stored = lua::set_registry(L, vm::kNextMaterialKey); !stored)
    return std::unexpected(install_error(std::move(stored).error().text));
  // The flag starts as an explicit false, so the key holds a boolean from the start.
  lua_pushboolean(L, 0);
  if (auto stored = lua::set_registry(L, vm::kFrozenKey); !stored)
    return std::unexpected(install_error(std::move(stored).error().text));
  return {};
}

}  // namespace orrvik_core::script
