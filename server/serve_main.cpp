// The serving mode of the `server` program: configuration, engine start, the wait for a
// shutdown signal and the stop sequence.
#include "server/serve_main.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/log.h"
#include "server/cli.h"
#include "server/handle/server_handle.h"
#include "server/shutdown.h"
#include "server/tick/control.h"

namespace server {

namespace log = orrvik_core::log;
namespace handle = orrvik_server::handle;

namespace {

// Turns a configuration file into one running engine and carries it through to its stop. `run`
// loads the configuration, maps it with `settings_from`, starts the engine, blocks in
// `wait_for_end` and then stops the engine, turning the outcome into success or a `ServerError`.
// The `stop_scripts` flag is shared between the signal listener and the engine's settings, so the
// listener has to exist before the engine starts.
constexpr log::Target kServeTarget{"server"};

}  // namespace

std::string server_error::UncleanShutdown::message() const {
  return "the server did not shut down cleanly; the last save may be incomplete";
}

std::string server_error::EngineEnded::message() const {
  return "the simulation ended on its own; the world is no longer served";
}

ServerError ServerError::config(orrvik_server::config::ConfigError error) {
  // Copied before the call below: its arguments are evaluated in no fixed order, and one of them
  // moves `error` away.
  auto cause = error.cause;
  return ServerError(server_error::Config{std::move(error)}, std::move(cause));
}

ServerError ServerError::start(orrvik_server::handle::StartError error) {
  auto cause = error.cause;
  return ServerError(server_error::Start{std::move(error)}, std::move(cause));
}

// Fields not assigned here keep the defaults of `Settings`; `run` adds `stop_scripts` afterwards.
handle::Settings settings_from(const orrvik_server::config::Config& config) {
  handle::Settings settings;
  settings.seed = config.seed;
  settings.world_path = config.world_path;
  settings.operators = config.operators;
  settings.mods_path = config.mods_path;
  settings.enabled_mods = config.enabled_mods;
  // The map keeps its keys in byte order already.
  settings.world_options.assign(config.world_options.begin(), config.world_options.end());
  settings.rcon = config.rcon;
  settings.bind_addr = config.bind_addr;
  settings.max_players = config.max_players;
  // A configured 0 becomes 1 and 200 becomes 32.
  settings.view_distance = std::clamp<std::uint8_t>(config.view_distance, 1, kMaxViewDistance);
  settings.vertical_view_distance =
      std::clamp<std::uint8_t>(config.vertical_view_distance, 1, kMaxVerticalViewDistance);
  return settings;
}

// The signal wait is also the loop's only pause, so `wait_signal` must really block for up to its
// limit or the loop spins. A signal wins over a console stop seen in the same pass, and an
// engine-side ending can go unnoticed for about 100 ms.
Ending wait_for_end(const std::function<bool(std::chrono::milliseconds)>& wait_signal,
                    const orrvik_server::sim::Control& control,
                    const std::function<bool()>& simulation_ended) {
  for (;;) {
    if (wait_signal(kEngineLook)) return Ending::Signal;
    // The console's request first: the simulation it stops ends soon after.
    if (control->stop_asked.load(std::memory_order_acquire)) return Ending::Console;
    if (simulation_ended()) return Ending::Ended;
  }
}

std::expected<void, ServerError> run(const std::filesystem::path& config_path) {
  auto config = orrvik_server::config::Config::load(config_path);
  if (!config) return std::unexpected(ServerError::config(std::move(config).error()));
  log::info(kServeTarget, "orrvik server starting",
            {{"version", kVersion},
             {"config", config_path.string()},
             {"bind_addr", config->bind_addr.text()},
             {"world_path", config->world_path.string()},
             {"max_players", config->max_players}});

  // Installed before the engine starts: a signal then ends the mods' scripts at once (an
  // init.lua or a generator that runs long), and start stops or the stop sequence follows.
  auto stop_scripts = std::make_shared<std::atomic<bool>>(false);
  // Kept until `run` returns: a further signal during the stop sequence still sets `stop_scripts`.
  orrvik_server::shutdown::Signal signal = orrvik_server::shutdown::listen(stop_scripts);
  std::optional<handle::ServerHandle> engine;
  {
    handle::Settings settings = settings_from(*config);
    settings.stop_scripts = stop_scripts;
    auto started = handle::ServerHandle::start(settings);
    if (!started) {
      // With the flag set, a failed start counts as a requested stop: the error is only logged and
      // `run` succeeds.
      if (stop_scripts->load(std::memory_order_acquire)) {
        log::info(kServeTarget, "stopped while starting; nothing was served",
                  {{"reason", started.error().message()}});
        return {};
      }
      return std::unexpected(ServerError::start(std::move(started).error()));
    }
    engine.emplace(std::move(*started));
  }
  log::info(kServeTarget, "server running \u2014 waiting for shutdown signal (ctrl-c or SIGTERM)",
            {{"local_addr", engine->local_addr().text()}, {"tick_rate_hz", kTickRateHz}});
  // A signal caught during a start that still succeeded is pending on the channel, so the first
  // wait returns at once with `Ending::Signal`.
  const Ending ending =
      wait_for_end([&](std::chrono::milliseconds limit) { return signal.wait_for(limit); },
                   engine->control(), [&] { return engine->simulation_ended(); });
  if (ending == Ending::Console)
    log::info(kServeTarget, "the remote console asked the server to stop");
  if (ending == Ending::Ended)
    log::error(kServeTarget, "the simulation ended while the server was running");

  // Read before the handle is moved into `stop`. The simulation may still be ticking, so these are
  // snapshots for the log.
  log::info(kServeTarget, "shutting down",
            {{"ticks", engine->control()->ticks.load(std::memory_order_relaxed)},
             {"dropped", engine->control()->dropped_ticks.load(std::memory_order_relaxed)}});
  const bool clean = handle::ServerHandle::stop(std::move(*engine));
  // Moving the handle out leaves the optional engaged; this destroys the emptied handle.
  engine.reset();
  // Tested before the ending, so a simulation that ended on its own and also stopped uncleanly is
  // reported as `UncleanShutdown`.
  if (!clean) return std::unexpected(ServerError(server_error::UncleanShutdown{}));
  if (ending == Ending::Ended) return std::unexpected(ServerError(server_error::EngineEnded{}));
  log::info(kServeTarget, "world flushed and closed");
  return {};
}

}  // namespace server
