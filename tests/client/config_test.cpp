/*
 * Checks how the client's settings go from TOML text to a Config record and back. Most tests write
 * text to client.toml in a temporary folder, load it and compare the record, the error or the text
 * of a later save. Errors are told apart by kind: Read when the file cannot be read or written,
 * Parse when the text does not fit the fields, and Invalid when a value is out of bounds or cannot
 * be saved. For Parse the useful words sit in the error's source, which parse_cause digs out.
 */
#include "client/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>

#include "core/base/fileio.h"
#include "core/base/toml_reader.h"
#include "tests/core/support/temp_dir.h"

namespace client::config {
namespace {

using orrvik_core::testing::TempDir;
namespace toml_error = orrvik_core::toml_reader::toml_error;

// The exact bytes a default record saves as, so key order and number format count too. The volume
// tables must close the document, since a plain key after a table header would belong to that
// table. data_path and content_cache_mib have no line because a default record leaves both unset.
constexpr std::string_view kDefaultDocument =
    "menu = true\n"
    "server = \"embedded\"\n"
    "display_name = \"player\"\n"
    "world_path = \"singleplayer\"\n"
    "mods_path = \"game\"\n"
    "view_distance = 8\n"
    "vertical_view_distance = 12\n"
    "render_mode = \"textured\"\n"
    "lighting_mode = \"classic\"\n"
    "shadow_quality = \"medium\"\n"
    "clouds = \"low\"\n"
    "vsync = true\n"
    "debug_overlay = false\n"
    "ui_scale = 1.25\n"
    "fog_chunks = 24\n"
    "hud_visible = true\n"
    "fov_degrees = 70.0\n"
    "mouse_sensitivity = 0.002\n"
    "fly_speed = 12.0\n"
    "\n"
    "[volumes]\n"
    "master = 0.7\n"
    "\n"
    "[volumes.buses]\n"
    "ambient = 0.8\n"
    "effects = 0.8\n"
    "music = 0.8\n"
    "ui = 0.8\n";

std::string read(const std::filesystem::path& path) {
  // value() throws when the file cannot be read, which fails the test instead of comparing against
  // empty text.
  return orrvik_core::fileio::read_text(path).value();
}

class ConfigFile : public ::testing::Test {
 protected:
  std::expected<Config, ConfigError> load_text(std::string_view text) {
    // The name is the same on each call, so a new text replaces the one before, and error messages
    // can be checked against this one path.
    return Config::load(dir.write("client.toml", text));
  }
  /// The TOML reader's error text behind a Parse error.
  std::string parse_cause(std::string_view text) {
    // Uses EXPECT because ASSERT needs a function returning void. When an expectation fails it
    // returns "", which contains none of the texts searched for, so the caller's check fails as
    // well instead of crashing.
    auto loaded = load_text(text);
    EXPECT_FALSE(loaded.has_value());
    if (loaded) return "";
    EXPECT_TRUE(loaded.error().is<config_error::Parse>()) << loaded.error().message();
    EXPECT_NE(loaded.error().source(), nullptr);
    return loaded.error().source() ? loaded.error().source()->message() : "";
  }

  // GoogleTest builds a new fixture for each test, so each starts with an empty folder. The file
  // count in the last test relies on that.
  TempDir dir;
};

TEST_F(ConfigFile, DefaultDocumentIsWrittenInFieldOrderWithTheVolumeTablesLast) {
  const auto path = dir.path() / "client.toml";
  ASSERT_TRUE(Config{}.save(path));
  EXPECT_EQ(read(path), kDefaultDocument);
  // The volume tables come back with their four buses; an empty file gives the same.
  EXPECT_EQ(Config::load(path).value(), Config{});
  EXPECT_EQ(load_text("").value(), Config{});
  EXPECT_EQ(Config{}.volumes.buses.size(), 4u);
}

TEST_F(ConfigFile, SaveThenLoadGivesTheSameRecordWithCanonicalCloudNames) {
  // Gives nearly every key a value other than its default, so a field lost on the way out or in
  // breaks the final comparison. The name has quotes, a backslash and non-ASCII letters to
  // exercise escaping, and 1e-30 would come back as 0 if written with a fixed number of decimals.
  auto loaded = load_text(
      "clouds = \"fine\"\nserver = \"[::1]:9000\"\nrender_mode = \"wireframe\"\n"
      "lighting_mode = \"beautiful\"\nshadow_quality = \"off\"\nmenu = false\n"
      "display_name = \"Ünïcode \\\"q\\\" \\\\ name\"\nworld_path = \"/w/x y\"\n"
      "ui_scale = 0.75\nfov_degrees = 178.5\nmouse_sensitivity = 1e-30\nfly_speed = 3\n"
      "view_distance = 0\nvertical_view_distance = 200\ndata_path = \"elsewhere/data\"\n"
      "content_cache_mib = 64\n"
      "[volumes]\nmaster = 1.5\nextra = \"ignored\"\n[volumes.buses]\n\"odd bus\" = 0.1\n");
  ASSERT_TRUE(loaded) << orrvik_core::format_error_chain(loaded.error());
  EXPECT_EQ(loaded->clouds, render::clouds::Quality::High);
  EXPECT_EQ(loaded->server.text(), "[::1]:9000");
  EXPECT_EQ(loaded->fly_speed, 3.0f);
  // 64 MiB is 64 << 20 = 67108864 bytes. Left unset, the limit is 1024 MiB.
  EXPECT_EQ(loaded->content_cache_bytes(), std::uint64_t{64} << 20);
  EXPECT_EQ(Config{}.content_cache_bytes(), std::uint64_t{1024} << 20);
  // A buses table in the file replaces the four default buses instead of being merged with them.
  // The unknown key `extra` inside [volumes] is ignored, whereas an unknown top-level key is
  // refused.
  EXPECT_EQ(loaded->volumes.buses.size(), 1u);

  const auto path = dir.path() / "saved.toml";
  ASSERT_TRUE(loaded->save(path));
  const std::string text = read(path);
  EXPECT_NE(text.find("clouds = \"high\"\n"), std::string::npos) << text;

  // The one-entry table form reads as its key and is written back as a word.
  auto tabled = load_text("[clouds]\nnormal = {}\n");
  ASSERT_TRUE(tabled) << orrvik_core::format_error_chain(tabled.error());
  EXPECT_EQ(tabled->clouds, render::clouds::Quality::Medium);
  // A second file name, so that `path` still holds the first record when it is loaded again below.
  const auto tabled_path = dir.path() / "tabled.toml";
  ASSERT_TRUE(tabled->save(tabled_path));
  EXPECT_NE(read(tabled_path).find("clouds = \"medium\"\n"), std::string::npos);
  EXPECT_NE(text.find("data_path = \"elsewhere/data\"\n"), std::string::npos) << text;
  EXPECT_EQ(Config::load(path).value(), *loaded);

  // Without a data path the file has no line for it.
  Config plain = *loaded;
  plain.data_path.reset();
  ASSERT_TRUE(plain.save(path));
  EXPECT_EQ(read(path).find("data_path"), std::string::npos);
  EXPECT_EQ(Config::load(path).value(), plain);
}

TEST_F(ConfigFile, ValidationAndServerMessagesInTheirOrder) {
  struct Case {
    std::string_view text;
    bool invalid;              // Invalid with `message`; else Parse whose cause holds it
    std::string_view message;  // the whole detail of Invalid, a part of the Parse cause
  };
  // The second text breaks two rules and must report the name, which fixes the order of the
  // checks. The name limit counts UTF-8 bytes: seventeen é are 34 bytes, over the limit of 32. The
  // ends 1 and 179 are themselves refused for fov_degrees but allowed for ui_scale and fog_chunks.
  // NaN needs its own cases because it compares false with both bounds. A cache size of 15 fits
  // its type and is Invalid, while -1 does not fit and is a Parse error.
  const Case cases[] = {
      {"display_name = \"   \"", true, "display_name must not be empty"},
      {"display_name = \"\"\nfov_degrees = 500", true, "display_name must not be empty"},
      {"display_name = \"abcdefghijklmnopqrstuvwxyz0123456\"", true,
       "display_name is 33 bytes, over the protocol's 32-byte limit — the server would refuse the "
       "join"},
      {"display_name = \"ééééééééééééééééé\"", true,
       "display_name is 34 bytes, over the protocol's 32-byte limit — the server would refuse the "
       "join"},
      {"fov_degrees = 1", true, "fov_degrees must be between 1 and 179, not 1"},
      {"fov_degrees = 179", true, "fov_degrees must be between 1 and 179, not 179"},
      {"fov_degrees = 180.0", true, "fov_degrees must be between 1 and 179, not 180"},
      {"fov_degrees = nan", true, "fov_degrees must be between 1 and 179, not NaN"},
      {"ui_scale = 1.3", true, "ui_scale must be between 0.75 and 1.25, not 1.3"},
      {"ui_scale = -inf", true, "ui_scale must be between 0.75 and 1.25, not -inf"},
      {"fog_chunks = 1", true, "fog_chunks must be between 2 and 32, not 1"},
      {"fog_chunks = 33", true, "fog_chunks must be between 2 and 32, not 33"},
      {"mouse_sensitivity = 0", true, "mouse_sensitivity must be positive, not 0"},
      {"mouse_sensitivity = -0.0", true, "mouse_sensitivity must be positive, not -0"},
      {"mouse_sensitivity = nan", true, "mouse_sensitivity must be positive, not NaN"},
      {"mouse_sensitivity = inf", true, "mouse_sensitivity must be positive, not inf"},
      {"fly_speed = -2.5", true, "fly_speed must be positive, not -2.5"},
      {"content_cache_mib = 15", true, "content_cache_mib must be at least 16, not 15"},
      {"content_cache_mib = -1", false, "u32"},
      {"server = \"127.0.0.1\"", false,
       "`127.0.0.1` is neither `embedded` nor a socket address like `127.0.0.1:47811`. A "
       "hostname without a port is the usual mistake. at line 1 column 10"},
      {"server = \"  example.org:47811 \"", false,
       "`example.org:47811` is neither `embedded` nor a socket address"},
      {"render_mode = \"Textured\"", false,
       "unknown variant `Textured`, expected one of `textured`, `flat`, `wireframe` at line 1"},
      {"lighting_mode = \"dark\"", false, "expected one of `simple`, `classic`, `beautiful`"},
      {"shadow_quality = \"ultra\"", false, "expected one of `off`, `low`, `medium`, `high`"},
      {"clouds = \"thick\"", false,
       "expected one of `off`, `coarse`, `low`, `medium`, `normal`, `fine`, `high`"},
      {"clouds = { thick = {} }", false, "unknown variant `thick`"},
      {"clouds = { low = {}, high = {} }", false, "expected a table of exactly one entry, found 2"},
      {"clouds = {}", false, "expected a table of exactly one entry, found 0"},
      {"clouds = 3", false, "expected a string"},
      {"view_distance = 256", false, "u8"},
      {"menu = 1", false, "expected a boolean"},
      {"fov_degrees = \"wide\"", false, "invalid type: string \"wide\", expected f32"},
      {"[volumes]\nmaster = 0.5", false, "missing field `buses`"},
      {"[volumes.buses]\nui = 0.5", false, "missing field `master`"},
  };
  for (const Case& c : cases) {
    // Adds the text to any failure inside the loop, since all cases share the same few checks.
    SCOPED_TRACE(c.text);
    if (c.invalid) {
      auto loaded = load_text(c.text);
      ASSERT_FALSE(loaded);
      ASSERT_TRUE(loaded.error().is<config_error::Invalid>()) << loaded.error().message();
      // Invalid details are compared whole. Parse causes are only searched, because most of the
      // expected texts give just the part that matters.
      EXPECT_EQ(loaded.error().get<config_error::Invalid>()->detail, c.message);
      EXPECT_EQ(loaded.error().message(), "invalid config in `" +
                                              (dir.path() / "client.toml").string() +
                                              "`: " + std::string(c.message));
    } else {
      EXPECT_NE(parse_cause(c.text).find(c.message), std::string::npos) << parse_cause(c.text);
    }
  }
}

TEST_F(ConfigFile, EdgeValuesThatAreAccepted) {
  // Just inside the limits tested above: 1.5 and 178.5 where the ends are excluded, the ends
  // themselves where they are included. 1e-40 is below the smallest normal float but still
  // positive, so it must not be rounded to 0 before the check.
  const std::string_view accepted[] = {
      "fov_degrees = 1.5",         "fov_degrees = 178.5",     "ui_scale = 0.75",
      "ui_scale = 1.25",           "fog_chunks = 2",          "fog_chunks = 32",
      "mouse_sensitivity = 1e-40", "view_distance = 0",       "view_distance = 200",
      "display_name = \" x \"",    "server = \" EmBeDdEd \"", "server = \"10.0.0.1:1\"",
  };
  for (const std::string_view text : accepted) {
    auto loaded = load_text(text);
    // The streamed part runs only when the check fails. That matters, as error() may not be called
    // on a result that holds a value.
    EXPECT_TRUE(loaded) << text << ": " << orrvik_core::format_error_chain(loaded.error());
  }
  // The name keeps its spaces, though a name of nothing but spaces is refused as empty. The server
  // word is trimmed and read without regard to case.
  EXPECT_EQ(load_text("display_name = \" x \"")->display_name, " x ");
  EXPECT_EQ(ServerChoice::from_str(" EMBEDDED\t").value(), ServerChoice{ServerChoice::Embedded{}});
}

TEST_F(ConfigFile, UnknownOrRepeatedKeyIsRefusedByNameAndLine) {
  const std::string unknown = parse_cause("menu = true\n\nfov = 80\n");
  EXPECT_NE(unknown.find("unknown field `fov`, expected one of `menu`, `server`"),
            std::string::npos)
      << unknown;
  // An optional key is offered among the known names even though a default document never shows
  // it.
  EXPECT_NE(unknown.find("`data_path`"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("line 3"), std::string::npos) << unknown;

  const std::string repeated = parse_cause("vsync = true\nmenu = true\nvsync = false\n");
  EXPECT_NE(repeated.find("vsync"), std::string::npos) << repeated;
  EXPECT_NE(repeated.find("line 3"), std::string::npos) << repeated;
}

TEST_F(ConfigFile, ReadFailuresAndMissingFiles) {
  // A missing file, also below a missing folder, gives the defaults; `load` refuses it.
  const auto missing = dir.path() / "no" / "such" / "client.toml";
  // Only absence leads to the defaults. A file that exists but cannot be used is reported by both
  // functions, as the loop below shows.
  EXPECT_EQ(Config::load_or_default(missing).value(), Config{});
  auto refused = Config::load(missing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<config_error::Read>());
  EXPECT_EQ(refused.error().message(), "could not read config file `" + missing.string() + "`");

  // A folder, and text that is not UTF-8, are Read errors even for load_or_default.
  for (const auto& path : {dir.path(), dir.write("bad.toml", "display_name = \"\xff\"\n")}) {
    auto loaded = Config::load_or_default(path);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<config_error::Read>()) << loaded.error().message();
    EXPECT_NE(loaded.error().source(), nullptr);
  }
}

TEST_F(ConfigFile, SaveOfANameThatIsNotUtf8IsInvalidAndWritesNothing) {
  Config config;
  // The byte 0xff cannot occur in UTF-8, and TOML text has to be UTF-8, so this record has no
  // valid document. The refusal names the field, and no file appears.
  config.world_path = "world\xff";
  const auto path = dir.path() / "client.toml";
  auto saved = config.save(path);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<config_error::Invalid>()) << saved.error().message();
  EXPECT_NE(saved.error().message().find("world_path"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A missing folder is not created: the write fails as Read.
  auto nowhere = Config{}.save(dir.path() / "missing" / "client.toml");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().is<config_error::Read>());
}

// A write cut short (here by the file size limit, as a full disk would) leaves the former
// file whole and no temporary file behind.
TEST_F(ConfigFile, AWriteThatFailsHalfWayLeavesTheFormerFileWhole) {
  const auto path = dir.path() / "client.toml";
  Config former;
  former.display_name = "former";
  ASSERT_TRUE(former.save(path));
  const std::string before = read(path);

  Config next;
  // Twenty bytes stay below the 32-byte name limit, so the failure can only come from the write.
  next.display_name = std::string(20, 'n');
  // The limit holds for the whole process, so the old value is kept and put back right after the
  // save. No ASSERT may stand between lowering and restoring it: one that failed would leave the
  // test early, with the limit still in force for the tests that follow.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that save can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. An ordinary process may raise that again up to the hard limit,
  // but could not undo a lowered hard limit.
  small.rlim_cur = 100;  // bytes: the document is several hundred
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = next.save(path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<config_error::Read>()) << result.error().message();
  // Compared as text first, since a file cut short could still parse and fill the missing keys
  // with defaults.
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(Config::load(path).value(), former);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
  }
  // Just client.toml: anything the failed save had started is gone.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace client::config
