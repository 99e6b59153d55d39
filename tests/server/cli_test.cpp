/*
 * Feeds argument lists to parse_cli and checks which of its two results comes back: a Cli with the
 * chosen options, or a CliExit with a status and the text for each output stream. Usage errors
 * give status 2 with text in err, while help and version give status 0 with text in out. The help
 * text is checked line by line for its layout and with white space collapsed for its wording, so
 * rewrapping a paragraph does not disturb the wording checks.
 */
#include "server/cli.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace server {
namespace {

// Puts the program name first, as in argv, so parse({}) passes a one-element vector and not an
// empty one.
std::variant<Cli, CliExit> parse(std::initializer_list<const char*> args) {
  std::vector<std::string> all{"server"};
  all.insert(all.end(), args.begin(), args.end());
  return parse_cli(all);
}

TEST(Cli, ModesAndTheirOptions) {
  const auto serve = parse({"--config", "server.toml"});
  ASSERT_TRUE(std::holds_alternative<Cli>(serve));
  EXPECT_EQ(std::get<Cli>(serve).config, std::filesystem::path("server.toml"));
  // A mode that was not asked for leaves its field unset, rather than holding an empty path.
  EXPECT_FALSE(std::get<Cli>(serve).check_mods);

  const auto create = parse({"--create-mod", "abc", "--into", "t", "--name", "A B",
                             "--license", "MIT", "--copyright", "me"});
  ASSERT_TRUE(std::holds_alternative<Cli>(create));
  const Cli& c = std::get<Cli>(create);
  EXPECT_EQ(c.create_mod, "abc");
  EXPECT_EQ(c.into, std::filesystem::path("t"));
  EXPECT_EQ(c.name, "A B");
  EXPECT_EQ(c.license, "MIT");
  EXPECT_EQ(c.copyright, "me");
  EXPECT_FALSE(c.config);

  const auto check = parse({"--check-mods", "mods"});
  ASSERT_TRUE(std::holds_alternative<Cli>(check));
  EXPECT_EQ(std::get<Cli>(check).check_mods, std::filesystem::path("mods"));
}

TEST(Cli, UsageErrorsExitTwoOnStandardError) {
  // In order: no mode at all, two modes at once, an option that belongs to another mode, a
  // repeated option, a missing value, an unknown option, and a value that is not UTF-8, since the
  // byte 0xff never occurs in it.
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"--check-mods", "m", "--create-mod", "x"},
      {"--config", "c", "--check-mods", "m"},
      {"--config", "c", "--create-mod", "x"},
      {"--config", "c", "--into", "t"},
      {"--check-mods", "m", "--name", "n"},
      {"--config", "a", "--config", "b"},
      {"--config"},
      {"--bogus", "1"},
      {"--create-mod", "x", "--name", "\xff"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> all{"server"};
    all.insert(all.end(), args.begin(), args.end());
    const auto result = parse_cli(all);
    // Stops the test on a Cli, because the std::get below would throw. The number printed includes
    // the program name: 5 stands for a case of four arguments.
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << all.size();
    const CliExit& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("Usage"), std::string::npos) << exit.err;
  }
  const auto none = std::get<CliExit>(parse({}));
  EXPECT_NE(none.err.find("--config"), std::string::npos);
}

/// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line break, so a final one adds no empty last line, while an empty line
  // inside the text is kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// `text` with every run of white space made one space: what a paragraph says, however
/// it was wrapped.
std::string collapsed(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(Cli, HelpListsOptionsInOneColumnAndWrapsAtEightyColumns) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const std::string out = std::get<CliExit>(parse({flag})).out;
    std::size_t options = 0;
    for (const std::string& line : lines_of(out)) {
      EXPECT_LE(line.size(), 80u) << line;
      EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size()) << "trailing spaces: " << line;
      // Only lines that start an option go on. A wrapped description is indented by 28 spaces, so
      // it matches neither prefix.
      if (!line.starts_with("  -") && !line.starts_with("      --")) continue;
      ++options;
      // Names, then the description from column 28.
      ASSERT_GT(line.size(), 28u) << line;
      EXPECT_EQ(line.substr(26, 2), "  ") << line;
      EXPECT_NE(line[28], ' ') << line;
    }
    // Help and version count too, next to the seven options that take a value.
    EXPECT_EQ(options, 9u);
    EXPECT_NE(out.find("\n  -h, --help                Print help"), std::string::npos) << out;
    EXPECT_NE(out.find("\n      --config <path>       Path to the server configuration file"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n      --copyright <holder>  The copyright holder"), std::string::npos)
        << out;
  }
  // A paragraph goes on under the description column, after an empty line.
  const std::string full = std::get<CliExit>(parse({"--help"})).out;
  EXPECT_NE(full.find("(TOML).\n\n                            Required unless"), std::string::npos)
      << full;
  EXPECT_NE(collapsed(full).find(
                "Loads, resolves, and runs the registration window in a dry-run sandbox. Exits 0 "
                "if every mod is usable and 1 otherwise, so CI can gate on it."),
            std::string::npos);
}

TEST(Cli, HelpAndVersionExitZeroOnStandardOutput) {
  const auto brief = std::get<CliExit>(parse({"-h"}));
  EXPECT_EQ(brief.status, 0);
  EXPECT_NE(brief.out.find("Headless Orrvik voxel engine server"), std::string::npos);
  EXPECT_NE(brief.out.find("Path to the server configuration file (TOML)"), std::string::npos);
  // The short help leaves out the paragraph on when the option is required; only `--help` prints
  // it.
  EXPECT_EQ(brief.out.find("Required unless"), std::string::npos);

  const auto full = std::get<CliExit>(parse({"--help"}));
  EXPECT_EQ(full.status, 0);
  EXPECT_NE(full.out.find("Path to the server configuration file (TOML)."), std::string::npos);
  EXPECT_NE(collapsed(full.out).find("Required unless `--check-mods` or `--create-mod` is given."),
            std::string::npos);
  EXPECT_NE(collapsed(full.out).find("so CI can gate on it."), std::string::npos);

  for (const char* flag : {"-V", "--version"}) {
    const auto version = std::get<CliExit>(parse({flag}));
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("0.4.2"), std::string::npos);
  }
}

}  // namespace
}  // namespace server
