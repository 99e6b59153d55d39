// The tick's world services over a test's endpoint state.
#pragma once

#include <memory>

#include "server/plans/names.h"
#include "server/tick/services.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::testing {

/// Empty services over `shared`'s domain registry (a fresh one when it has none); plans
/// know no material names.
inline tick::Services tick_services(const std::shared_ptr<transport::endpoint::Shared>& shared) {
  auto registry = shared->domains();
  if (!registry) registry = std::make_shared<transport::endpoint::SharedDomains>();
  return tick::Services::start(shared, registry,
                               std::make_shared<const plans::Names>(plans::Names::Index{}));
}

}  // namespace orrvik_server::testing
