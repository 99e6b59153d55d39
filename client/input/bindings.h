// The player's own key bindings, kept in `bindings.toml`: for some action ids the input
// chosen instead of the action's default.
//
//   [bound."engine:chat"]          a key
//   key = "KeyY"
//
//   [bound."engine:dig"]           a named mouse button
//   mouse = "Middle"
//
//   [bound."mymod:wave".mouse]     any other mouse button, by number (0 to 65535)
//   Other = 7
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/input/actions.h"
#include "client/input/input.h"
#include "core/base/error.h"

namespace client::input {

namespace bindings_error {
/// The file could not be read or written; the operating-system error is the source.
struct Read {
  std::filesystem::path path;
  std::string detail;  // the source's text
  std::string message() const;
};
/// The text is not a bindings document; the TOML reader's error is the source.
struct Parse {
  std::filesystem::path path;
  std::string detail;  // the source's text
  std::string message() const;
};
/// The document could not be written (an id that is not UTF-8).
struct Write {
  std::filesystem::path path;
  std::string detail;  // the source's text
  std::string message() const;
};
}  // namespace bindings_error

struct BindingsError
    : orrvik_core::ErrorOf<bindings_error::Read, bindings_error::Parse, bindings_error::Write> {
  using ErrorOf::ErrorOf;
};

struct Bindings {
  /// Action id to the input the player chose, in byte order of the id. Ids the action list
  /// does not hold (another server's mod actions) stay and are written back.
  std::map<std::string, Input> bound;

  /// Reads the file; a file that does not exist gives empty bindings.
  /// Errors: Read (unreadable, a folder, not UTF-8), Parse (syntax, or any refused entry:
  /// the whole file is refused).
  [[nodiscard]] static std::expected<Bindings, BindingsError> load_or_default(
      const std::filesystem::path& path);

  /// The player's input for `id`, else the default of the first action of that id, else
  /// none.
  std::optional<Input> get(const Actions& actions, std::string_view id) const;
  /// Forgets the player's input for `id`: the action's default applies again.
  void reset(std::string_view id);
  /// Inputs that two or more actions of the list use, with those ids in list order,
  /// ordered by input.
  std::vector<std::pair<Input, std::vector<std::string>>> conflicts(const Actions& actions) const;

  /// The document `save` writes: sections sorted by id, one blank line between them;
  /// "[bound]" alone when empty. Errors: Write.
  [[nodiscard]] std::expected<std::string, BindingsError> to_toml(
      const std::filesystem::path& path) const;
  /// Writes the file through a temporary file beside it that is synced and renamed over
  /// it, so a failed write leaves the former file whole. Errors: Write (nothing written),
  /// Read (the operating-system error, a missing folder included).
  [[nodiscard]] std::expected<void, BindingsError> save(const std::filesystem::path& path) const;

  bool operator==(const Bindings&) const = default;
};

}  // namespace client::input
