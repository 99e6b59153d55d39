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
#include "server/rcon/engine.h"
#include "tests/core/support/people.h"

namespace orrvik_server::testing {

/// The token every test console is configured with.
inline constexpr std::string_view kConsoleToken = "s3cret-console-token-0123";

/// An engine over a real shared state, with a control block the test reads and sets.
class TestEngine final : public rcon::SharedEngine {
 public:
  using SharedEngine::SharedEngine;

  rcon::TickFigures tick_figures() const override {
    return {ticks.load(), dropped.load(), slowest_us.load()};
  }
  void request_save() override { ++save_requests; }
  void request_stop() override { stop = true; }
  bool stop_requested() const override { return stop.load(); }

  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> slowest_us{0};
  std::atomic<int> save_requests{0};
  std::atomic<bool> stop{false};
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
