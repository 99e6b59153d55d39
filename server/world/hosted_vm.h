// A loaded mod host serving the generation calls: the simulation's Generator and every
// generation worker drive their own `LuaVm` through it.
#pragma once

#include <memory>

#include "core/script/lua_vm/host.h"
#include "server/world/source.h"

namespace orrvik_server::world {

/// Owns a mod host (its VM loaded, usually frozen) and forwards the generation calls and
/// the fault set to its `LuaVm`.
class HostedVm final : public GeneratorVm {
 public:
  using LuaVm = orrvik_core::script::LuaVm;
  using Host = orrvik_core::script::host::ModHost<LuaVm>;

  /// Over `host`, which must hold a VM.
  explicit HostedVm(std::unique_ptr<Host> host);

  [[nodiscard]] std::expected<GeneratedChunk, ScriptError> generate_chunk(
      std::string_view domain, std::uint64_t seed, ChunkPos pos,
      orrvik_core::MaterialId fill) override;
  [[nodiscard]] std::expected<Tint, ScriptError> chunk_tint(std::string_view domain,
                                                            std::uint64_t seed,
                                                            ChunkPos pos) override;
  [[nodiscard]] std::expected<std::optional<ChunkFog>, ScriptError> chunk_fog(
      std::string_view domain, std::uint64_t seed, ChunkPos pos) override;
  void set_world_seed(std::uint64_t seed) override;
  void fault(std::string_view mod_id) override;
  std::vector<std::string> faulted_mods() const override;
  [[nodiscard]] std::expected<ModFailures, ScriptError> tick(std::uint32_t dt_ticks) override;
  std::vector<std::string> entity_steppers() override;
  [[nodiscard]] std::expected<std::optional<Fault>, ScriptError> entity_step(
      std::string_view mod_id, std::span<const orrvik_core::ent::EntityId> entities,
      std::uint32_t dt_ticks) override;
  /// The host's `LuaVm`.
  orrvik_core::script::vm::ScriptVm* script_vm() override { return host_->vm.get(); }

  Host& host() { return *host_; }
  LuaVm& vm() { return *host_->vm; }

 private:
  std::unique_ptr<Host> host_;  // never null, nor its VM
};

}  // namespace orrvik_server::world
