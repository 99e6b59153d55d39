#include "core/proto/validate.h"

#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/ui/limits.h"

namespace orrvik_core::proto {

namespace {

using Check = std::expected<void, ProtocolError>;

template <class T, class... Ts>
constexpr bool kIsOneOf = (std::is_same_v<T, Ts> || ...);

// `len` at most `max`, else ("label", len, max).
Check at_most(std::string_view label, std::uint64_t len, std::uint64_t max) {
  if (len > max) return std::unexpected(ProtocolError::FieldTooLarge{label, len, max});
  return {};
}

// A float check that failed: ("label", 0, 0).
Check out_of_range(std::string_view label) {
  return std::unexpected(ProtocolError::FieldTooLarge{label, 0, 0});
}

// A per-cell list: empty or exactly 27 entries, else ("label", count, 27).
Check cells_ok(std::string_view label, std::size_t count) {
  if (count != 0 && count != kCellCount) {
    return std::unexpected(ProtocolError::FieldTooLarge{label, count, kCellCount});
  }
  return {};
}

template <class... F>
bool all_finite(F... values) {
  return (std::isfinite(values) && ...);
}

template <class F, std::size_t N>
bool all_finite(const std::array<F, N>& values) {
  for (const F v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// A partial-block edit's mask within 27 bits, else ("occupancy", set bits, 27). Whole-block
// and single-cell edits are not checked.
Check check_edit(const Edit& edit) {
  if (const auto* partial = std::get_if<Edit::Partial>(&edit.value)) {
    if (partial->mask > kMaxShape) {
      return std::unexpected(ProtocolError::FieldTooLarge{
          "occupancy", static_cast<std::uint64_t>(std::popcount(partial->mask)), kCellCount});
    }
  }
  return {};
}

Check check_dialog_event(const DialogEvent& event) {
  return std::visit(
      [](const auto& e) -> Check {
        using E = std::decay_t<decltype(e)>;
        if constexpr (kIsOneOf<E, DialogEvent::Pressed, DialogEvent::Toggled, DialogEvent::Slid,
                               DialogEvent::Chose>) {
          return at_most("widget_name", e.widget.size(), kMaxName);
        } else if constexpr (std::is_same_v<E, DialogEvent::Submitted>) {
          ORRVIK_TRY(at_most("widget_name", e.widget.size(), kMaxName));
          return at_most("dialog_text", e.text.size(), kMaxDialogText);
        } else if constexpr (std::is_same_v<E, DialogEvent::Clicked>) {
          return at_most("view", e.view.size(), kMaxName);
        } else if constexpr (std::is_same_v<E, DialogEvent::Chiselled>) {
          ORRVIK_TRY(at_most("widget_name", e.widget.size(), kMaxName));
          ORRVIK_TRY(at_most("chiselled_shape", e.shape, kMaxShape));
          ORRVIK_TRY(cells_ok("chiselled_cells", e.cells.size()));
          if (auto cells = ui::limits::check_editor_cells(e.shape, e.cells); !cells) {
            return std::unexpected(
                ProtocolError::Invalid{"chiselled `" + e.widget + "`: " + cells.error().message()});
          }
          return {};
        } else {
          static_assert(kIsOneOf<E, DialogEvent::Closed, DialogEvent::Dropped>);
          return {};
        }
      },
      event.value);
}

}  // namespace

Check validate_client_message(const ClientMessage& message) {
  using M = ClientMessage;
  return std::visit(
      [](const auto& m) -> Check {
        using V = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<V, M::Hello>) {
          const std::uint64_t len = m.display_name.size();
          if (len == 0 || len > kMaxDisplayName) {
            return std::unexpected(
                ProtocolError::FieldTooLarge{"display_name", len, kMaxDisplayName});
          }
          return {};
        } else if constexpr (std::is_same_v<V, M::ContentRequest>) {
          return at_most("content_request", m.hashes.size(), kMaxContentRequest);
        } else if constexpr (std::is_same_v<V, M::PlayerInput>) {
          if (!all_finite(m.movement) || !all_finite(m.yaw, m.pitch)) {
            return out_of_range("player_input");
          }
          return {};
        } else if constexpr (std::is_same_v<V, M::BlockDelta>) {
          return check_edit(m.edit);
        } else if constexpr (std::is_same_v<V, M::Chat>) {
          return at_most("chat", m.text.size(), kMaxChat);
        } else if constexpr (std::is_same_v<V, M::SelectTool>) {
          if (m.tool) return at_most("tool", m.tool->size(), kMaxToolName);
          return {};
        } else if constexpr (std::is_same_v<V, M::Place>) {
          if (m.detail) ORRVIK_TRY(at_most("place_detail", m.detail->size(), kMaxDetail));
          return cells_ok("place_cells", m.cells.size());
        } else if constexpr (std::is_same_v<V, M::Action>) {
          return at_most("action_id", m.action_id.size(), kMaxName);
        } else if constexpr (std::is_same_v<V, M::DialogEvent>) {
          ORRVIK_TRY(at_most("dialog_form", m.form.size(), kMaxName));
          return check_dialog_event(m.event);
        } else if constexpr (std::is_same_v<V, M::SetSetting>) {
          return at_most("setting_id", m.setting_id.size(), kMaxName);
        } else {
          static_assert(kIsOneOf<V, M::AuthResponse, M::JoinWorld, M::AddKey, M::RotateKey,
                                 M::Disconnect, M::StartDig, M::CancelDig, M::ViewDistance,
                                 M::Punch, M::SwapOffhand, M::SelectSlot, M::Use>);
          return {};
        }
      },
      message.value);
}

}  // namespace orrvik_core::proto
