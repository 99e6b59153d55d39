// How the resident world has missing chunks generated: the `ChunkSource` interface, and
// `Generator`, its implementation over the simulation's own script VM (the generation
// calls a script VM answers, `GeneratorVm`, are shared with the generation workers). The
// generator absorbs every failure: generation falls back to air, tint to grey, fog to
// none, and the per-tick calls to an empty list of failed mods.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/ent/store.h"
#include "core/fluid/layer.h"
#include "core/proto/records.h"
#include "core/script/lua_vm/vm.h"

namespace orrvik_server::world {

using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using orrvik_core::fluid::layer::FluidLayer;
using orrvik_core::proto::ChunkFog;
using orrvik_core::script::vm::Fault;
using orrvik_core::script::vm::ScriptError;

/// A chunk with its fluid layer, as generation gives it (the fluid is dry when the
/// generator poured nothing).
using GeneratedChunk = orrvik_core::script::vm::GeneratedChunk;

/// A chunk's tint: red, green, blue.
using Tint = std::array<std::uint8_t, 3>;
/// The tint used when no mod gives one or the call fails.
inline constexpr Tint kGreyTint{128, 128, 128};

/// The mods that failed during one call and were disabled, in the order they failed.
using ModFailures = std::vector<Fault>;

/// What the resident world and the chunk serving ask of a chunk generator. Every
/// operation answers; none fails.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;

  /// The chunk at `pos` of `domain` for the world `seed`, without its fluid.
  virtual Chunk generate(std::string_view domain, ChunkPos pos, std::uint64_t seed) = 0;
  /// The chunk at `pos` with its fluid layer.
  virtual GeneratedChunk generate_with_fluid(std::string_view domain, ChunkPos pos,
                                             std::uint64_t seed) = 0;
  /// The chunk's tint.
  virtual Tint tint(std::string_view domain, ChunkPos pos, std::uint64_t seed) = 0;
  /// The chunk's fog, none when no mod gives one.
  virtual std::optional<ChunkFog> fog(std::string_view domain, ChunkPos pos,
                                      std::uint64_t seed) = 0;
  /// Disables `mod_id` in this source, so that nothing of it runs here again.
  virtual void fault(std::string_view mod_id) = 0;
  /// The ids of the mods disabled in this source.
  virtual std::vector<std::string> faulted() = 0;
};

/// The calls made into a script VM to generate chunks, and its fault set: what the
/// simulation's `Generator` and every generation worker ask of their own VM.
/// `HostedVm` (hosted_vm.h) serves them with a loaded mod host's `LuaVm`.
class GeneratorVm {
 public:
  virtual ~GeneratorVm() = default;

  /// Runs the mods' generators for the chunk, starting from a buffer filled with `fill`.
  /// Errors: the ScriptError of a call that failed as a whole.
  [[nodiscard]] virtual std::expected<GeneratedChunk, ScriptError> generate_chunk(
      std::string_view domain, std::uint64_t seed, ChunkPos pos, orrvik_core::MaterialId fill) = 0;
  /// The chunk's tint. Errors: a ScriptError.
  [[nodiscard]] virtual std::expected<Tint, ScriptError> chunk_tint(std::string_view domain,
                                                                    std::uint64_t seed,
                                                                    ChunkPos pos) = 0;
  /// The chunk's fog, none when no mod gives one. Errors: a ScriptError.
  [[nodiscard]] virtual std::expected<std::optional<ChunkFog>, ScriptError> chunk_fog(
      std::string_view domain, std::uint64_t seed, ChunkPos pos) = 0;
  /// Installs the world seed the mods read; failures are the VM's to log.
  virtual void set_world_seed(std::uint64_t seed) = 0;
  /// Disables `mod_id` in this VM; again for a disabled mod changes nothing.
  virtual void fault(std::string_view mod_id) = 0;
  /// The ids of the mods disabled in this VM, ascending.
  virtual std::vector<std::string> faulted_mods() const = 0;

  // The simulation's per-tick calls; a VM that offers none (a generation worker's) runs no
  // tick hooks and no entity steps.

  /// Runs every mod's tick hook once for `dt_ticks` simulation steps; answers the mods
  /// that failed and were disabled. Errors: a ScriptError when the call failed as a whole.
  [[nodiscard]] virtual std::expected<ModFailures, ScriptError> tick(std::uint32_t /*dt_ticks*/) {
    return ModFailures{};
  }
  /// The ids of the mods that registered an entity step, in the VM's order.
  virtual std::vector<std::string> entity_steppers() { return {}; }
  /// Runs `mod_id`'s entity step for its `entities`; answers its failure (the mod is then
  /// disabled) or none. Errors: a ScriptError when the call failed as a whole.
  [[nodiscard]] virtual std::expected<std::optional<Fault>, ScriptError> entity_step(
      std::string_view /*mod_id*/, std::span<const orrvik_core::ent::EntityId> /*entities*/,
      std::uint32_t /*dt_ticks*/) {
    return std::nullopt;
  }

  /// The script VM the tick calls hooks through; null for a VM that runs none (a
  /// generation worker's).
  virtual orrvik_core::script::vm::ScriptVm* script_vm() { return nullptr; }
};


/// The entities each mod owns: mod id to the ids of its entities.
using OwnedEntities = std::map<std::string, std::vector<orrvik_core::ent::EntityId>, std::less<>>;

/// The all-air chunk at `pos`: one palette entry, whole air, for all 4,096 blocks.
Chunk air_chunk(ChunkPos pos);

/// `vm`'s chunk from a buffer of air; when the call fails as a whole, a warning "chunk
/// generation failed, falling back to air: {}" (field `pos`) and the all-air chunk, dry.
GeneratedChunk generate_or_air(GeneratorVm& vm, std::string_view domain, ChunkPos pos,
                               std::uint64_t seed);

/// The simulation's chunk source over its own script VM, or over none (every operation
/// then answers its fallback). Used on the simulation thread only.
class Generator final : public ChunkSource {
 public:
  /// A generator without a VM.
  Generator() = default;
  /// A generator over the simulation's VM (null: none), usually a `HostedVm`.
  explicit Generator(std::unique_ptr<GeneratorVm> vm) : vm_(std::move(vm)) {}

  /// `generate_with_fluid`'s chunk; its fluid layer is dropped.
  Chunk generate(std::string_view domain, ChunkPos pos, std::uint64_t seed) override;
  /// The VM's chunk; on failure a warning "chunk generation failed, falling back to air:
  /// {}" (field `pos`) and the all-air chunk, dry. Without a VM the all-air chunk, dry.
  GeneratedChunk generate_with_fluid(std::string_view domain, ChunkPos pos,
                                     std::uint64_t seed) override;
  /// The VM's tint; grey on failure (not logged: the VM reports the failing mod).
  Tint tint(std::string_view domain, ChunkPos pos, std::uint64_t seed) override;
  /// The VM's fog; none when it gives none or fails.
  std::optional<ChunkFog> fog(std::string_view domain, ChunkPos pos, std::uint64_t seed) override;
  void fault(std::string_view mod_id) override;
  std::vector<std::string> faulted() override;

  /// Runs the mods' tick hooks; answers the mods that failed. A failure of the whole call
  /// is a warning "script VM failed during tick: {}" and an empty list; without a VM, an
  /// empty list.
  ModFailures tick(std::uint32_t dt_ticks);
  /// Runs each stepping mod's entity step for its own entities, in the VM's order of
  /// stepping mods; a mod without an entry in `owned` is not called. A failure of one
  /// whole call is a warning "script VM failed during an entity step: {}" and the next
  /// mod goes on. Answers the mods that failed.
  ModFailures entity_step(const OwnedEntities& owned, std::uint32_t dt_ticks);

  /// Whether the generator has a VM.
  bool has_vm() const { return vm_ != nullptr; }
  /// The VM, or null.
  GeneratorVm* vm() { return vm_.get(); }
  /// The script VM of the tick's hooks, or null (no VM, or one that runs no hooks).
  orrvik_core::script::vm::ScriptVm* script_vm() { return vm_ ? vm_->script_vm() : nullptr; }

 private:
  std::unique_ptr<GeneratorVm> vm_;  // the simulation's script VM, or none
};

}  // namespace orrvik_server::world
