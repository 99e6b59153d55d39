/*
 * Answers requests for chunks, tint, fog and script ticks by passing them to a script VM, with a
 * plain value in place of an error. Chunk requests go through `generate_or_air`, which takes the
 * VM by reference and so also serves callers that have no `Generator`. The `Generator` methods
 * share one piece of state, the VM pointer, and test it before use.
 */
#include "server/world/source.h"

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "core/script/budget.h"
#include "core/world/material.h"

namespace orrvik_server::world {

namespace log = orrvik_core::log;

Chunk air_chunk(ChunkPos pos) {
  return Chunk::filled(pos, orrvik_core::material::kAir);
}

Chunk Generator::generate(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  return generate_with_fluid(domain, pos, seed).chunk;
}

GeneratedChunk generate_or_air(GeneratorVm& vm, std::string_view domain, ChunkPos pos,
                               std::uint64_t seed) {
  auto generated = vm.generate_chunk(domain, seed, pos, orrvik_core::material::kAir);
  if (generated) return std::move(*generated);
  // A stop ended the generator: whoever asked is stopping too, and keeps nothing of it.
  const auto* stopped = generated.error().get<orrvik_core::script::vm::script_error::Vm>();
  // The stop is recognised by its detail text, so an error with any other detail goes on to the
  // warning. The chunk handed back is air in both cases.
  if (stopped != nullptr && stopped->detail == orrvik_core::script::budget::kStoppedText)
    return {air_chunk(pos), FluidLayer()};
  log::warn("chunk generation failed, falling back to air: " + generated.error().message(),
            {{"pos", orrvik_core::coord_field(pos)}});
  return {air_chunk(pos), FluidLayer()};
}

GeneratedChunk Generator::generate_with_fluid(std::string_view domain, ChunkPos pos,
                                              std::uint64_t seed) {
  if (!vm_) return {air_chunk(pos), FluidLayer()};
  return generate_or_air(*vm_, domain, pos, seed);
}

Tint Generator::tint(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  if (!vm_) return kGreyTint;
  return vm_->chunk_tint(domain, seed, pos).value_or(kGreyTint);
}

std::optional<ChunkFog> Generator::fog(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  if (!vm_) return std::nullopt;
  // The VM's answer is an optional inside an expected; this folds a failed call and a chunk
  // without fog into the same empty value.
  return vm_->chunk_fog(domain, seed, pos).value_or(std::nullopt);
}

void Generator::fault(std::string_view mod_id) {
  if (vm_) vm_->fault(mod_id);
}

std::vector<std::string> Generator::faulted() {
  if (!vm_) return {};
  return vm_->faulted_mods();
}

ModFailures Generator::tick(std::uint32_t dt_ticks) {
  if (!vm_) return {};
  auto failures = vm_->tick(dt_ticks);
  if (failures) return std::move(*failures);
  log::warn("script VM failed during tick: " + failures.error().message());
  return {};
}

ModFailures Generator::entity_step(const OwnedEntities& owned, std::uint32_t dt_ticks) {
  if (!vm_) return {};
  // The list is a copy, so a mod disabled during the loop does not disturb the iteration.
  const std::vector<std::string> steppers = vm_->entity_steppers();
  if (owned.empty()) return {};
  ModFailures out;
  for (const std::string& mod_id : steppers) {
    const auto entry = owned.find(mod_id);
    if (entry == owned.end()) continue;
    auto stepped = vm_->entity_step(mod_id, entry->second, dt_ticks);
    if (!stepped) {
      log::warn("script VM failed during an entity step: " + stepped.error().message());
      continue;
    }
    // Two layers are unwrapped here: the expected held a value, so the call itself ran, and the
    // optional inside it holds a fault only when this mod failed.
    if (*stepped) out.push_back(std::move(**stepped));
  }
  return out;
}

}  // namespace orrvik_server::world
