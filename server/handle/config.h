// The `server` program's configuration file: a TOML document whose every key is
// optional and whose unknown keys are refused. Reading it opens, creates and binds
// nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "net/socket_addr.h"

namespace orrvik_server::config {

/// The shortest remote-console token, in bytes of its UTF-8 text as written.
inline constexpr std::size_t kMinTokenBytes = 16;

/// The `rcon` table: where the remote console listens and the token it asks for.
struct RconConfig {
  SocketAddr bind_addr = SocketAddr::v4({127, 0, 0, 1}, 47812);  // loopback only
  std::string token;  // required; kept exactly as written (never logged)
};

namespace config_error {
/// The file could not be read as UTF-8 text; the I/O error is the source.
struct Read {
  std::filesystem::path path;
  std::string message() const;
};
/// The text is not a valid configuration document; the TOML reader's error, which
/// locates the fault by line and column, is the source.
struct Parse {
  std::filesystem::path path;
  std::string message() const;
};
/// A value the document holds breaks a rule of its own.
struct Invalid {
  std::filesystem::path path;
  std::string detail;  // the rule it breaks
  std::string message() const;
};
}  // namespace config_error

struct ConfigError : orrvik_core::ErrorOf<config_error::Read, config_error::Parse,
                                          config_error::Invalid> {
  using ErrorOf::ErrorOf;
};

struct Config {
  SocketAddr bind_addr = SocketAddr::v4({0, 0, 0, 0}, 47811);  // the game's UDP address
  std::filesystem::path world_path = "world";
  std::uint32_t max_players = 16;                           // at least 1
  std::optional<std::uint64_t> seed;                        // absent: the engine draws one
  std::map<std::string, std::string> world_options;         // "{mod}:{option}" to value
  std::vector<std::string> operators;                       // player ids as 64 hex digits
  std::optional<std::filesystem::path> mods_path;           // absent: no mods
  std::optional<std::vector<std::string>> enabled_mods;     // absent: every mod found
  std::uint8_t view_distance = 8;                           // chunks, horizontal
  std::uint8_t vertical_view_distance = 12;                 // chunks, vertical
  std::optional<RconConfig> rcon;                           // absent: no remote console

  /// Reads, parses and checks the file at `path`; neither logs nor exits.
  /// Errors: Read (missing, unreadable, a directory, not UTF-8), Parse (a syntax fault,
  /// a wrong type or range, an unknown key, `rcon` without `token`), Invalid (the first
  /// broken rule: max_players 0, a non-loopback rcon address, an empty or short token).
  [[nodiscard]] static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
};

}  // namespace orrvik_server::config
