// The script fluid access and the scripts' queued block writes.
#include "server/fluid/shared.h"

#include "core/base/log.h"

namespace orrvik_server::fluid {

namespace edit = orrvik_core::proto::edit;
using orrvik_core::proto::Edit;

// A poisoned lock, an unknown domain and a dry block all read as 0, so a script cannot tell them
// apart.
Fluid Shared::fluid_at(std::string_view domain, BlockPos pos) {
  const auto ponds = ponds_->read();
  if (!ponds) return 0;
  // `find` and not `of`: creating a domain would change the map, which a read lock does not allow.
  const Fluidics* state = (*ponds)->find(domain);
  return state == nullptr ? 0 : state->at(pos);
}

bool Shared::set_fluid_at(std::string_view domain, BlockPos pos, Fluid word) {
  auto ponds = ponds_->write();
  if (!ponds) return false;
  // `of` may insert the domain, hence the write lock. False means either a poisoned lock or a word
  // that was already there; in the second case `set` has still woken the block and its neighbours.
  return (*ponds)->of(domain).set(pos, word);
}

std::optional<FluidId> Shared::fluid_id(std::string_view name) {
  const auto ponds = ponds_->read();
  if (!ponds) return std::nullopt;
  return (*ponds)->registry.id_of(name);
}

std::optional<MaterialId> Edits::material_of(std::string_view block) const {
  // The map's transparent comparator lets the view be looked up without building a string.
  const auto found = materials_.find(block);
  if (found != materials_.end()) return found->second;
  orrvik_core::log::debug("a mod asked to place a block nothing registered",
                          {{"block", std::string(block)}});
  return std::nullopt;
}

bool Edits::set_block(std::string_view domain, BlockPos pos, std::string_view block) {
  const auto material = material_of(block);
  // An unregistered name stops here and nothing is queued. True only means the queue took the
  // request; the block itself is still unchanged.
  return material && queue_->queue_seed(domain, Edit{edit::Block{pos, *material}});
}

bool Edits::set_partial(std::string_view domain, BlockPos pos, std::string_view block,
                        std::uint32_t mask) {
  const auto material = material_of(block);
  return material && queue_->queue_seed(domain, Edit{edit::Partial{pos, *material, mask}});
}

bool Edits::merge_partial(std::string_view domain, BlockPos pos, std::string_view block,
                          std::uint32_t mask) {
  const auto material = material_of(block);
  return material && queue_->queue_merge(domain, pos, *material, mask);
}

}  // namespace orrvik_server::fluid
