#include "client/launcher/library.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "core/base/fileio.h"
#include "core/base/stable_sort.h"
#include "core/base/toml_writer.h"
#include "core/modload/manifest.h"

namespace client::launcher {
namespace {

namespace toml_writer = orrvik_core::toml_writer;

/// `text` as a TOML string, or the reason it cannot be one.
std::expected<std::string, std::string> toml_text(std::string_view text) {
  return toml_writer::string(text);
}

std::string toml_list(const std::vector<std::string>& items, std::string& failure) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = toml_text(items[i]);
    if (!item) failure = item.error();
    out += (i == 0 ? "" : ", ") + item.value_or("\"\"");
  }
  return out + "]";
}

/// Writes `text` to `path` through a temporary file, creating the folder first.
std::expected<void, std::string> write_list_file(const std::filesystem::path& path,
                                                 std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  auto written = orrvik_core::fileio::replace_file(path, text);
  if (!written) return std::unexpected(written.error().code.message());
  return {};
}

std::vector<std::string> toml_strings(const toml::array* array) {
  std::vector<std::string> out;
  if (array == nullptr) return out;
  for (const auto& item : *array)
    if (const auto* s = item.as_string()) out.push_back(s->get());
  return out;
}

}  // namespace

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<Library, std::string> Library::load(const std::filesystem::path& path) {
  Library library;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return library;
  auto text = orrvik_core::fileio::read_text(path);
  if (!text)
    return std::unexpected(
        fmt::format("could not read `{}`: {}", path.string(), text.error().message()));
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("`{}` is not valid: {}", path.string(), e.description()));
  }
  if (const auto* worlds = doc["world"].as_array()) {
    for (const auto& node : *worlds) {
      const auto* table = node.as_table();
      const auto name = table == nullptr ? std::nullopt : (*table)["name"].value<std::string>();
      if (!name)
        return std::unexpected(
            fmt::format("`{}` is not valid: a world without a name", path.string()));
      Entry entry;
      entry.name = *name;
      if (auto address = (*table)["address"].value<std::string>())
        entry.kind = Entry::Remote{*address};
      else
        entry.kind = Entry::Local{(*table)["folder"].value_or(std::string{})};
      entry.mods = toml_strings((*table)["mods"].as_array());
      entry.last_played = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, (*table)["last_played"].value_or(0)));
      if (const auto* settings = (*table)["settings"].as_table())
        for (const auto& [key, value] : *settings)
          if (auto index = value.value<std::int64_t>(); index && *index >= 0)
            entry.settings[std::string(key.str())] = static_cast<std::uint32_t>(*index);
      library.add(std::move(entry));
    }
  }
  return library;
}

bool Library::exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void Library::add(Entry entry) {
  forget(entry.name);
  entries_.push_back(std::move(entry));
  // Newest first; an entry played at the same time as older ones goes after them.
  orrvik_core::stable_sort_by(entries_, [](const Entry& e) { return ~e.last_played; });
}

void Library::forget(const std::string& name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

void Library::set_settings(const std::string& name, std::map<std::string, std::uint32_t> settings) {
  for (Entry& e : entries_)
    if (e.name == name) e.settings = settings;
}

std::expected<void, std::string> Library::save(const std::filesystem::path& path) const {
  std::string failure;
  std::string out;
  for (const Entry& e : entries_) {
    auto name = toml_text(e.name);
    if (!name) failure = name.error();
    out += "[[world]]\nname = " + name.value_or("\"\"") + "\n";
    if (const auto* local = std::get_if<Entry::Local>(&e.kind)) {
      auto folder = toml_text(local->folder.string());
      if (!folder) failure = folder.error();
      out += "folder = " + folder.value_or("\"\"") + "\n";
    } else {
      auto address = toml_text(std::get<Entry::Remote>(e.kind).address);
      if (!address) failure = address.error();
      out += "address = " + address.value_or("\"\"") + "\n";
    }
    out += "mods = " + toml_list(e.mods, failure) + "\n";
    out += fmt::format("last_played = {}\n", e.last_played);
    if (!e.settings.empty()) {
      out += "[world.settings]\n";
      for (const auto& [id, index] : e.settings) {
        auto key = toml_writer::key(id);
        if (!key) failure = key.error();
        out += fmt::format("{} = {}\n", key.value_or("\"\""), index);
      }
    }
    out += "\n";
  }
  if (failure.empty()) {
    auto written = write_list_file(path, out);
    if (written) return {};
    failure = written.error();
  }
  return std::unexpected(fmt::format("could not write the world list: {}", failure));
}

Catalogue Catalogue::scan(const std::filesystem::path& mods_dir,
                          const std::filesystem::path& mods_toml) {
  std::set<std::string> disabled;
  if (auto text = orrvik_core::fileio::read_text(mods_toml)) {
    try {
      const auto doc = toml::parse(*text);
      for (auto& id : toml_strings(doc["disabled"].as_array())) disabled.insert(std::move(id));
    } catch (const toml::parse_error&) {
      // An unreadable selection switches nothing off.
    }
  }
  Catalogue catalogue;
  auto found = orrvik_core::modload::manifest::scan_directory(mods_dir);
  if (!found) return catalogue;
  for (const auto& mod : *found)
    catalogue.listings.push_back({.id = mod.manifest.id,
                                  .name = mod.manifest.name,
                                  .enabled = !disabled.contains(mod.manifest.id),
                                  .dir = mod.dir,
                                  .theme = mod.manifest.theme});
  return catalogue;
}

std::vector<std::string> Catalogue::enabled() const {
  std::vector<std::string> ids;
  for (const Listing& l : listings)
    if (l.enabled) ids.push_back(l.id);
  return ids;
}

std::expected<void, std::string> Catalogue::save(const std::filesystem::path& path) const {
  std::vector<std::string> off;
  for (const Listing& l : listings)
    if (!l.enabled) off.push_back(l.id);
  std::string failure;
  const std::string out = "disabled = " + toml_list(off, failure) + "\n";
  if (failure.empty()) {
    auto written = write_list_file(path, out);
    if (written) return {};
    failure = written.error();
  }
  return std::unexpected(fmt::format("could not write the mod selection: {}", failure));
}

}  // namespace client::launcher
