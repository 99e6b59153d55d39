// A transfer carried out in the mods phase: checked, offered to the domain hooks, its
// destination made reachable, then applied to the entity and the player's body.
#include "server/adapters/transfer.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/script/lua_vm/vm.h"
#include "server/endpoint/tick_log.h"
#include "server/endpoint/shared.h"
#include "server/world/source.h"
#include "server/world/world.h"

namespace orrvik_server::adapters {

namespace {

namespace vm = orrvik_core::script::vm;
using orrvik_core::ChunkPos;
using orrvik_core::identity::PlayerUuid;

/// The entity's domain and, for a player's entity, its player.
struct Leaving {
  std::string domain;
  std::optional<PlayerUuid> player;
};

/// The destination chunk and the cells inside it, or none outside the bodies' range.
struct Destination {
  ChunkPos chunk;
  std::array<float, 3> cells{};
};

std::optional<Leaving> transfer_leaving(const ent::SharedPopulation& shared,
                                        orrvik_core::ent::EntityId id) {
  auto population = shared->read();
  if (!population) return std::nullopt;
  if ((*population)->entities().get(id) == nullptr) return std::nullopt;
  Leaving leaving;
  const auto& domains = (*population)->domains();
  const auto entry = domains.find(id);
  leaving.domain = entry == domains.end() ? std::string(ent::kDefaultDomain) : entry->second;
  if ((*population)->player_entities().contains(id)) {
    for (const auto& [player, entity] : (*population)->players()) {
      if (entity == id) leaving.player = player;
    }
  }
  return leaving;
}

std::optional<Destination> transfer_destination(const std::array<double, 3>& pos) {
  Destination at;
  std::array<std::int32_t, 3> chunk{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double c = std::floor(pos[axis] / 16.0);
    // NaN fails both comparisons and is dropped with the out-of-range positions.
    if (!(c >= ent::kMinBodyChunk && c <= ent::kMaxBodyChunk)) return std::nullopt;
    chunk[axis] = static_cast<std::int32_t>(c);
    at.cells[axis] = static_cast<float>((pos[axis] - 16.0 * c) * 3.0);
  }
  at.chunk = ChunkPos{chunk[0], chunk[1], chunk[2]};
  return at;
}

/// Runs one domain hook list; true when the move may go on.
bool transfer_hook(vm::ScriptVm* script, std::string_view hook, std::string_view list,
                   std::string_view failure, const vm::DomainMove& move) {
  if (script == nullptr) return true;
  const vm::HookOutcome outcome = script->run_domain_hook(hook, list, move);
  tick::log_hook_failures(failure, outcome.failures);
  return outcome.proceed;
}

}  // namespace

bool apply_transfer(const TransferScope& scope, std::string_view domain,
                    orrvik_core::ent::EntityId id, const std::array<double, 3>& pos) {
  const auto leaving = transfer_leaving(scope.population, id);
  if (!leaving || leaving->domain == domain) return false;

  const vm::DomainMove move{id.value, leaving->domain, std::string(domain)};
  if (!transfer_hook(scope.vm, vm::kDomainExitHook, vm::kDomainExitList,
                     "mod disabled after an on_domain_exit failure: {}", move) ||
      !transfer_hook(scope.vm, vm::kDomainEnterHook, vm::kDomainEnterList,
                     "mod disabled after an on_domain_enter failure: {}", move)) {
    return false;
  }

  const auto at = transfer_destination(pos);
  if (!at) return false;
  if (scope.world.find_space(domain) == nullptr) {
    const auto reached = scope.world.chunk(domain, at->chunk, scope.source);
    if (!reached) {
      orrvik_core::log::error(
          tick::kTickTarget,
          fmt::format("a transfer was abandoned: its destination could not be reached: {}",
                      reached.error().message()),
          {{"domain", domain}});
      return false;
    }
  }

  auto population = scope.population->write();
  // A hook may have despawned it meanwhile.
  if (!population || (*population)->entities().get(id) == nullptr) return false;
  (*population)->set_domain(id, domain);
  orrvik_core::ent::Entity* entity = (*population)->get_mut(id);
  if (entity == nullptr) return false;
  entity->transform.chunk = at->chunk;
  entity->transform.local = at->cells;
  entity->transform.yaw = 0;
  entity->transform.pitch = 0;
  entity->velocity = {};
  // The chunk it arrives in is stored anew too, else a restart would lose it.
  (*population)->dirty_chunk(domain, at->chunk);
  if (leaving->player) {
    // Lock order: the population, then the players' bodies.
    auto& bodies = *scope.shared.bodies();
    std::lock_guard lock(bodies.mutex);
    if (const auto it = bodies.map.find(*leaving->player); it != bodies.map.end()) {
      it->second.domain = std::string(domain);
      it->second.chunk = at->chunk;
      it->second.position = at->cells;
      it->second.velocity = {};
    }
  }
  return true;
}

}  // namespace orrvik_server::adapters
