// The world list and the mod catalogue as the client shell keeps them: the entries of
// `worlds.toml` newest first, and the installed mods with the ones switched off in
// `mods.toml`. Both files are written through a temporary file renamed into place, so a
// crash in the middle of a save keeps the former file whole. Nothing here logs: every
// failure is a finished text for the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/modload/manifest.h"

namespace client::launcher {

/// Seconds since 1970-01-01 UTC, now; 0 when the clock reads earlier.
std::uint64_t now_seconds();

/// The seed of a new world from the player's text: trimmed; nothing when empty; a plain
/// unsigned decimal ("+" allowed, leading zeros allowed, up to 2^64 - 1) as its value;
/// any other text as the first 8 bytes (little-endian) of its BLAKE3 hash.
std::optional<std::uint64_t> seed_from(std::string_view text);

/// A world folder on this machine.
struct Local {
  std::filesystem::path path;
  bool operator==(const Local&) const = default;
};
/// A server typed in by the player.
struct Remote {
  std::string address;
  bool operator==(const Remote&) const = default;
};
/// Where a world is.
using Kind = std::variant<Local, Remote>;

/// One world of the list.
struct Entry {
  std::string name;  // shown to the player; also the key: adding replaces the same name
  Kind kind{};
  std::vector<std::string> mods{};                  // ids on when last opened; empty for remote
  std::map<std::string, std::uint32_t> settings{};  // "{mod}:{setting}" to the chosen value
  std::uint64_t last_played = 0;                  // seconds since 1970; 0 when not recorded

  bool operator==(const Entry&) const = default;
};

/// The mods a local world was last played with against those on now. Never both empty.
struct Mismatch {
  std::vector<std::string> now_off;  // recorded, not on now; ascending, no repeats
  std::vector<std::string> now_on;   // on now, not recorded; ascending, no repeats
  bool operator==(const Mismatch&) const = default;
};

/// The suffix of the name an unusable `worlds.toml` is moved aside to, before the seconds.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable-";

struct Library {
  std::vector<Entry> world;  // newest first (stable by `last_played`, largest first)

  /// The list in `path`, newest first; empty when the file does not exist.
  /// Errors: "could not read `{}`: {}" (any other read failure, bytes not UTF-8);
  /// "`{}` is not valid: {}" (not TOML, or a reading rule broken: nothing of it is used).
  [[nodiscard]] static std::expected<Library, std::string> load(const std::filesystem::path& path);
  /// Writes the list to `path` through a temporary file, creating its folders.
  /// Errors: "could not create `{}`: {}"; "could not write the world list: {}" (a path
  /// that is not UTF-8); "could not write `{}`: {}". The former file stays on failure.
  [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;
  /// Whether the metadata of `path` can be read.
  static bool exists(const std::filesystem::path& path);

  /// Sorts newest first, keeping the order of equal times.
  void order();
  /// Replaces every entry named like `entry` with it; keeps the list newest first.
  void add(Entry entry);
  /// Removes every entry named `name`; the others keep their order.
  void forget(const std::string& name);
  /// Gives the first entry named `name` these settings whole; none named: nothing.
  void set_settings(const std::string& name, std::map<std::string, std::uint32_t> settings);
  /// `base` when no entry bears it, else the first free "{base} {n}" for n = 2, 3, ...
  std::string unused_name(const std::string& base) const;
  /// The difference between `entry`'s recorded mods and `on`; nothing for a remote entry
  /// or when the two sets agree.
  static std::optional<Mismatch> mismatch(const Entry& entry, const std::vector<std::string>& on);
};

/// `unused_name` over a plain list of entries (the front menu keeps one).
std::string unused_name(const std::vector<Entry>& entries, const std::string& base);

/// Renames the file at `path` to "{path}.unreadable-{seconds}" so that a save cannot
/// overwrite a list the player may still want; answers the new path.
/// Errors: "could not move `{}` aside: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> move_aside(
    const std::filesystem::path& path, std::uint64_t seconds);

/// One installed mod.
struct Listing {
  std::string id;
  std::string name;
  std::string description{};
  std::vector<orrvik_core::modload::manifest::WorldOption> world_options{};
  std::vector<orrvik_core::modload::manifest::ManifestSetting> settings{};
  std::filesystem::path dir{};                                   // the mod's folder
  std::optional<orrvik_core::modload::manifest::Theme> theme{};  // the mod's menu theme
  bool on = true;
  bool reference = false;  // a reference mod shipped with the engine

  bool operator==(const Listing&) const = default;
};

/// What `mods.toml` holds: the ids of the mods switched off.
struct Enabled {
  std::vector<std::string> disabled;
};

struct Catalogue {
  std::vector<Listing> listings;       // ordinary mods, then reference mods; each by id
  std::optional<std::string> problem;  // why the mods folder could not be scanned

  /// The mods in `mods_dir`, in catalogue order, off when `mods_toml` lists them as
  /// disabled (an absent or unusable file switches nothing off). A folder holding one bad
  /// manifest gives no listing at all and the manifest's message as `problem`; no mods
  /// folder gives no listing and no problem. Never fails.
  static Catalogue scan(const std::filesystem::path& mods_dir,
                        const std::filesystem::path& mods_toml);
  /// The ids of the listings that are on, in catalogue order.
  std::vector<std::string> enabled() const;
  /// Writes the ids that are off to `path` through a temporary file, creating its folders.
  /// Errors: "could not create `{}`: {}"; "could not write the mod selection: {}";
  /// "could not write `{}`: {}".
  [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;

  bool operator==(const Catalogue&) const = default;
};

}  // namespace client::launcher
