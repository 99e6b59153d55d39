// The `server` program's serving mode: the configuration file becomes the engine's
// settings, one engine runs until a shutdown signal (or until the engine stops: the
// remote console's `stop`, or the simulation ending on its own), and then stops in order.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>

#include "core/base/error.h"
#include "server/handle/config.h"
#include "server/handle/settings.h"
#include "server/handle/start_error.h"

namespace orrvik_server::sim {
class Control;
}

namespace server {

/// The simulation's rate, reported when the server runs.
inline constexpr unsigned kTickRateHz = 20;
/// The most horizontal and vertical view distances the engine is given.
inline constexpr std::uint8_t kMaxViewDistance = 32;
inline constexpr std::uint8_t kMaxVerticalViewDistance = 16;
/// How often the waiting thread looks at the engine between two signal waits.
inline constexpr std::chrono::milliseconds kEngineLook{100};

namespace server_error {
/// Transparent: the configuration error's text, and its source as this one's.
struct Config {
  orrvik_server::config::ConfigError error;
  std::string message() const { return error.message(); }
};
/// Transparent: the start error's text, and its source as this one's.
struct Start {
  orrvik_server::handle::StartError error;
  std::string message() const { return error.message(); }
};
/// `ServerHandle::stop` answered that a thread did not end cleanly.
struct UncleanShutdown {
  std::string message() const;
};
/// The simulation ended while nobody had asked the engine to stop (its own error events
/// came before); the world was not served any more.
struct EngineEnded {
  std::string message() const;
};
}  // namespace server_error

/// Why serving failed.
struct ServerError
    : orrvik_core::ErrorOf<server_error::Config, server_error::Start,
                           server_error::UncleanShutdown, server_error::EngineEnded> {
  using ErrorOf::ErrorOf;
  [[nodiscard]] static ServerError config(orrvik_server::config::ConfigError error);
  [[nodiscard]] static ServerError start(orrvik_server::handle::StartError error);
};

/// The engine's settings for `config`: view distances brought into 1..=32 and 1..=16, no
/// certificate directory (the world directory holds the certificate), an allowlist that
/// is not enforced, no extra materials.
orrvik_server::handle::Settings settings_from(const orrvik_server::config::Config& config);

/// What ended the wait of a running server.
enum class Ending {
  Signal,   // SIGINT, SIGTERM or SIGHUP
  Console,  // the remote console's `stop`
  Ended,    // the simulation ended on its own
};

/// Waits for the first shutdown signal (`wait_signal` waits at most the time given and
/// answers whether one came: `Signal::wait_for`), looking at the engine every
/// `kEngineLook` in between: the control block's console stop, then `simulation_ended`.
Ending wait_for_end(const std::function<bool(std::chrono::milliseconds)>& wait_signal,
                    const orrvik_server::sim::Control& control,
                    const std::function<bool()>& simulation_ended);

/// Serves the world `config_path` describes until a shutdown signal or the engine's own
/// stop, then stops the engine. `config_path` is logged exactly as given.
/// Errors: Config (the file could not be read, parsed or validated), Start (the engine did
/// not start), UncleanShutdown (`stop` answered false), EngineEnded (the simulation ended
/// without a request, even when `stop` then answered true).
[[nodiscard]] std::expected<void, ServerError> run(const std::filesystem::path& config_path);

}  // namespace server
