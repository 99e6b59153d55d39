// Restoring containers from the world database and flushing their changes to it.
#include "server/containers/store.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "core/base/log.h"
#include "server/world/world.h"

namespace orrvik_server::containers {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kContainerStoreTarget{"orrvik_server::handle"};

}  // namespace

// Names are chosen by mods; they are quoted short and escaped so that they can neither
// forge log lines nor fill them.

void load_stored(world::World& world, orrvik_core::Poisonable<Containers>& table) {
  // No size is known for any name yet, so every container gets the world layer's default.
  auto loaded =
      world.load_containers([](std::string_view) { return std::optional<std::size_t>(); });
  if (!loaded) {
    log::error(kContainerStoreTarget,
               fmt::format("could not read the world's containers: {}", loaded.error().message()));
    return;
  }
  if (loaded->dropped > 0) {
    log::warn(kContainerStoreTarget,
              "some stacks in containers hold a material this world can no longer name",
              {{"dropped", loaded->dropped}});
  }
  auto held = table.lock();
  if (!held) return;
  for (View& view : loaded->containers) {
    std::string name = view.name;
    (*held)->restore(std::move(name), std::move(view));
  }
}

bool flush(world::World& world, orrvik_core::Poisonable<Containers>& table) {
  auto held = table.lock();
  if (!held) return false;
  bool all = true;
  const Pending pending = (*held)->take_pending();
  for (const std::string& name : pending.saves) {
    const Container* container = (*held)->find(name);
    if (container == nullptr || !container->view) continue;
    const std::string subject = "container " + log::quote_script_text(name);
    auto saved = world.save_container(name, *container->view);
    if (saved) {
      world.save_failures.succeeded(subject, kContainerStoreTarget);
      continue;
    }
    all = false;
    world.save_failures.failed(subject, kContainerStoreTarget,
                               fmt::format("could not save {}: {}", subject,
                                           orrvik_core::error_chain_line(saved.error())));
    // Marked again, so that the next flush retries instead of waiting for a change.
    (void)(*held)->contents_mut(name);
  }
  for (const std::string& name : pending.deletions) {
    if (auto deleted = world.delete_container(name); !deleted) {
      all = false;
      log::error(kContainerStoreTarget,
                 fmt::format("could not forget container {}: {}", log::quote_script_text(name),
                             orrvik_core::error_chain_line(deleted.error())));
      // Marked again, so that a broken container does not come back after a restart.
      (*held)->mark_deleted(name);
    }
  }
  return all;
}

}  // namespace orrvik_server::containers
