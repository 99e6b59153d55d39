// An entity service that refuses everything and knows no entity: the base of test fakes
// that answer only the operations their test is about.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ent/entity_access.h"

namespace orrvik_core::testing {

// Gives a fixed answer to each call without reading its arguments, so it keeps no state and calls
// may come in any order. The overrides don't consult each other: a fake that makes `spawn` succeed
// must also override `get` and `within` before the entity can be found.
class RefusingEntities : public ent::access::Access {
 public:
  std::optional<ent::EntityId> spawn(ent::Entity) override { return std::nullopt; }
  bool despawn(ent::EntityId) override { return false; }
  std::optional<ent::Entity> get(ent::EntityId) override { return std::nullopt; }
  bool patch(ent::EntityId, const ent::Patch&) override { return false; }
  std::optional<ent::EntityId> player(const identity::PlayerUuid&) override {
    return std::nullopt;
  }
  // An empty list is the only refusal this return type allows, so callers see the same as for an
  // area with no entities.
  std::vector<ent::EntityId> within(std::array<double, 3>, double,
                                    std::optional<std::string>) override {
    return {};
  }
  bool move_player(const identity::PlayerUuid&, std::array<double, 3>) override { return false; }
  bool select_slot(const identity::PlayerUuid&, std::uint16_t) override { return false; }
  bool shove_player(const identity::PlayerUuid&, std::array<float, 3>) override { return false; }
  bool transfer(ent::EntityId, std::string_view, std::array<double, 3>) override { return false; }
  bool set_abilities(const identity::PlayerUuid&,
                     std::optional<ent::access::Abilities>) override {
    return false;
  }
  // The one refusal that carries a reason, the same for any player, entity or options; a test of
  // another reason must override this.
  std::expected<void, ent::access::MountRefusal> mount(const identity::PlayerUuid&,
                                                       ent::EntityId,
                                                       ent::access::MountOptions) override {
    return std::unexpected(ent::access::MountRefusal::NotConnected);
  }
  bool dismount(const identity::PlayerUuid&) override { return false; }
  // Agrees with `mount`, which seats nobody; a fake whose `mount` succeeds has to override this
  // too.
  std::optional<ent::EntityId> mounted(const identity::PlayerUuid&) override {
    return std::nullopt;
  }
};

}  // namespace orrvik_core::testing
