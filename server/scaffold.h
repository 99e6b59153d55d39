// The mod scaffold: writes a new mod from the template the program carries (manifest, a
// touring init.lua, README, editor settings, a texture, a sound, the API stubs and the mod
// author's guide), then checks it alone in a private scratch copy.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.h"
#include "server/checkmods.h"

namespace orrvik_server::scaffold {

/// One file of the template.
struct TemplateFile {
  std::string_view path;                 // relative to the mod directory
  std::span<const unsigned char> bytes;  // as shipped
  bool filled;                           // text with placeholders, else copied byte for byte
};

/// The template's files in the order they are written (generated from the files under
/// server/template/ and api/ at build time).
std::span<const TemplateFile> template_files();

/// The mod to create.
struct NewMod {
  std::string id;         // mod id, directory name and namespace
  std::string name;       // display name
  std::string license;    // meant as an SPDX licence identifier
  std::string copyright;  // copyright holder

  /// Fills what is missing: the name from `title_of(id)`, the holder from the name and
  /// " authors", the licence "MIT". The id is not checked here.
  static NewMod with_defaults(std::string id, std::optional<std::string> name,
                              std::optional<std::string> license,
                              std::optional<std::string> copyright);
};

/// The title of an id: its underscore-separated pieces, each with its first character
/// upper-cased, joined by one space ("my_first_mod" is "My First Mod").
std::string title_of(std::string_view id);

namespace scaffold_error {
/// The id breaks the mod id rule.
struct BadId {
  std::string id;
  std::string message() const;
};
/// A field that goes into the manifest and the Lua and Markdown files is not one safe
/// line: empty after trimming, or holding a double quote, a backslash or a control
/// character.
struct BadField {
  std::string field;  // "name", "licence" or "copyright holder"
  std::string message() const;
};
/// Something already exists where the mod directory would go.
struct Exists {
  std::filesystem::path path;
  std::string message() const;
};
/// A directory or file could not be written.
struct Write {
  std::filesystem::path path;
  std::error_code error;
  std::string message() const;
};
}  // namespace scaffold_error

struct ScaffoldError : orrvik_core::ErrorOf<scaffold_error::BadId, scaffold_error::BadField,
                                            scaffold_error::Exists, scaffold_error::Write> {
  using ErrorOf::ErrorOf;
};

/// Writes the mod `mod` into `into`/`mod.id` (making `into` when missing) and answers
/// that directory. Nothing is removed after a failure.
/// Errors: BadId, BadField (nothing written); Exists (anything at the mod directory, a
/// dangling link included); Write (files written before it stay).
[[nodiscard]] std::expected<std::filesystem::path, ScaffoldError> create(
    const NewMod& mod, const std::filesystem::path& into);

/// Copies the tree under `src` into `dst` (made with its missing ancestors): directories
/// (not followed when they are links) recursively, everything else as files, following
/// links. Errors: the first I/O error.
[[nodiscard]] std::expected<void, std::error_code> copy_tree(const std::filesystem::path& src,
                                                             const std::filesystem::path& dst);

/// Makes a fresh private directory for checking the mod `name`: mode 0700, under the
/// system's temporary directory, named "orrvik-create-mod-{name}-{pid}-" and a unique
/// suffix. Nothing already there is removed or written through.
/// Errors (a message): the directory cannot be made.
[[nodiscard]] std::expected<std::filesystem::path, std::string> scratch_dir(
    const std::filesystem::path& name);

/// Checks the mod at `dir` alone: copies it into a fresh private directory (mode 0700,
/// unique name under the system's temporary directory) and runs the mod check there; the
/// scratch directory is removed afterwards, whatever the outcome. `dir` is only read.
/// Errors (a message): no name to check under, the scratch directory or the copy failed,
/// or the check's own message.
[[nodiscard]] std::expected<checkmods::CheckReport, std::string> check_alone(
    const std::filesystem::path& dir);

}  // namespace orrvik_server::scaffold
