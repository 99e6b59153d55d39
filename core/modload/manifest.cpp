/*
 * Turns the text of a mod's manifest into a `ModManifest` and refuses one that breaks the rules.
 * TOML text becomes a document, readers copy its keys into record fields by their position in a
 * key table, and `validate` then stops at the first broken rule. `load` runs that whole path,
 * while `parse` alone gives an unchecked record whose ids and ranges cannot be relied on until
 * `validate` has passed. World options and settings share one reader and one set of entry rules.
 */
#include "core/modload/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/base/fileio.h"
#include "core/base/toml_reader.h"
#include "core/base/unicode.h"

namespace orrvik_core::modload::manifest {
namespace {

using toml_reader::Field;
using toml_reader::TomlResult;
using toml_reader::Value;

// The keys of each table in declaration order: the order of the record's fields and of
// the list an unknown-key error shows.
constexpr std::array<Field, 13> kManifestFields = {{
    {"id", true},
    {"name", true},
    {"version", true},
    {"depends"},
    {"optional_depends"},
    {"provides"},
    {"conflicts"},
    {"reference"},
    {"description"},
    {"license"},
    {"world_option"},
    {"setting"},
    {"theme"},
}};
// The positions here are the case numbers in `read_option_entry`, so a key added or moved needs
// the same change there.
constexpr std::array<Field, 5> kOptionFields = {{
    {"id", true},
    {"name", true},
    {"description"},
    {"options"},
    {"default"},
}};
// `colours` must stay last: `read_theme` takes positions 0 to 3 as paths and anything after them
// as the colour table.
constexpr std::array<Field, 5> kThemeFields = {{
    {"font"},
    {"text_font"},
    {"sheet"},
    {"button"},
    {"colours"},
}};
constexpr std::array<Field, 5> kColourFields = {{
    {"text"},
    {"heading"},
    {"background"},
    {"button"},
    {"accent"},
}};

// The reasons a world option or setting entry is refused; the first is also the identifier
// rule that a bad mod id is told.
constexpr std::string_view kBadEntryId =
    "ids must be lowercase, start with a letter, and contain only letters, digits and "
    "underscores";
// Marking `name` as required only demands the key; this reason covers a name that is present but
// blank.
constexpr std::string_view kNoName = "it needs a `name` for the screen to show";
constexpr std::string_view kEmptyOption = "an option's text cannot be empty";
constexpr std::string_view kChoiceDefault =
    "`default` is a one-based index into `options`, so it must be at least 1 and at most "
    "their count";
constexpr std::string_view kToggleDefault = "a toggle's `default` is 0 or 1";
constexpr std::string_view kDeclaredTwice = "declared twice";

/// The io error behind a `Read` or `Scan`.
ErrorSource io_source(std::error_code code) {
  return make_source(TextError(code.message()));
}

// A key that was read gives a set optional even when its text is empty, which keeps it distinct
// from a key that was left out.
TomlResult<std::optional<std::string>> optional_string(const Value& v) {
  return ORRVIK_TRY(v.string());
}

// Fills the shared base part, so one reader serves both `WorldOption` and `ManifestSetting`. After
// an error `entry` may be half filled, and the caller drops it.
TomlResult<void> read_option_entry(const Value& value, std::string_view struct_name,
                                   OptionEntry& entry) {
  return value.record(struct_name, kOptionFields,
                      [&](std::size_t field, const Value& v) -> TomlResult<void> {
                        switch (field) {
                          case 0: entry.id = ORRVIK_TRY(v.string()); break;
                          case 1: entry.name = ORRVIK_TRY(v.string()); break;
                          case 2: entry.description = ORRVIK_TRY(v.string()); break;
                          case 3: entry.options = ORRVIK_TRY(v.strings()); break;
                          // The range cannot be judged here because it depends on `options`;
                          // `entry_fault` checks it once the whole entry is read.
                          default: entry.default_ = ORRVIK_TRY(v.u32()); break;
                        }
                        return {};
                      });
}

// `Entry` must derive from `OptionEntry`. Entries keep their file order, and the first bad one
// ends the read and discards the list built so far.
template <class Entry>
TomlResult<std::vector<Entry>> read_option_list(const Value& value,
                                                std::string_view struct_name) {
  std::vector<Entry> list;
  ORRVIK_TRY(value.elements([&](const Value& element) -> TomlResult<void> {
    Entry entry;
    ORRVIK_TRY(read_option_entry(element, struct_name, entry));
    list.push_back(std::move(entry));
    return {};
  }));
  return list;
}

TomlResult<ThemeColours> read_colours(const Value& value) {
  ThemeColours colours;
  // The slots follow the order of `kColourFields`, so position 2 writes `background`. A new colour
  // needs a key there and a slot here at the same place.
  std::array<std::optional<std::string>*, 5> slots = {
      &colours.text, &colours.heading, &colours.background, &colours.button, &colours.accent};
  ORRVIK_TRY(value.record("ThemeColours", kColourFields,
                          [&](std::size_t field, const Value& v) -> TomlResult<void> {
                            *slots[field] = ORRVIK_TRY(optional_string(v));
                            return {};
                          }));
  return colours;
}

TomlResult<Theme> read_theme(const Value& value) {
  Theme theme;
  std::array<std::optional<std::string>*, 4> paths = {&theme.font, &theme.text_font,
                                                      &theme.sheet, &theme.button};
  ORRVIK_TRY(value.record("Theme", kThemeFields,
                          [&](std::size_t field, const Value& v) -> TomlResult<void> {
                            // Positions 0 to 3 index `paths`; position 4, `colours`, is a table
                            // and needs its own reader.
                            if (field < paths.size()) {
                              *paths[field] = ORRVIK_TRY(optional_string(v));
                            } else {
                              theme.colours = ORRVIK_TRY(read_colours(v));
                            }
                            return {};
                          }));
  return theme;
}

// Each case number is a position in `kManifestFields`. A key inserted in the middle of that table
// shifts every later case, and two fields of the same type would then swap without a compile
// error.
TomlResult<ModManifest> read_manifest(const Value& root) {
  ModManifest m;
  ORRVIK_TRY(root.record(
      "ModManifest", kManifestFields, [&](std::size_t field, const Value& v) -> TomlResult<void> {
        switch (field) {
          case 0: m.id = ORRVIK_TRY(v.string()); break;
          case 1: m.name = ORRVIK_TRY(v.string()); break;
          case 2: m.version = ORRVIK_TRY(v.string()); break;
          case 3: m.depends = ORRVIK_TRY(v.strings()); break;
          case 4: m.optional_depends = ORRVIK_TRY(v.strings()); break;
          case 5: m.provides = ORRVIK_TRY(v.strings()); break;
          case 6: m.conflicts = ORRVIK_TRY(v.strings()); break;
          case 7: m.reference = ORRVIK_TRY(v.boolean()); break;
          case 8: m.description = ORRVIK_TRY(v.string()); break;
          case 9: m.license = ORRVIK_TRY(v.string()); break;
          case 10: m.world_option = ORRVIK_TRY(read_option_list<WorldOption>(v, "WorldOption")); break;
          case 11: m.setting = ORRVIK_TRY(read_option_list<ManifestSetting>(v, "ManifestSetting")); break;
          // Position 12, `theme`. Reading the table sets the optional even if no key is in it, so
          // `validate` then checks the theme too.
          default: m.theme = ORRVIK_TRY(read_theme(v)); break;
        }
        return {};
      }));
  return m;
}

/// The first rule `entry` breaks, or none; `seen` holds the ids of the earlier entries of
/// its list.
std::optional<std::string_view> entry_fault(const OptionEntry& entry,
                                            std::set<std::string, std::less<>>& seen) {
  // The id is checked first because the errors built from these reasons name the entry by it.
  if (!is_valid_id(entry.id)) return kBadEntryId;
  if (unicode::trim_white_space(entry.name).empty()) return kNoName;
  for (const std::string& option : entry.options) {
    if (unicode::trim_white_space(option).empty()) return kEmptyOption;
  }
  // With three options a `default` of 1 to 3 passes, while 0 and 4 are refused. Without options
  // the entry is a toggle, so 0 and 1 pass and 2 is refused.
  if (!entry.options.empty()) {
    if (entry.default_ < 1 || entry.default_ > entry.options.size()) return kChoiceDefault;
  } else if (entry.default_ > 1) {
    return kToggleDefault;
  }
  // `insert` reports false when an earlier entry already holds the id. Doing this last means only
  // ids of entries that passed the other rules are recorded.
  if (!seen.insert(entry.id).second) return kDeclaredTwice;
  return std::nullopt;
}

}  // namespace

namespace manifest_error {

std::string ConflictsWithItself::message() const {
  return fmt::format("mod `{}` lists itself in `conflicts`", id);
}
std::string Read::message() const {
  return fmt::format("could not read `{}`", unicode::display_path(path));
}
std::string Parse::message() const {
  return fmt::format("could not parse `{}`", unicode::display_path(path));
}
std::string BadId::message() const {
  // The id shown may also come from `provides` or `conflicts`, since `validate` uses this error
  // for all three.
  return fmt::format("mod at `{}` has id `{}`: {}", unicode::display_path(path), id, kBadEntryId);
}
std::string BadTheme::message() const {
  return fmt::format("mod `{}` declares its theme wrongly: {}", id, reason);
}
std::string BadWorldOption::message() const {
  return fmt::format("mod `{}` declares world option `{}` wrongly: {}", id, option, reason);
}
std::string BadSetting::message() const {
  return fmt::format("mod `{}` declares setting `{}` wrongly: {}", id, setting, reason);
}
std::string BadVersion::message() const {
  return fmt::format("mod `{}` has version `{}`, which is not valid semver", id, version);
}
std::string BadRequirement::message() const {
  return fmt::format("mod `{}` declares dependency `{}`, which is not a valid requirement", id,
                     requirement);
}
std::string MissingEntry::message() const {
  // The file name is spelled out here, so it must be changed together with `kEntryFile`.
  return fmt::format("mod `{}` at `{}` has no init.lua", id, unicode::display_path(path));
}
std::string Scan::message() const {
  return fmt::format("could not scan mod directory `{}`", unicode::display_path(path));
}

}  // namespace manifest_error

bool is_valid_id(std::string_view text) {
  // The empty test must come first, as `text[0]` needs a character. The first letter has its own
  // test because the loop below would let `2hud` or `_hud` through; `hud_2` passes both.
  if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// For " core >=1.2 " the trimmed text splits at its first white space into the id `core` and the
// requirement `>=1.2`. Without a space, `core>=1.2` is taken whole as an id and refused.
std::optional<Dependency> parse_requirement(std::string_view entry) {
  const std::string_view text = unicode::trim_white_space(entry);
  std::string_view id = text;
  std::string_view requirement = "*";
  if (const auto space = unicode::find_white_space(text)) {
    id = text.substr(0, space->at);
    // White space can take more than one byte in UTF-8, so the cut skips `length` bytes. The
    // second trim removes further spaces; something is left after it, since `text` was already
    // trimmed at its end.
    requirement = unicode::trim_white_space(text.substr(space->at + space->length));
  }
  if (!is_valid_id(id)) return std::nullopt;
  auto parsed = semver::Requirement::parse(requirement);
  if (!parsed) return std::nullopt;
  return Dependency{std::string(id), std::move(*parsed)};
}

std::string world_option_key(std::string_view mod_id, std::string_view option_id) {
  return fmt::format("{}:{}", mod_id, option_id);
}

WorldOptionValue WorldOption::resolve(std::optional<std::string_view> given) const {
  if (options.empty()) {
    // Only the exact texts count: "True" or "1" falls through to the default, as does no value at
    // all.
    if (given == "true") return {WorldOptionValue::Toggle{true}};
    if (given == "false") return {WorldOptionValue::Toggle{false}};
    return {WorldOptionValue::Toggle{default_ != 0}};
  }
  // The match is byte for byte, so a different case or an added space selects the default.
  if (given && std::find(options.begin(), options.end(), *given) != options.end()) {
    return {WorldOptionValue::Choice{std::string(*given)}};
  }
  // Validation keeps `default` in range; the clamp guards records that skipped it.
  std::size_t at = default_ == 0 ? 0 : default_ - 1;
  // With three options a `default` of 3 gives index 2, while 9 gives index 8 and falls back to 0.
  // Index 0 exists because `options` is not empty here.
  if (at >= options.size()) at = 0;
  return {WorldOptionValue::Choice{options[at]}};
}

// Moves from the file's one-based index to a zero-based one: a `default` of 3 becomes 2. The zero
// test keeps the result from going negative; the upper bound rests on `validate` having passed.
std::int64_t ManifestSetting::vm_default() const {
  if (options.empty()) return default_ != 0 ? 1 : 0;
  return default_ == 0 ? 0 : static_cast<std::int64_t>(default_) - 1;
}

std::expected<ModManifest, ManifestError> ModManifest::load(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kManifestFile;
  auto text = fileio::read_text(path);
  if (!text) return std::unexpected(ManifestError(manifest_error::Read{path}, io_source(text.error())));
  // Checked before parsing, so bad bytes are reported as a `Read` error and not as a `Parse`
  // error.
  if (unicode::first_invalid_utf8(*text)) {
    return std::unexpected(ManifestError(
        manifest_error::Read{path}, make_source(TextError("stream did not contain valid UTF-8"))));
  }
  auto manifest = ORRVIK_TRY(parse(*text, path));
  // Needs the directory as well as the record, because the last check looks for the entry script
  // on disk.
  ORRVIK_TRY(manifest.validate(dir));
  return manifest;
}

std::expected<ModManifest, ManifestError> ModManifest::parse(std::string_view text,
                                                             const std::filesystem::path& path) {
  // Syntax errors come from this step, and unknown keys, missing keys or wrong types from
  // `read_manifest`. Both become `Parse`, with the reader's own error as the source.
  auto document = toml_reader::Document::parse(text);
  if (!document) {
    return std::unexpected(
        ManifestError(manifest_error::Parse{path}, make_source(std::move(document).error())));
  }
  auto manifest = read_manifest(document->root());
  if (!manifest) {
    return std::unexpected(
        ManifestError(manifest_error::Parse{path}, make_source(std::move(manifest).error())));
  }
  return std::move(*manifest);
}

std::expected<void, ManifestError> ModManifest::validate(const std::filesystem::path& dir) const {
  using namespace manifest_error;
  if (!is_valid_id(id)) return std::unexpected(ManifestError(BadId{dir, id}));
  // Only the outcome matters here, as the record keeps the text. The resolver parses it again and
  // counts on this check.
  if (!semver::Version::parse(version)) {
    return std::unexpected(ManifestError(BadVersion{id, version}));
  }
  // The parsed requirements are thrown away; this pass only makes a bad entry fail at load, before
  // mods are resolved against each other.
  for (const auto* list : {&depends, &optional_depends}) {
    for (const std::string& entry : *list) {
      if (!parse_requirement(entry)) {
        return std::unexpected(ManifestError(BadRequirement{id, entry}));
      }
    }
  }
  // `provides` and `conflicts` take bare ids, so an entry with a version range breaks the
  // identifier rule.
  for (const std::string& name : provides) {
    if (!is_valid_id(name)) return std::unexpected(ManifestError(BadId{dir, name}));
  }
  for (const std::string& name : conflicts) {
    if (!is_valid_id(name)) return std::unexpected(ManifestError(BadId{dir, name}));
    if (name == id) return std::unexpected(ManifestError(ConflictsWithItself{id}));
  }
  // Shared by the entries of one list so that `entry_fault` can spot a repeated id.
  std::set<std::string, std::less<>> seen;
  for (const WorldOption& option : world_option) {
    if (const auto reason = entry_fault(option, seen)) {
      return std::unexpected(ManifestError(BadWorldOption{id, option.id, std::string(*reason)}));
    }
  }
  seen.clear();  // a setting may share an id with a world option
  for (const ManifestSetting& entry : setting) {
    if (const auto reason = entry_fault(entry, seen)) {
      return std::unexpected(ManifestError(BadSetting{id, entry.id, std::string(*reason)}));
    }
  }
  if (theme) ORRVIK_TRY(theme->validate(id));
  std::error_code ec;
  // The overload with an error code does not throw, so a missing or unreachable file gives false
  // and ends as `MissingEntry`.
  if (!std::filesystem::is_regular_file(dir / kEntryFile, ec)) {
    return std::unexpected(ManifestError(MissingEntry{id, dir}));
  }
  return {};
}

}  // namespace orrvik_core::modload::manifest
