// Dialog adapter: dialogs, closes and hover lines queued on one player's pending list,
// and the records of which mod owns each open dialog.
#include "server/adapters/screens.h"

#include <variant>

#include "core/base/uuid.h"
#include "core/proto/server.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::adapters {

namespace {

using orrvik_core::MaterialId;
using orrvik_core::proto::ServerMessage;

/// The player id of a player text: exactly 64 hex digits of either case.
std::optional<orrvik_core::identity::PlayerUuid> screens_player(std::string_view text) {
  auto parsed = orrvik_core::identity::PlayerUuid::from_hex(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

/// The tree with the material ids of its shape editors translated for the client; air
/// cells stay air.
orrvik_core::ui::tree::Tree screens_translated(orrvik_core::ui::tree::Tree tree,
                                               const transport::endpoint::Shared& shared) {
  for (auto& node : tree.nodes) {
    auto* editor = std::get_if<orrvik_core::ui::tree::widget::ShapeEditor>(&node.widget.value);
    if (editor == nullptr) continue;
    editor->material = shared.wire_material(editor->material);
    for (MaterialId& cell : editor->cells) {
      if (cell != 0) cell = shared.wire_material(cell);
    }
  }
  return tree;
}

}  // namespace

std::string_view Screens::owner_from(std::string_view form) {
  return form.substr(0, form.find(':'));
}

bool Screens::show(orrvik_core::ui::host::ShowRequest request) {
  const std::string owner(owner_from(request.form));
  auto tree = screens_translated(std::move(request.tree), *shared_);
  ServerMessage message = request.update ? ServerMessage{ServerMessage::UpdateDialog{
                                               request.form, std::move(tree), request.compact}}
                                         : ServerMessage{ServerMessage::ShowDialog{
                                               request.form, std::move(tree), request.compact}};
  const auto player = screens_player(request.player);
  if (!player) return false;
  const bool overflowed = shared_->push_entity_messages(*player, std::move(message));
  if (!overflowed) {
    std::lock_guard lock(mutex_);
    // Under the canonical text, where the tick and `forget_player` look.
    open_dialogs_[player->to_hex()].insert_or_assign(std::move(request.form), owner);
  }
  // Slot widgets show current contents; queued even after an overflow, into a new list.
  (void)shared_->push_entity_messages(*player, shared_->view_updates(*player));
  return !overflowed;
}

bool Screens::close(std::string_view player, std::string_view form) {
  // Records are kept only under valid ids, in their canonical text.
  const auto uuid = screens_player(player);
  if (!uuid) return false;
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = open_dialogs_.find(uuid->to_hex()); it != open_dialogs_.end()) {
      if (const auto record = it->second.find(form); record != it->second.end()) {
        it->second.erase(record);
        removed = true;
      }
      if (it->second.empty()) open_dialogs_.erase(it);
    }
  }
  (void)shared_->push_entity_messages(*uuid, ServerMessage::CloseDialog{std::string(form)});
  return removed;
}

bool Screens::set_hover(std::string_view player,
                        std::vector<std::pair<MaterialId, std::string>> lines) {
  const auto uuid = screens_player(player);
  if (!uuid) return false;
  ServerMessage::HoverLines message;
  message.lines.reserve(lines.size());
  for (auto& [material, text] : lines) {
    message.lines.emplace_back(shared_->wire_material(material), std::move(text));
  }
  return !shared_->push_entity_messages(*uuid, std::move(message));
}

void Screens::forget_player(const orrvik_core::identity::PlayerUuid& player) {
  const std::string text = player.to_hex();
  std::lock_guard lock(mutex_);
  if (const auto it = open_dialogs_.find(text); it != open_dialogs_.end()) {
    open_dialogs_.erase(it);
  }
}

std::optional<std::string> Screens::owner_of(const orrvik_core::identity::PlayerUuid& player,
                                             std::string_view form) const {
  const std::string text = player.to_hex();
  std::lock_guard lock(mutex_);
  const auto it = open_dialogs_.find(text);
  if (it == open_dialogs_.end()) return std::nullopt;
  const auto record = it->second.find(form);
  if (record == it->second.end()) return std::nullopt;
  return record->second;
}

}  // namespace orrvik_server::adapters
