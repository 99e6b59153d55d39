// Building a mod host around a LuaVm: scan, select, resolve, settle the world options,
// then per mod in load order read init.lua, mark reference mods, note dependencies and
// manifest settings, and load it; a failed load is logged, faulted and listed.
#include "core/script/lua_vm/host.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/fileio.h"
#include "core/base/log.h"
#include "core/base/unicode.h"

namespace orrvik_core::script::host {

namespace host_error {
std::string Scan::message() const { return fmt::format("could not read mods from `{}`", root); }
std::string Resolve::message() const { return "could not resolve mod dependencies"; }
std::string ReadEntry::message() const { return fmt::format("could not read `{}`", path); }
std::string Script::message() const { return error.message(); }
std::string Stopped::message() const {
  return fmt::format("loading the mods stopped in `{}`'s init.lua: the server is stopping",
                     mod_id);
}
}  // namespace host_error

namespace {

namespace manifest = modload::manifest;

vm::OptionValue to_vm_value(const manifest::WorldOptionValue& value) {
  if (const auto* toggle = std::get_if<manifest::WorldOptionValue::Toggle>(&value.value))
    return toggle->on;
  return std::get<manifest::WorldOptionValue::Choice>(value.value).text;
}

// init.lua as UTF-8 text. Errors: ReadEntry with the I/O error, or with the UTF-8 failure.
std::expected<std::string, HostError> read_entry(const std::filesystem::path& dir) {
  auto path = dir / manifest::kEntryFile;
  auto text = fileio::read_text(path);
  if (!text)
    return std::unexpected(HostError(host_error::ReadEntry{unicode::display_path(path)},
                                     make_source(TextError(text.error().message()))));
  if (unicode::first_invalid_utf8(*text))
    return std::unexpected(HostError(host_error::ReadEntry{unicode::display_path(path)},
                                     make_source(TextError("stream did not contain valid UTF-8"))));
  return std::move(*text);
}

}  // namespace

template <>
std::expected<ModHost<LuaVm>, HostError> ModHost<LuaVm>::load_selected_with_options(
    const std::filesystem::path& mods_dir, std::uint64_t memory_limit,
    std::uint32_t instruction_budget, const std::optional<std::vector<std::string>>& selected,
    std::span<const std::pair<std::string, std::string>> option_values,
    std::shared_ptr<const std::atomic<bool>> stop) {
  // 1. Scan.
  auto scanned = manifest::scan_directory(mods_dir);
  if (!scanned)
    return std::unexpected(HostError(host_error::Scan{unicode::display_path(mods_dir)},
                                     make_source(std::move(scanned).error())));
  // 2. Selection, in discovery order.
  std::vector<manifest::DiscoveredMod> kept;
  std::vector<std::string> unmatched;
  if (selected) {
    for (const std::string& id : *selected) {
      const bool found = std::ranges::any_of(
          *scanned, [&](const manifest::DiscoveredMod& mod) { return mod.manifest.id == id; });
      if (!found && std::ranges::find(unmatched, id) == unmatched.end()) unmatched.push_back(id);
    }
  }
  for (auto& mod : *scanned) {
    if (!selected || std::ranges::find(*selected, mod.manifest.id) != selected->end())
      kept.push_back(std::move(mod));
  }
  // 3-4. Resolve; report the reference mods that stood aside.
  auto resolved = modload::resolve::resolve(kept);
  if (!resolved)
    return std::unexpected(
        HostError(host_error::Resolve{}, make_source(std::move(resolved).error())));
  for (const auto& aside : resolved->aside)
    log::info("a reference mod stood aside for the mod that replaces it",
              {{"reference", aside.reference}, {"replaced_by", aside.replaced_by}});

  ModHost host;
  host.resolved = std::move(*resolved);
  host.unmatched = std::move(unmatched);
  auto manifest_of = [&](const std::string& id) -> const manifest::ModManifest* {
    for (const auto& mod : kept)
      if (mod.manifest.id == id) return &mod.manifest;
    return nullptr;
  };
  // 5. World options of every loaded mod, in load order and manifest order.
  for (const auto& mod : host.resolved.mods) {
    const auto* m = manifest_of(mod.id);
    if (m == nullptr) continue;
    for (const auto& option : m->world_option) {
      std::string key = manifest::world_option_key(mod.id, option.id);
      std::optional<std::string_view> given;
      for (const auto& [k, v] : option_values) {
        if (k == key) {
          given = v;
          break;
        }
      }
      host.world_options.emplace_back(std::move(key), option.resolve(given));
    }
  }
  // 6-7. The VM, then the options before any mod runs.
  auto created = LuaVm::create(memory_limit, instruction_budget, std::move(stop));
  if (!created) return std::unexpected(HostError(host_error::Script{std::move(created).error()}));
  host.vm = std::move(*created);
  std::vector<std::pair<std::string, vm::OptionValue>> options;
  for (const auto& [key, value] : host.world_options) options.emplace_back(key, to_vm_value(value));
  host.vm->set_world_options(options);
  // 8. Each mod in load order.
  for (const auto& mod : host.resolved.mods) {
    auto text = read_entry(mod.dir);
    if (!text) return std::unexpected(std::move(text).error());
    if (mod.reference)
      host.vm->reference_mods().insert(mod.id);
    else
      host.vm->reference_mods().erase(mod.id);
    host.vm->note_dependencies(mod.id, mod.requires_);
    const auto* m = manifest_of(mod.id);
    host.vm->declare_manifest_settings(
        mod.id, m != nullptr ? std::span<const manifest::ManifestSetting>(m->setting)
                             : std::span<const manifest::ManifestSetting>());
    auto loaded = host.vm->load_mod(mod.id, *text, mod.dir);
    if (loaded) continue;
    // Half a set is no set to serve: whatever loads it goes no further.
    if (host.vm->stop_requested()) return std::unexpected(HostError(host_error::Stopped{mod.id}));
    host.vm->fault(mod.id);
    host.vm->fault_notes()->note(mod.id, vm::fault_note(loaded.error()));
    host.failed.emplace_back(mod.id, std::move(loaded).error());
  }
  return host;
}

}  // namespace orrvik_core::script::host
