#include "server/checkmods.h"

#include <fmt/format.h>

#include <system_error>

#include "core/modload/content.h"
#include "core/modload/manifest.h"
#include "core/script/lua_vm/host.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/world/material.h"
#include "server/checkmods_parts.h"

namespace orrvik_server::checkmods {
namespace {

using orrvik_core::script::LuaVm;

/// An error's text, then each cause on a line of its own after "  caused by: ".
std::string check_error_chain(const orrvik_core::Error& error) {
  std::string text = error.message();
  for (const auto* cause = error.source(); cause != nullptr; cause = cause->source())
    text += "\n  caused by: " + cause->message();
  return text;
}

/// Registers the VM's blocks again in `registry`, a fresh engine registry; every id the
/// engine would give differently, or refuse, is a failure.
void compare_block_ids(const LuaVm& vm, orrvik_core::material::Registry& registry,
                       CheckReport& report) {
  for (const auto& [id, material] : vm.registered_blocks()) {
    report.blocks.push_back(id);
    auto engine = registry.register_name(id);
    if (!engine) {
      report.failed.emplace_back(id, engine.error().message());
    } else if (*engine != material) {
      report.failed.emplace_back(
          id, fmt::format("the engine would assign id {} but the script VM handed out {} — "
                          "every block this mod places would be the wrong material",
                          *engine, material));
    }
  }
}

/// The folder that holds `dir`, as the user would name it: the path without its last
/// component, "." for a bare name, or the absolute parent where `dir` ends in "." or "..".
std::filesystem::path parent_of(const std::filesystem::path& dir) {
  std::filesystem::path path = dir.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // a trailing separator
  if (path.filename() == "." || path.filename() == ".." || path.empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(dir, ec).lexically_normal();
    path = absolute.has_filename() ? absolute : absolute.parent_path();
  }
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::expected<CheckReport, std::string> check(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);  // follows links
  if (ec || !std::filesystem::exists(status))
    return std::unexpected(fmt::format("no such directory: `{}`", dir.string()));
  if (!std::filesystem::is_directory(status))
    return std::unexpected(fmt::format("`{}` is not a directory", dir.string()));

  auto host = Host::load_selected_with_options(dir, LuaVm::kServerMemoryLimit,
                                               LuaVm::kServerInstructionBudget, std::nullopt, {});
  if (!host) return std::unexpected(check_error_chain(host.error()));

  CheckReport report;
  for (const auto& aside : host->resolved.aside)
    report.stood_aside.push_back(
        fmt::format("`{}` stood aside for `{}`", aside.reference, aside.replaced_by));
  for (const auto& mod : host->resolved.mods)
    report.loaded.push_back(fmt::format("{} {}", mod.id, mod.version.to_string()));
  for (const auto& [id, error] : host->failed)
    report.failed.emplace_back(id, with_detail(error.message(), error));

  LuaVm& vm = *host->vm;
  if (auto frozen = vm.freeze(); !frozen) {
    report.failed.emplace_back("<freeze>", frozen.error().message());
    return report;
  }
  host->frozen = true;
  // No world service is attached: a tick hook that reaches for the world fails here as it
  // would be disabled on a server whose world is not what the mod expects.
  if (auto faults = vm.tick(1); !faults) {
    report.failed.emplace_back("<tick>", faults.error().message());
  } else {
    for (const auto& fault : *faults)
      report.failed.emplace_back(
          fault.mod_id, with_detail(fmt::format("failed on its first tick: {}", fault.error.message()),
                                    fault.error));
  }
  orrvik_core::material::Registry materials;
  compare_block_ids(vm, materials, report);
  // What a live server and its clients do next with the mods: send their files, load
  // their HUD scripts and generate terrain on worker VMs.
  orrvik_core::content::ContentIndex index;
  check_files(*host, index, report);
  check_hud_scripts(vm, index, report);
  check_generation(dir, *host, materials, report);

  if (report.blocks.empty())
    report.warnings.emplace_back("no blocks registered; this mod set has no placeable content");
  if (host->resolved.mods.empty()) {
    report.warnings.push_back(fmt::format("no mods found under `{}`", dir.string()));
    std::error_code exists_ec;
    if (std::filesystem::exists(dir / orrvik_core::modload::manifest::kManifestFile, exists_ec))
      report.warnings.push_back(fmt::format(
          "`{}` is itself a mod (it holds {}); the check wants the folder that holds "
          "the mods, `{}`",
          dir.string(), orrvik_core::modload::manifest::kManifestFile, parent_of(dir).string()));
  }
  return report;
}

bool report_and_code(const std::filesystem::path& dir, const CheckReport& report, std::FILE* out,
                     std::FILE* err) {
  fmt::print(out, "checking mods in `{}`\n", dir.string());
  if (report.loaded.empty()) {
    fmt::print(out, "  no mods loaded\n");
  } else {
    fmt::print(out, "  {} mod(s) loaded, in order:\n", report.loaded.size());
    for (const auto& line : report.loaded) fmt::print(out, "    {}\n", line);
  }
  for (const auto& line : report.stood_aside) fmt::print(out, "  reference mod {}\n", line);
  if (!report.blocks.empty()) {
    fmt::print(out, "  {} block(s) registered:\n", report.blocks.size());
    // Numbered as the engine's registry numbers them when nothing went wrong.
    std::size_t id = LuaVm::kFirstFreeMaterial;
    for (const auto& block : report.blocks) fmt::print(out, "    {} (id {})\n", block, id++);
  }
  for (const auto& warning : report.warnings) fmt::print(out, "  warning: {}\n", warning);
  bool fails = false;
  if (!report.failed.empty()) {
    std::fflush(out);
    fmt::print(err, "  {} mod(s) FAILED:\n", report.failed.size());
    for (const auto& [who, why] : report.failed) fmt::print(err, "    {}: {}\n", who, why);
    fmt::print(err,
               "FAILED — these mods would be silently disabled on a live server (charter rule "
               "10), which is exactly what this command exists to surface.\n");
    fails = true;
  }
  // A gate that checked nothing must not pass.
  if (report.loaded.empty()) {
    std::fflush(out);
    fmt::print(err, "{}\n", kNothingChecked);
    fails = true;
  }
  if (!fails) fmt::print(out, "OK\n");
  return fails;
}

}  // namespace orrvik_server::checkmods
