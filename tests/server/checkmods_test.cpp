// The offline mod check: the report of an empty directory, of failing mods (at load, at the
// first tick), the refusals of a path that is no directory, the host's errors with their
// causes, reference mods standing aside, and the printed form with its exit answer.
#include "server/checkmods.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

TEST(CheckModsTest, EmptyDirectoryIsOkWithTwoWarnings) {
  TempDir temp;
  auto report = check(temp.path());
  ASSERT_TRUE(report) << report.error();
  const auto printed = print("mods", *report);
  EXPECT_FALSE(printed.fails);
  EXPECT_EQ(printed.out,
            "checking mods in `mods`\n"
            "  no mods loaded\n"
            "  warning: no blocks registered; this mod set has no placeable content\n"
            "  warning: no mods found under `" +
                temp.path().string() +
                "`\n"
                "OK\n");
  EXPECT_EQ(printed.err, "");
}

TEST(CheckModsTest, LoadFailuresAreListedAndLoadedToo) {
  const std::filesystem::path dir = ORRVIK_FIXTURES "/script_mods";
  auto report = check(dir);
  ASSERT_TRUE(report) << report.error();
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
  // One mod's own directory holds no mods: the host looks in subdirectories.
  temp.write("one/mod.toml", manifest("one"));
  temp.write("one/init.lua", "");
  auto report = check(temp.path() / "one");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->warnings.size(), 2u);
  EXPECT_TRUE(report->failed.empty());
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
