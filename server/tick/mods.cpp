// The tick's "mods" phase: the mods' regular turn. Random ticks are drawn and handed to
// their handlers, then the join, move and tick hooks run, all with the world lent once;
// then what scripts queued in the world services is carried out: entity transfers between
// domains, hotbar selections, abilities and the destruction of doomed domains.
#include <variant>

#include "core/world/block.h"
#include "core/world/tick.h"
#include "server/adapters/abilities.h"
#include "server/adapters/transfer.h"
#include "server/domains/shared.h"
#include "server/domains/upkeep.h"
#include "server/ent/shared.h"
#include "server/tick/context.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {
namespace {

namespace vm = orrvik_core::script::vm;

/// Random ticks reach the resident chunks of this domain only, at most this many a tick.
constexpr std::string_view kRandomTickDomain = "overworld";
constexpr std::size_t kRandomTickChunks = 512;
/// The bodies a doomed domain is taken to hold when the population's lock is poisoned.
constexpr std::uint64_t kUnreadableOccupants = 1;

struct RandomTickCandidate {
  BlockPos pos;
  MaterialId material = 0;
};

/// The one material of a whole or partial block; none for a mixed block or air.
std::optional<MaterialId> random_tick_material(const orrvik_core::BlockView& block) {
  MaterialId material = orrvik_core::material::kAir;
  if (const auto* full = std::get_if<orrvik_core::block::Full>(&block.kind)) {
    material = full->material;
  } else if (const auto* partial = std::get_if<orrvik_core::block::Partial>(&block.kind)) {
    material = partial->material;
  } else {
    return std::nullopt;
  }
  if (material == orrvik_core::material::kAir) return std::nullopt;
  return material;
}

/// The blocks that get a random tick this tick: 3 drawn blocks in each of the first 512
/// resident overworld chunks, kept when they hold one material that has a handler.
std::vector<RandomTickCandidate> random_tick_candidates(const Context& context,
                                                        const world::World& world,
                                                        std::uint64_t tick) {
  std::vector<RandomTickCandidate> candidates;
  if (context.random_tick_materials.empty()) return candidates;
  const std::vector<ChunkPos> resident = world.resident_positions(kRandomTickDomain);
  const std::size_t count = std::min(resident.size(), kRandomTickChunks);
  for (std::size_t i = 0; i < count; ++i) {
    for (const BlockPos& pos : orrvik_core::tick::random::cells(world.seed(), resident[i], tick)) {
      const orrvik_core::Chunk* chunk = world.resident(kRandomTickDomain, pos.chunk());
      if (chunk == nullptr) continue;
      const auto block = chunk->get_block(pos);
      if (!block) continue;
      const auto material = random_tick_material(*block);
      if (material && context.random_tick_materials.contains(*material)) {
        candidates.push_back({pos, *material});
      }
    }
  }
  return candidates;
}

/// Steps 1 and 2 with the world lent: random ticks, joins, moves, the mods' tick hooks.
void run_mod_hooks(Context& context, const std::vector<RandomTickCandidate>& candidates,
                   const Working& working) {
  if (vm::ScriptVm* vm = script_vm(context)) {
    for (const auto& candidate : candidates) {
      log_hook_failures("mod disabled after a random_tick failure: {}",
                        vm->random_tick(candidate.pos, candidate.material).failures);
    }
    for (const auto& [name, player] : working.joins) {
      log_hook_failures("mod disabled after an on_player_join failure: {}",
                        vm->player_join({player, name}).failures);
    }
    for (const Move& move : working.moves) {
      // A player who left later in this tick is not reported.
      if (!context.endpoint.player_chunk(move.player)) continue;
      log_hook_failures("mod disabled after an on_player_move failure: {}",
                        vm->player_move({move.player, move.to, move.domain, move.from}).failures);
    }
  }
  log_hook_failures("mod disabled after a tick failure: {}", context.generator.tick(1));
}

}  // namespace

void mods_phase(Context& context, world::World& world, Working& working, std::uint64_t tick) {
  // Random ticks are skipped whole, chunk listing included, when no material has a handler.
  const std::vector<RandomTickCandidate> candidates = random_tick_candidates(context, world, tick);
  if (script_vm(context) != nullptr || context.generator.has_vm()) {
    with_world_lent(context, world, [&] { run_mod_hooks(context, candidates, working); });
  }

  if (context.services.entities) {
    // Requests the domain hooks queue below wait for the next tick.
    const adapters::TransferScope scope{world, context.generator, context.services.population,
                                        context.endpoint, script_vm(context)};
    for (const auto& request : context.services.entities->take_transfers()) {
      // A dropped request is told to nobody and not retried.
      (void)adapters::apply_transfer(scope, request.domain, request.entity, request.position);
    }
    for (const auto& selection : context.services.entities->take_selections()) {
      (void)context.endpoint.push_entity_messages(
          selection.player, orrvik_core::proto::ServerMessage::SelectedSlot{selection.slot});
    }
  }

  adapters::send_unsent_abilities(context.endpoint);

  if (context.services.domains) {
    // A count that cannot be read must not let an occupied domain go: it counts as one
    // body, so the registry refuses and the warning reports it.
    const ent::SharedPopulation& population = context.services.population;
    domains::destroy_doomed(*context.services.domains, world, context.endpoint,
                            [&](std::string_view domain) -> std::uint64_t {
                              auto held = population->read();
                              if (!held) return kUnreadableOccupants;
                              return (*held)->occupants(domain);
                            });
  }
  // The domain state the hooks and destructions changed is written by the save phases.
}

}  // namespace orrvik_server::tick
