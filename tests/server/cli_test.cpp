#include "server/cli.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace server {
namespace {

std::variant<Cli, CliExit> parse(std::initializer_list<const char*> args) {
  std::vector<std::string> all{"server"};
  all.insert(all.end(), args.begin(), args.end());
  return parse_cli(all);
}

TEST(Cli, ModesAndTheirOptions) {
  const auto serve = parse({"--config", "server.toml"});
  ASSERT_TRUE(std::holds_alternative<Cli>(serve));
  EXPECT_EQ(std::get<Cli>(serve).config, std::filesystem::path("server.toml"));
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
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << all.size();
    const CliExit& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("Usage"), std::string::npos) << exit.err;
  }
  const auto none = std::get<CliExit>(parse({}));
  EXPECT_NE(none.err.find("--config"), std::string::npos);
}

TEST(Cli, HelpAndVersionExitZeroOnStandardOutput) {
  const auto brief = std::get<CliExit>(parse({"-h"}));
  EXPECT_EQ(brief.status, 0);
  EXPECT_NE(brief.out.find("Headless Orrvik voxel engine server"), std::string::npos);
  EXPECT_NE(brief.out.find("Path to the server configuration file (TOML)"), std::string::npos);
  EXPECT_EQ(brief.out.find("Required unless"), std::string::npos);

  const auto full = std::get<CliExit>(parse({"--help"}));
  EXPECT_EQ(full.status, 0);
  EXPECT_NE(full.out.find("Path to the server configuration file (TOML)."), std::string::npos);
  EXPECT_NE(full.out.find("Required unless `--check-mods` or `--create-mod` is given."),
            std::string::npos);
  EXPECT_NE(full.out.find("so CI can gate on it."), std::string::npos);

  for (const char* flag : {"-V", "--version"}) {
    const auto version = std::get<CliExit>(parse({flag}));
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("0.4.2"), std::string::npos);
  }
}

}  // namespace
}  // namespace server
