// The program's entry and the real steps of its run. Kept in an object of its own, so that
// tests of the pieces above link without the window and the engine start.
#include "client/shell/entry.h"

#include "client/config/paths.h"
#include "client/handover.h"
#include "client/shell/open.h"
#include "client/shell/handler.h"
#include "client/shell/run.h"
#include "core/base/panic.h"

namespace client {

std::expected<void, orrvik_core::ErrorSource> run() {
  RunSeams seams;
  seams.start_local_world = [](const LocalWorld& world) {
    return start_local_world(world.world, world.mods, world.data_dir, world.distances.view,
                             world.distances.vertical, world.enabled_mods, world.player,
                             world.open_to_network, world.seed, world.world_options);
  };
  seams.connect = connect_directly;
  seams.event_loop = run_event_loop;
  return run_with(seams);
}

int main(std::span<char* const> args) {
  // The words are read before anything is created: asking for help makes no data folder.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--help" || word == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    std::fprintf(stderr, "orrvik client: unknown option `%s`\n\n%s", args[i], kUsage.data());
    return 2;
  }
  // An exception escaping any thread body reaches the panic hook before the abort.
  orrvik_core::panic::install_terminate_handler();
  start_logging(config::data_dir());
  handover::hand_over_if_installed();
  auto ran = run();
  if (ran) return 0;
  print_failure(stderr, *ran.error());
  return 1;
}

}  // namespace client
