/*
 * Checks how the server config is loaded from a TOML file and how socket addresses are parsed and
 * printed. The config tests mostly write a text into a temporary directory and run `Config::load`
 * on its path, so the error messages carry a real path. A failure is of one of three kinds: the
 * file cannot be read as text, the text does not fit the expected keys and types, or a well-formed
 * value breaks a rule. Tests look at the kind, the exact message and, for the first two, the
 * underlying cause.
 */
#include "server/handle/config.h"

#include <gtest/gtest.h>

#include "core/base/toml_reader.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_server::config {
namespace {

using orrvik_core::testing::TempDir;

std::expected<Config, ConfigError> load_text(const TempDir& dir, std::string_view text) {
  // Each text goes to the same file name, so one expected path serves a whole table of cases.
  return Config::load(dir.write("server.toml", text));
}

TEST(SocketAddr, ParsesAndPrintsTheStandardForms) {
  // Each pair is the input and its printed form. Printing normalises: `[0:0::1]:1` comes back as
  // `[::1]:1`, while a mapped IPv4 address keeps its dotted tail.
  const std::pair<const char*, const char*> good[] = {
      {"0.0.0.0:47811", "0.0.0.0:47811"},       {"127.5.5.5:9000", "127.5.5.5:9000"},
      {"[::]:47811", "[::]:47811"},             {"[::1]:9000", "[::1]:9000"},
      {"[0:0::1]:1", "[::1]:1"},                {"[::ffff:127.0.0.1]:9000", "[::ffff:127.0.0.1]:9000"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
  };
  for (const auto& [text, shown] : good) {
    const auto addr = SocketAddr::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(addr->text(), shown);
  }
  // Host names are not resolved, an IPv6 address needs its brackets and the port is required.
  // Numbers are strict as well: 256 and 65536 are one past their limits, and the leading zero in
  // `01` is refused.
  for (const char* bad : {"", "0.0.0.0", "localhost:80", "1.2.3:80", "1.2.3.4.5:80",
                          "256.0.0.1:80", "01.2.3.4:80", "1.2.3.4:65536", "1.2.3.4:-1",
                          "1.2.3.4:", "::1:80", "[::1]", "[nope]:80", "1.2.3.4 :80", "1..3.4:80"}) {
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
  }
}

TEST(Config, AnEmptyFileHoldsEveryDefault) {
  TempDir dir;
  const auto c = load_text(dir, "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->bind_addr.text(), "0.0.0.0:47811");
  EXPECT_EQ(c->world_path, "world");
  EXPECT_EQ(c->max_players, 16u);
  EXPECT_FALSE(c->seed);
  EXPECT_TRUE(c->world_options.empty());
  EXPECT_TRUE(c->operators.empty());
  EXPECT_FALSE(c->mods_path);
  EXPECT_FALSE(c->enabled_mods);
  EXPECT_EQ(c->view_distance, 8);
  EXPECT_EQ(c->vertical_view_distance, 12);
  EXPECT_FALSE(c->rcon);
}

TEST(Config, ReadsEveryKey) {
  TempDir dir;
  // Several values sit on their limits: 4294967295 is the largest 32-bit unsigned number,
  // 9223372036854775807 the largest signed 64-bit one, 255 the largest that fits a byte, and a
  // vertical distance of 0 is accepted.
  const auto c = load_text(dir, R"(
bind_addr = "[::]:5000"
world_path = "worlds/one"
max_players = 4294967295
seed = 9223372036854775807
operators = ["ab"]
mods_path = "mods"
enabled_mods = []
view_distance = 255
vertical_view_distance = 0
[world_options]
"b:y" = "2"
"a:x" = "1"
[rcon]
token = "0123456789abcdef"
)");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->bind_addr.text(), "[::]:5000");
  EXPECT_EQ(c->world_path, "worlds/one");
  EXPECT_EQ(c->max_players, 4294967295u);
  EXPECT_EQ(c->seed, 9223372036854775807u);
  EXPECT_EQ(c->operators, std::vector<std::string>{"ab"});
  EXPECT_EQ(c->mods_path, std::filesystem::path("mods"));
  // An empty list in the file stays present and empty, which differs from the missing value an
  // empty file gives.
  EXPECT_EQ(c->enabled_mods, std::vector<std::string>{});
  EXPECT_EQ(c->view_distance, 255);
  EXPECT_EQ(c->vertical_view_distance, 0);
  EXPECT_EQ(c->world_options, (std::map<std::string, std::string>{{"a:x", "1"}, {"b:y", "2"}}));
  ASSERT_TRUE(c->rcon);
  // The text sets only the token, so this address is the default: loopback, one port above the
  // default game port.
  EXPECT_EQ(c->rcon->bind_addr.text(), "127.0.0.1:47812");
  EXPECT_EQ(c->rcon->token, "0123456789abcdef");
}

TEST(Config, FailuresAreReadParseOrInvalidWithTheirTexts) {
  TempDir dir;
  const std::string path = (dir.path() / "server.toml").string();
  const std::string invalid = "invalid config in `" + path + "`: ";
  const std::string parse = "could not parse config file `" + path + "`";
  const std::string loopback =
      "rcon.bind_addr must be a loopback address, not {}. This protocol has no transport "
      "encryption; tunnel over SSH for remote access.";
  const std::string short_token =
      "rcon.token must be at least 16 characters; a short token on a port with `stop` and "
      "`rebind` on it is worth guessing";
  // Works on a copy of `loopback`, because `replace` changes the string and the pattern is needed
  // again for the next address.
  const auto with_addr = [&](std::string_view addr) {
    std::string text = loopback;
    return invalid + text.replace(text.find("{}"), 2, addr);
  };
  const std::pair<const char*, std::string> cases[] = {
      {"max_players = 0", invalid + "max_players must be at least 1"},
      {"max_players = -1", parse},
      {"max_players = 4294967296", parse},
      {"view_distance = 256", parse},
      {"maxplayers = 3", parse},
      {"bind_addr = \"localhost:1\"", parse},
      {"seed = -1", parse},
      {"rcon = \"x\"", parse},
      {"rcon = 2021-01-01", parse},
      {"[rcon]\nbind_addr = \"127.0.0.1:1\"", parse},
      {"[rcon]\ntoken = \"0123456789abcdef\"\nport = 1", parse},
      {"[rcon]\nbind_addr = \"0.0.0.0:47812\"\ntoken = \"0123456789abcdef\"",
       with_addr("0.0.0.0:47812")},
      {"[rcon]\nbind_addr = \"[::ffff:127.0.0.1]:9000\"\ntoken = \"0123456789abcdef\"",
       with_addr("[::ffff:127.0.0.1]:9000")},
      {"[rcon]\ntoken = \"                \"", invalid + "rcon.token must not be empty"},
      {"[rcon]\ntoken = \"\"", invalid + "rcon.token must not be empty"},
      {"[rcon]\ntoken = \"abcdefghijklmno\"", invalid + short_token},
      // Only the first broken rule is told.
      {"max_players = 0\n[rcon]\nbind_addr = \"1.1.1.1:1\"\ntoken = \"x\"",
       invalid + "max_players must be at least 1"},
  };
  for (const auto& [text, message] : cases) {
    const auto c = load_text(dir, text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), message) << text;
    // The parse message is the same for each parse failure, so comparing with it tells the
    // expected kind without another column in the table.
    EXPECT_EQ(c.error().is<config_error::Parse>(), message == parse) << text;
    if (c.error().is<config_error::Parse>()) {
      // The message leaves out the detail, so the reader's own error must be attached as the
      // source. The cast gives null if there is no source or one of another type.
      const auto* cause = dynamic_cast<const orrvik_core::toml_reader::TomlError*>(c.error().source());
      ASSERT_NE(cause, nullptr) << text;
    }
  }
  // The misspelt key is named by the reader's message.
  const auto misspelt = load_text(dir, "maxplayers = 3");
  // An unknown key is an error, so a typing mistake cannot quietly leave the default in force. The
  // same text failed in the table above, so the error is read here without another check.
  EXPECT_NE(misspelt.error().source()->message().find("unknown field `maxplayers`"),
            std::string::npos);
}

TEST(Config, RconAddressesAndTokensThatPass) {
  TempDir dir;
  // The whole 127.x.x.x range is loopback, not just 127.0.0.1. The last token is 15 letters and a
  // space: the space counts, which makes it exactly 16 characters.
  for (const char* text : {"[rcon]\nbind_addr = \"127.5.5.5:9000\"\ntoken = \"0123456789abcdef\"",
                           "[rcon]\nbind_addr = \"[::1]:9000\"\ntoken = \"0123456789abcdef\"",
                           "[rcon]\ntoken = \"abcdefghijklmno \""}) {
    const auto c = load_text(dir, text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_TRUE(c->rcon);
  }
}

TEST(Config, UnreadableFilesAreReadErrorsWithTheirCause) {
  TempDir dir;
  const auto missing = Config::load(dir.path() / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<config_error::Read>());
  EXPECT_EQ(missing.error().message(),
            "could not read config file `" + (dir.path() / "absent.toml").string() + "`");
  ASSERT_NE(missing.error().source(), nullptr);

  // On Linux a directory can be opened for reading and fails only at the read itself, so a check
  // of the opening alone would miss this case.
  const auto directory = Config::load(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<config_error::Read>());

  // The byte 0xFF occurs in no valid UTF-8 text. The file is refused as unreadable before any TOML
  // is parsed, hence a read error and not a parse error.
  const auto not_utf8 = load_text(dir, "world_path = \"\xff\"");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().is<config_error::Read>());
}

}  // namespace
}  // namespace orrvik_server::config
