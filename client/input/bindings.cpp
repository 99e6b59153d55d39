/*
 * Reads the player's chosen inputs from TOML into a map, lays that map over the actions' defaults,
 * and writes it back. Loading checks the encoding, parses the text and turns each entry into an
 * input through `input_of`. `get` is the one place where a choice and a default meet, and
 * `conflicts` goes through it, so it sees both. `to_toml` writes the shapes that `input_of` and
 * `mouse_of` read, so a change to the format has to be made on both sides.
 */
#include "client/input/bindings.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/os_error.h"
#include "core/base/fileio.h"
#include "core/base/toml_reader.h"
#include "core/base/toml_writer.h"
#include "core/base/unicode.h"

namespace client::input {
namespace {

using orrvik_core::make_source;
using orrvik_core::OsError;
using orrvik_core::toml_reader::TomlError;
using orrvik_core::toml_reader::TomlResult;
using orrvik_core::toml_reader::Value;
namespace toml_error = orrvik_core::toml_reader::toml_error;
namespace toml_writer = orrvik_core::toml_writer;

// The reader and the writer share these names. Renaming `bound` would make files written earlier
// load as empty, because `parse_bindings` skips any other root key.
constexpr std::string_view kBound = "bound";
constexpr std::string_view kKeyEntry = "key";
constexpr std::string_view kMouseEntry = "mouse";
constexpr std::string_view kOtherEntry = "Other";
constexpr std::string_view kInputShapes = "a table with one entry, `key` or `mouse`";

TomlError invalid_value(const Value& at, std::string unexpected, std::string expected) {
  return TomlError(
      toml_error::InvalidValue{std::move(unexpected), std::move(expected), at.position()});
}

/// The entries of a table, which must hold exactly one.
TomlResult<std::pair<std::string, Value>> only_entry(const Value& table,
                                                     std::string_view expected) {
  std::vector<std::pair<std::string, Value>> entries;
  ORRVIK_TRY(table.entries([&](std::string_view key, const Value& v) -> TomlResult<void> {
    entries.emplace_back(std::string(key), v);
    return {};
  }));
  // An empty table is refused, and so is one with two entries: a binding with both `key` and
  // `mouse` fails instead of one of them winning.
  if (entries.size() != 1) {
    return std::unexpected(invalid_value(
        table, fmt::format("a table of {} entries", entries.size()), std::string(expected)));
  }
  return std::move(entries.front());
}

// Reads the two shapes of a mouse binding: a string is one of the five button names, and any other
// value must be a table such as `{ Other = 7 }`.
TomlResult<Input> mouse_of(const Value& value) {
  if (auto name = value.string()) {
    const auto found = std::find(kButtonNames.begin(), kButtonNames.end(), *name);
    if (found == kButtonNames.end()) {
      return std::unexpected(invalid_value(value, fmt::format("unknown mouse button `{}`", *name),
                                           "`Left`, `Right`, `Middle`, `Back`, `Forward` or "
                                           "`Other`"));
    }
    // The position in `kButtonNames` is the enum value, `Middle` being 2 in both, so the two lists
    // must keep the same order.
    return Input::mouse(static_cast<Input::Button>(found - kButtonNames.begin()));
  }
  const auto [name, number] = ORRVIK_TRY(only_entry(value, "a button name or `Other`"));
  if (name != kOtherEntry) {
    return std::unexpected(
        invalid_value(value, fmt::format("unknown mouse button `{}`", name), "`Other`"));
  }
  const std::uint32_t n = ORRVIK_TRY(number.u32());
  // Checked before the cast, which would turn 65536 into 0 and bind a different button.
  if (n > 0xFFFF) {
    return std::unexpected(invalid_value(number, fmt::format("integer `{}`", n), "u16"));
  }
  return Input::other_mouse(static_cast<std::uint16_t>(n));
}

TomlResult<Input> input_of(const Value& value) {
  const auto [name, inner] = ORRVIK_TRY(only_entry(value, std::string(kInputShapes)));
  if (name == kKeyEntry) {
    const std::string key = ORRVIK_TRY(inner.string());
    if (auto input = parse_key(key)) return *input;
    return std::unexpected(
        invalid_value(inner, fmt::format("unknown key `{}`", key), "a physical key code name"));
  }
  if (name == kMouseEntry) return mouse_of(inner);
  return std::unexpected(
      invalid_value(value, fmt::format("unknown input `{}`", name), std::string(kInputShapes)));
}

TomlResult<Bindings> parse_bindings(std::string_view text) {
  const auto doc = ORRVIK_TRY(orrvik_core::toml_reader::Document::parse(text));
  Bindings bindings;
  ORRVIK_TRY(doc.root().entries([&](std::string_view key, const Value& v) -> TomlResult<void> {
    if (key != kBound) return {};  // other tables are not ours
    // An error from one entry passes out through both visits, so partly read bindings are not
    // returned.
    return v.entries([&](std::string_view id, const Value& entry) -> TomlResult<void> {
      bindings.bound.insert_or_assign(std::string(id), ORRVIK_TRY(input_of(entry)));
      return {};
    });
  }));
  return bindings;
}

template <class Kind>
BindingsError error_of(const std::filesystem::path& path, orrvik_core::ErrorSource source) {
  // The text is taken in a statement of its own, before `source` is moved into the error; read
  // after the move, it would no longer be there.
  std::string detail = source->message();
  return BindingsError(Kind{path, std::move(detail)}, std::move(source));
}

std::string shown(const std::filesystem::path& path) {
  return orrvik_core::unicode::display_path(path);
}

}  // namespace

namespace bindings_error {
std::string Read::message() const {
  return fmt::format("bindings file `{}`: {}", shown(path), detail);
}
std::string Parse::message() const {
  return fmt::format("bindings file `{}` is not valid: {}", shown(path), detail);
}
std::string Write::message() const {
  return fmt::format("bindings could not be written to `{}`: {}", shown(path), detail);
}
}  // namespace bindings_error

std::expected<Bindings, BindingsError> Bindings::load_or_default(
    const std::filesystem::path& path) {
  auto text = orrvik_core::fileio::read_text(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return Bindings{};
    return std::unexpected(
        error_of<bindings_error::Read>(path, make_source(OsError(text.error()))));
  }
  // Checked before parsing, so a wrong encoding is reported as Read, like an unreadable file, and
  // not as a syntax error.
  if (orrvik_core::unicode::first_invalid_utf8(*text)) {
    return std::unexpected(error_of<bindings_error::Read>(
        path, make_source(OsError(std::make_error_code(std::errc::illegal_byte_sequence)))));
  }
  auto parsed = parse_bindings(*text);
  if (!parsed) {
    return std::unexpected(
        error_of<bindings_error::Parse>(path, make_source(std::move(parsed).error())));
  }
  return std::move(*parsed);
}

// The player's entry wins even when the list holds no action of that id. An empty result means an
// unknown id or an action with neither an entry nor a default; `bound` cannot say that an action
// with a default should have no input.
std::optional<Input> Bindings::get(const Actions& actions, std::string_view id) const {
  if (const auto found = bound.find(std::string(id)); found != bound.end()) return found->second;
  if (const Action* action = actions.find(id)) return action->default_input;
  return std::nullopt;
}

void Bindings::reset(std::string_view id) {
  bound.erase(std::string(id));
}

std::vector<std::pair<Input, std::vector<std::string>>> Bindings::conflicts(
    const Actions& actions) const {
  // Keyed by input, the map sorts the result; filled in list order, it keeps the ids in that
  // order. With the engine's actions alone and `engine:chat` bound to `KeyW`, the one pair is
  // `KeyW` with `engine:move_forward` and `engine:chat`.
  std::map<Input, std::vector<std::string>> users;
  for (const Action& action : actions.list()) {
    if (const auto input = get(actions, action.id)) users[*input].push_back(action.id);
  }
  std::vector<std::pair<Input, std::vector<std::string>>> shared;
  for (auto& [input, ids] : users) {
    if (ids.size() >= 2) shared.emplace_back(input, std::move(ids));
  }
  return shared;
}

std::expected<std::string, BindingsError> Bindings::to_toml(
    const std::filesystem::path& path) const {
  if (bound.empty()) return fmt::format("[{}]\n", kBound);
  std::string out;
  for (const auto& [id, input] : bound) {
    auto key = toml_writer::key(id);
    if (!key) {
      return std::unexpected(error_of<bindings_error::Write>(
          path, make_source(orrvik_core::TextError(std::move(key).error()))));
    }
    if (!out.empty()) out += '\n';
    if (const auto* k = std::get_if<Input::Key>(&input.value)) {
      // The name needs no escaping, since `kKeyNames` holds only letters and digits.
      out += fmt::format("[{}.{}]\n{} = \"{}\"\n", kBound, *key, kKeyEntry, k->name());
      continue;
    }
    const auto& mouse = std::get<Input::Mouse>(input.value);
    // `Other` must be split off first: its value 5 lies past the end of the five `kButtonNames`.
    if (mouse.button == Input::Button::Other) {
      out += fmt::format("[{}.{}.{}]\n{} = {}\n", kBound, *key, kMouseEntry, kOtherEntry,
                         mouse.number);
    } else {
      out += fmt::format("[{}.{}]\n{} = \"{}\"\n", kBound, *key, kMouseEntry,
                         kButtonNames[static_cast<std::size_t>(mouse.button)]);
    }
  }
  return out;
}

std::expected<void, BindingsError> Bindings::save(const std::filesystem::path& path) const {
  // The whole text is made before the file is touched, so an id that cannot be written as a key
  // leaves the former file as it was.
  const std::string text = ORRVIK_TRY(to_toml(path));
  if (auto written = orrvik_core::fileio::replace_file(path, text); !written) {
    return std::unexpected(
        error_of<bindings_error::Read>(path, make_source(OsError(written.error().code))));
  }
  return {};
}

}  // namespace client::input
