/*
 * Checks how a mod's `mod.toml` is parsed and validated, and how the records read from it behave
 * afterwards. Loading is tested through fixture directories, one per fault, by comparing the whole
 * error chain as text; the exact wording, line and column are therefore part of what is kept
 * stable. Rules that need many small variations are tested on records built in memory and passed
 * to `validate`, `resolve` or the parsing helpers. Defaults for choices count from one in the
 * manifest, which is why several tests probe 0 and values past the end.
 */
#include "core/modload/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/core/support/temp_dir.h"

namespace orrvik_core::modload::manifest {
namespace {

namespace fs = std::filesystem;
using orrvik_core::testing::TempDir;

const fs::path kMods = fs::path(ORRVIK_FIXTURES) / "mods";
const fs::path kBroken = fs::path(ORRVIK_FIXTURES) / "broken_mods";

// The reason text shared by bad world option and setting ids, so those expectations cannot drift
// apart.
constexpr std::string_view kIdRule =
    "ids must be lowercase, start with a letter, and contain only letters, digits and "
    "underscores";
// The keys in the order the unknown-field message lists them. A new top-level key has to be added
// here at the same position.
constexpr std::string_view kTopKeys =
    "`id`, `name`, `version`, `depends`, `optional_depends`, `provides`, `conflicts`, "
    "`reference`, `description`, `license`, `world_option`, `setting`, `theme`";

// Letters means ASCII letters: the accented one in the bad list is two UTF-8 bytes and is refused,
// as are a leading digit, a leading underscore and the empty string.
TEST(IsValidId, LowercaseLetterThenLettersDigitsUnderscores) {
  for (const char* ok : {"a", "mod_2", "a1_b2", "tools_extra"}) EXPECT_TRUE(is_valid_id(ok)) << ok;
  for (const char* bad : {"", "_tools", "Tools", "my-mod", "9lives", "mod.x", "caf\xC3\xA9", "a b"}) {
    EXPECT_FALSE(is_valid_id(bad)) << bad;
  }
}

// The id ends at the first whitespace, and everything after it, trimmed, is the requirement: `base
// >=1.0, <2.0` keeps its inner space and gives `>=1.0, <2.0`. An id alone means any version, `*`.
// Either half can fail the entry: `Base` breaks the id rule, and `base >=1.0,` ends in a comma
// with nothing after it.
TEST(ParseRequirement, SplitsTheIdFromTheRequirement) {
  const std::pair<const char*, const char*> cases[] = {
      {"base", "*"},
      {"  base   ^1.2  ", "^1.2"},
      {"base >=1.0, <2.0", ">=1.0, <2.0"},
      {"base\t~1", "~1"},
      {"base\xE3\x80\x80=2.0.0", "=2.0.0"},  // an ideographic space separates too
  };
  for (const auto& [entry, requirement] : cases) {
    const auto parsed = parse_requirement(entry);
    ASSERT_TRUE(parsed.has_value()) << entry;
    EXPECT_EQ(parsed->id, "base");
    EXPECT_EQ(parsed->requirement.to_string(), requirement);
  }
  for (const char* bad : {"", "   ", "Base", "base banana", "base ^1.2 extra", "base >=1.0,"}) {
    EXPECT_FALSE(parse_requirement(bad).has_value()) << bad;
  }
}

// Strings are checked but stored as written: the `tools` dependency keeps its spaces, so code that
// needs the id must go through `parse_requirement`. Keys that are absent from a theme stay empty
// optionals and do not become empty strings.
TEST(ModManifest, LoadsEveryKey) {
  const auto m = ModManifest::load(kMods / "alpha");
  ASSERT_TRUE(m.has_value()) << format_error_chain(m.error());
  EXPECT_EQ(m->id, "alpha");
  EXPECT_EQ(m->name, "Alpha Mod");
  EXPECT_EQ(m->version, "1.2.0-beta.1+build.5");
  EXPECT_EQ(m->depends, (std::vector<std::string>{"base", "  tools   ^1.2  "}));
  EXPECT_EQ(m->optional_depends, (std::vector<std::string>{"zeta >=1.0, <2.0"}));
  EXPECT_EQ(m->provides, (std::vector<std::string>{"stock"}));
  EXPECT_EQ(m->conflicts, (std::vector<std::string>{"rival"}));
  EXPECT_FALSE(m->reference);
  EXPECT_EQ(m->description, "The first mod.");
  EXPECT_EQ(m->license, "MIT");
  ASSERT_EQ(m->world_option.size(), 2u);
  EXPECT_EQ(m->world_option[0].id, "peaceful");
  EXPECT_EQ(m->world_option[0].description, "No monsters.");
  EXPECT_TRUE(m->world_option[0].options.empty());
  EXPECT_EQ(m->world_option[0].default_, 1u);  // absent: 1
  EXPECT_EQ(m->world_option[1].name, " World size ");  // kept as written
  EXPECT_EQ(m->world_option[1].options, (std::vector<std::string>{"small", "medium", "large"}));
  // Counts from one, so 2 selects `medium`.
  EXPECT_EQ(m->world_option[1].default_, 2u);
  ASSERT_EQ(m->setting.size(), 2u);
  EXPECT_EQ(m->setting[0].id, "size");  // may share an id with a world option
  EXPECT_EQ(m->setting[1].default_, 0u);
  ASSERT_TRUE(m->theme.has_value());
  EXPECT_EQ(m->theme->font, "fonts/Title.TTF");
  EXPECT_FALSE(m->theme->text_font.has_value());
  EXPECT_EQ(m->theme->sheet, "art/panel.png");
  EXPECT_EQ(m->theme->button, "art/button.png");
  EXPECT_EQ(m->theme->colours.text, "#1a2B3c");
  EXPECT_FALSE(m->theme->colours.heading.has_value());
  EXPECT_EQ(m->theme->colours.accent, "#1a2b3c80");
}

// Comparing whole records means that each field other than these three must equal its member
// default. A new field whose loaded value differs from its default would fail here.
TEST(ModManifest, ThreeKeysAreEnough) {
  const auto m = ModManifest::load(kMods / "zeta");
  ASSERT_TRUE(m.has_value()) << format_error_chain(m.error());
  ModManifest expected;
  expected.id = "zeta";
  expected.name = "Zeta";
  expected.version = "1.0.0";
  EXPECT_EQ(*m, expected);
}

// One fixture directory under `broken_mods` and the full text its error must give.
struct Broken {
  const char* dir;
  const char* text;  // the error and its causes; {dir} is the mod directory
};

TEST(ModManifest, EachBrokenFixtureGivesItsError) {
  const std::string toml_keys = std::string(kTopKeys);
  const Broken cases[] = {
      {"bad_version", "mod `x` has version `1.0`, which is not valid semver"},
      {"bad_id", "mod at `{dir}` has id `Tools`: ids must be lowercase, start with a letter, and "
                 "contain only letters, digits and underscores"},
      {"provides_bad_id", "mod at `{dir}` has id `9lives`: ids must be lowercase, start with a "
                          "letter, and contain only letters, digits and underscores"},
      {"conflicts_itself", "mod `x` lists itself in `conflicts`"},
      {"conflicts_bad_id_first", "mod at `{dir}` has id `Other`: ids must be lowercase, start "
                                 "with a letter, and contain only letters, digits and underscores"},
      {"bad_requirement",
       "mod `x` declares dependency `base banana`, which is not a valid requirement"},
      {"blank_requirement", "mod `x` declares dependency `   `, which is not a valid requirement"},
      {"depends_before_optional",
       "mod `x` declares dependency `Nope`, which is not a valid requirement"},
      {"world_option_twice", "mod `x` declares world option `size` wrongly: declared twice"},
      {"world_option_bad_id",
       "mod `x` declares world option `9size` wrongly: ids must be lowercase, start with a "
       "letter, and contain only letters, digits and underscores"},
      {"world_option_blank_name",
       "mod `x` declares world option `size` wrongly: it needs a `name` for the screen to show"},
      {"world_option_empty_option",
       "mod `x` declares world option `size` wrongly: an option's text cannot be empty"},
      {"world_option_choice_default",
       "mod `x` declares world option `size` wrongly: `default` is a one-based index into "
       "`options`, so it must be at least 1 and at most their count"},
      {"options_before_settings",
       "mod `x` declares world option `Size` wrongly: ids must be lowercase, start with a "
       "letter, and contain only letters, digits and underscores"},
      {"setting_toggle_default",
       "mod `x` declares setting `hints` wrongly: a toggle's `default` is 0 or 1"},
      {"theme_short_colour",
       "mod `x` declares its theme wrongly: `colours.text = \"#fff\"` is not `#rrggbb` or "
       "`#rrggbbaa`"},
      {"theme_sheet_outside",
       "mod `x` declares its theme wrongly: `sheet = \"art/../panel.png\"` must be inside the "
       "mod's own directory"},
      {"theme_font_kind",
       "mod `x` declares its theme wrongly: `font = \"fonts/title.bmp\"` is not a kind of file "
       "clients are sent"},
      {"theme_path_before_colour",
       "mod `x` declares its theme wrongly: `button = \"C:button.png\"` must be inside the mod's "
       "own directory"},
      {"missing_entry", "mod `x` at `{dir}` has no init.lua"},
      {"entry_is_dir", "mod `x` at `{dir}` has no init.lua"},
      {"missing_name", "could not parse `{dir}/mod.toml`\n"
                       "caused by: missing field `name` at line 1 column 1"},
      {"reference_not_bool",
       "could not parse `{dir}/mod.toml`\n"
       "caused by: invalid type: string \"yes\", expected a boolean at line 4 column 13"},
      {"world_option_not_tables",
       "could not parse `{dir}/mod.toml`\n"
       "caused by: invalid type: integer `5`, expected a sequence at line 4 column 16"},
      {"world_option_element_not_table",
       "could not parse `{dir}/mod.toml`\n"
       "caused by: invalid type: string \"size\", expected struct WorldOption at line 4 column 17"},
      {"world_option_extra_key",
       "could not parse `{dir}/mod.toml`\n"
       "caused by: unknown field `label`, expected one of `id`, `name`, `description`, `options`, "
       "`default` at line 7 column 1"},
      {"world_option_no_id", "could not parse `{dir}/mod.toml`\n"
                             "caused by: missing field `id` at line 4 column 1"},
      {"negative_default",
       "could not parse `{dir}/mod.toml`\n"
       "caused by: invalid value: integer `-1`, expected u32 at line 7 column 11"},
      {"theme_not_table",
       "could not parse `{dir}/mod.toml`\n"
       "caused by: invalid type: string \"dark\", expected struct Theme at line 4 column 9"},
      {"colours_unknown_key",
       "could not parse `{dir}/mod.toml`\n"
       "caused by: unknown field `shadow`, expected one of `text`, `heading`, `background`, "
       "`button`, `accent` at line 5 column 1"},
  };
  for (const Broken& c : cases) {
    const fs::path dir = kBroken / c.dir;
    const auto m = ModManifest::load(dir);
    ASSERT_FALSE(m.has_value()) << c.dir;
    std::string expected = c.text;
    // Replaces the first `{dir}` alone, which is enough because no text above holds more than one.
    // The 5 is the length of `{dir}`.
    if (const auto at = expected.find("{dir}"); at != std::string::npos) {
      expected.replace(at, 5, dir.string());
    }
    EXPECT_EQ(format_error_chain(m.error()), expected) << c.dir;
  }

  // Kept out of the table because the message is built from the key list. Here just the cause is
  // compared, without the outer `could not parse` line.
  const auto unknown = ModManifest::load(kBroken / "unknown_key");
  ASSERT_FALSE(unknown.has_value());
  ASSERT_TRUE(unknown.error().is<manifest_error::Parse>());
  ASSERT_NE(unknown.error().source(), nullptr);
  EXPECT_EQ(unknown.error().source()->message(),
            fmt::format("unknown field `author`, expected one of {} at line 4 column 1", toml_keys));

  const auto twice = ModManifest::load(kBroken / "key_twice");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().is<manifest_error::Parse>());
  // Checks the position but leaves the rest of the wording open.
  EXPECT_NE(twice.error().source()->message().find("at line 4"), std::string::npos)
      << twice.error().source()->message();
}

// `get` returns a pointer to the typed error, or null if the error is of another kind, so callers
// can read the fields without parsing the message.
TEST(ModManifest, ErrorsCarryTheirFields) {
  const auto bad = ModManifest::load(kBroken / "provides_bad_id");
  ASSERT_FALSE(bad.has_value());
  const auto* id = bad.error().get<manifest_error::BadId>();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->id, "9lives");
  // The path is the mod's directory, not its `mod.toml`.
  EXPECT_EQ(id->path, kBroken / "provides_bad_id");

  const auto option = ModManifest::load(kBroken / "options_before_settings");
  ASSERT_FALSE(option.has_value());
  const auto* wo = option.error().get<manifest_error::BadWorldOption>();
  ASSERT_NE(wo, nullptr);
  // `id` is the mod and `option` is the entry at fault; `reason` is the part of the message after
  // `wrongly: `.
  EXPECT_EQ(wo->id, "x");
  EXPECT_EQ(wo->option, "Size");
  EXPECT_EQ(wo->reason, kIdRule);
}

TEST(ModManifest, UnreadableManifests) {
  TempDir dir;
  dir.write("init.lua", "");
  // The byte 0xE9 is an accented letter in Latin-1, but in UTF-8 it must be followed by
  // continuation bytes, and here a quote follows. The entry script exists, so the encoding is the
  // sole fault.
  dir.write("mod.toml", "id = \"x\"\nname = \"caf\xE9\"\nversion = \"1.0.0\"\n");
  const auto latin1 = ModManifest::load(dir.path());
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(format_error_chain(latin1.error()),
            fmt::format("could not read `{}/mod.toml`\ncaused by: stream did not contain valid UTF-8",
                        dir.path().string()));

  // With the whole directory absent, both the manifest and the entry script are gone. The `Read`
  // error shows that the manifest is reported first.
  const auto missing = ModManifest::load(dir.path() / "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<manifest_error::Read>());
  EXPECT_NE(missing.error().source(), nullptr);
}

// The check looks through the link at its target. Once the target is removed, the link itself
// still exists in the mod, yet the entry counts as missing.
TEST(ModManifest, EntryScriptMayBeALinkToAFile) {
  TempDir dir;
  dir.write("mod/mod.toml", "id = \"x\"\nname = \"X\"\nversion = \"1.0.0\"\n");
  dir.write("elsewhere/main.lua", "");
  fs::create_symlink(dir.path() / "elsewhere/main.lua", dir.path() / "mod/init.lua");
  EXPECT_TRUE(ModManifest::load(dir.path() / "mod").has_value());
  fs::remove(dir.path() / "elsewhere/main.lua");  // now a broken link
  const auto broken = ModManifest::load(dir.path() / "mod");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is<manifest_error::MissingEntry>());
}

// A given text counts when it matches exactly, with no trimming and no change of case; anything
// else gives the default and not an error. For a toggle the texts are `true` and `false`, so `1`
// does not switch it on. For a choice they are the option texts themselves.
TEST(WorldOption, ResolvesGivenTextsExactly) {
  WorldOption toggle;
  // An option with no `options` is a toggle. Its `default_` starts at 1, which means on; `off` is
  // the same toggle with 0.
  toggle.id = "peaceful";
  WorldOption off = toggle;
  off.default_ = 0;
  using Toggle = WorldOptionValue::Toggle;
  using Choice = WorldOptionValue::Choice;
  EXPECT_EQ(toggle.resolve(std::nullopt), WorldOptionValue{Toggle{true}});
  EXPECT_EQ(off.resolve(std::nullopt), WorldOptionValue{Toggle{false}});
  EXPECT_EQ(off.resolve("true"), WorldOptionValue{Toggle{true}});
  EXPECT_EQ(toggle.resolve("false"), WorldOptionValue{Toggle{false}});
  // Both toggles are needed here: with one alone, a text wrongly read as a fixed value could pass
  // by matching that default.
  for (const char* other : {"TRUE", "1", " false", "yes", ""}) {
    EXPECT_EQ(toggle.resolve(other), WorldOptionValue{Toggle{true}}) << other;
    EXPECT_EQ(off.resolve(other), WorldOptionValue{Toggle{false}}) << other;
  }

  WorldOption choice;
  choice.options = {"small", "medium", "large"};
  EXPECT_EQ(choice.resolve(std::nullopt), WorldOptionValue{Choice{"small"}});
  choice.default_ = 2;
  EXPECT_EQ(choice.resolve(std::nullopt), WorldOptionValue{Choice{"medium"}});
  EXPECT_EQ(choice.resolve("large"), WorldOptionValue{Choice{"large"}});
  for (const char* other : {"Large", " large", "huge"}) {
    EXPECT_EQ(choice.resolve(other), WorldOptionValue{Choice{"medium"}}) << other;
  }
  // Records that skipped validation fall back to the first option.
  choice.default_ = 0;
  EXPECT_EQ(choice.resolve(std::nullopt), WorldOptionValue{Choice{"small"}});
  choice.default_ = 9;
  EXPECT_EQ(choice.resolve(std::nullopt), WorldOptionValue{Choice{"small"}});
  // The key joins mod id and option id with a colon. Neither valid id can contain one, so two
  // different pairs cannot give the same key.
  EXPECT_EQ(world_option_key("alpha", "size"), "alpha:size");
}

// A toggle's default passes through unchanged as 0 or 1, while a choice moves from counting from
// one to counting from zero: 3 becomes 2. A choice default of 0 stays 0 and does not drop below
// zero.
TEST(ManifestSetting, DefaultAsTheVmRecordsIt) {
  ManifestSetting toggle;
  EXPECT_EQ(toggle.vm_default(), 1);
  toggle.default_ = 0;
  EXPECT_EQ(toggle.vm_default(), 0);
  ManifestSetting choice;
  choice.options = {"a", "b", "c"};
  choice.default_ = 3;
  EXPECT_EQ(choice.vm_default(), 2);
  choice.default_ = 0;
  EXPECT_EQ(choice.vm_default(), 0);
}

// One record is changed step by step and validated again after each change, so the steps depend on
// their order.
TEST(OptionChecks, EdgesOfTheRules) {
  ModManifest m;
  m.id = "x";
  m.name = "X";
  m.version = "1.0.0";
  // Captures `m` by reference, so each call sees the record as it stands at that moment.
  const auto check = [&] {
    const auto done = m.validate(kMods / "zeta");  // any directory with an init.lua
    return done ? std::string("ok") : done.error().message();
  };
  WorldOption one;
  one.id = "size";
  // The name needs some visible text but is not trimmed, so the spaces around it are accepted.
  one.name = "  Size  ";
  one.options = {"only"};
  one.default_ = 1;
  m.world_option = {one};
  EXPECT_EQ(check(), "ok");
  m.world_option[0].options = {"a", "a", " a "};  // duplicates are accepted
  EXPECT_EQ(check(), "ok");
  // With three options the default must be 1 to 3, so 0 is refused. Clearing the options below
  // turns the entry into a toggle, where the same 0 is valid.
  m.world_option[0].default_ = 0;
  EXPECT_EQ(check(), "mod `x` declares world option `size` wrongly: `default` is a one-based "
                     "index into `options`, so it must be at least 1 and at most their count");
  m.world_option[0].options.clear();  // a toggle may be off
  EXPECT_EQ(check(), "ok");
  ManifestSetting setting;
  setting.id = "Bad";
  setting.name = "n";
  m.setting = {setting};
  // Both entries now have a bad id. Restoring this one further down lets the setting's fault come
  // through.
  m.world_option[0].id = "Size";  // the world option's fault is reported first
  EXPECT_EQ(check(), fmt::format("mod `x` declares world option `Size` wrongly: {}", kIdRule));
  m.world_option[0].id = "size";
  EXPECT_EQ(check(), fmt::format("mod `x` declares setting `Bad` wrongly: {}", kIdRule));
}

// Pairs of hex digits in either case: `1a`, `2B`, `3c` give 26, 43, 60, and a fourth pair `80`
// gives 128. Six digits leave the last value at 255. Seven or nine characters after the `#`, a
// trailing space or a missing `#` give no colour.
TEST(ParseColour, SixOrEightHexDigits) {
  EXPECT_EQ(parse_colour("#1a2B3c"), (Colour{26, 43, 60, 255}));
  EXPECT_EQ(parse_colour("#1a2b3c80"), (Colour{26, 43, 60, 128}));
  EXPECT_EQ(parse_colour("#FFFFFF"), (Colour{255, 255, 255, 255}));
  for (const char* bad : {"#fff", "1a2b3c", "#1a2b3c ", "#1a2b3c8", "#1a2g3c", "", "#",
                          "red", "#+1a2b3c", "#1a2b3c800"}) {
    EXPECT_FALSE(parse_colour(bad).has_value()) << bad;
  }
}

// `validate` receives the mod's id but no directory, so paths are judged by their text alone.
TEST(Theme, PathsThenColours) {
  const auto check = [](Theme theme) {
    const auto done = theme.validate("m");
    return done ? std::string("ok") : done.error().message();
  };
  // Sets the sheet and nothing else, so an error can come from that path alone.
  const auto sheet = [&](const char* path) {
    Theme t;
    t.sheet = path;
    return check(t);
  };
  EXPECT_EQ(check(Theme{}), "ok");  // an empty [theme] validates
  // `..panel.png` is an ordinary name that happens to begin with two dots; just a component that
  // is exactly `..` is refused.
  for (const char* inside : {"art/..panel.png", "./panel.png", "panel.PNG", "a\\b.png"}) {
    EXPECT_EQ(sheet(inside), "ok") << inside;
  }
  // `art/../panel.png` is refused although it would end up inside the mod, since no `..` component
  // is accepted at all. Drive prefixes and leading backslashes are refused on each platform,
  // because both kinds of slash count as separators.
  for (const char* outside :
       {"/art/panel.png", "C:panel.png", "../panel.png", "art/../panel.png", "\\panel.png",
        "art\\..\\panel.png", "z:/x.png"}) {
    EXPECT_EQ(sheet(outside), fmt::format("mod `m` declares its theme wrongly: `sheet = \"{}\"` "
                                          "must be inside the mod's own directory",
                                          outside))
        << outside;
  }
  Theme font;
  // An empty string is a value that was given, unlike an absent key, so it is checked. It has no
  // extension and fails on the kind of file, not on the place.
  font.font = "";
  EXPECT_EQ(check(font), "mod `m` declares its theme wrongly: `font = \"\"` is not a kind of "
                         "file clients are sent");
  font.font = "fonts/x.TTF";
  font.text_font = "missing/but/fine.otf";  // existence is not checked here
  EXPECT_EQ(check(font), "ok");
  // A valid heading beside a bad background: the message must name the colour at fault, with its
  // `colours.` prefix.
  font.colours.heading = "#1a2b3c";
  font.colours.background = "1a2b3c";
  EXPECT_EQ(check(font), "mod `m` declares its theme wrongly: `colours.background = \"1a2b3c\"` "
                         "is not `#rrggbb` or `#rrggbbaa`");
}

}  // namespace
}  // namespace orrvik_core::modload::manifest
