#include "server/world/hosted_vm.h"

#include <stdexcept>

namespace orrvik_server::world {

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

std::vector<std::string> HostedVm::faulted_mods() const { return host_->vm->faulted_mods(); }

}  // namespace orrvik_server::world
