// Dependency resolution: which of the selected mods load and in which order, with the
// reference mods that stand aside for the mods that replace them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/modload/manifest.h"
#include "core/base/semver.h"

namespace orrvik_core::modload::resolve {

/// A reference mod that stood aside.
struct Aside {
  std::string reference;    // the reference mod's id
  std::string replaced_by;  // the id of the mod that replaces it
  bool operator==(const Aside&) const = default;
};

/// One mod that loads.
struct ResolvedMod {
  std::string id;
  std::filesystem::path dir;                // the host reads init.lua from here
  std::vector<std::string> requires_;       // `requires`: ids it depends on, ascending, never its own
  std::optional<manifest::Theme> theme;     // a copy of the manifest's theme
  semver::Version version;
  bool reference = false;
};

/// The outcome of resolution.
struct ResolvedSet {
  std::vector<Aside> aside;       // ascending by reference id
  std::vector<ResolvedMod> mods;  // in load order
};

namespace resolve_error {
/// A mod conflicts with one that is loaded.
struct Conflict {
  std::string declarer;
  std::string conflict;  // the name in `conflicts`
  std::string found;     // the id of the mod that answers to it
  std::string message() const;
};
/// Two kept mods have one id.
struct DuplicateId {
  std::string id;
  std::filesystem::path first;
  std::filesystem::path second;
  std::string message() const;
};
/// A required name that no kept mod has or provides.
struct MissingDependency {
  std::string requirer;
  std::string requirement;  // the entry as written
  std::string missing;      // the name it asks for
  std::string available;    // " (installed: a, b)"
  std::string message() const;
};
/// A dependency present at a version the requirement does not match.
struct VersionConflict {
  std::string requirer;
  std::string requirement;  // the entry as written
  std::string found_id;
  semver::Version found_version;
  std::string message() const;
};
/// Mods that require one another, first id repeated at the end.
struct Cycle {
  std::vector<std::string> cycle;
  std::string message() const;
};
/// A dependency entry that does not parse.
struct BadRequirement {
  std::string requirer;
  std::string requirement;
  std::string message() const;
};
}  // namespace resolve_error

struct ResolveError
    : ErrorOf<resolve_error::Conflict, resolve_error::DuplicateId,
              resolve_error::MissingDependency, resolve_error::VersionConflict,
              resolve_error::Cycle, resolve_error::BadRequirement> {
  using ErrorOf::ErrorOf;
};

/// Resolves the selected mods (in discovery order, ascending by id) into a load order:
/// reference mods stand aside for their replacements, then claims, provided names,
/// conflicts and requirements are checked, and the kept mods are ordered with their
/// dependencies first (ready reference mods before others, then by id bytes). Pure: no
/// files, no logging.
/// Errors: DuplicateId, Conflict, BadRequirement, MissingDependency, VersionConflict,
/// Cycle, the first found in that order of steps.
[[nodiscard]] std::expected<ResolvedSet, ResolveError> resolve(
    std::span<const manifest::DiscoveredMod> mods);

}  // namespace orrvik_core::modload::resolve
