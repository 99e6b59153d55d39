// The offline mod check: the report of an empty directory, of failing mods (at load, at the
// first tick), the refusals of a path that is no directory, the host's errors with their
// causes, reference mods standing aside, and the printed form with its exit answer.
#include "server/checkmods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/base/log.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_server::checkmods {
namespace {

using ::orrvik_core::testing::TempDir;

/// What `report_and_code` printed on each stream, and its answer.
struct Printed {
  std::string out;
  std::string err;
  bool fails = false;
};

std::string read_all(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

Printed print(const std::filesystem::path& dir, const CheckReport& report) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Printed printed;
  printed.fails = report_and_code(dir, report, out, err);
  printed.out = read_all(out);
  printed.err = read_all(err);
  return printed;
}

std::string manifest(const std::string& id, const std::string& extra = "") {
  return "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.0.0\"\n" + extra;
}

// A gate that checked nothing fails: the two warnings stay, "OK" gives way to the failure.
TEST(CheckModsTest, EmptyDirectoryFailsWithTwoWarnings) {
  TempDir temp;
  auto report = check(temp.path());
  ASSERT_TRUE(report) << report.error();
  const auto printed = print("mods", *report);
  EXPECT_TRUE(printed.fails);
  EXPECT_EQ(printed.out,
            "checking mods in `mods`\n"
            "  no mods loaded\n"
            "  warning: no blocks registered; this mod set has no placeable content\n"
            "  warning: no mods found under `" +
                temp.path().string() + "`\n");
  EXPECT_EQ(printed.err, std::string(kNothingChecked) + "\n");
}

TEST(CheckModsTest, LoadFailuresAreListedAndLoadedToo) {
  const std::filesystem::path dir = ORRVIK_FIXTURES "/script_mods";
  orrvik_core::log::Capture log;
  auto report = check(dir);
  ASSERT_TRUE(report) << report.error();
  // The report tells the failure; neither the check's VM nor its generation VM logs it again.
  EXPECT_EQ(log.count("failed to load"), 0u);
  EXPECT_EQ(report->loaded, (std::vector<std::string>{"alpha 1.0.0", "beta 1.0.0", "gamma 1.0.0"}));
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].first, "beta");
  EXPECT_EQ(report->failed[0].second,
            "mod `beta` errored in init.lua\n      beta/init.lua:1: beta cannot start");
  const auto printed = print(dir, *report);
  EXPECT_TRUE(printed.fails);
  EXPECT_EQ(printed.err,
            "  1 mod(s) FAILED:\n"
            "    beta: mod `beta` errored in init.lua\n"
            "      beta/init.lua:1: beta cannot start\n"
            "FAILED — these mods would be silently disabled on a live server (charter rule 10), "
            "which is exactly what this command exists to surface.\n");
  EXPECT_EQ(printed.out.find("OK\n"), std::string::npos);
}

TEST(CheckModsTest, FirstTickFailureAndBlocksNumberedFromTwo) {
  TempDir temp;
  temp.write("blocks/mod.toml", manifest("blocks"));
  temp.write("blocks/init.lua", "game.register_block{id = 'a'} game.register_block{id = 'b'}");
  temp.write("reacher/mod.toml", manifest("reacher"));
  temp.write("reacher/init.lua",
             "game.register_on_tick(function() local w = game.no_world_here.x end)");
  auto report = check(temp.path());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->blocks, (std::vector<std::string>{"blocks:a", "blocks:b"}));
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].first, "reacher");
  EXPECT_EQ(report->failed[0].second,
            "failed on its first tick: mod `reacher` errored in on_tick\n"
            "      reacher/init.lua:1: attempt to index a nil value (field 'no_world_here')");
  EXPECT_TRUE(report->warnings.empty());
  const auto printed = print("d", *report);
  EXPECT_NE(
      printed.out.find("  2 block(s) registered:\n    blocks:a (id 2)\n    blocks:b (id 3)\n"),
      std::string::npos)
      << printed.out;
}

// What a failing init.lua said reaches the author: a typo's line, a syntax error's line, and
// a hostile message kept on one line (its line feeds and escapes escaped) and capped.
TEST(CheckModsTest, ScriptErrorsShowTheirOwnText) {
  struct Case {
    std::string init;
    std::string detail;  // the line under the mod's, without its indent
  };
  const std::string huge(10'000, 'x');
  const Case cases[] = {
      {"local x = 1\ngame.register_blok{id = 'x'}",
       "typo/init.lua:2: attempt to call a nil value (field 'register_blok')"},
      {"local x = = 1", "typo/init.lua:1: unexpected symbol near '='"},
      {"error('one\\ntwo \\27[31mred\\\\', 0)", "one\\x0atwo \\x1b[31mred\\x5c"},
      {"error('" + huge + "', 0)", std::string(4093, 'x') + "…"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    temp.write("typo/mod.toml", manifest("typo"));
    temp.write("typo/init.lua", c.init);
    auto report = check(temp.path());
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->failed.size(), 1u) << c.init;
    EXPECT_EQ(report->failed[0].second, "mod `typo` errored in init.lua\n      " + c.detail)
        << c.init;
    const auto printed = print("d", *report);
    EXPECT_NE(printed.err.find("    typo: mod `typo` errored in init.lua\n      " + c.detail + "\n"),
              std::string::npos)
        << printed.err;
  }
}

TEST(CheckModsTest, ReferenceModStandsAside) {
  TempDir temp;
  temp.write("tools/mod.toml", manifest("tools", "reference = true\n"));
  temp.write("tools/init.lua", "");
  temp.write("better/mod.toml", manifest("better", "provides = [\"tools\"]\n"));
  temp.write("better/init.lua", "game.register_block{id = 'x'}");
  auto report = check(temp.path());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->stood_aside, std::vector<std::string>{"`tools` stood aside for `better`"});
  EXPECT_EQ(report->loaded, std::vector<std::string>{"better 1.0.0"});
  const auto printed = print("d", *report);
  EXPECT_NE(printed.out.find("  1 mod(s) loaded, in order:\n    better 1.0.0\n"
                             "  reference mod `tools` stood aside for `better`\n"),
            std::string::npos)
      << printed.out;
}

TEST(CheckModsTest, PathsThatAreNotModDirectories) {
  TempDir temp;
  const auto file = temp.write("file.txt", "x");
  EXPECT_EQ(check(file).error(), "`" + file.string() + "` is not a directory");
  EXPECT_EQ(check(temp.path() / "missing").error(),
            "no such directory: `" + (temp.path() / "missing").string() + "`");
}

// Pointed at one mod's own folder, the check finds no mod (the host looks in the
// subfolders), says that the folder is a mod and names the folder it wants, and fails.
TEST(CheckModsTest, OneModsOwnFolderAsksForItsParent) {
  TempDir temp;
  temp.write("one/mod.toml", manifest("one"));
  temp.write("one/init.lua", "");
  temp.write("one/textures/a.png", "x");
  struct Case {
    std::filesystem::path dir;
    std::filesystem::path parent;
  };
  const Case cases[] = {
      {temp.path() / "one", temp.path()},
      {temp.path() / "one" / "", temp.path()},
      {temp.path() / "one" / "textures" / "..", temp.path()},
  };
  for (const auto& c : cases) {
    auto report = check(c.dir);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->failed.empty());
    ASSERT_EQ(report->warnings.size(), 3u) << c.dir;
    EXPECT_EQ(report->warnings[1], "no mods found under `" + c.dir.string() + "`");
    EXPECT_EQ(report->warnings[2], "`" + c.dir.string() +
                                       "` is itself a mod (it holds mod.toml); the check wants "
                                       "the folder that holds the mods, `" +
                                       c.parent.string() + "`");
    const auto printed = print(c.dir, *report);
    EXPECT_TRUE(printed.fails);
    EXPECT_EQ(printed.err, std::string(kNothingChecked) + "\n");
    EXPECT_EQ(printed.out.find("OK\n"), std::string::npos);
  }
}

// A terrain generator, a domain's generator, a tint and a fog run on one chunk in a
// generation VM: each that fails is its mod's failure with the script's file and line; one
// that never ends is stopped by the budget. A generator that works passes.
TEST(CheckModsTest, GeneratorsRunOnOneChunk) {
  struct Case {
    std::string init;
    std::string why;  // the failure of mod `gen`, empty for none
  };
  const Case cases[] = {
      {"local stone = game.register_block{id = 'stone'}\n"
       "game.register_on_generate(function(buffer, pos)\n"
       "  buffer:fill_all(stone)\n"
       "end)",
       ""},
      {"game.register_block{id = 'stone'}\n"
       "game.register_on_generate(function(buffer, pos)\n"
       "  buffer:fill_all(game.no_such_block)\n"
       "end)",
       "failed on its first chunk: mod `gen` errored in on_generate\n"
       "      gen/init.lua:3: "},
      {"game.register_block{id = 'stone'}\n"
       "game.register_domain{id = 'cave', generator = function(buffer, pos)\n"
       "  error('no cave here')\n"
       "end}",
       "failed on its first chunk of `gen:cave`: mod `gen` errored in on_generate\n"
       "      gen/init.lua:3: no cave here"},
      {"game.register_block{id = 'stone'}\n"
       "game.register_chunk_tint(function(pos) return pos.nothing.r end)",
       "failed on its first chunk: mod `gen` errored in chunk_tint\n"
       "      gen/init.lua:2: attempt to index a nil value (field 'nothing')"},
      {"game.register_block{id = 'stone'}\n"
       "game.register_chunk_fog(function(pos) return 5 end)",
       "failed on its first chunk: its tint or fog answer is not one"},
      {"game.register_block{id = 'stone'}\n"
       "game.register_on_generate(function(buffer, pos) while true do end end)",
       "failed on its first chunk: mod `gen` exceeded its instruction budget in on_generate"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    temp.write("gen/mod.toml", manifest("gen"));
    temp.write("gen/init.lua", c.init);
    auto report = check(temp.path());
    ASSERT_TRUE(report) << report.error();
    if (c.why.empty()) {
      EXPECT_TRUE(report->failed.empty()) << report->failed[0].second;
      continue;
    }
    ASSERT_EQ(report->failed.size(), 1u) << c.init;
    EXPECT_EQ(report->failed[0].first, "gen");
    EXPECT_TRUE(report->failed[0].second.starts_with(c.why)) << report->failed[0].second;
  }
}

// Every file a mod names is looked for as the server looks for it: each one missing, or of
// a kind the server never sends, is a failure naming the file, what named it and what it
// costs; files that are there pass.
TEST(CheckModsTest, EveryFileAModNamesIsThere) {
  TempDir temp;
  temp.write("files/mod.toml", manifest("files", "[theme]\nfont = \"fonts/theme.ttf\"\n"));
  temp.write("files/init.lua",
             "game.register_block{id = 'ok', textures = {all = 'textures/ok.png'}}\n"
             "game.register_block{id = 'gone', textures = {all = 'textures/gone.png'}}\n"
             "game.register_item{id = 'coin', texture = 'textures/coin.png'}\n"
             "game.register_sound{id = 'ping', file = 'sounds/ping.wav'}\n"
             "game.register_font{id = 'serif', file = 'fonts/serif.ttf'}\n"
             "game.register_picture{id = 'map', file = 'pictures/map.png'}\n"
             "game.register_model{id = 'crate', file = 'models/crate.glb', texture = "
             "'models/crate.png'}\n"
             "game.register_model{id = 'odd', file = 'models/odd.obj'}\n"
             "game.register_hud_script{file = 'hud/meter.lua'}\n");
  temp.write("files/textures/ok.png", "png");
  temp.write("files/pictures/map.png", "png");  // registration itself refuses a missing one
  temp.write("files/models/crate.glb", "glb");
  temp.write("files/models/odd.obj", "obj");
  auto report = check(temp.path());
  ASSERT_TRUE(report) << report.error();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"files",
       "the texture of block `files:gone`, `textures/gone.png`, is not in the mod's folder; "
       "clients will draw the missing-texture placeholder"},
      {"files",
       "the texture of item `files:coin`, `textures/coin.png`, is not in the mod's folder; "
       "clients will draw the missing-texture placeholder"},
      {"files",
       "the file of sound `files:ping`, `sounds/ping.wav`, is not in the mod's folder; clients "
       "will play nothing"},
      {"files",
       "the file of font `files:serif`, `fonts/serif.ttf`, is not in the mod's folder; clients "
       "will draw in their own font"},
      {"files",
       "the texture of model `files:crate`, `models/crate.png`, is not in the mod's folder; it "
       "will be drawn matte white"},
      {"files",
       "the file of model `files:odd`, `models/odd.obj`, is not a kind of file the server sends "
       "(png, jpg, jpeg, ogg, wav, glb, gltf, ttf, otf, ttc, json, toml); clients will draw "
       "nothing for entities that name it"},
      {"files",
       "the HUD script, `hud/meter.lua`, is not in the mod's folder; clients will draw nothing "
       "for it"},
      {"files",
       "the theme's `font`, `fonts/theme.ttf`, is not in the mod's folder; that part of the "
       "look will be the client's own"},
  };
  std::vector<std::pair<std::string, std::string>> got = report->failed;
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::string, std::string>> want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Each HUD script is loaded as a client loads it: one that does not compile, or whose body
// fails or never ends, is its mod's failure naming the script's own file and line.
TEST(CheckModsTest, HudScriptsLoadAsOnAClient) {
  struct Case {
    std::string script;
    std::string detail;  // the line under the failure, without its indent; empty: it loads
  };
  const Case cases[] = {
      {"hud.on_draw(function(state)\n  hud.text{text = tostring(state.values.hp)}\nend)", ""},
      {"hud.on_draw(function(state)\n  hud.text{text = 'x'\nend)",
       "meter/ui/meter.lua:3: '}' expected (to close '{' at line 2) near 'end'"},
      {"local x = nil\nx.y = 1", "meter/ui/meter.lua:2: attempt to index a nil value (local 'x')"},
      {"while true do end", "orrvik: instruction budget exceeded"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    temp.write("meter/mod.toml", manifest("meter"));
    temp.write("meter/init.lua", "game.register_hud_script{file = 'ui/meter.lua', reserve = 40}");
    temp.write("meter/ui/meter.lua", c.script);
    auto report = check(temp.path());
    ASSERT_TRUE(report) << report.error();
    if (c.detail.empty()) {
      EXPECT_TRUE(report->failed.empty()) << report->failed[0].second;
      continue;
    }
    ASSERT_EQ(report->failed.size(), 1u) << c.script;
    EXPECT_EQ(report->failed[0].first, "meter");
    EXPECT_TRUE(report->failed[0].second.starts_with(
        "the HUD script `ui/meter.lua` does not load on a client: mod `meter` failed to load\n"
        "      " +
        c.detail))
        << report->failed[0].second;
  }
}

// A client runs eight HUD scripts at most: the check loads them into one client's VM, so a
// ninth mod's script is that mod's failure.
TEST(CheckModsTest, ANinthHudScriptIsRefusedAsOnAClient) {
  TempDir temp;
  for (int i = 1; i <= 9; ++i) {
    const std::string id = "h" + std::to_string(i);
    temp.write(id + "/mod.toml", manifest(id));
    temp.write(id + "/init.lua", "game.register_hud_script('hud.lua')");
    temp.write(id + "/hud.lua", "hud.on_draw(function(state) end)");
  }
  auto report = check(temp.path());
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_TRUE(report->failed[0].second.ends_with(
      "\n      this server has already pushed 8 HUD scripts, which is all a client will run"))
      << report->failed[0].second;
}

TEST(CheckModsTest, HostErrorsCarryTheirCauses) {
  TempDir temp;
  temp.write("bad/mod.toml", "id = \n");
  temp.write("bad/init.lua", "");
  auto report = check(temp.path());
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with("could not read mods from `"));
  EXPECT_NE(report.error().find("\n  caused by: "), std::string::npos) << report.error();
}

}  // namespace
}  // namespace orrvik_server::checkmods
