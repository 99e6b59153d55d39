// The player's settings, kept in `client.toml`: the record with its defaults, how the
// file is read and checked, and how it is written back (root keys in field order, then
// the volume tables).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/audio/mixer.h"
#include "client/render/clouds.h"
#include "core/base/error.h"
#include "server/handle/config.h"
#include "net/socket_addr.h"

namespace client::config {

/// The longest display name in bytes: the protocol refuses longer ones at the join.
inline constexpr std::size_t kMaxDisplayNameBytes = 32;
/// Inclusive range of `ui_scale`.
inline constexpr float kMinUiScale = 0.75f;
inline constexpr float kMaxUiScale = 1.25f;
/// Inclusive range of `fog_chunks`.
inline constexpr std::uint8_t kMinFogChunks = 2;
inline constexpr std::uint8_t kMaxFogChunks = 32;
/// The content cache's size limit in MiB unless `content_cache_mib` says otherwise: two
/// connections' worth of assets, so that servers offering new ones on every join do not
/// fill the disk.
inline constexpr std::uint32_t kDefaultContentCacheMib = 1024;
/// The least `content_cache_mib`: one item of the largest size.
inline constexpr std::uint32_t kMinContentCacheMib = 16;

/// What a direct start joins: the in-process engine, or a server's address.
struct ServerChoice {
  struct Embedded {
    bool operator==(const Embedded&) const = default;
  };
  using Address = orrvik_server::SocketAddr;

  std::variant<Embedded, Address> choice;

  /// Trimmed "embedded" in any ASCII case, or an IPv4 "a.b.c.d:port" / IPv6 "[addr]:port"
  /// address; host names are not resolved. Errors: the text the settings reader reports.
  [[nodiscard]] static std::expected<ServerChoice, std::string> from_str(std::string_view text);
  /// "embedded", or the address in its standard form.
  std::string text() const;

  bool operator==(const ServerChoice&) const = default;
};

enum class RenderMode : std::uint8_t { Textured, Flat, Wireframe };
enum class LightingMode : std::uint8_t { Simple, Classic, Beautiful };
enum class ShadowQuality : std::uint8_t { Off, Low, Medium, High };

/// The one name of each variant in the file, exact and lower-case.
std::string_view name_of(RenderMode mode);
std::string_view name_of(LightingMode mode);
std::string_view name_of(ShadowQuality quality);

// The settings file fails in the same three ways as the server's configuration, with the
// same texts: Read (the operating-system error, an `OsError`, is the source), Parse (the
// TOML reader's error is the source), Invalid (the rule broken, or a value the writer
// refuses).
namespace config_error = orrvik_server::config::config_error;
using ConfigError = orrvik_server::config::ConfigError;

/// The 22 settings, in the order `save` writes them.
struct Config {
  bool menu = true;  // false: join `server` directly at start
  ServerChoice server{ServerChoice::Embedded{}};
  audio::mixer::Volumes volumes;
  std::string display_name = "player";  // as written, not trimmed; 1 to 32 bytes
  std::filesystem::path world_path = "singleplayer";
  std::filesystem::path mods_path = "game";
  std::uint8_t view_distance = 8;            // chunks; users clamp to 1..=32
  std::uint8_t vertical_view_distance = 12;  // chunks; users clamp to 1..=16
  RenderMode render_mode = RenderMode::Textured;
  LightingMode lighting_mode = LightingMode::Classic;
  ShadowQuality shadow_quality = ShadowQuality::Medium;
  render::clouds::Quality clouds = render::clouds::Quality::Low;
  bool vsync = true;
  bool debug_overlay = false;
  float ui_scale = 1.25f;        // kMinUiScale to kMaxUiScale
  std::uint8_t fog_chunks = 24;  // kMinFogChunks to kMaxFogChunks
  bool hud_visible = true;
  float fov_degrees = 70.0f;                       // degrees, above 1 and below 179
  float mouse_sensitivity = 0.002f;                // finite, above 0
  float fly_speed = 12.0f;                         // finite, above 0
  std::optional<std::filesystem::path> data_path;  // none: the default data folder
  std::optional<std::uint32_t> content_cache_mib;  // none: kDefaultContentCacheMib

  /// The bytes the content cache's items may hold in all.
  std::uint64_t content_cache_bytes() const {
    return std::uint64_t{content_cache_mib.value_or(kDefaultContentCacheMib)} << 20;
  }

  /// Reads, parses and checks the file. Errors: Read (missing, unreadable, a folder, not
  /// UTF-8), Parse (syntax, an unknown or repeated key, a wrong type or range, a bad
  /// name, a `volumes` table without `master` or `buses`), Invalid (the first rule broken).
  [[nodiscard]] static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
  /// `load`, but a file that does not exist gives the defaults. Errors: as `load`.
  [[nodiscard]] static std::expected<Config, ConfigError> load_or_default(
      const std::filesystem::path& path);
  /// The first broken rule, in the order of the checks. Errors: Invalid with `path`.
  [[nodiscard]] std::expected<void, ConfigError> validate(const std::filesystem::path& path) const;
  /// The document `save` writes.
  /// Errors: Invalid when a path is not UTF-8 text.
  [[nodiscard]] std::expected<std::string, ConfigError> to_toml(
      const std::filesystem::path& path) const;
  /// Writes the whole record through a temporary file beside `path` that is synced and
  /// renamed over it, so a failed write leaves the former file whole. Neither validates
  /// nor creates folders. Errors: Invalid (as `to_toml`; nothing written), Read (the
  /// operating-system error of the write).
  [[nodiscard]] std::expected<void, ConfigError> save(const std::filesystem::path& path) const;

  bool operator==(const Config&) const = default;
};

}  // namespace client::config
