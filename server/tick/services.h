// The world services the tick drives and the script VM's slots hold: the entity population
// with its service handle, domains, named containers, mod storage, the plan stamping queue
// and the dialog registry. The simulation thread makes them once, after the world's stored
// state is loaded; the tick reaches them through its context.
#pragma once

#include <memory>

#include "server/containers/shared.h"
#include "server/ent/population.h"
#include "server/storage/shared.h"

namespace orrvik_server::ent {
class Shared;
}  // namespace orrvik_server::ent
namespace orrvik_server::domains {
class Shared;
}  // namespace orrvik_server::domains
namespace orrvik_server::plans {
class Names;
class Stamps;
}  // namespace orrvik_server::plans
namespace orrvik_server::adapters {
class Screens;
}  // namespace orrvik_server::adapters
namespace orrvik_server::transport::endpoint {
class Shared;
struct SharedDomains;
}  // namespace orrvik_server::transport::endpoint

namespace orrvik_server::tick {

struct Services {
  ent::SharedPopulation population = ent::make_shared_population();
  std::shared_ptr<ent::Shared> entities;  // the entity slot's handle and its queues
  std::shared_ptr<domains::Shared> domains;
  containers::SharedContainers containers =
      std::make_shared<orrvik_core::Poisonable<containers::Containers>>();
  storage::SharedStorage storage =
      std::make_shared<orrvik_core::PoisonableRw<storage::ModStorage>>();
  std::shared_ptr<plans::Stamps> stamps;
  std::shared_ptr<adapters::Screens> screens;  // mod dialogs open on players' screens

  /// Empty services over the endpoint's state and domain registry; plans name materials
  /// through `names`.
  static Services start(const std::shared_ptr<transport::endpoint::Shared>& endpoint,
                        const std::shared_ptr<transport::endpoint::SharedDomains>& registry,
                        std::shared_ptr<const plans::Names> names);
};

}  // namespace orrvik_server::tick
