/*
 * Passes generation, fault, tick and entity calls on to the one `LuaVm` inside the owned host, and
 * hands its results and errors back unchanged. The constructor is the only place that checks for a
 * VM; each later call dereferences it directly, so code that reaches the host through `host()`
 * must leave its VM in place.
 */
#include "server/world/hosted_vm.h"

#include <stdexcept>
#include <vector>

namespace orrvik_server::world {

// The host is moved in before the check, so the test must read `host_`, as the parameter is
// already null by then. If it throws, the member's destructor frees the host.
HostedVm::HostedVm(std::unique_ptr<Host> host) : host_(std::move(host)) {
  if (!host_ || !host_->vm) throw std::logic_error("internal error: a hosted VM needs a loaded VM");
}

std::expected<GeneratedChunk, ScriptError> HostedVm::generate_chunk(std::string_view domain,
                                                                    std::uint64_t seed,
                                                                    ChunkPos pos,
                                                                    orrvik_core::MaterialId fill) {
  return vm().generate_chunk(domain, seed, pos, fill);
}

std::expected<Tint, ScriptError> HostedVm::chunk_tint(std::string_view domain, std::uint64_t seed,
                                                      ChunkPos pos) {
  return vm().chunk_tint(domain, seed, pos);
}

std::expected<std::optional<ChunkFog>, ScriptError> HostedVm::chunk_fog(std::string_view domain,
                                                                        std::uint64_t seed,
                                                                        ChunkPos pos) {
  return vm().chunk_fog(domain, seed, pos);
}

void HostedVm::set_world_seed(std::uint64_t seed) { vm().set_world_seed(seed); }

void HostedVm::fault(std::string_view mod_id) { vm().fault(mod_id); }

// Goes through `host_` because `vm()` is not const and cannot be called here.
std::vector<std::string> HostedVm::faulted_mods() const { return host_->vm->faulted_mods(); }

std::expected<ModFailures, ScriptError> HostedVm::tick(std::uint32_t dt_ticks) {
  return host_->vm->tick(dt_ticks);
}

std::vector<std::string> HostedVm::entity_steppers() { return host_->vm->entity_steppers(); }

std::expected<std::optional<Fault>, ScriptError> HostedVm::entity_step(
    std::string_view mod_id, std::span<const orrvik_core::ent::EntityId> entities,
    std::uint32_t dt_ticks) {
  // The VM takes plain 64-bit ids, so the values are copied out in the order given. The copy lives
  // only until this call returns.
  std::vector<std::uint64_t> ids;
  ids.reserve(entities.size());
  for (const orrvik_core::ent::EntityId& id : entities) ids.push_back(id.value);
  return host_->vm->entity_step(mod_id, ids, dt_ticks);
}

}  // namespace orrvik_server::world
