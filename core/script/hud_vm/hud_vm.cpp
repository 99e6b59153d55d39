// The HUD VM's state, loading and the per-frame run with its fault handling.
#include "core/script/hud_vm/hud_vm.h"

#include <fmt/format.h>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/script/budget.h"
#include "core/script/hud_vm/hud_table.h"
#include "core/script/lua_bind.h"
#include "core/script/memory_cap.h"
#include "core/script/sandbox.h"

namespace orrvik_core::script::hud_vm {

namespace hud_vm_error {
std::string Vm::message() const {
  return fmt::format("could not initialise the {} script VM", backend);
}
std::string Load::message() const {
  return fmt::format("mod `{}` failed to load", mod_id);
}
}  // namespace hud_vm_error

const std::string& HudVmError::detail() const {
  return std::visit([](const auto& k) -> const std::string& { return k.detail; }, kind);
}

struct HudVm::Impl {
  memory_cap::Account account;  // outlives the state, which allocates through it
  lua_State* L = nullptr;
  hud::frame::Frame frame;  // the hud functions hold its address: Impl never moves
  Limits limits;
  std::vector<Script> scripts;  // load order
  std::uint64_t frame_no = 0;   // draw calls so far

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (L != nullptr) lua_close(L);
  }

  /// A full collection when the allocator refused memory since the last one, so what a
  /// failed script left behind does not count against the next.
  void collect_after_refusal() {
    if (!account.refused) return;
    account.refused = false;
    lua_gc(L, LUA_GCCOLLECT);
  }
};

namespace {

/// The backend name a creation failure reports.
constexpr std::string_view kBackend = "hud";
/// The most bytes of a failure's first line that reach the player's warning.
constexpr std::size_t kMaxReasonBytes = 512;

/// The globals a script's environment receives, in this order, when the state has them
/// ("bit" and "bit32" are not in Lua 5.4 and stay absent).
constexpr const char* kEnvironmentNames[] = {
    "assert", "bit",          "bit32",  "error",    "getmetatable", "ipairs",   "math",
    "next",   "pairs",        "pcall",  "rawequal", "rawget",       "rawlen",   "rawset",
    "select", "setmetatable", "string", "table",    "tonumber",     "tostring", "type"};

HudVmError vm_error(std::string detail) {
  HudVmError error(hud_vm_error::Vm{std::string(kBackend), detail});
  error.cause = make_source(TextError(std::move(detail)));
  return error;
}

HudVmError load_error(std::string_view mod_id, std::string detail) {
  HudVmError error(hud_vm_error::Load{std::string(mod_id), detail});
  error.cause = make_source(TextError(std::move(detail)));
  return error;
}

// Only the base, string, table and math libraries: io, os, package, debug, coroutine and
// utf8 are never loaded, so no guard can be missed on them.
lua::Result<void> open_libraries(lua_State* L) {
  auto body = [](lua_State* S) -> int {
    static const luaL_Reg libraries[] = {{LUA_GNAME, luaopen_base},
                                         {LUA_STRLIBNAME, luaopen_string},
                                         {LUA_TABLIBNAME, luaopen_table},
                                         {LUA_MATHLIBNAME, luaopen_math}};
    for (const auto& library : libraries) {
      luaL_requiref(S, library.name, library.func, 1);
      lua_pop(S, 1);
    }
    return 0;
  };
  return lua::protect(L, 0, 0, body);
}

// Pushes a new environment holding the safe globals and `_G` as itself.
lua::Result<void> push_environment(lua_State* L) {
  auto body = [](lua_State* S) -> int {
    lua_createtable(S, 0, 24);
    for (const char* name : kEnvironmentNames) {
      if (lua_getglobal(S, name) == LUA_TNIL) {
        lua_pop(S, 1);
        continue;
      }
      lua_setfield(S, -2, name);
    }
    lua_pushvalue(S, -1);
    lua_setfield(S, -2, "_G");
    return 1;
  };
  return lua::protect(L, 0, 1, body);
}

// The first line of an error's text (a carriage return before its line feed dropped),
// trimmed, and cut to a length a warning line can show.
std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  text = unicode::trim_white_space(text);
  if (text.size() <= kMaxReasonBytes) return std::string(text);
  return std::string(text.substr(0, utf8_cut(text, kMaxReasonBytes))) + "…";
}

}  // namespace

HudVm::HudVm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HudVm::HudVm(HudVm&&) noexcept = default;
HudVm& HudVm::operator=(HudVm&&) noexcept = default;
HudVm::~HudVm() = default;

std::expected<HudVm, HudVmError> HudVm::new_(const Limits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->frame.max_commands = limits.max_commands;
  impl->frame.max_text_bytes = limits.max_text_bytes;
  // The allocator reads 0 as no cap at all.
  if (limits.memory_cap == 0) return std::unexpected(vm_error("a memory cap of 0 bytes"));
  impl->account.limit = limits.memory_cap;
  lua_State* L = lua_newstate(memory_cap::allocate, &impl->account);
  if (L == nullptr) return std::unexpected(vm_error(std::string(lua::kMemoryErrorText)));
  impl->L = L;
  if (auto opened = open_libraries(L); !opened)
    return std::unexpected(vm_error(std::move(opened).error().text));
  if (auto guarded = sandbox::install_guards(L); !guarded)
    return std::unexpected(vm_error(std::move(guarded).error().text));
  return HudVm(std::move(impl));
}

std::expected<void, HudVmError> HudVm::load(std::string_view mod_id, std::string_view source) {
  Impl& vm = *impl_;
  if (vm.scripts.size() >= vm.limits.max_scripts)
    return std::unexpected(load_error(
        mod_id, fmt::format("this server has already pushed {} HUD scripts, which is all a "
                            "client will run",
                            vm.limits.max_scripts)));
  lua_State* L = vm.L;
  const int top = lua_gettop(L);
  const std::string id(mod_id);
  auto loaded = [&]() -> lua::Result<int> {
    if (auto made = push_environment(L); !made) return std::unexpected(std::move(made).error());
    const int env = lua_gettop(L);
    if (auto made = push_hud_table(L, env, vm.frame, id); !made)
      return std::unexpected(std::move(made).error());
    if (auto stored = lua::set_field(L, env, "hud"); !stored)
      return std::unexpected(std::move(stored).error());
    // Armed before compiling: the parser's work is charged to the load's budget too, so
    // no source holds the frame longer than a run of the body may.
    if (auto armed = budget::arm(L, vm.limits.instructions); !armed)
      return lua::fail(std::move(armed).error());
    auto ran = lua::compile(L, source, fmt::format("@{}/hud.lua", mod_id), env);
    if (ran) ran = lua::call(L, 0, 0);
    budget::disarm(L);
    if (!ran) {
      if (std::string time_fault = budget::time_fault(L); !time_fault.empty())
        ran.error().text += fmt::format(" ({})", time_fault);
      return std::unexpected(std::move(ran).error());
    }
    lua_pushvalue(L, env);
    return lua::make_ref(L);
  }();
  lua_settop(L, top);
  vm.collect_after_refusal();
  if (!loaded) return std::unexpected(load_error(mod_id, std::move(loaded).error().text));
  vm.scripts.push_back(Script{Running{}, id, *loaded, 0});
  return {};
}

std::vector<Fault> HudVm::draw(const hud::state::State& state) {
  Impl& vm = *impl_;
  lua_State* L = vm.L;
  ++vm.frame_no;
  vm.frame.clear();
  std::vector<Fault> faults;
  for (Script& script : vm.scripts) {
    if (std::holds_alternative<Off>(script.state)) continue;
    if (const auto* resting = std::get_if<Resting>(&script.state);
        resting != nullptr && vm.frame_no < resting->resume_at)
      continue;
    const std::size_t commands_mark = vm.frame.commands.size();
    const std::size_t hidden_mark = vm.frame.hidden.size();
    const int top = lua_gettop(L);
    bool armed = false;
    auto ran = [&]() -> lua::Result<void> {
      lua_rawgeti(L, LUA_REGISTRYINDEX, script.env);
      if (auto read = lua::get_field(L, -1, kOnDrawKey); !read) return read;
      if (lua_type(L, -1) != LUA_TFUNCTION) return {};  // no draw function: nothing to run
      if (auto made = push_state_table(L, state, script.mod_id); !made) return made;
      if (auto arming = budget::arm(L, vm.limits.instructions); !arming)
        return lua::fail(std::move(arming).error());
      armed = true;
      auto called = lua::call(L, 1, 0);
      budget::disarm(L);
      return called;
    }();
    lua_settop(L, top);
    vm.collect_after_refusal();
    if (ran) {
      script.state = Running{};
      continue;
    }
    // The failure: nothing this script drew or hid this frame remains.
    vm.frame.rewind(commands_mark, hidden_mark);
    const std::string& text = ran.error().text;
    // A long string refused for the budget fails as Lua's memory error.
    const bool over_budget =
        text.find(budget::kExceededText) != std::string::npos || (armed && budget::exceeded(L));
    ++script.faults;
    const bool off = script.faults >= vm.limits.max_failures;
    if (off)
      script.state = Off{};
    else
      script.state = Resting{vm.frame_no + vm.limits.sit_out_frames};
    // The processor-time allowance, not the count, names itself in place of the budget.
    const std::string time_fault = armed ? budget::time_fault(L) : std::string();
    const std::string reason =
        !over_budget ? fmt::format("failed: {}", first_line(text))
        : time_fault.empty()
            ? fmt::format("went over its {} instruction frame budget", vm.limits.instructions)
            : time_fault;
    const std::string consequence =
        off ? std::string("it is switched off for this session")
            : fmt::format("it will sit out {} frames", vm.limits.sit_out_frames);
    faults.push_back(
        Fault{script.mod_id,
              fmt::format("{}'s HUD script {}; {}", script.mod_id, reason, consequence), off});
  }
  return faults;
}

const hud::frame::Frame& HudVm::frame() const {
  return impl_->frame;
}
std::span<const Script> HudVm::scripts() const {
  return impl_->scripts;
}
std::uint64_t HudVm::frame_no() const {
  return impl_->frame_no;
}
const Limits& HudVm::limits() const {
  return impl_->limits;
}
std::size_t HudVm::memory_used() const {
  return impl_->account.used;
}
lua_State* HudVm::state() const {
  return impl_->L;
}

}  // namespace orrvik_core::script::hud_vm
