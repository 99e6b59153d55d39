// A tick context over a resident world, the endpoint's shared state and one Lua mod "t"
// (or several) loaded and frozen the way the engine loads its mods, for the phases that call hooks.
// Mods keep what their hooks saw in a global `seen` list; `seen()` reads it back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "server/tick/control.h"
#include "server/tick/phases.h"
#include "server/tick/context.h"
#include "server/endpoint/shared.h"
#include "server/world/hosted_vm.h"
#include "tests/core/support/temp_dir.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/worker_setup.h"
#include "tests/server/tick/services_fixture.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::testing {

/// A script VM whose world is air and that has no mods: fakes of the tick's VM add the
/// calls their test watches.
class AirVm : public world::GeneratorVm {
 public:
  std::expected<world::GeneratedChunk, world::ScriptError> generate_chunk(
      std::string_view, std::uint64_t, orrvik_core::ChunkPos pos,
      orrvik_core::MaterialId) override {
    return world::GeneratedChunk{orrvik_core::Chunk::filled(pos, 0), {}};
  }
  std::expected<world::Tint, world::ScriptError> chunk_tint(std::string_view, std::uint64_t,
                                                            orrvik_core::ChunkPos) override {
    return world::kGreyTint;
  }
  std::expected<std::optional<world::ChunkFog>, world::ScriptError> chunk_fog(
      std::string_view, std::uint64_t, orrvik_core::ChunkPos) override {
    return std::nullopt;
  }
  void set_world_seed(std::uint64_t) override {}
  void fault(std::string_view) override {}
  std::vector<std::string> faulted_mods() const override { return {}; }
};

}  // namespace orrvik_server::testing

namespace orrvik_server::tick::testing {

namespace ep = transport::endpoint;

/// Lua that every test mod starts with: `note(text)` appends to `seen`.
inline constexpr const char* kNotePrelude = R"(
seen = {}
function note(text) seen[#seen + 1] = tostring(text) end
)";

class ModsTickTest : public world::testing::ResidentTest {
 protected:
  /// Loads mod "t" with `init` after the prelude, freezes it and makes it the tick's
  /// script VM; the random-tick materials are read back as the start-up does.
  void load_mod(const std::string& init, const std::string& manifest_extra = "") {
    write_mod("t", init, manifest_extra);
    start_vm();
  }
  /// The same with several mods, by id (loaded in the host's order).
  void load_mods(const std::map<std::string, std::string>& inits) {
    for (const auto& [id, init] : inits) write_mod(id, init);
    start_vm();
  }

  /// The tick context over the test's state.
  Context context() {
    return Context{.world_slot = world_slot_,
                   .lease = lease_,
                   .phases = phases_,
                   .endpoint = *shared_,
                   .generator = *generator_,
                   .ponds = ponds_,
                   .lights = lights_,
                   .passable = {},
                   .second_physics = {},
                   .trace = trace_,
                   .domains = nullptr,
                   .control = control_,
                   .pool = nullptr,
                   .random_tick_materials = random_materials_,
                   .light_fluids = light_fluids_,
                   .carry = carry_,
                   .services = services_};
  }

  /// The value of `expression` in mod `mod` as text; "error: ..." when it raised.
  std::string eval(const std::string& expression, const std::string& mod = "t") {
    namespace lua = orrvik_core::script::lua;
    lua_State* L = lua_->state();
    const int top = lua_gettop(L);
    if (!lua_->push_environment(mod)) return "no environment";
    auto compiled = lua::compile(L, "return " + expression, "=eval", -1);
    if (!compiled) {
      lua_settop(L, top);
      return "compile: " + compiled.error().text;
    }
    lua_remove(L, -2);
    auto entered = lua_->enter(mod, "eval", 0, 1);
    if (entered.status != world::HostedVm::LuaVm::Entry::Ran) {
      lua_settop(L, top);
      return entered.error ? "error: " + entered.error->message() : "error: skipped";
    }
    auto text = lua::to_text(L, -1);
    std::string answer = text ? *text : std::string(lua::type_name(L, -1));
    lua_settop(L, top);
    return answer;
  }
  /// What mod `mod`'s hooks noted, joined by ";".
  std::string seen(const std::string& mod = "t") { return eval("table.concat(seen, ';')", mod); }
  /// Empties mod "t"'s `seen`.
  void forget_seen() { eval("(function() seen = {} end)()"); }

  /// The error lines of `log` that report a failure of mod `mod` with `message` (the text
  /// before the error's own).
  static std::size_t failure_lines(const orrvik_core::log::Capture& log, std::string_view message,
                                   std::string_view mod) {
    const std::string head = "error " + std::string(message);
    const std::string tail = " mod_id=" + std::string(mod);
    std::size_t n = 0;
    for (const std::string& line : log.lines()) {
      n += line.starts_with(head) && line.ends_with(tail) ? 1 : 0;
    }
    return n;
  }

  /// The lowercase hex id of `player`, as the mods see it.
  static std::string hex(const PlayerUuid& player) { return player.to_hex(); }

  void write_mod(const std::string& id, const std::string& init,
                 const std::string& manifest_extra = "") {
    mods_.write(id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id +
                                      "\"\nversion = \"1.0.0\"\n" + manifest_extra);
    mods_.write(id + "/init.lua", std::string(kNotePrelude) + init);
  }
  void start_vm() {
    auto hosted = orrvik_server::testing::tick_vm(mods_.path());
    lua_ = &hosted->vm();
    generator_ = std::make_unique<world::Generator>(std::move(hosted));
    const auto materials = lua_->random_tick_materials();
    random_materials_ = {materials.begin(), materials.end()};
  }

  ::orrvik_core::testing::TempDir mods_;
  world::HostedVm::LuaVm* lua_ = nullptr;  // owned by `generator_`
  std::unique_ptr<world::Generator> generator_ = std::make_unique<world::Generator>();
  std::shared_ptr<ep::Shared> shared_ = orrvik_server::testing::make_shared_state();
  std::optional<world::World> world_slot_;
  lease::Lease lease_;
  sim::Phases phases_;
  fluid::SharedPonds ponds_ = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  light::SharedLights lights_ = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  std::optional<trace::Trace> trace_;
  sim::Control control_;
  std::set<MaterialId> random_materials_;
  std::set<orrvik_core::fluid::FluidId> light_fluids_;
  CarryOver carry_;
  Services services_ = orrvik_server::testing::tick_services(shared_);
};

}  // namespace orrvik_server::tick::testing
