// The fluid and world-edit services installed in the script VM: `Shared` reads and writes
// single blocks of fluid through the shared `Ponds`; `Edits` turns a script's block write
// into a request queued for the tick's next edits phase, so scripts never edit a resident
// chunk directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fluid/fluid_access.h"
#include "core/script/lua_vm/vm.h"
#include "server/fluid/ponds.h"
#include "server/endpoint/edit_queue.h"

namespace orrvik_server::fluid {

/// Scripts' fluid access over the world's `Ponds`. A poisoned lock answers 0, false or
/// none and logs nothing.
class Shared final : public orrvik_core::fluid::Access {
 public:
  explicit Shared(SharedPonds ponds) : ponds_(std::move(ponds)) {}

  /// The block's word (read lock); 0 for a domain without fluid state, which is not
  /// created.
  Fluid fluid_at(std::string_view domain, BlockPos pos) override;
  /// `Fluidics::set` on the domain's state (write lock), which is created when absent.
  bool set_fluid_at(std::string_view domain, BlockPos pos, Fluid word) override;
  /// The id of the first registry entry named exactly `name` (placeholders included).
  std::optional<FluidId> fluid_id(std::string_view name) override;

 private:
  SharedPonds ponds_;
};

/// Scripts' block writes, queued for the tick.
class Edits final : public orrvik_core::script::vm::WorldEdit {
 public:
  /// `materials` maps each registered material name to its id.
  Edits(std::shared_ptr<plans::EditQueue> queue,
        std::map<std::string, MaterialId, std::less<>> materials)
      : queue_(std::move(queue)), materials_(std::move(materials)) {}

  /// Queues a whole block; false for an unregistered name or a refusal of the queue.
  bool set_block(std::string_view domain, BlockPos pos, std::string_view block) override;
  /// Queues the material in the mask's cells, air in the others.
  bool set_partial(std::string_view domain, BlockPos pos, std::string_view block,
                   std::uint32_t mask) override;
  /// Queues a merge of the material into the mask's cells.
  bool merge_partial(std::string_view domain, BlockPos pos, std::string_view block,
                     std::uint32_t mask) override;

 private:
  /// The id of `block`, or none after the debug event.
  std::optional<MaterialId> material_of(std::string_view block) const;

  std::shared_ptr<plans::EditQueue> queue_;
  std::map<std::string, MaterialId, std::less<>> materials_;
};

}  // namespace orrvik_server::fluid
