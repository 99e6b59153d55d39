// The `server` program: reads its command line and runs one mode. The mod check and the
// mod scaffold work offline and write plain lines; serving reports through the log.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "core/base/log.h"
#include "core/base/unicode.h"
#include "server/checkmods.h"
#include "server/cli.h"
#include "server/scaffold.h"
#include "server/serve_main.h"

namespace {

namespace log = orrvik_core::log;
namespace checkmods = orrvik_server::checkmods;
namespace scaffold = orrvik_server::scaffold;

// Gives exit status 1 both when the check could not run at all, in which case the reason is
// printed here, and when it ran and `report_and_code` answers true for the report.
int check_mods(const std::filesystem::path& dir) {
  auto report = checkmods::check(dir);
  if (!report) {
    fmt::print(stderr, "checking mods in `{}`\n  {}\nFAILED\n", dir.string(), report.error());
    return 1;
  }
  return checkmods::report_and_code(dir, *report) ? 1 : 0;
}

// Reads `cli.create_mod` without testing it, so it may be called only when that option is set. A
// mod that is created but then fails its check still gives status 1, and its files are not removed
// here.
int create_mod(const server::Cli& cli) {
  const std::string& id = *cli.create_mod;
  const auto mod = scaffold::NewMod::with_defaults(id, cli.name, cli.license, cli.copyright);
  const std::filesystem::path into = cli.into.value_or(".");
  auto dir = scaffold::create(mod, into);
  if (!dir) {
    fmt::print(stderr, "cannot create the mod `{}`\n  {}\n", id, dir.error().message());
    return 1;
  }
  fmt::print("created `{}`\n", orrvik_core::unicode::display_path(*dir));
  // Stdout is usually buffered when it is not a terminal, so without this flush the line could
  // appear after the check's messages on stderr.
  std::fflush(stdout);
  auto report = scaffold::check_alone(*dir);
  if (!report) {
    fmt::print(stderr, "checking the new mod\n  {}\n", report.error());
    return 1;
  }
  if (!report->failed.empty()) {
    for (const auto& [who, why] : report->failed) fmt::print(stderr, "FAILED {}: {}\n", who, why);
    return 1;
  }
  fmt::print("checked: it loads and registers {}\n", fmt::join(report->blocks, ", "));
  fmt::print("Put it in the server's mods directory and read its README.md.\n");
  return 0;
}

/// Logs `error` at error level, then each of its causes as "  caused by: {}".
void log_failure(const orrvik_core::Error& error) {
  const log::Target target{"server"};
  log::write(log::Level::Error, target, error.message());
  // Walks the chain from the outermost error inwards and ends at the null source, so an error
  // without a cause logs one line.
  for (const auto* cause = error.source(); cause != nullptr; cause = cause->source())
    log::write(log::Level::Error, target, fmt::format("  caused by: {}", cause->message()));
}

int serve(const std::filesystem::path& config_path) {
  auto served = server::run(config_path);
  if (served) return 0;
  log_failure(served.error());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  log::init(log::Output::Stdout);
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = server::parse_cli(args);
  // Parsing may end the run itself: both texts are written as they stand, either may be empty, and
  // no mode starts.
  if (const auto* exit = std::get_if<server::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const auto& cli = std::get<server::Cli>(parsed);
  // The order decides when several options are set: checking wins over creating, and serving comes
  // last. `cli.config` is dereferenced untested, so parsing must have filled it whenever neither
  // other mode was chosen.
  if (cli.check_mods) return check_mods(*cli.check_mods);
  if (cli.create_mod) return create_mod(cli);
  return serve(*cli.config);
}
