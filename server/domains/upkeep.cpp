// Domain destructions carried out between ticks, and the save of the domain state.
#include "server/domains/upkeep.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "server/domains/shared.h"
#include "server/endpoint/shared.h"
#include "server/world/world.h"

namespace orrvik_server::domains {

namespace log = orrvik_core::log;
namespace domain_error = orrvik_core::domain::domain_error;

void destroy_doomed(Shared& service, world::World& world,
                    const transport::endpoint::Shared& endpoint, const BodyCount& bodies_in) {
  for (const std::string& id : service.take_doomed()) {
    // Counted before the registry lock: the population and the bodies have locks of
    // their own, never held together with it.
    const std::uint64_t bodies = bodies_in(id);
    const std::uint64_t players = endpoint.players_in(id);
    auto destroyed = [&] {
      std::unique_lock lock(service.registry()->lock);
      return service.registry()->registry.destroy(id, bodies + players);
    }();
    if (!destroyed) {
      if (destroyed.error().is<domain_error::StillHolds>()) {
        log::warn(kDomainsTarget, "a domain was not destroyed; something is still in it",
                  {{"domain", id}, {"bodies", bodies}, {"players", players}});
      } else {
        // Asked twice in one batch: the first request already destroyed it.
        log::write(log::Level::Debug, kDomainsTarget, "a doomed domain was already gone",
                   {{"domain", id}, {"err", destroyed.error().message()}});
      }
      continue;
    }
    // The stored instance list still names it: the next save must rewrite it, even when
    // that save already ran between the request and now.
    service.changed().store(true);
    if (auto forgotten = world.forget_domain(id); !forgotten) {
      log::error(kDomainsTarget,
                 fmt::format("could not remove a destroyed domain: {}",
                             orrvik_core::format_error_chain(forgotten.error())),
                 {{"domain", id}});
    }
  }
}

orrvik_core::persist::WorldResult<bool> save_domain_state(Shared& service,
                                                          orrvik_core::persist::WorldDb& db) {
  return db.flush_domain_settings(service.changed(), [&] {
    std::shared_lock lock(service.registry()->lock);
    return orrvik_core::persist::DomainSettings::of(service.registry()->registry);
  });
}

}  // namespace orrvik_server::domains
