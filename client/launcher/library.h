// The world list and the mod catalogue as the client shell uses them: the entries of
// `worlds.toml` newest first, and the installed mods with the ones switched off in
// `mods.toml`. Kept in memory; the files hold just enough to be read back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/modload/manifest.h"

namespace client::launcher {

/// Seconds since the Unix epoch, now.
std::uint64_t now_seconds();

/// One world of the list: a local folder or a remote server.
struct Entry {
  struct Local {
    std::filesystem::path folder;  // as stored: relative ones are taken in the data folder
    bool operator==(const Local&) const = default;
  };
  struct Remote {
    std::string address;
    bool operator==(const Remote&) const = default;
  };

  std::variant<Local, Remote> kind;
  std::string name;
  std::vector<std::string> mods;                  // mod ids
  std::map<std::string, std::uint32_t> settings;  // mod setting id to option index
  std::uint64_t last_played = 0;                  // seconds since the Unix epoch

  bool operator==(const Entry&) const = default;
};

class Library {
 public:
  /// The list in `path`, newest first; empty when the file does not exist.
  /// Errors: "could not read `{}`: {}", "`{}` is not valid: {}".
  [[nodiscard]] static std::expected<Library, std::string> load(const std::filesystem::path& path);
  /// Whether a file exists at `path`.
  static bool exists(const std::filesystem::path& path);

  /// Adds `entry`, replacing one of the same name; keeps the list newest first.
  void add(Entry entry);
  /// Removes the entry named `name`, if any.
  void forget(const std::string& name);
  /// Stores `settings` as the mod settings of the world named `name`.
  void set_settings(const std::string& name, std::map<std::string, std::uint32_t> settings);
  /// Writes the list to `path`, creating its folder.
  /// Errors: "could not write the world list: {}".
  [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

/// One installed mod.
struct Listing {
  std::string id;
  std::string name;
  bool enabled = true;
  std::filesystem::path dir{};                                   // the mod's folder
  std::optional<orrvik_core::modload::manifest::Theme> theme{};  // the mod's menu theme
};

class Catalogue {
 public:
  /// The mods in `mods_dir` (each folder with a valid `mod.toml`), by id; those named in
  /// the `disabled` list of `mods_toml` are off. Never fails: what cannot be read is left
  /// out.
  static Catalogue scan(const std::filesystem::path& mods_dir,
                        const std::filesystem::path& mods_toml);
  /// The ids of the mods switched on, in catalogue order.
  std::vector<std::string> enabled() const;
  /// Writes the `disabled` list to `path`, creating its folder.
  /// Errors: "could not write the mod selection: {}".
  [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;

  std::vector<Listing> listings;
};

}  // namespace client::launcher
