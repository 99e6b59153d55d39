// Making the tick's world services.
#include "server/tick/services.h"

#include <utility>

#include "server/adapters/screens.h"
#include "server/domains/shared.h"
#include "server/ent/shared.h"
#include "server/plans/names.h"
#include "server/plans/stamps.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

// Builds the tick's service bundle around one endpoint and one domain registry. Population,
// containers and storage already exist through their member initializers when the body runs, so
// the entity service gets that same population; `registry` goes to both entities and domains, and
// `names` is moved into the stamps.
Services Services::start(const std::shared_ptr<transport::endpoint::Shared>& endpoint,
                         const std::shared_ptr<transport::endpoint::SharedDomains>& registry,
                         std::shared_ptr<const plans::Names> names) {
  Services services;
  services.entities =
      std::make_shared<ent::Shared>(services.population, registry, endpoint->bodies());
  services.domains = std::make_shared<domains::Shared>(registry);
  services.stamps = std::make_shared<plans::Stamps>(std::move(names));
  services.screens = std::make_shared<adapters::Screens>(endpoint);
  return services;
}

}  // namespace orrvik_server::tick
