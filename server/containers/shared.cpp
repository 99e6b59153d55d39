// The container service: each operation under the containers lock, reaching into the
// holder's inventory for a container held open.
#include "server/containers/shared.h"

#include <utility>

#include "server/endpoint/shared.h"

namespace orrvik_server::containers {

namespace ep = transport::endpoint;
using orrvik_core::inventory::Slots;

namespace {

/// What an action on a container's view answers, and whether it changed the view.
template <class R>
struct Acted {
  R result;
  bool changed = false;
};

/// Runs `act` on the view the container's slots are in now: the holder's view while it
/// is held (marking the holder's inventory changed when `act` changed it), else the
/// container's own, taken through `contents_mut` (so marked for saving). `missing` when
/// the container, or the holder's view, cannot be found.
template <class R, class Act>
R on_container_view(Containers& table, ep::Shared& endpoint, std::string_view name, R missing,
                    Act act) {
  const Container* container = table.find(name);
  if (container == nullptr) return missing;
  if (container->holder) {
    const PlayerUuid holder = *container->holder;
    Acted<R> acted{missing};
    endpoint.with_inventory(holder, [&](Slots& slots) {
      if (View* view = slots.find(name)) acted = act(*view);
    });
    if (acted.changed) endpoint.mark_inventory_dirty(holder);
    return std::move(acted.result);
  }
  View* own = table.contents_mut(name);
  if (own == nullptr) return missing;
  return std::move(act(*own).result);
}

std::optional<std::size_t> slot_index(std::optional<std::uint32_t> slot) {
  if (!slot) return std::nullopt;
  return static_cast<std::size_t>(*slot);
}

}  // namespace

Shared::Shared(SharedContainers table, std::shared_ptr<ep::Shared> endpoint)
    : table_(std::move(table)), endpoint_(std::move(endpoint)) {}

bool Shared::ensure(std::string_view name, std::uint32_t slots) {
  auto table = table_->lock();
  if (!table) return false;
  return (*table)->ensure(name, slots);
}

bool Shared::open(std::string_view name, const PlayerUuid& player) {
  return move_view(name, player, &containers::Containers::open);
}

bool Shared::close(std::string_view name, const PlayerUuid& player) {
  return move_view(name, player, &containers::Containers::close);
}

bool Shared::move_view(std::string_view name, const PlayerUuid& player, ViewMove move) {
  auto table = table_->lock();
  if (!table) return false;
  bool moved = false;
  endpoint_->with_inventory(
      player, [&](Slots& slots) { moved = ((**table).*move)(name, player, slots.views); });
  if (moved) endpoint_->mark_inventory_dirty(player);
  return moved;
}

std::vector<std::optional<Stack>> Shared::slots(std::string_view name) {
  using Slotted = std::vector<std::optional<Stack>>;
  auto table = table_->lock();
  if (!table) return {};
  const Container* container = (*table)->find(name);
  if (container == nullptr) return {};
  // Reading an unheld container must not mark it for saving, as `contents_mut` would.
  if (!container->holder) return container->view ? container->view->slots : Slotted{};
  return on_container_view(**table, *endpoint_, name, Slotted{}, [](View& view) {
    return Acted<Slotted>{view.slots, false};
  });
}

std::uint32_t Shared::give(std::string_view name, std::optional<std::uint32_t> slot, Stack stack) {
  auto table = table_->lock();
  if (!table) return 0;
  const std::uint32_t units = stack.units;
  return on_container_view(**table, *endpoint_, name, std::uint32_t{0}, [&](View& view) {
    const auto rest = view.fill_by(endpoint_->inventory_items, slot_index(slot), std::move(stack));
    const std::uint32_t placed = units - (rest ? rest->units : 0);
    return Acted<std::uint32_t>{placed, placed > 0};
  });
}

std::uint32_t Shared::take(std::string_view name, std::optional<std::uint32_t> slot,
                           const Stack& kind, std::uint32_t units) {
  auto table = table_->lock();
  if (!table) return 0;
  return on_container_view(**table, *endpoint_, name, std::uint32_t{0}, [&](View& view) {
    const std::uint32_t taken =
        view.draw_by(endpoint_->inventory_items, slot_index(slot), kind.kind(), units);
    return Acted<std::uint32_t>{taken, taken > 0};
  });
}

std::vector<Stack> Shared::remove(std::string_view name) {
  auto table = table_->lock();
  if (!table) return {};
  return (*table)->remove(name).value_or(std::vector<Stack>{});
}

std::optional<PlayerUuid> Shared::holder(std::string_view name) {
  auto table = table_->lock();
  if (!table) return std::nullopt;
  const Container* container = (*table)->find(name);
  return container != nullptr ? container->holder : std::nullopt;
}

std::vector<std::string> Shared::names(std::string_view prefix) {
  auto table = table_->lock();
  if (!table) return {};
  return (*table)->names(prefix);
}

std::size_t close_held(orrvik_core::Poisonable<Containers>& table, ep::Shared& endpoint,
                       const PlayerUuid& player) {
  auto held = table.lock();
  if (!held) return 0;
  std::size_t closed = 0;
  endpoint.with_inventory(player, [&](Slots& slots) {
    for (const std::string& name : (*held)->held_by(player)) {
      if ((*held)->close(name, player, slots.views)) ++closed;
    }
  });
  if (closed > 0) endpoint.mark_inventory_dirty(player);
  return closed;
}

}  // namespace orrvik_server::containers
