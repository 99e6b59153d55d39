#include "server/checkmods.h"

#include <fmt/format.h>

#include <system_error>

#include "core/base/log.h"
#include "core/script/mod_log.h"
#include "core/world/material.h"
#include "core/script/lua_vm/host.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_server::checkmods {
namespace {

using orrvik_core::script::LuaVm;
using Host = orrvik_core::script::host::ModHost<LuaVm>;

/// An error's text, then each cause on a line of its own after "  caused by: ".
std::string check_error_chain(const orrvik_core::Error& error) {
  std::string text = error.message();
  for (const auto* cause = error.source(); cause != nullptr; cause = cause->source())
    text += "\n  caused by: " + cause->message();
  return text;
}

/// `why` and, on a line of its own under it, what the script itself said (the Lua error's
/// message with its file and line), escaped and capped as the mod's log lines are: without
/// it an author only learns that init.lua failed, not where.
std::string with_detail(std::string why, const orrvik_core::script::vm::ScriptError& error) {
  const std::string detail = orrvik_core::script::vm::error_detail(error);
  if (!detail.empty())
    why += "\n      " +
           orrvik_core::log::escape_control_capped(detail, orrvik_core::script::mod_log::kMaxLogMessage);
  return why;
}

/// Registers the VM's blocks again in a fresh engine registry; every id the engine would
/// give differently, or refuse, is a failure.
void compare_block_ids(const LuaVm& vm, CheckReport& report) {
  orrvik_core::material::Registry registry;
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
  compare_block_ids(vm, report);

  if (report.blocks.empty())
    report.warnings.emplace_back("no blocks registered; this mod set has no placeable content");
  if (host->resolved.mods.empty())
    report.warnings.push_back(fmt::format("no mods found under `{}`", dir.string()));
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
  if (!report.failed.empty()) {
    std::fflush(out);
    fmt::print(err, "  {} mod(s) FAILED:\n", report.failed.size());
    for (const auto& [who, why] : report.failed) fmt::print(err, "    {}: {}\n", who, why);
    fmt::print(err,
               "FAILED — these mods would be silently disabled on a live server (charter rule "
               "10), which is exactly what this command exists to surface.\n");
    return true;
  }
  fmt::print(out, "OK\n");
  return false;
}

}  // namespace orrvik_server::checkmods
