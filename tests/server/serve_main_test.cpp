#include "server/serve_main.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "server/tick/control.h"

namespace server {
namespace {

namespace config = orrvik_server::config;
using orrvik_server::SocketAddr;

TEST(ServeSettings, ViewDistancesAreBroughtIntoRange) {
  struct Case {
    std::uint8_t view, vertical;              // configured
    std::uint8_t want_view, want_vertical;    // given to the engine
  };
  // Both limits are inclusive: view distance is held to 1..32 and vertical to 1..16, each on its
  // own. So {0, 200} becomes {1, 16}, and {33, 17}, one past each upper limit, becomes {32, 16},
  // while {32, 16} passes unchanged.
  for (const Case c : {Case{0, 200, 1, 16}, Case{255, 0, 32, 1}, Case{8, 12, 8, 12},
                       Case{32, 16, 32, 16}, Case{33, 17, 32, 16}, Case{1, 1, 1, 1}}) {
    config::Config configured;
    configured.view_distance = c.view;
    configured.vertical_view_distance = c.vertical;
    const auto settings = settings_from(configured);
    EXPECT_EQ(settings.view_distance, c.want_view) << int(c.view);
    EXPECT_EQ(settings.vertical_view_distance, c.want_vertical) << int(c.vertical);
  }
}

TEST(ServeSettings, CopiesTheConfigurationAndLeavesTheRestAtRest) {
  config::Config configured;
  configured.bind_addr = *SocketAddr::parse("[::]:5000");
  configured.world_path = "worlds/a";
  configured.max_players = 3;
  configured.seed = 77;
  configured.world_options = {{"z:last", "1"}, {"a:first", "2"}, {"B:upper", "3"}};
  // Unlike the world options, operators keep the order given: "ff" stays ahead of "00".
  configured.operators = {"ff", "00"};
  configured.mods_path = "mods";
  // A list that is present but empty must stay distinct from no list at all, which is what a
  // default config yields further down.
  configured.enabled_mods = std::vector<std::string>{};
  configured.rcon = config::RconConfig{*SocketAddr::parse("127.0.0.2:9"), "0123456789abcdef"};

  const auto settings = settings_from(configured);
  EXPECT_EQ(settings.bind_addr.text(), "[::]:5000");
  EXPECT_EQ(settings.world_path, "worlds/a");
  EXPECT_EQ(settings.max_players, 3u);
  EXPECT_EQ(settings.seed, 77u);
  // Ascending byte order: upper case before lower case.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"B:upper", "3"}, {"a:first", "2"}, {"z:last", "1"}};
  EXPECT_EQ(settings.world_options, options);
  EXPECT_EQ(settings.operators, (std::vector<std::string>{"ff", "00"}));
  EXPECT_EQ(settings.mods_path, std::filesystem::path("mods"));
  ASSERT_TRUE(settings.enabled_mods.has_value());
  EXPECT_TRUE(settings.enabled_mods->empty());
  ASSERT_TRUE(settings.rcon.has_value());
  EXPECT_EQ(settings.rcon->bind_addr.text(), "127.0.0.2:9");
  EXPECT_EQ(settings.rcon->token, "0123456789abcdef");
  // Nothing in the config above feeds these fields, so they keep their empty values.
  EXPECT_FALSE(settings.cert_dir.has_value());
  EXPECT_TRUE(settings.extra_materials.empty());
  EXPECT_FALSE(settings.allowlist.enforced);
  EXPECT_TRUE(settings.allowlist.permitted.empty());

  const auto defaults = settings_from(config::Config{});
  EXPECT_FALSE(defaults.seed.has_value());
  EXPECT_FALSE(defaults.mods_path.has_value());
  EXPECT_FALSE(defaults.enabled_mods.has_value());
  EXPECT_FALSE(defaults.rcon.has_value());
}

// What ends the wait: a signal; the console's stop; the simulation ending on its own,
// whose end after a console stop still counts as the console's.
TEST(ServeWait, EndsOnASignalTheConsoleOrTheSimulationsOwnEnd) {
  // Reports that no signal came, after sleeping at most 2 ms whatever limit is asked for, so
  // repeated polls stay quick without spinning.
  const auto no_signal = [](std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(2)));
    return false;
  };
  {
    orrvik_server::sim::Control control;
    // The signal and the simulation's end are both true at once here; the signal takes precedence.
    EXPECT_EQ(wait_for_end([](auto) { return true; }, control, [] { return true; }),
              Ending::Signal);
  }
  {
    orrvik_server::sim::Control control;
    // Both flags are set, as `stop` alone does not tell a console request from a fault;
    // `stop_asked` makes the difference.
    control->stop_asked = true;
    control->stop = true;
    EXPECT_EQ(wait_for_end(no_signal, control, [] { return true; }), Ending::Console);
  }
  {
    // A fault raises the stop flag but asks for nothing: the simulation ended on its own.
    orrvik_server::sim::Control control;
    control->stop = true;
    EXPECT_EQ(wait_for_end(no_signal, control, [] { return true; }), Ending::Ended);
  }
  {
    // Nothing happens for a while: the wait goes on.
    orrvik_server::sim::Control control;
    std::atomic<int> looks = 0;
    // The end is reported false four times and true on the fifth look, after which it is not asked
    // again.
    EXPECT_EQ(wait_for_end(no_signal, control, [&] { return ++looks == 5; }), Ending::Ended);
    EXPECT_EQ(looks.load(), 5);
  }
}

TEST(ServeError, WrappingVariantsAreTransparent) {
  const config::ConfigError read(
      config::config_error::Read{"missing.toml"},
      orrvik_core::make_source(orrvik_core::TextError("No such file or directory")));
  // The wrapper adds no level of its own: it takes over the inner message, and its source is the
  // inner error's source, so a printed chain does not repeat the same text.
  const ServerError error = ServerError::config(read);
  EXPECT_EQ(error.message(), "could not read config file `missing.toml`");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->message(), "No such file or directory");
  EXPECT_EQ(error.source()->source(), nullptr);

  // Here the system error code becomes the single source beneath the message.
  const ServerError start = ServerError::start(orrvik_server::handle::StartError::thread(
      "network", std::make_error_code(std::errc::resource_unavailable_try_again)));
  EXPECT_EQ(start.message(), "could not start the network thread");
  ASSERT_NE(start.source(), nullptr);
  EXPECT_EQ(start.source()->source(), nullptr);

  EXPECT_EQ(ServerError(server_error::UncleanShutdown{}).message(),
            "the server did not shut down cleanly; the last save may be incomplete");
  EXPECT_EQ(ServerError(server_error::UncleanShutdown{}).source(), nullptr);
}

}  // namespace
}  // namespace server
