// A mod on disk: its identifier rule, its manifest `mod.toml` with world options,
// settings and theme, the checks a manifest passes before the rest of the engine sees it,
// and the scan of a mods directory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/semver.h"

namespace orrvik_core::modload::manifest {

/// The manifest's file name inside a mod directory.
inline constexpr std::string_view kManifestFile = "mod.toml";
/// The entry script's file name inside a mod directory.
inline constexpr std::string_view kEntryFile = "init.lua";

namespace manifest_error {
/// `conflicts` names the mod's own id.
struct ConflictsWithItself {
  std::string id;
  std::string message() const;
};
/// `mod.toml` could not be read as UTF-8 text; the I/O error is the source.
struct Read {
  std::filesystem::path path;  // the manifest file
  std::string message() const;
};
/// `mod.toml` is not a manifest; the TOML reader's error is the source.
struct Parse {
  std::filesystem::path path;  // the manifest file
  std::string message() const;
};
/// An id, a `provides` entry or a `conflicts` entry breaks the identifier rule.
struct BadId {
  std::filesystem::path path;  // the mod directory
  std::string id;              // the offending text
  std::string message() const;
};
/// The `[theme]` table breaks a rule.
struct BadTheme {
  std::string id;
  std::string reason;
  std::string message() const;
};
/// A `[[world_option]]` entry breaks a rule.
struct BadWorldOption {
  std::string id;
  std::string option;  // the entry's id as written
  std::string reason;
  std::string message() const;
};
/// A `[[setting]]` entry breaks a rule.
struct BadSetting {
  std::string id;
  std::string setting;  // the entry's id as written
  std::string reason;
  std::string message() const;
};
/// `version` is not a semantic version.
struct BadVersion {
  std::string id;
  std::string version;
  std::string message() const;
};
/// A `depends` or `optional_depends` entry is not a dependency entry.
struct BadRequirement {
  std::string id;
  std::string requirement;  // the entry as written
  std::string message() const;
};
/// The mod directory holds no regular file `init.lua`.
struct MissingEntry {
  std::string id;
  std::filesystem::path path;  // the mod directory
  std::string message() const;
};
/// The mods directory could not be listed; the I/O error is the source.
struct Scan {
  std::filesystem::path path;  // the mods directory
  std::string message() const;
};
}  // namespace manifest_error

struct ManifestError
    : ErrorOf<manifest_error::ConflictsWithItself, manifest_error::Read, manifest_error::Parse,
              manifest_error::BadId, manifest_error::BadTheme, manifest_error::BadWorldOption,
              manifest_error::BadSetting, manifest_error::BadVersion,
              manifest_error::BadRequirement, manifest_error::MissingEntry,
              manifest_error::Scan> {
  using ErrorOf::ErrorOf;
};

/// True for a non-empty text of ASCII lower-case letters, digits and underscores that
/// starts with a letter: the rule for mod ids, provided names, conflicts and the ids of
/// world options and settings.
bool is_valid_id(std::string_view text);

/// One entry of `depends` or `optional_depends`, read.
struct Dependency {
  std::string id;                    // the dependency's mod id
  semver::Requirement requirement;   // "*" when the entry names no versions
  bool operator==(const Dependency&) const = default;
};

/// Reads a dependency entry: a mod id, optionally followed by white space and a version
/// requirement; white space around it is ignored. None when the id breaks the identifier
/// rule or the requirement does not parse.
std::optional<Dependency> parse_requirement(std::string_view entry);

/// The resolved value of one world option.
struct WorldOptionValue {
  struct Toggle {
    bool on = false;
    bool operator==(const Toggle&) const = default;
  };
  struct Choice {
    std::string text;  // one of the option's texts
    bool operator==(const Choice&) const = default;
  };
  std::variant<Toggle, Choice> value;
  bool operator==(const WorldOptionValue&) const = default;
};

/// The fields shared by world options and settings: a toggle without `options`, a
/// choice among them with.
struct OptionEntry {
  std::string id;
  std::string name;                  // the label a screen shows
  std::string description;           // never checked
  std::vector<std::string> options;  // the choices in file order; empty for a toggle
  std::uint32_t default_ = 1;        // `default`: toggle 0 off, 1 on; choice a one-based index
  bool operator==(const OptionEntry&) const = default;
};

/// A `[[world_option]]` entry: chosen when a world is made and fixed for it.
struct WorldOption : OptionEntry {
  /// The option's value for `given` (the text given for its key, if any): "true" or
  /// "false" for a toggle, an exact option text for a choice; anything else is the
  /// default. Never fails.
  WorldOptionValue resolve(std::optional<std::string_view> given) const;
};

/// A `[[setting]]` entry: a per-player preference.
struct ManifestSetting : OptionEntry {
  /// The default as the script VM records it: a choice's zero-based option index
  /// (`default` - 1, or 0 when `default` is 0), a toggle's 0 or 1.
  std::int64_t vm_default() const;
};

/// The key under which a world option's value is given: "{mod_id}:{option_id}".
std::string world_option_key(std::string_view mod_id, std::string_view option_id);

/// An RGBA colour.
using Colour = std::array<std::uint8_t, 4>;

/// Reads "#rrggbb" or "#rrggbbaa" (hex digits of either case); alpha is 255 when absent.
/// None for any other text.
std::optional<Colour> parse_colour(std::string_view text);

/// `[theme.colours]`: each colour as written.
struct ThemeColours {
  std::optional<std::string> text;
  std::optional<std::string> heading;
  std::optional<std::string> background;
  std::optional<std::string> button;
  std::optional<std::string> accent;
  bool operator==(const ThemeColours&) const = default;
};

/// `[theme]`: the paths inside the mod as written, and the colours.
struct Theme {
  std::optional<std::string> font;
  std::optional<std::string> text_font;
  std::optional<std::string> sheet;   // art behind the interface's panels
  std::optional<std::string> button;  // art behind buttons
  ThemeColours colours;

  /// The paths (in the order font, text_font, sheet, button) must name files clients are
  /// sent and stay inside the mod; then each present colour must parse.
  /// Errors: BadTheme with the mod's id and the first reason.
  [[nodiscard]] std::expected<void, ManifestError> validate(std::string_view mod_id) const;
  bool operator==(const Theme&) const = default;
};

/// A mod's manifest as written in `mod.toml`.
struct ModManifest {
  std::string id;
  std::string name;
  std::string version;                        // kept as written
  std::vector<std::string> depends;           // dependency entries as written
  std::vector<std::string> optional_depends;  // dependency entries as written
  std::vector<std::string> provides;          // ids this mod can stand in for
  std::vector<std::string> conflicts;         // ids that must not load beside it
  bool reference = false;                     // stands aside for a replacement
  std::string description;
  std::string license;
  std::vector<WorldOption> world_option;
  std::vector<ManifestSetting> setting;
  std::optional<Theme> theme;

  /// Reads, parses and validates `dir`/mod.toml.
  /// Errors: Read (missing, unreadable, not UTF-8), Parse (not a manifest: syntax, an
  /// unknown or missing key, a wrong type), and every error of `validate`.
  [[nodiscard]] static std::expected<ModManifest, ManifestError> load(
      const std::filesystem::path& dir);

  /// Builds a manifest from the text of `mod.toml` without validating it; `path` is the
  /// file the text came from, for the error.
  /// Errors: Parse (not UTF-8, syntax, an unknown or missing key, a wrong type).
  [[nodiscard]] static std::expected<ModManifest, ManifestError> parse(
      std::string_view text, const std::filesystem::path& path);

  /// Checks, in order, stopping at the first failure: the id, the version, the
  /// dependency entries, `provides`, `conflicts`, the world options, the settings, the
  /// theme, and that `dir`/init.lua is a regular file.
  /// Errors: BadId, BadVersion, BadRequirement, ConflictsWithItself, BadWorldOption,
  /// BadSetting, BadTheme, MissingEntry.
  [[nodiscard]] std::expected<void, ManifestError> validate(
      const std::filesystem::path& dir) const;

  bool operator==(const ModManifest&) const = default;
};

/// A validated manifest with the directory it was found in.
struct DiscoveredMod {
  ModManifest manifest;
  std::filesystem::path dir;  // the mods directory joined with the entry's name as listed
};

/// Loads every sub-directory of `mods_dir` that holds a `mod.toml` (one level deep,
/// links followed, nothing filtered by name) and returns them sorted by id bytes; equal
/// ids keep the listing's order.
/// Errors: Scan when the directory cannot be listed; the first manifest's error, which
/// ends the scan.
[[nodiscard]] std::expected<std::vector<DiscoveredMod>, ManifestError> scan_directory(
    const std::filesystem::path& mods_dir);

}  // namespace orrvik_core::modload::manifest
