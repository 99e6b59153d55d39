/*
 * Keeps the launcher's list of worlds and its choice of mods in two TOML files. Loading turns the
 * text into entries by strict rules, where one refused entry fails the whole list, and then puts
 * the latest played first; adding an entry sorts again. Changes stay in memory until a save, which
 * builds the whole text before it replaces the file. The mod side is laxer: a catalogue joins a
 * scan of the mods folder with the ids marked as off, and an unreadable record of those marks
 * counts as none. A catalogue that carries a scan problem refuses to save.
 */
#include "client/launcher/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>

#include "core/base/fileio.h"
#include "core/base/hash.h"
#include "core/base/stable_sort.h"
#include "core/base/toml_reader.h"
#include "core/base/toml_writer.h"
#include "core/base/unicode.h"

namespace client::launcher {
namespace {

namespace reader = orrvik_core::toml_reader;
namespace writer = orrvik_core::toml_writer;
using orrvik_core::unicode::display_path;

/// A reading rule the strict reader has no word for, in the reader's own error form.
reader::TomlError refused(const reader::Value& at, std::string text) {
  return reader::TomlError(reader::toml_error::Refused{.text = std::move(text), .at = at.position()});
}

/// Reads one `kind` table: exactly one of `local` (with `path`) or `remote` (with
/// `address`); unknown keys inside those two are ignored.
reader::TomlResult<Kind> read_kind(const reader::Value& value) {
  std::optional<Kind> kind;
  std::size_t keys = 0;
  auto visited = value.entries([&](std::string_view key, const reader::Value& inner)
                                   -> reader::TomlResult<void> {
    // Counted so that the test after the visit can tell none or both from exactly one; with both,
    // the second would silently overwrite the first in `kind`.
    ++keys;
    if (key != "local" && key != "remote")
      return std::unexpected(
          refused(inner, fmt::format("unknown variant `{}`, expected `local` or `remote`", key)));
    const std::string_view wanted = key == "local" ? "path" : "address";
    std::optional<std::string> text;
    auto read = inner.entries([&](std::string_view field, const reader::Value& v)
                                  -> reader::TomlResult<void> {
      if (field != wanted) return {};
      auto s = v.string();
      if (!s) return std::unexpected(std::move(s).error());
      text = std::move(*s);
      return {};
    });
    if (!read) return read;
    // Tests whether the field was there, not what it holds: an empty path or address is accepted.
    if (!text)
      return std::unexpected(reader::TomlError(
          reader::toml_error::MissingField{.field = std::string(wanted), .at = inner.position()}));
    if (key == "local")
      kind = Local{std::filesystem::path(*text)};
    else
      kind = Remote{std::move(*text)};
    return {};
  });
  if (!visited) return std::unexpected(std::move(visited).error());
  if (keys != 1)
    return std::unexpected(
        refused(value, "`kind` must hold exactly one of `local` and `remote`"));
  return std::move(*kind);
}

/// Reads one `[[world]]` table by the reading rules.
reader::TomlResult<Entry> read_entry(const reader::Value& value) {
  // A new field of `Entry` has to be handled both here and in `world_text`, or loading and saving
  // the list drops it.
  Entry entry;
  // Kept apart from `entry` because an empty name is a value of its own: `name = ""` is accepted,
  // a table with no `name` is not. Mods, settings and the time are optional and keep what `Entry`
  // starts with.
  bool named = false;
  bool kinded = false;
  auto visited = value.entries([&](std::string_view key, const reader::Value& v)
                                   -> reader::TomlResult<void> {
    if (key == "name") {
      auto name = v.string();
      if (!name) return std::unexpected(std::move(name).error());
      entry.name = std::move(*name);
      named = true;
    } else if (key == "kind") {
      auto kind = read_kind(v);
      if (!kind) return std::unexpected(std::move(kind).error());
      entry.kind = std::move(*kind);
      kinded = true;
    } else if (key == "mods") {
      auto mods = v.strings();
      if (!mods) return std::unexpected(std::move(mods).error());
      entry.mods = std::move(*mods);
    } else if (key == "settings") {
      return v.entries([&](std::string_view id, const reader::Value& n) -> reader::TomlResult<void> {
        auto number = n.u32();
        if (!number) return std::unexpected(std::move(number).error());
        entry.settings[std::string(id)] = *number;
        return {};
      });
    } else if (key == "last_played") {
      auto seconds = v.u64();
      if (!seconds) return std::unexpected(std::move(seconds).error());
      entry.last_played = *seconds;
    }
    return {};
  });
  if (!visited) return std::unexpected(std::move(visited).error());
  for (auto [present, field] : {std::pair{named, "name"}, std::pair{kinded, "kind"}})
    if (!present)
      return std::unexpected(reader::TomlError(
          reader::toml_error::MissingField{.field = field, .at = value.position()}));
  return entry;
}

/// Every entry of the document's `world` array.
reader::TomlResult<std::vector<Entry>> read_worlds(std::string_view text) {
  auto doc = reader::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  std::vector<Entry> entries;
  auto visited = doc->root().entries([&](std::string_view key, const reader::Value& v)
                                         -> reader::TomlResult<void> {
    if (key != "world") return {};
    return v.elements([&](const reader::Value& element) -> reader::TomlResult<void> {
      auto entry = read_entry(element);
      if (!entry) return std::unexpected(std::move(entry).error());
      entries.push_back(std::move(*entry));
      return {};
    });
  });
  if (!visited) return std::unexpected(std::move(visited).error());
  return entries;
}

/// `items` as a TOML array of strings.
std::expected<std::string, std::string> string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = writer::string(items[i]);
    if (!item) return std::unexpected(std::move(item).error());
    out += (i == 0 ? "" : ", ") + *item;
  }
  return out + "]";
}

/// The whole `worlds.toml` text; the serialiser's message when a text is not UTF-8.
std::expected<std::string, std::string> world_text(const std::vector<Entry>& entries) {
  // With no worlds there is no `[[world]]` table to write, so the array is spelled out as empty,
  // which `read_worlds` takes as no entries.
  if (entries.empty()) return "world = []\n";
  std::string out;
  for (const Entry& e : entries) {
    auto name = writer::string(e.name);
    if (!name) return std::unexpected(std::move(name).error());
    std::string kind;
    if (const auto* local = std::get_if<Local>(&e.kind)) {
      // A path is written as its bytes; only UTF-8 ones can be.
      auto path = writer::string(local->path.string());
      if (!path) return std::unexpected("a world path is not UTF-8: " + path.error());
      kind = "{ local = { path = " + *path + " } }";
    } else {
      auto address = writer::string(std::get<Remote>(e.kind).address);
      if (!address) return std::unexpected(std::move(address).error());
      kind = "{ remote = { address = " + *address + " } }";
    }
    auto mods = string_array(e.mods);
    if (!mods) return std::unexpected(std::move(mods).error());
    std::string settings = "{";
    for (const auto& [id, value] : e.settings) {
      auto key = writer::key(id);
      if (!key) return std::unexpected(std::move(key).error());
      // A size of 1 means that only the opening brace is there, so the first setting gets no
      // comma. Settings a = 1 and b = 2 give `{ a = 1, b = 2 }`, and no settings give `{}`.
      settings += fmt::format("{} {} = {}", settings.size() == 1 ? "" : ",", *key, value);
    }
    settings += settings.size() == 1 ? "}" : " }";
    out += fmt::format(
        "[[world]]\nname = {}\nkind = {}\nmods = {}\nsettings = {}\nlast_played = {}\n\n", *name,
        kind, *mods, settings, e.last_played);
  }
  return out;
}

/// Creates the folder of `path`, then writes `text` to it through a temporary file.
/// `what` names the document when `text` could not be made.
std::expected<void, std::string> write_whole(const std::filesystem::path& path,
                                             const std::expected<std::string, std::string>& text,
                                             std::string_view what) {
  // The folder is made first, even when `text` then turns out to be an error. A bare file name has
  // no parent folder and skips this step.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(fmt::format("could not create `{}`: {}",
                                         display_path(path.parent_path()), ec.message()));
  }
  if (!text) return std::unexpected(fmt::format("could not write {}: {}", what, text.error()));
  auto written = orrvik_core::fileio::replace_file(path, *text);
  if (!written)
    return std::unexpected(
        fmt::format("could not write `{}`: {}", display_path(path), written.error().code.message()));
  return {};
}

/// The ids of `disabled` in `mods.toml`; empty when the file is absent or unusable.
std::set<std::string> read_disabled(const std::filesystem::path& mods_toml) {
  auto text = orrvik_core::fileio::read_text(mods_toml);
  if (!text) return {};
  auto doc = reader::Document::parse(*text);
  if (!doc) return {};
  std::vector<std::string> disabled;
  auto visited = doc->root().entries([&](std::string_view key, const reader::Value& v)
                                         -> reader::TomlResult<void> {
    if (key != "disabled") return {};
    auto ids = v.strings();
    if (!ids) return std::unexpected(std::move(ids).error());
    disabled = std::move(*ids);
    return {};
  });
  // A `disabled` that is not a list of strings also ends as the empty set, which leaves every mod
  // on.
  if (!visited) return {};
  return {disabled.begin(), disabled.end()};
}

}  // namespace

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; cast directly, the negative count would become a huge time
  // that `order` treats as the newest.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Turns typed text into a seed. Blank text gives none and leaves the choice to the caller. A plain
// decimal that fits in 64 bits is the seed itself, with leading zeros and one plus sign allowed:
// `+007` gives 7. `-7` does not count as a decimal and is hashed like a word.
std::optional<std::uint64_t> seed_from(std::string_view text) {
  const std::string_view trimmed = orrvik_core::unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  // `from_chars` does not accept a plus sign, so it is taken off for the number only; the hash
  // below still covers it.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (decimal) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // 18446744073709551616, one above the largest 64-bit number, fails here and goes on to the
    // hash.
    if (ec == std::errc{} && end == digits.data() + digits.size()) return value;
  }
  // Anything else, a number too large for 64 bits included, is hashed: the same word
  // always makes the same world.
  const auto hash = orrvik_core::identity::labelled_hash(
      "", {reinterpret_cast<const std::uint8_t*>(trimmed.data()), trimmed.size()});
  std::uint64_t seed = 0;
  // Reads the first eight bytes of the hash with the lowest byte first: starting at index 7 and
  // shifting leaves `hash[0]` in the low eight bits. Another byte order would give the same words
  // different seeds.
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | hash[static_cast<std::size_t>(i)];
  return seed;
}

std::expected<Library, std::string> Library::load(const std::filesystem::path& path) {
  auto text = orrvik_core::fileio::read_text(path);
  if (!text) {
    // Only a file that does not exist is an empty library. Any other failure is an error, so an
    // unreadable list is not mistaken for an empty one and then saved over.
    if (text.error() == std::errc::no_such_file_or_directory) return Library{};
    return std::unexpected(
        fmt::format("could not read `{}`: {}", display_path(path), text.error().message()));
  }
  if (auto bad = orrvik_core::unicode::first_invalid_utf8(*text))
    return std::unexpected(fmt::format("could not read `{}`: stream did not contain valid UTF-8",
                                       display_path(path)));
  auto entries = read_worlds(*text);
  if (!entries)
    return std::unexpected(
        fmt::format("`{}` is not valid: {}", display_path(path), entries.error().message()));
  Library library{.world = std::move(*entries)};
  // The file can hold the worlds in any order, so loading sorts them.
  library.order();
  return library;
}

std::expected<void, std::string> Library::save(const std::filesystem::path& path) const {
  return write_whole(path, world_text(world), "the world list");
}

bool Library::exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // `symlink_status` looks at a link itself, not at its target, so a dangling link counts as
  // existing.
  return !ec;
}

// Flipping every bit turns the ascending sort into a descending one: times 9 and 5 become 2^64 -
// 10 and 2^64 - 6, so 9 comes first, and a time of 0 goes last.
void Library::order() {
  // Newest first; equal times keep their order, so a new entry goes after older ones.
  orrvik_core::stable_sort_by(world, [](const Entry& e) { return ~e.last_played; });
}

void Library::add(Entry entry) {
  // Any entry already of that name goes first, so adding a known world replaces it, its mods and
  // settings included.
  forget(entry.name);
  world.push_back(std::move(entry));
  order();
}

// Removes every entry of that name, as a loaded file can hold several. `name` must not refer to a
// string inside `world`, since the removal moves entries over one another while it still compares
// against it.
void Library::forget(const std::string& name) {
  std::erase_if(world, [&](const Entry& e) { return e.name == name; });
}

void Library::set_settings(const std::string& name, std::map<std::string, std::uint32_t> settings) {
  const auto found =
      std::find_if(world.begin(), world.end(), [&](const Entry& e) { return e.name == name; });
  // The whole map is replaced, so a setting missing from the new one is gone. An unknown name
  // changes nothing, and no new sort is needed because the order depends on the time alone.
  if (found != world.end()) found->settings = std::move(settings);
}

std::string unused_name(const std::vector<Entry>& entries, const std::string& base) {
  const auto taken = [&](const std::string& name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.name == name; });
  };
  if (!taken(base)) return base;
  // Numbering starts at 2: with `World` and `World 2` taken, n may run from 2 to 4, and `World 3`
  // is returned.
  for (std::size_t n = 2; n <= entries.size() + 2; ++n) {
    std::string name = fmt::format("{} {}", base, n);
    if (!taken(name)) return name;
  }
  return base;  // not reached: N entries cannot take N + 1 names
}

std::string Library::unused_name(const std::string& base) const {
  // The qualifier is needed: a plain `unused_name` would find this member function, which hides
  // the free one.
  return launcher::unused_name(world, base);
}

std::optional<Mismatch> Library::mismatch(const Entry& entry, const std::vector<std::string>& on) {
  if (std::holds_alternative<Remote>(entry.kind)) return std::nullopt;
  // Sets give `set_difference` the sorted input it needs, and keep order and repeats in the lists
  // from counting as a difference. Recorded a, b against c, b gives a in `now_off` and c in
  // `now_on`.
  const std::set<std::string> recorded(entry.mods.begin(), entry.mods.end());
  const std::set<std::string> now(on.begin(), on.end());
  Mismatch m;
  std::set_difference(recorded.begin(), recorded.end(), now.begin(), now.end(),
                      std::back_inserter(m.now_off));
  std::set_difference(now.begin(), now.end(), recorded.begin(), recorded.end(),
                      std::back_inserter(m.now_on));
  if (m.now_off.empty() && m.now_on.empty()) return std::nullopt;
  return m;
}

std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path,
                                                             std::uint64_t seconds) {
  std::filesystem::path aside = path;
  // `+=` extends the file name without a separator, so the file stays in its folder under a longer
  // name; `/=` would add a path component instead.
  aside += fmt::format("{}{}", kUnreadableSuffix, seconds);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec)
    return std::unexpected(
        fmt::format("could not move `{}` aside: {}", display_path(path), ec.message()));
  return aside;
}

Catalogue Catalogue::scan(const std::filesystem::path& mods_dir,
                          const std::filesystem::path& mods_toml) {
  const std::set<std::string> disabled = read_disabled(mods_toml);
  Catalogue catalogue;
  auto found = orrvik_core::modload::manifest::scan_directory(mods_dir);
  if (!found) {
    std::error_code ec;
    // A missing folder is an empty catalogue and no problem; only a folder that is there but could
    // not be scanned sets `problem`, which later makes `save` refuse.
    if (std::filesystem::is_directory(mods_dir, ec)) catalogue.problem = found.error().message();
    return catalogue;
  }
  for (auto& mod : *found) {
    auto& m = mod.manifest;
    // The id is copied while the texts beside it are moved, because `.on` reads `m.id` again
    // further down and a moved string no longer has a known value.
    catalogue.listings.push_back({.id = m.id,
                                  .name = std::move(m.name),
                                  .description = std::move(m.description),
                                  .world_options = std::move(m.world_option),
                                  .settings = std::move(m.setting),
                                  .dir = std::move(mod.dir),
                                  .theme = std::move(m.theme),
                                  .on = !disabled.contains(m.id),
                                  .reference = m.reference});
  }
  // Ordinary mods first, reference mods after; the scanner already ordered each by id.
  orrvik_core::stable_sort_by(catalogue.listings, [](const Listing& l) { return l.reference; });
  return catalogue;
}

std::vector<std::string> Catalogue::enabled() const {
  std::vector<std::string> ids;
  // Follows the listing order, so ordinary mods come before reference mods.
  for (const Listing& l : listings)
    if (l.on) ids.push_back(l.id);
  return ids;
}

std::expected<void, std::string> Catalogue::save(const std::filesystem::path& path) const {
  // A catalogue that could not scan lists nothing: its empty selection would erase every
  // mark the player made.
  if (problem)
    return std::unexpected(fmt::format(
        "could not write `{}`: the mods folder could not be read, so the selection is kept",
        display_path(path)));
  Enabled record;
  // Only the mods that are off are recorded, so a mod the file does not name, such as one added
  // later, is on at the next scan.
  for (const Listing& l : listings)
    if (!l.on) record.disabled.push_back(l.id);
  auto ids = string_array(record.disabled);
  // The first branch is spelled as a full `expected` so that the `unexpected` in the other can
  // convert to it; `write_whole` then reports an id that could not be written and leaves the file
  // alone.
  std::expected<std::string, std::string> text =
      ids ? std::expected<std::string, std::string>("disabled = " + *ids + "\n")
          : std::unexpected(std::move(ids).error());
  return write_whole(path, text, "the mod selection");
}

}  // namespace client::launcher
