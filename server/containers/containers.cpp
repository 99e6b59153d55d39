// The container table: opening and closing against a player's views, making, removing,
// listing and the pending save and deletion marks.
#include "server/containers/containers.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/base/log.h"

namespace orrvik_server::containers {

const Container* Containers::find(std::string_view name) const {
  const auto it = containers_.find(name);
  return it == containers_.end() ? nullptr : &it->second;
}

View* Containers::contents_mut(std::string_view name) {
  const auto it = containers_.find(name);
  if (it == containers_.end() || !it->second.view) return nullptr;
  pending_saves_.emplace(name);
  return &*it->second.view;
}

Pending Containers::take_pending() {
  Pending out;
  out.saves.assign(std::make_move_iterator(pending_saves_.begin()),
                   std::make_move_iterator(pending_saves_.end()));
  out.deletions.assign(std::make_move_iterator(pending_deletions_.begin()),
                       std::make_move_iterator(pending_deletions_.end()));
  pending_saves_.clear();
  pending_deletions_.clear();
  return out;
}

bool Containers::open(std::string_view name, const PlayerUuid& player, std::vector<View>& views) {
  const auto it = containers_.find(name);
  if (it == containers_.end()) return false;
  Container& container = it->second;
  if (container.holder) return *container.holder == player;
  if (!container.view) return false;
  // A view of the same name already there (the player's own "player:main", a mod's view)
  // would be the one found by every later read, fill and close: the container's slots
  // would be lost behind it and the player's own taken away on close.
  if (std::ranges::find(views, name, &View::name) != views.end()) return false;
  views.push_back(std::move(*container.view));
  container.view.reset();
  container.holder = player;
  return true;
}

bool Containers::close(std::string_view name, const PlayerUuid& player, std::vector<View>& views) {
  const auto it = containers_.find(name);
  if (it == containers_.end()) return false;
  Container& container = it->second;
  if (!container.holder || *container.holder != player) return false;
  container.holder.reset();
  const auto found = std::ranges::find(views, name, &View::name);
  if (found == views.end()) {
    // Without slots it could never be opened or saved again: it gets empty ones instead.
    orrvik_core::log::error(
        "a container came back without its view in the holder's inventory; its slots are empty",
        {{"container", name}, {"slots", std::uint64_t{container.size}}});
    container.view = View{std::string(name), std::vector<std::optional<Stack>>(container.size)};
    pending_saves_.emplace(name);
    return false;
  }
  container.size = found->slots.size();
  container.view = std::move(*found);
  views.erase(found);
  pending_saves_.emplace(name);
  return true;
}

std::vector<std::string> Containers::names(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto it = containers_.lower_bound(prefix);
       it != containers_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

bool Containers::ensure(std::string_view name, std::uint32_t slots) {
  if (containers_.contains(name)) return false;
  Container made;
  made.view = View{std::string(name), std::vector<std::optional<Stack>>(slots)};
  made.size = slots;
  containers_.emplace(std::string(name), std::move(made));
  pending_saves_.emplace(name);
  // A name removed and made again before the flush must end up stored, not deleted.
  if (const auto gone = pending_deletions_.find(name); gone != pending_deletions_.end()) {
    pending_deletions_.erase(gone);
  }
  return true;
}

std::optional<std::vector<Stack>> Containers::remove(std::string_view name) {
  const auto it = containers_.find(name);
  if (it == containers_.end() || it->second.holder) return std::nullopt;
  std::vector<Stack> stacks;
  if (it->second.view) {
    for (auto& slot : it->second.view->slots) {
      if (slot) stacks.push_back(std::move(*slot));
    }
  }
  if (const auto saved = pending_saves_.find(name); saved != pending_saves_.end()) {
    pending_saves_.erase(saved);
  }
  pending_deletions_.emplace(name);
  containers_.erase(it);  // last: `name` may view the key
  return stacks;
}

void Containers::mark_deleted(std::string_view name) {
  if (!containers_.contains(name)) pending_deletions_.emplace(name);
}

std::vector<std::string> Containers::held_by(const PlayerUuid& player) const {
  std::vector<std::string> out;
  for (const auto& [name, container] : containers_) {
    if (container.holder && *container.holder == player) out.push_back(name);
  }
  return out;
}

void Containers::restore(std::string name, View view) {
  Container restored;
  restored.size = view.slots.size();
  restored.view = std::move(view);
  containers_.insert_or_assign(std::move(name), std::move(restored));
}

void Containers::mark_all() {
  for (const auto& entry : containers_) pending_saves_.insert(entry.first);
}

}  // namespace orrvik_server::containers
