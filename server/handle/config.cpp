/*
 * Turns the configuration text into a checked `Config` in three stages, each with its own error
 * kind: the bytes are read and tested for UTF-8 (Read), the TOML is mapped onto the fields
 * (Parse), and the finished record is tested against the value rules (Invalid). The reader hands
 * each key to a callback as an index into the key tables, so table order and switch cases must
 * agree. Fields whose key is absent keep the defaults from the header. Errors below the top level
 * travel up through `ORRVIK_TRY`, which leaves the current function at the first failure.
 */
#include "server/handle/config.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "core/base/fileio.h"
#include "core/base/toml_reader.h"
#include "core/base/unicode.h"

namespace orrvik_server::config {
namespace {

using orrvik_core::TextError;
using orrvik_core::make_source;
using orrvik_core::toml_reader::Field;
using orrvik_core::toml_reader::TomlError;
using orrvik_core::toml_reader::TomlResult;
using orrvik_core::toml_reader::Value;
namespace toml_error = orrvik_core::toml_reader::toml_error;

// Declaration order is the order the reader lists the accepted keys in.
constexpr std::array<Field, 11> kConfigFields = {{
    {"bind_addr"},
    {"world_path"},
    {"max_players"},
    {"seed"},
    {"world_options"},
    {"operators"},
    {"mods_path"},
    {"enabled_mods"},
    {"view_distance"},
    {"vertical_view_distance"},
    {"rcon"},
}};
// The `true` marks `token` as required, so an `rcon` table without it fails in the reader, before
// `broken_rule` sees it. `bind_addr` may be left out and then keeps its loopback default.
constexpr std::array<Field, 2> kRconFields = {{{"bind_addr"}, {"token", true}}};

TomlResult<SocketAddr> socket_addr(const Value& value) {
  const std::string text = ORRVIK_TRY(value.string());
  if (auto addr = SocketAddr::parse(text)) return *addr;
  // The text was a valid string but not an address, so the error is built here, with the value's
  // position so that the message can point at the place in the file.
  return std::unexpected(TomlError(toml_error::InvalidValue{
      fmt::format("string \"{}\"", text), "a socket address such as 0.0.0.0:47811",
      value.position()}));
}

TomlResult<std::filesystem::path> path_of(const Value& value) {
  return std::filesystem::path(ORRVIK_TRY(value.string()));
}

TomlResult<RconConfig> read_rcon(const Value& value) {
  RconConfig rcon;
  ORRVIK_TRY(value.record("RconConfig", kRconFields,
                          [&](std::size_t field, const Value& v) -> TomlResult<void> {
                            // Index 0 is `bind_addr` and index 1 is `token`, as in `kRconFields`;
                            // a third key would fall into the `else` and overwrite the token.
                            if (field == 0) rcon.bind_addr = ORRVIK_TRY(socket_addr(v));
                            else rcon.token = ORRVIK_TRY(v.string());
                            return {};
                          }));
  return rcon;
}

TomlResult<Config> read_config(const Value& root) {
  Config c;
  ORRVIK_TRY(root.record(
      "Config", kConfigFields, [&](std::size_t field, const Value& v) -> TomlResult<void> {
        // The numbers are positions in `kConfigFields`: `seed` is the fourth entry, so it arrives
        // as 3 and is read as a u64. A key inserted in the middle of the table shifts every later
        // case.
        switch (field) {
          case 0: c.bind_addr = ORRVIK_TRY(socket_addr(v)); break;
          case 1: c.world_path = ORRVIK_TRY(path_of(v)); break;
          case 2: c.max_players = ORRVIK_TRY(v.u32()); break;
          case 3: c.seed = ORRVIK_TRY(v.u64()); break;
          case 4:
            // The keys of this table are free-form, so they are walked as entries instead of being
            // matched against a fixed list; each value must still be a string.
            ORRVIK_TRY(v.entries([&](std::string_view key, const Value& option) -> TomlResult<void> {
              c.world_options.insert_or_assign(std::string(key), ORRVIK_TRY(option.string()));
              return {};
            }));
            break;
          case 5: c.operators = ORRVIK_TRY(v.strings()); break;
          case 6: c.mods_path = ORRVIK_TRY(path_of(v)); break;
          case 7: c.enabled_mods = ORRVIK_TRY(v.strings()); break;
          case 8: c.view_distance = ORRVIK_TRY(v.u8()); break;
          case 9: c.vertical_view_distance = ORRVIK_TRY(v.u8()); break;
          // Index 10, `rcon`. An eleventh index would land here too, so a new key needs its own
          // case above.
          default: c.rcon = ORRVIK_TRY(read_rcon(v)); break;
        }
        return {};
      }));
  return c;
}

TomlResult<Config> parse_config(std::string_view text) {
  const auto doc = ORRVIK_TRY(orrvik_core::toml_reader::Document::parse(text));
  return read_config(doc.root());
}

bool blank(std::string_view text) {
  // An empty text also gives npos, so it counts as blank.
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

/// The first rule the record breaks, in the order they are checked.
std::optional<std::string> broken_rule(const Config& c) {
  if (c.max_players == 0) return "max_players must be at least 1";
  // All the rules below concern the remote console, so a new rule for another field must go above
  // this line.
  if (!c.rcon) return std::nullopt;
  if (!c.rcon->bind_addr.is_loopback()) {
    return fmt::format(
        "rcon.bind_addr must be a loopback address, not {}. This protocol has no transport "
        "encryption; tunnel over SSH for remote access.",
        c.rcon->bind_addr.text());
  }
  // Tested before the length because twenty spaces would pass the minimum of 16.
  if (blank(c.rcon->token)) return "rcon.token must not be empty";
  if (c.rcon->token.size() < kMinTokenBytes) {
    return fmt::format(
        "rcon.token must be at least {} characters; a short token on a port with `stop` and "
        "`rebind` on it is worth guessing",
        kMinTokenBytes);
  }
  return std::nullopt;
}

}  // namespace

namespace config_error {
std::string Read::message() const {
  return fmt::format("could not read config file `{}`", orrvik_core::unicode::display_path(path));
}
std::string Parse::message() const {
  return fmt::format("could not parse config file `{}`", orrvik_core::unicode::display_path(path));
}
std::string Invalid::message() const {
  return fmt::format("invalid config in `{}`: {}", orrvik_core::unicode::display_path(path),
                     detail);
}
}  // namespace config_error

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  auto text = orrvik_core::fileio::read_text(path);
  if (!text) {
    return std::unexpected(
        ConfigError(config_error::Read{path}, make_source(TextError(text.error().message()))));
  }
  // The result is the offset of the first bad byte, so a fault at offset 0 is still a present
  // value and is reported.
  if (const auto bad = orrvik_core::unicode::first_invalid_utf8(*text)) {
    return std::unexpected(ConfigError(
        config_error::Read{path},
        make_source(TextError(fmt::format("stream did not contain valid UTF-8 (byte {})", *bad)))));
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    return std::unexpected(
        ConfigError(config_error::Parse{path}, make_source(std::move(parsed).error())));
  }
  if (auto rule = broken_rule(*parsed))
    return std::unexpected(ConfigError(config_error::Invalid{path, std::move(*rule)}));
  return std::move(*parsed);
}

}  // namespace orrvik_server::config
