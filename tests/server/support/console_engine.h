// The remote console's engine for tests and the test host: a real shared state whose
// control block the test sets, and the known players alice, bob and carol.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/keyset.h"
#include "core/session/registry.h"
#include "server/handle/control_engine.h"
#include "tests/core/support/people.h"

namespace orrvik_server::testing {

/// The token every test console is configured with.
inline constexpr std::string_view kConsoleToken = "s3cret-console-token-0123";

/// The server's engine over a real shared state and control block, counting save requests.
class TestEngine final : public rcon::ControlEngine {
 public:
  explicit TestEngine(std::shared_ptr<transport::endpoint::Shared> shared,
                      sim::Control block = sim::Control())
      : ControlEngine(std::move(shared), block), control(std::move(block)) {}

  void request_save() override {
    ControlEngine::request_save();
    ++save_requests;
  }

  sim::Control control;  // the tests set the tick figures and read the flags here
  std::atomic<int> save_requests{0};
};

/// The known players: alice, bob and carol, each an identity of its own root key.
struct Known {
  orrvik_core::identity::Identity key;
  std::string name;
  rcon::PlayerUuid uuid() const { return key.uuid_as_root(); }
};
inline std::vector<Known> known_players() {
  using orrvik_core::testing::person;
  return {{person(1), "alice"}, {person(2), "bob"}, {person(3), "carol"}};
}
inline orrvik_core::session::registry::IdentityRegistry registry_of(
    const std::vector<Known>& players) {
  orrvik_core::session::registry::IdentityRegistry registry;
  for (const Known& p : players) {
    registry.insert_clean(
        orrvik_core::identity::keyset::KeySet(p.key.public_key(), std::nullopt, 10));
    registry.bind_name_clean(p.name, p.uuid());
  }
  return registry;
}

}  // namespace orrvik_server::testing
