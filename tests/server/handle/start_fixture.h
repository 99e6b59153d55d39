// A world directory and a mods directory per test, with small mods written on the spot.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/log.h"
#include "server/handle/prepare.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_server::handle::testing {

class StartFixture : public ::testing::Test {
 protected:
  /// Writes mods/<id>/mod.toml (with `manifest_tail` appended) and mods/<id>/init.lua.
  void write_mod(std::string_view id, std::string_view init_lua,
                 std::string_view manifest_tail = "") const {
    const std::string dir = "mods/" + std::string(id) + "/";
    dir_.write(dir + "mod.toml", "id = \"" + std::string(id) + "\"\nname = \"" + std::string(id) +
                                     "\"\nversion = \"1.2.3\"\n" + std::string(manifest_tail));
    dir_.write(dir + "init.lua", init_lua);
  }
  /// Settings for a world in `world/` with the mods of `mods/`.
  Settings settings(bool with_mods = true) const {
    Settings s;
    s.world_path = dir_.path() / "world";
    if (with_mods) s.mods_path = dir_.path() / "mods";
    return s;
  }
  /// The mods of `mods/` loaded into `materials`; none loaded fails the test.
  LoadedMods load(orrvik_core::material::Registry& materials) const {
    auto mods = load_mods(settings(), {}, materials);
    if (!mods) {
      ADD_FAILURE() << orrvik_core::format_error_chain(mods.error());
      return {};
    }
    return std::move(*mods);
  }
  /// A pre-pass that does nothing and counts its calls.
  HostWorldInit counting_init() {
    return [this](Host&) -> WorldInitResult {
      ++world_inits_;
      return std::vector<orrvik_core::script::vm::Fault>{};
    };
  }

  ::orrvik_core::testing::TempDir dir_;
  orrvik_core::log::Capture log_;
  int world_inits_ = 0;
};

}  // namespace orrvik_server::handle::testing
