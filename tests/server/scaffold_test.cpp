// The mod scaffold: titles and defaults, the files it writes and what it fills in, its
// refusals (ids, unsafe fields, an existing path), the private scratch directory of the
// check, and the API stubs and the guide it ships against the functions the engine installs.
#include "server/scaffold.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/script/hud_vm/hud_vm.h"
#include "core/script/lua_vm/lua_vm.h"
#include "server/checkmods.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_server::scaffold {
namespace {

namespace fs = std::filesystem;
using ::orrvik_core::testing::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view shipped(std::string_view path) {
  for (const auto& file : template_files())
    if (file.path == path)
      return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
  ADD_FAILURE() << "no template file " << path;
  return {};
}

TEST(ScaffoldTest, TitlesAndDefaults) {
  const std::pair<const char*, const char*> titles[] = {
      {"my_first_mod", "My First Mod"},
      {"x2__tools", "X2 Tools"},
      {"___", ""},
      {"_a_", "A"},
      {"\u00E9t\u00E9", "\u00C9t\u00E9"},
      {"\u00DFa", "SSa"}};  // ß upper-cases to two letters
  for (const auto& [id, title] : titles) EXPECT_EQ(title_of(id), title) << id;

  const NewMod plain = NewMod::with_defaults("my_mod", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.name, "My Mod");
  EXPECT_EQ(plain.license, "MIT");
  EXPECT_EQ(plain.copyright, "My Mod authors");
  const NewMod named = NewMod::with_defaults("m", "Named", std::nullopt, std::nullopt);
  EXPECT_EQ(named.copyright, "Named authors");
}

TEST(ScaffoldTest, WritesTheTemplateFilledIn) {
  TempDir temp;
  auto dir = create(NewMod::with_defaults("my_mod", std::nullopt, "Apache-2.0", std::nullopt),
                    temp.path() / "new" / "deeper");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, temp.path() / "new" / "deeper" / "my_mod");
  ASSERT_EQ(template_files().size(), 8u);
  for (const auto& file : template_files()) EXPECT_TRUE(fs::is_regular_file(*dir / file.path));

  const std::string init = slurp(*dir / "init.lua");
  EXPECT_TRUE(
      init.starts_with("-- SPDX-FileCopyrightText: My Mod authors\n"
                       "-- SPDX-License-Identifier: Apache-2.0\n"))
      << init.substr(0, 120);
  EXPECT_EQ(init.find("{{"), std::string::npos);
  const std::string toml = slurp(*dir / "mod.toml");
  EXPECT_NE(toml.find("id = \"my_mod\"\nname = \"My Mod\"\nversion = \"0.1.0\"\n"),
            std::string::npos);
  EXPECT_NE(toml.find("license = \"Apache-2.0\"\n"), std::string::npos);
  const std::string readme = slurp(*dir / "README.md");
  EXPECT_TRUE(
      readme.starts_with("<!-- SPDX-FileCopyrightText: My Mod authors -->\n"
                         "<!-- SPDX-License-Identifier: Apache-2.0 -->\n"));
  // Copied files byte for byte: the stubs and the guide keep their own licence lines.
  for (const char* copied :
       {"stubs/game.lua", "AGENTS.md", "textures/block.png", "sounds/ping.wav"})
    EXPECT_EQ(slurp(*dir / copied), shipped(copied)) << copied;
  EXPECT_NE(slurp(*dir / "stubs/game.lua").find("SPDX-License-Identifier: MIT\n"),
            std::string::npos);

  // The licence is filled in after the name.
  auto braces = create(NewMod::with_defaults("b", "Mod {{LICENSE}}", "GPL-3.0-only", std::nullopt),
                       temp.path());
  ASSERT_TRUE(braces);
  EXPECT_NE(slurp(*braces / "mod.toml").find("name = \"Mod GPL-3.0-only\""), std::string::npos);
}

TEST(ScaffoldTest, RefusesBadIds) {
  TempDir temp;
  for (const char* id : {"My_Mod", "9lives", "a-b", "", "a/b", ".."}) {
    auto made =
        create(NewMod::with_defaults(id, std::nullopt, std::nullopt, std::nullopt), temp.path());
    ASSERT_FALSE(made) << id;
    EXPECT_TRUE(made.error().is<scaffold_error::BadId>()) << id;
    EXPECT_EQ(made.error().message(),
              fmt::format("`{}` is not a mod id: lowercase letters, digits and underscores, "
                          "starting with a letter",
                          id));
  }
  for (const char* id : {"a", "a_", "a__b", "z9"})
    EXPECT_TRUE(
        create(NewMod::with_defaults(id, std::nullopt, std::nullopt, std::nullopt), temp.path()))
        << id;
}

// The fields go into TOML and Lua strings: besides a double quote and a line end, a
// backslash (an escape there) and every control character are refused with the same text.
TEST(ScaffoldTest, FieldsRefuseBackslashAndControlCharacters) {
  TempDir temp;
  const char* bad[] = {"say \"hi\"",
                       "two\nlines",
                       "   ",
                       "back\\slash",
                       "tab\there",
                       "carriage\rreturn",
                       "nul\x01",
                       "del\x7F",
                       "c1\u0085next",
                       ""};
  const char* fields[] = {"name", "licence", "copyright holder"};
  for (int which = 0; which < 3; ++which) {
    for (const char* text : bad) {
      std::optional<std::string> value = std::string(text);
      auto mod = NewMod::with_defaults("m", which == 0 ? value : std::nullopt,
                                       which == 1 ? value : std::nullopt,
                                       which == 2 ? value : std::nullopt);
      auto made = create(mod, temp.path());
      ASSERT_FALSE(made) << fields[which] << ": " << text;
      ASSERT_TRUE(made.error().is<scaffold_error::BadField>());
      EXPECT_EQ(made.error().message(),
                std::string("the ") + fields[which] +
                    " must be one line, not empty, with no double quote in it");
    }
  }
  EXPECT_TRUE(fs::is_empty(temp.path()));  // nothing written
  EXPECT_TRUE(
      create(NewMod::with_defaults("m", "Caf\xC3\xA9 & <Co>", "MIT OR Apache-2.0", "J. O'Brien"),
             temp.path()));
}

TEST(ScaffoldTest, NeverOverwrites) {
  TempDir temp;
  const auto mod = NewMod::with_defaults("twice", std::nullopt, std::nullopt, std::nullopt);
  auto first = create(mod, temp.path());
  ASSERT_TRUE(first);
  temp.write("twice/init.lua", "-- mine");
  auto second = create(mod, temp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "`" + (temp.path() / "twice").string() +
                                          "` already exists; a template never overwrites");
  EXPECT_EQ(slurp(temp.path() / "twice/init.lua"), "-- mine");

  // A dangling link counts as something there and is not written through.
  fs::create_symlink(temp.path() / "elsewhere", temp.path() / "linked");
  auto linked = create(NewMod::with_defaults("linked", std::nullopt, std::nullopt, std::nullopt),
                       temp.path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is<scaffold_error::Exists>());
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
}

// The check's scratch directory is new and private every time; a directory at the name an
// earlier run would have used, and what it holds, are left alone.
TEST(ScaffoldTest, ScratchDirectoryIsPrivateAndUnique) {
  const fs::path old_name =
      fs::temp_directory_path() / ("orrvik-create-mod-scratch_mod-" + std::to_string(::getpid()));
  fs::create_directories(old_name);
  { std::ofstream(old_name / "keep.txt") << "someone else's"; }

  auto first = scratch_dir("scratch_mod");
  auto second = scratch_dir("scratch_mod");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().starts_with(old_name.filename().string() + "-"));
  struct stat seen {};
  ASSERT_EQ(::stat(first->c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(*first));
  fs::remove_all(*first);
  fs::remove_all(*second);

  TempDir temp;
  auto dir = create(NewMod::with_defaults("scratch_mod", std::nullopt, std::nullopt, std::nullopt),
                    temp.path());
  ASSERT_TRUE(dir);
  auto report = check_alone(*dir);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(report->blocks, std::vector<std::string>{"scratch_mod:beacon"});
  EXPECT_EQ(slurp(old_name / "keep.txt"), "someone else's");
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(old_name.filename().string() + "-"))
        << entry.path() << " left behind";
  fs::remove_all(old_name);
}

TEST(ScaffoldTest, CheckAloneNeedsAName) {
  TempDir temp;
  for (const fs::path& dir : {temp.path() / "..", fs::path("/"), fs::path(".")}) {
    auto report = check_alone(dir);
    ASSERT_FALSE(report) << dir;
    EXPECT_EQ(report.error(), "`" + dir.string() + "` has no name to check under");
  }
  // A trailing separator still names the mod.
  auto dir =
      create(NewMod::with_defaults("slash", std::nullopt, std::nullopt, std::nullopt), temp.path());
  ASSERT_TRUE(dir);
  auto report = check_alone(dir->string() + "/");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->loaded, std::vector<std::string>{"slash 0.1.0"});
}

/// Loads a mod that compares the functions the engine puts in `game` with two lists:
/// `covering` must name every one of them, and every name in `named` must be one. Answers
/// the mod's error ("without ...; ... but not installed: ...") or an empty text.
std::string compare_with_engine(const std::vector<std::string>& covering,
                                const std::vector<std::string>& named) {
  const auto lua_list = [](const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) list += "'" + name + "', ";
    return list;
  };
  const std::string init =
      "local listed, named = {}, {}\n"
      "for _, n in ipairs({" + lua_list(covering) + "}) do listed[n] = true end\n"
      "for _, n in ipairs({" + lua_list(named) + "}) do named[n] = true end\n"
      "local missing, extra = {}, {}\n"
      "for k, v in pairs(game) do\n"
      "  if type(v) == 'function' and not listed[k] then missing[#missing + 1] = k end\n"
      // A table of functions (`game.storage`) is listed function by function.
      "  if type(v) == 'table' then\n"
      "    for k2, v2 in pairs(v) do\n"
      "      local n = k .. '.' .. tostring(k2)\n"
      "      if type(v2) == 'function' and not listed[n] then missing[#missing + 1] = n end\n"
      "    end\n"
      "  end\n"
      "end\n"
      "local function find(n)\n"
      "  local t, k = n:match('^([^.]+)%.(.+)$')\n"
      "  if not t then return game[n] end\n"
      "  return type(game[t]) == 'table' and game[t][k] or nil\n"
      "end\n"
      "for n in pairs(named) do if type(find(n)) ~= 'function' then extra[#extra + 1] = n end "
      "end\n"
      "table.sort(missing) table.sort(extra)\n"
      "if #missing + #extra > 0 then\n"
      "  error('without: ' .. table.concat(missing, ', ') ..\n"
      "        '; named but not installed: ' .. table.concat(extra, ', '), 0)\n"
      "end\n";
  TempDir temp;
  auto vm = orrvik_core::script::LuaVm::create(64u << 20, 1'000'000);
  if (!vm) return "no VM";
  auto loaded = (*vm)->load_mod("cover", init, temp.path());
  if (loaded) return {};
  const auto* runtime = loaded.error().get<orrvik_core::script::vm::script_error::Runtime>();
  return runtime ? runtime->detail : loaded.error().message();
}

// The stubs list every function the engine puts in `game`, and nothing it does not.
TEST(ScaffoldTest, StubsMatchTheEngineApi) {
  std::vector<std::string> stubbed;
  std::istringstream lines{std::string(shipped("stubs/game.lua"))};
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kStub = "function game.";
    if (!line.starts_with(kStub)) continue;
    stubbed.push_back(line.substr(kStub.size(), line.find('(') - kStub.size()));
  }
  ASSERT_FALSE(stubbed.empty());
  EXPECT_EQ(compare_with_engine(stubbed, stubbed), "");
}

// The guide names every function the engine puts in `game` (as `game.name` in backticks,
// on a line of its own or in a paragraph), and every function it names that way exists.
TEST(ScaffoldTest, GuideNamesTheWholeEngineApi) {
  const std::string guide(shipped("AGENTS.md"));
  const std::regex name(R"(`game\.([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?))");
  std::vector<std::string> named;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), name);
       it != std::sregex_iterator(); ++it)
    named.push_back((*it)[1].str());
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(compare_with_engine(named, named), "");
}

// The stubs list every function of the `hud` table a HUD script gets, and nothing more.
TEST(ScaffoldTest, StubsMatchTheHudApi) {
  std::string listed;
  std::istringstream lines{std::string(shipped("stubs/game.lua"))};
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kStub = "function hud.";
    if (!line.starts_with(kStub)) continue;
    listed += "'" + line.substr(kStub.size(), line.find('(') - kStub.size()) + "', ";
  }
  ASSERT_FALSE(listed.empty());
  auto hud = orrvik_core::script::hud_vm::HudVm::new_({});
  ASSERT_TRUE(hud) << hud.error().message();
  const std::string script =
      "local listed, seen = {}, {}\n"
      "for _, n in ipairs({" +
      listed +
      "}) do listed[n] = true end\n"
      "local wrong = {}\n"
      "for k in pairs(hud) do seen[k] = true if not listed[k] then wrong[#wrong + 1] = k end end\n"
      "for k in pairs(listed) do if not seen[k] then wrong[#wrong + 1] = k end end\n"
      "table.sort(wrong)\n"
      "if #wrong > 0 then error('not in both: ' .. table.concat(wrong, ', '), 0) end\n";
  auto loaded = hud->load("stubs", script);
  EXPECT_TRUE(loaded) << loaded.error().detail();
}

// Every example of the guide marked `lua runnable` runs as written: as the init.lua of a mod
// `my_mod` (marked `lua runnable hud`: as its HUD script), through the whole mod check, so
// each runs in the VM it is written for: the mod's, a generation worker's or a client's HUD
// VM. Files an example names are there, as they would be in the author's mod.
TEST(ScaffoldTest, GuideExamplesMarkedRunnableRun) {
  const std::string guide(shipped("AGENTS.md"));
  const std::regex block(R"(```lua runnable( hud)?\n([\s\S]*?)```)");
  const std::regex file(R"re("([A-Za-z0-9_/]+\.(png|wav|ogg|glb|ttf|lua))")re");
  std::size_t mods = 0;
  std::size_t huds = 0;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), block);
       it != std::sregex_iterator(); ++it) {
    const bool hud = (*it)[1].matched;
    const std::string code = (*it)[2].str();
    ++(hud ? huds : mods);
    TempDir temp;
    temp.write("my_mod/mod.toml", "id = \"my_mod\"\nname = \"My Mod\"\nversion = \"0.1.0\"\n");
    for (auto named = std::sregex_iterator(code.begin(), code.end(), file);
         named != std::sregex_iterator(); ++named)
      temp.write("my_mod/" + (*named)[1].str(), "");
    temp.write("my_mod/init.lua", hud ? "game.register_hud_script(\"hud.lua\")" : code);
    if (hud) temp.write("my_mod/hud.lua", code);
    auto report = checkmods::check(temp.path());
    ASSERT_TRUE(report) << report.error() << "\n" << code;
    EXPECT_EQ(report->loaded, std::vector<std::string>{"my_mod 0.1.0"}) << code;
    for (const auto& [who, why] : report->failed)
      ADD_FAILURE() << who << ": " << why << "\n" << code;
  }
  EXPECT_GE(mods, 4u);
  EXPECT_GE(huds, 1u);
}

}  // namespace
}  // namespace orrvik_server::scaffold
