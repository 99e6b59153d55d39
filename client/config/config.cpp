/*
 * Turns TOML text into a settings record and back, with the same key names serving both
 * directions. Loading runs in a fixed order: read the file, check that it is UTF-8, parse it, fill
 * a default record key by key, then test the values against the rules; the first failure ends it.
 * Saving builds the whole text in memory before the file is touched and does not run the rules, so
 * a caller who wants only loadable files validates first. The helpers for single values report
 * problems with their position in the text, and the public methods add the file's path.
 */
#include "client/config/config.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <span>

#include "core/base/float_text.h"
#include "core/base/os_error.h"
#include "core/base/fileio.h"
#include "core/base/toml_reader.h"
#include "core/base/toml_writer.h"
#include "core/base/unicode.h"

namespace client::config {
namespace {

using orrvik_core::make_source;
using orrvik_core::OsError;
using orrvik_core::toml_reader::Field;
using orrvik_core::toml_reader::TomlError;
using orrvik_core::toml_reader::TomlResult;
using orrvik_core::toml_reader::Value;
namespace toml_error = orrvik_core::toml_reader::toml_error;
namespace toml_writer = orrvik_core::toml_writer;
namespace clouds = render::clouds;

// The keys of the file in field order: the order of the expected keys in an error and of
// the written lines.
enum Key : std::size_t {
  // The values index kFields, so a new key goes at the same place in both lists, and kKeyCount
  // stays last because it sizes the array.
  kMenu,
  kServer,
  kVolumes,
  kDisplayName,
  kWorldPath,
  kModsPath,
  kViewDistance,
  kVerticalViewDistance,
  kRenderMode,
  kLightingMode,
  kShadowQuality,
  kClouds,
  kVsync,
  kDebugOverlay,
  kUiScale,
  kFogChunks,
  kHudVisible,
  kFovDegrees,
  kMouseSensitivity,
  kFlySpeed,
  kDataPath,
  kContentCacheMib,
  kKeyCount
};
// Entry i names the key with value i: kFogChunks is 15 and entry 15 is "fog_chunks". A name
// missing from the end would still compile, as an empty entry.
constexpr std::array<Field, kKeyCount> kFields = {{
    {"menu"},        {"server"},        {"volumes"},           {"display_name"},
    {"world_path"},  {"mods_path"},     {"view_distance"},     {"vertical_view_distance"},
    {"render_mode"}, {"lighting_mode"}, {"shadow_quality"},    {"clouds"},
    {"vsync"},       {"debug_overlay"}, {"ui_scale"},          {"fog_chunks"},
    {"hud_visible"}, {"fov_degrees"},   {"mouse_sensitivity"}, {"fly_speed"},
    {"data_path"},   {"content_cache_mib"},
}};

// The keys of the `volumes` table and the header lines of its two tables.
constexpr std::string_view kMaster = "master";
// Bus names are free, so unlike the root keys they have no fixed list.
constexpr std::string_view kBuses = "buses";
constexpr std::string_view kVolumesHeader = "[volumes]";
constexpr std::string_view kBusesHeader = "[volumes.buses]";

// These three lists are indexed by the enumerators' numeric values, both when reading and when
// writing, so reordering an enumeration means reordering its list too.
constexpr std::string_view kRenderModeNames[] = {"textured", "flat", "wireframe"};
constexpr std::string_view kLightingModeNames[] = {"simple", "classic", "beautiful"};
constexpr std::string_view kShadowQualityNames[] = {"off", "low", "medium", "high"};

/// A refused name, reported where it stands with the accepted names.
TomlError unknown_name(const Value& value, std::string_view text,
                       std::span<const std::string_view> names) {
  // Builds the list for the message, for example `textured`, `flat`, `wireframe`, with separators
  // only between names.
  std::string accepted;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) accepted += ", ";
    accepted += fmt::format("`{}`", names[i]);
  }
  return TomlError(toml_error::Refused{
      fmt::format("unknown variant `{}`, expected one of {}", text, accepted), value.position()});
}

/// An enumeration whose variants are named by `names` in declaration order.
template <class E>
TomlResult<E> enum_of(const Value& value, std::span<const std::string_view> names) {
  // The match is exact, with no trimming or case folding: "medium" is entry 2 of the shadow names
  // and gives ShadowQuality::Medium, while "Medium" is refused.
  const std::string text = ORRVIK_TRY(value.string());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(unknown_name(value, text, names));
}

/// One of the seven words, or a table whose one entry is keyed by one of them
/// (`[clouds]` with `fine = {}` reads as High).
TomlResult<clouds::Quality> quality_of(const Value& value) {
  // The word form is tried first, and its error is kept in case the value turns out not to be a
  // table either.
  auto text = value.string();
  if (!text) {
    std::vector<std::string> keys;
    // Only the key is collected; what stands behind it is ignored, so the entry's value has no
    // effect on the result.
    if (!value.entries([&](std::string_view key, const Value&) -> TomlResult<void> {
          keys.emplace_back(key);
          return {};
        })) {
      return std::unexpected(std::move(text).error());  // neither a word nor a table
    }
    // An empty table names no quality and two entries would be ambiguous, so both are refused with
    // the count found.
    if (keys.size() != 1) {
      return std::unexpected(TomlError(toml_error::Refused{
          fmt::format("expected a table of exactly one entry, found {}", keys.size()),
          value.position()}));
    }
    // From here the table's key stands in for the word, so both forms share one lookup and one
    // error for unknown names.
    text = std::move(keys.front());
  }
  if (const auto quality = clouds::quality_from_name(*text)) return *quality;
  return std::unexpected(unknown_name(value, *text, clouds::kQualityNames));
}

// The address parser knows only the text, so its message is paired here with the place of the
// value in the file.
TomlResult<ServerChoice> server_of(const Value& value) {
  const std::string text = ORRVIK_TRY(value.string());
  auto choice = ServerChoice::from_str(text);
  if (!choice) {
    return std::unexpected(
        TomlError(toml_error::Refused{std::move(choice).error(), value.position()}));
  }
  return *choice;
}

TomlResult<std::filesystem::path> path_of(const Value& value) {
  return std::filesystem::path(ORRVIK_TRY(value.string()));
}

/// The `volumes` table: `master` and `buses` both required, other keys ignored.
TomlResult<audio::mixer::Volumes> volumes_of(const Value& value) {
  audio::mixer::Volumes volumes;
  // Volumes starts with usable defaults, so its contents cannot show whether a key was in the
  // file; these two flags record it.
  bool master = false;
  bool buses = false;
  ORRVIK_TRY(value.entries([&](std::string_view key, const Value& v) -> TomlResult<void> {
    if (key == kMaster) {
      volumes.master = ORRVIK_TRY(v.f32());
      master = true;
    } else if (key == kBuses) {
      // The buses in the file replace the default ones instead of merging with them, so a bus left
      // out of the file is absent afterwards.
      volumes.buses.clear();
      ORRVIK_TRY(v.entries([&](std::string_view bus, const Value& level) -> TomlResult<void> {
        volumes.buses.insert_or_assign(std::string(bus), ORRVIK_TRY(level.f32()));
        return {};
      }));
      buses = true;
    }
    return {};
  }));
  // Checked in this order, so a table lacking both keys reports `master`. The position given is
  // that of the table, since the missing key has none.
  for (const auto& [name, present] : {std::pair{kMaster, master}, std::pair{kBuses, buses}}) {
    if (!present) {
      return std::unexpected(
          TomlError(toml_error::MissingField{std::string(name), value.position()}));
    }
  }
  return volumes;
}

TomlResult<Config> read_config(const Value& root) {
  // Starts from the defaults, and the callback assigns only the field whose key it is handed, so a
  // key absent from the file keeps its default.
  Config c;
  ORRVIK_TRY(
      root.record("Config", kFields, [&](std::size_t key, const Value& v) -> TomlResult<void> {
        // The callback gets the index into kFields, which is also the Key value, so no names are
        // compared here.
        switch (static_cast<Key>(key)) {
          case kMenu:
            c.menu = ORRVIK_TRY(v.boolean());
            break;
          case kServer:
            c.server = ORRVIK_TRY(server_of(v));
            break;
          case kVolumes:
            c.volumes = ORRVIK_TRY(volumes_of(v));
            break;
          case kDisplayName:
            c.display_name = ORRVIK_TRY(v.string());
            break;
          case kWorldPath:
            c.world_path = ORRVIK_TRY(path_of(v));
            break;
          case kModsPath:
            c.mods_path = ORRVIK_TRY(path_of(v));
            break;
          case kViewDistance:
            c.view_distance = ORRVIK_TRY(v.u8());
            break;
          case kVerticalViewDistance:
            c.vertical_view_distance = ORRVIK_TRY(v.u8());
            break;
          case kRenderMode:
            c.render_mode = ORRVIK_TRY(enum_of<RenderMode>(v, kRenderModeNames));
            break;
          case kLightingMode:
            c.lighting_mode = ORRVIK_TRY(enum_of<LightingMode>(v, kLightingModeNames));
            break;
          case kShadowQuality:
            c.shadow_quality = ORRVIK_TRY(enum_of<ShadowQuality>(v, kShadowQualityNames));
            break;
          case kClouds:
            c.clouds = ORRVIK_TRY(quality_of(v));
            break;
          case kVsync:
            c.vsync = ORRVIK_TRY(v.boolean());
            break;
          case kDebugOverlay:
            c.debug_overlay = ORRVIK_TRY(v.boolean());
            break;
          case kUiScale:
            c.ui_scale = ORRVIK_TRY(v.f32());
            break;
          case kFogChunks:
            c.fog_chunks = ORRVIK_TRY(v.u8());
            break;
          case kHudVisible:
            c.hud_visible = ORRVIK_TRY(v.boolean());
            break;
          case kFovDegrees:
            c.fov_degrees = ORRVIK_TRY(v.f32());
            break;
          case kMouseSensitivity:
            c.mouse_sensitivity = ORRVIK_TRY(v.f32());
            break;
          case kFlySpeed:
            c.fly_speed = ORRVIK_TRY(v.f32());
            break;
          case kDataPath:
            c.data_path = ORRVIK_TRY(path_of(v));
            break;
          case kContentCacheMib:
            c.content_cache_mib = ORRVIK_TRY(v.u32());
            break;
          // Not a real key, only the count. Naming it instead of using a default label lets the
          // compiler warn when a new key has no case.
          case kKeyCount:
            break;
        }
        return {};
      }));
  return c;
}

// Covers syntax and types only; the ranges of the values are left to broken_rule.
TomlResult<Config> parse_config(std::string_view text) {
  const auto doc = ORRVIK_TRY(orrvik_core::toml_reader::Document::parse(text));
  return read_config(doc.root());
}

/// The first rule `c` breaks, in the order they are checked.
std::optional<std::string> broken_rule(const Config& c) {
  using orrvik_core::float_text;
  // Trimming serves this test alone: a name of blanks is refused, while " Ann " passes and keeps
  // its blanks, which count towards the length below.
  if (orrvik_core::unicode::trim_white_space(c.display_name).empty()) {
    return "display_name must not be empty";
  }
  // The size is in bytes, not characters: 17 letters of two bytes each make 34 and are refused.
  if (c.display_name.size() > kMaxDisplayNameBytes) {
    return fmt::format(
        "display_name is {} bytes, over the protocol's {}-byte limit — the server would refuse "
        "the join",
        c.display_name.size(), kMaxDisplayNameBytes);
  }
  // Both ends are excluded, so exactly 1 or 179 is refused. The condition is written as a negated
  // range for the sake of NaN, so turning it into two "out of range" comparisons would let NaN
  // through.
  if (!(c.fov_degrees > 1.0f && c.fov_degrees < 179.0f)) {
    return fmt::format("fov_degrees must be between 1 and 179, not {}", float_text(c.fov_degrees));
  }
  if (!(c.ui_scale >= kMinUiScale && c.ui_scale <= kMaxUiScale)) {
    return fmt::format("ui_scale must be between {} and {}, not {}", float_text(kMinUiScale),
                       float_text(kMaxUiScale), float_text(c.ui_scale));
  }
  if (c.fog_chunks < kMinFogChunks || c.fog_chunks > kMaxFogChunks) {
    return fmt::format("fog_chunks must be between {} and {}, not {}", kMinFogChunks, kMaxFogChunks,
                       c.fog_chunks);
  }
  // Comparisons with NaN are false, so a NaN breaks every range above; the infinities
  // need their own test here.
  if (!(std::isfinite(c.mouse_sensitivity) && c.mouse_sensitivity > 0.0f)) {
    return fmt::format("mouse_sensitivity must be positive, not {}",
                       float_text(c.mouse_sensitivity));
  }
  if (!(std::isfinite(c.fly_speed) && c.fly_speed > 0.0f)) {
    return fmt::format("fly_speed must be positive, not {}", float_text(c.fly_speed));
  }
  // An unset limit passes, because the default of 1024 is above the minimum of 16; a written 8 is
  // refused and 16 is accepted.
  if (c.content_cache_mib && *c.content_cache_mib < kMinContentCacheMib) {
    return fmt::format("content_cache_mib must be at least {}, not {}", kMinContentCacheMib,
                       *c.content_cache_mib);
  }
  return std::nullopt;
}

// Serves failed writes in save as well as failed reads. The code travels as an OsError source,
// which load_or_default looks for to recognise a missing file.
ConfigError read_error(const std::filesystem::path& path, std::error_code code) {
  return ConfigError(config_error::Read{path}, make_source(OsError(code)));
}

/// Appends `key = value` with `value` already in TOML form.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += fmt::format("{} = {}\n", key, value);
}

}  // namespace

std::expected<ServerChoice, std::string> ServerChoice::from_str(std::string_view text) {
  // The trimmed view is used for both forms and for the error text, so blanks around an address do
  // no harm.
  const std::string_view trimmed = orrvik_core::unicode::trim_white_space(text);
  constexpr std::string_view kEmbedded = "embedded";
  // The sizes are compared first because std::equal reads as many characters of kEmbedded as
  // `trimmed` has; a longer text would run past its end. Only the input is lowered, so "EMBEDDED"
  // matches, and the constant has to stay lower-case.
  const bool embedded =
      trimmed.size() == kEmbedded.size() &&
      std::equal(trimmed.begin(), trimmed.end(), kEmbedded.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      });
  if (embedded) return ServerChoice{Embedded{}};
  if (const auto addr = orrvik_server::SocketAddr::parse(trimmed)) return ServerChoice{*addr};
  return std::unexpected(fmt::format(
      "`{}` is neither `{}` nor a socket address like `127.0.0.1:47811`. A hostname without a "
      "port is the usual mistake.",
      trimmed, kEmbedded));
}

// Gives a form that from_str accepts, so a saved choice reads back.
std::string ServerChoice::text() const {
  if (const auto* addr = std::get_if<Address>(&choice)) return addr->text();
  return "embedded";
}

// This and the two overloads below index without a check, so the argument must be a declared
// enumerator; a number cast from elsewhere could read past the list.
std::string_view name_of(RenderMode mode) {
  return kRenderModeNames[static_cast<std::size_t>(mode)];
}
std::string_view name_of(LightingMode mode) {
  return kLightingModeNames[static_cast<std::size_t>(mode)];
}
std::string_view name_of(ShadowQuality quality) {
  return kShadowQualityNames[static_cast<std::size_t>(quality)];
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  auto text = orrvik_core::fileio::read_text(path);
  if (!text) return std::unexpected(read_error(path, text.error()));
  // Checked before parsing, so text in another encoding is reported as a read error with
  // illegal_byte_sequence and not as a TOML syntax error.
  if (orrvik_core::unicode::first_invalid_utf8(*text)) {
    return std::unexpected(
        read_error(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    return std::unexpected(
        ConfigError(config_error::Parse{path}, make_source(std::move(parsed).error())));
  }
  // The rules run on the complete record, so they also cover fields that kept their defaults.
  ORRVIK_TRY(parsed->validate(path));
  return std::move(*parsed);
}

std::expected<Config, ConfigError> Config::load_or_default(const std::filesystem::path& path) {
  auto loaded = load(path);
  // Only a missing file yields the defaults. Denied access, bad syntax and broken rules are passed
  // on, so a player's faulty file is not silently passed over.
  if (!loaded && loaded.error().is<config_error::Read>()) {
    const auto* os = dynamic_cast<const OsError*>(loaded.error().source());
    // Comparing with std::errc goes by error condition, so the system's own code for a missing
    // file matches too.
    if (os != nullptr && os->code == std::errc::no_such_file_or_directory) return Config{};
  }
  return loaded;
}

// The path is used only for the error; the file is not opened.
std::expected<void, ConfigError> Config::validate(const std::filesystem::path& path) const {
  if (auto rule = broken_rule(*this)) {
    return std::unexpected(ConfigError(config_error::Invalid{path, std::move(*rule)}));
  }
  return {};
}

std::expected<std::string, ConfigError> Config::to_toml(const std::filesystem::path& path) const {
  std::string out;
  // Holds the first refusal. Writing carries on after one, which keeps the calls below free of
  // checks, and the end of the method decides whether the text is returned.
  std::string refused;
  const auto text = [&](std::string_view key, std::string_view value) {
    auto quoted = toml_writer::string(value);
    if (!quoted) {
      if (refused.empty()) refused = fmt::format("`{}`: {}", key, quoted.error());
      return;
    }
    line(out, key, *quoted);
  };
  const auto boolean = [&](std::string_view key, bool v) { line(out, key, v ? "true" : "false"); };
  // Taking `unsigned` widens the 8-bit settings, so they are written as numbers.
  const auto integer = [&](std::string_view key, unsigned v) {
    line(out, key, fmt::format("{}", v));
  };
  const auto number = [&](std::string_view key, float v) {
    line(out, key, toml_writer::float_value(v));
  };
  // Takes names from the table the reader uses, so a renamed key changes in both directions at
  // once.
  const auto name = [&](Key key) { return kFields[key].name; };

  // All root keys come before the first table header, because in TOML a key after a header belongs
  // to that table. kVolumes has no line here, as its header introduces it further down.
  boolean(name(kMenu), menu);
  text(name(kServer), server.text());
  text(name(kDisplayName), display_name);
  text(name(kWorldPath), world_path.native());
  text(name(kModsPath), mods_path.native());
  integer(name(kViewDistance), view_distance);
  integer(name(kVerticalViewDistance), vertical_view_distance);
  text(name(kRenderMode), name_of(render_mode));
  text(name(kLightingMode), name_of(lighting_mode));
  text(name(kShadowQuality), name_of(shadow_quality));
  text(name(kClouds), clouds::quality_name(clouds));
  boolean(name(kVsync), vsync);
  boolean(name(kDebugOverlay), debug_overlay);
  number(name(kUiScale), ui_scale);
  integer(name(kFogChunks), fog_chunks);
  boolean(name(kHudVisible), hud_visible);
  number(name(kFovDegrees), fov_degrees);
  number(name(kMouseSensitivity), mouse_sensitivity);
  number(name(kFlySpeed), fly_speed);
  // Unset options leave no line, so they read back as unset and keep following the default, even
  // if that changes later.
  if (data_path) text(name(kDataPath), data_path->native());
  if (content_cache_mib) integer(name(kContentCacheMib), *content_cache_mib);

  out += fmt::format("\n{}\n", kVolumesHeader);
  // Has to stand between the two headers; after the second it would be read as a bus called
  // "master".
  number(kMaster, volumes.master);
  // Written even when there are no buses, because volumes_of refuses a table without `buses`.
  out += fmt::format("\n{}\n", kBusesHeader);
  for (const auto& [bus, level] : volumes.buses) {
    // Bus names come from data and may need quoting or be refused, unlike the fixed names above. A
    // refused one is skipped so that no malformed line is added.
    auto key = toml_writer::key(bus);
    if (!key) {
      if (refused.empty()) refused = fmt::format("bus name: {}", key.error());
      continue;
    }
    number(*key, level);
  }
  // After any refusal the text lacks a line, so it is dropped whole and the caller gets the first
  // reason.
  if (!refused.empty()) {
    return std::unexpected(ConfigError(config_error::Invalid{path, std::move(refused)}));
  }
  return out;
}

std::expected<void, ConfigError> Config::save(const std::filesystem::path& path) const {
  // A refused value returns here, before the file is touched.
  const std::string text = ORRVIK_TRY(to_toml(path));
  if (auto written = orrvik_core::fileio::replace_file(path, text); !written) {
    return std::unexpected(read_error(path, written.error().code));
  }
  return {};
}

}  // namespace client::config
