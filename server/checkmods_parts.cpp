#include "server/checkmods_parts.h"

#include <fmt/format.h>

#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/log.h"
#include "core/modload/content.h"
#include "core/script/hud_vm/hud_vm.h"
#include "core/script/mod_log.h"
#include "server/handle/rules.h"
#include "server/worldgen/worker.h"

namespace orrvik_server::checkmods {
namespace {

namespace content = orrvik_core::content;
namespace vm = orrvik_core::script::vm;
using orrvik_core::script::LuaVm;

/// A file one mod names, and what its absence costs.
struct NamedFile {
  std::string mod_id;            // the mod whose folder the path is read from
  std::string subject;           // "the texture of block `m:x`", ...
  std::string path;              // as the mod wrote it
  std::string_view consequence;  // what a server or client then does
  bool any_kind = false;         // sent whatever its extension (a HUD script)
};

/// Escaped and capped as a mod's log line is, behind the indent of a detail line.
std::string detail_line(std::string_view text) {
  return "\n      " + orrvik_core::log::escape_control_capped(
                          text, orrvik_core::script::mod_log::kMaxLogMessage);
}

/// An error's text, then each cause's after ": ", on one line.
std::string with_causes(const orrvik_core::Error& error) {
  std::string text = error.message();
  for (const auto* cause = error.source(); cause != nullptr; cause = cause->source())
    text += ": " + cause->message();
  return text;
}

/// Every file the mods name, in the order the server builds its tables.
std::vector<NamedFile> named_files(const Host& host) {
  const LuaVm& vm = *host.vm;
  std::vector<NamedFile> files;
  const auto items = vm.registered_items();
  const std::set<std::string, std::less<>> item_ids(items.begin(), items.end());
  for (auto& texture : vm.registered_block_textures()) {
    const std::string_view kind = item_ids.contains(texture.id) ? "item" : "block";
    files.push_back({texture.mod_id, fmt::format("the texture of {} `{}`", kind, texture.id),
                     texture.path, "clients will draw the missing-texture placeholder"});
  }
  for (auto& sound : vm.registered_sounds())
    files.push_back({sound.mod_id, fmt::format("the file of sound `{}`", sound.id), sound.file,
                     "clients will play nothing"});
  for (auto& font : vm.registered_fonts())
    files.push_back({font.mod_id, fmt::format("the file of font `{}`", font.id), font.file,
                     "clients will draw in their own font"});
  for (auto& picture : vm.registered_pictures())
    files.push_back({picture.mod_id, fmt::format("the file of picture `{}`", picture.id),
                     picture.file, "clients will draw nothing"});
  for (auto& model : vm.registered_models()) {
    // Read from the directory of the mod that wrote them, as the server does.
    files.push_back({model.files_mod_id, fmt::format("the file of model `{}`", model.id),
                     model.file, "clients will draw nothing for entities that name it"});
    if (model.texture)
      files.push_back({model.files_mod_id, fmt::format("the texture of model `{}`", model.id),
                       *model.texture, "it will be drawn matte white"});
  }
  for (auto& script : vm.registered_hud_scripts())
    files.push_back(
        {script.mod_id, "the HUD script", script.file, "clients will draw nothing for it", true});
  for (const auto& mod : host.resolved.mods) {
    if (!mod.theme) continue;
    const std::pair<const std::optional<std::string>*, std::string_view> parts[] = {
        {&mod.theme->font, "font"},
        {&mod.theme->text_font, "text_font"},
        {&mod.theme->sheet, "sheet"},
        {&mod.theme->button, "button"}};
    for (const auto& [path, what] : parts) {
      if (*path)
        files.push_back({mod.id, fmt::format("the theme's `{}`", what), **path,
                         "that part of the look will be the client's own"});
    }
  }
  return files;
}

/// Where the mod of `mod_id` lives, or none for a mod the host did not resolve.
const std::filesystem::path* dir_of(const Host& host, std::string_view mod_id) {
  for (const auto& mod : host.resolved.mods)
    if (mod.id == mod_id) return &mod.dir;
  return nullptr;
}

/// The detail of a HUD script's load error naming the script's own file: the VM names
/// every script "{mod}/hud.lua", whatever the mod called it.
std::string hud_detail(const vm::HudScript& script, std::string detail) {
  const std::string chunk = script.mod_id + "/hud.lua:";
  if (detail.starts_with(chunk))
    detail.replace(0, chunk.size() - 1, script.mod_id + "/" + script.file);
  return detail;
}

}  // namespace

std::string with_detail(std::string why, const vm::ScriptError& error) {
  const std::string detail = vm::error_detail(error);
  if (!detail.empty()) why += detail_line(detail);
  return why;
}

void check_files(const Host& host, content::ContentIndex& index, CheckReport& report) {
  const auto scripts = host.vm->registered_hud_scripts();
  for (const auto& mod : host.resolved.mods) {
    std::vector<std::string> extras;
    for (const auto& script : scripts)
      if (script.mod_id == mod.id) extras.push_back(script.file);
    if (auto digest = index.add_mod_with(mod.id, mod.dir, extras); !digest)
      report.failed.emplace_back(
          mod.id,
          "could not index mod content, assets will not be pushed: " + with_causes(digest.error()));
  }
  for (const NamedFile& file : named_files(host)) {
    if (index.hash_of(file.mod_id, file.path)) continue;
    std::string why = fmt::format("{}, `{}`, is not in the mod's folder", file.subject, file.path);
    // A file that is there but of a kind the server never sends is missing all the same.
    const auto* dir = dir_of(host, file.mod_id);
    std::error_code ec;
    if (!file.any_kind && dir && std::filesystem::is_regular_file(*dir / file.path, ec) &&
        !content::is_distributable(file.path))
      why = fmt::format(
          "{}, `{}`, is not a kind of file the server sends (png, jpg, jpeg, ogg, wav, glb, gltf, "
          "ttf, otf, ttc, json, toml)",
          file.subject, file.path);
    report.failed.emplace_back(file.mod_id, fmt::format("{}; {}", why, file.consequence));
  }
}

void check_hud_scripts(const LuaVm& vm, const content::ContentIndex& index, CheckReport& report) {
  const auto scripts = vm.registered_hud_scripts();
  if (scripts.empty()) return;
  auto hud = orrvik_core::script::hud_vm::HudVm::new_({});
  if (!hud) {
    report.failed.emplace_back("<hud>", hud.error().message());
    return;
  }
  for (const auto& script : scripts) {
    const auto hash = index.hash_of(script.mod_id, script.file);
    if (!hash) continue;  // already a failure of the files
    const auto& bytes = index.items.at(*hash).bytes;
    const std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto loaded = hud->load(script.mod_id, source); !loaded) {
      report.failed.emplace_back(script.mod_id,
                                 fmt::format("the HUD script `{}` does not load on a client: {}",
                                             script.file, loaded.error().message()) +
                                     detail_line(hud_detail(script, loaded.error().detail())));
    }
  }
}

void check_generation(const std::filesystem::path& dir, Host& host,
                      const orrvik_core::material::Registry& materials, CheckReport& report) {
  const auto fluids = orrvik_server::handle::register_fluids(&host, materials);
  worldgen::WorkerSpec spec;
  spec.mods_dir = dir;
  spec.memory_cap = LuaVm::kServerMemoryLimit;
  spec.budget = LuaVm::kServerInstructionBudget;
  spec.fluid_ids = fluids.ids;
  spec.fluids = fluids.fluids;
  spec.maps = host.vm->take_maps();
  spec.materials = host.vm->registered_blocks();
  spec.fault_notes = host.vm->fault_notes();  // what the first VM met is reported once
  auto built = worldgen::build_vm(spec);
  if (!built) {
    report.failed.emplace_back("<generation>", built.error());
    return;
  }
  LuaVm& gen = (*built)->vm();
  gen.set_world_seed(kCheckSeed);
  std::vector<std::string> domains{"overworld"};
  for (const auto& [id, spec_of_domain] : fluids.domains) domains.push_back(id);

  for (const std::string& domain : domains) {
    const auto before = gen.faulted_mods();
    std::optional<vm::ScriptError> whole;
    if (auto made =
            gen.generate_chunk(domain, kCheckSeed, kCheckChunk, orrvik_core::material::kAir);
        !made)
      whole = std::move(made).error();
    else if (auto tint = gen.chunk_tint(domain, kCheckSeed, kCheckChunk); !tint)
      whole = std::move(tint).error();
    else if (auto fog = gen.chunk_fog(domain, kCheckSeed, kCheckChunk); !fog)
      whole = std::move(fog).error();
    if (whole) report.failed.emplace_back("<generation>", whole->message());

    const std::string where =
        domain == "overworld" ? std::string() : fmt::format(" of `{}`", domain);
    for (const std::string& mod : worldgen::newly_faulted(before, gen.faulted_mods())) {
      const auto error = gen.fault_error(mod);
      if (!error) {
        report.failed.emplace_back(
            mod,
            fmt::format("failed on its first chunk{}: its tint or fog answer is not one", where));
        continue;
      }
      report.failed.emplace_back(
          mod, with_detail(fmt::format("failed on its first chunk{}: {}", where, error->message()),
                           *error));
    }
  }
}

}  // namespace orrvik_server::checkmods
