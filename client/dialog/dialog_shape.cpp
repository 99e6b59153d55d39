// The shape editor: one block in the icon painter's projection, turned with two arrows,
// cells clicked away with the primary button and put back with the secondary one.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "client/dialog/dialog_host.h"
#include "client/gui/toolkit.h"
#include "client/looks/shape_view.h"
#include "core/inventory/stack.h"

namespace client::dialog {

namespace {

using orrvik_core::CellMaterials;
using orrvik_core::proto::DialogEvent;

/// The centre cell, (1, 1, 1).
constexpr std::uint32_t kCentreCell = 13;
constexpr float kArrowTextSize = 13.0f;

/// The cell seen at `seen` in a view turned by `turn`, turned back to the block's own place.
shape_view::Cell turned_back(shape_view::Cell seen, std::uint32_t turn) {
  // The view is the block after `turn` quarter turns, so the turns still missing to make four
  // bring a cell home. With turn 1 that is case 3: seen (2, 0, 0) goes back to (2, 0, 2). The
  // height y is the same in every view.
  const std::int32_t x = seen.x, z = seen.z;
  switch ((4 - (turn & 3)) & 3) {
    case 1:
      return {z, seen.y, 2 - x};
    case 2:
      return {2 - x, seen.y, 2 - z};
    case 3:
      return {2 - z, seen.y, x};
    default:
      return seen;
  }
}

void label_at(ImDrawList& painter, ImFont* font, float size, ImVec2 centre, ImU32 colour,
              const char* text) {
  // Measuring needs a font, so a missing one leaves the label out.
  if (font == nullptr) return;
  const ImVec2 laid = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
  painter.AddText(font, size, ImVec2(centre.x - laid.x / 2, centre.y - laid.y / 2), colour, text);
}

// The chiselled event carries its cells as a list; the order stays that of the array.
std::vector<orrvik_core::MaterialId> as_list(const CellMaterials& cells) {
  return {cells.begin(), cells.end()};
}

}  // namespace

bool turn_arrow(const gui::Toolkit& ui, const pictures::Rect& rect, ImGuiID id, bool left) {
  const detail::Sensed sensed = detail::sense(rect, id);
  // Held is tested before hovered, since a pressed arrow normally has the pointer on it too and
  // must look pressed.
  const ImGuiCol body = sensed.held      ? ImGuiCol_ButtonActive
                        : sensed.hovered ? ImGuiCol_ButtonHovered
                                         : ImGuiCol_Button;
  ImGui::RenderFrame(ImVec2(rect.x0, rect.y0), ImVec2(rect.x1, rect.y1), ImGui::GetColorU32(body),
                     true, ImGui::GetStyle().FrameRounding);
  label_at(*ImGui::GetWindowDrawList(), ui.family(gui::kProportional), kArrowTextSize,
           ImVec2((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2),
           ImGui::GetColorU32(ImGuiCol_Text), left ? "\u25C4" : "\u25BA");
  if (sensed.hovered) detail::hover_text(left ? "Turn the block left" : "Turn the block right");
  return sensed.primary;
}

void adopt_shape(Local& local, std::string_view name,
                 const orrvik_core::ui::tree::Widget::ShapeEditor& editor) {
  const std::string key(name);
  // Adopt the server's shape when it differs from the one adopted last.
  const SeenShape sent{.shape = editor.shape, .cells = editor.cells};
  // The comparison is with what the server sent last, not with the player's current shape. While
  // the same editor is painted frame after frame the two match and the player's cuts stay; a
  // different shape or cell list from the server replaces them.
  if (auto seen = local.seen_shapes.find(key);
      seen == local.seen_shapes.end() || seen->second != sent) {
    local.seen_shapes.insert_or_assign(key, sent);
    local.chisel_masks.insert_or_assign(key, editor.shape);
    if (editor.cells.size() == orrvik_core::kCellsPerBlock) {
      CellMaterials cells{};
      std::ranges::copy(editor.cells, cells.begin());
      local.chisel_cells.insert_or_assign(key, cells);
    } else {
      // An entry in `chisel_cells` is what marks a block as mixed, so one left from an earlier
      // shape has to go when the new one has no full cell list.
      local.chisel_cells.erase(key);
    }
  }
}

void paint_shape_editor(const gui::Toolkit& ui, const pictures::Rect& r,
                        const orrvik_core::ui::tree::Widget::ShapeEditor& editor,
                        std::string_view name, std::uint32_t index, const Scope& scope,
                        const Paint& paint) {
  Local& local = scope.local;
  const std::string key(name);

  // This comes before the lookups below: it makes the mask entry on first sight, and it may add or
  // erase the cells that `mixed` points at.
  adopt_shape(local, name, editor);

  const auto mixed = local.chisel_cells.find(key);
  const bool is_mixed = mixed != local.chisel_cells.end();
  // For a mixed block the cells are the source and the mask is derived from them; the stored mask
  // counts only for a block of one material.
  const std::uint32_t mask =
      is_mixed ? orrvik_core::inventory::cut::occupancy_of(mixed->second) : local.chisel_masks[key];
  const auto turn_entry = local.turns.find(key);
  const std::uint32_t turn = turn_entry == local.turns.end() ? 0 : (turn_entry->second & 3);

  ImGui::PushID(static_cast<int>(index));
  const detail::Sensed sensed = detail::sense(r, ImGui::GetID("shape"), true);

  const float s = std::min(r.x1 - r.x0, r.y1 - r.y0);
  const float cx = (r.x0 + r.x1) / 2, cy = (r.y0 + r.y1) / 2;
  // Label offsets are in sixths of the square. With s = 120, u is 20 and "top" sits 30 above the
  // centre.
  const float u = s / 6;
  const pictures::Rect square{cx - s / 2, cy - s / 2, cx + s / 2, cy + s / 2};
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // Only painting and picking use the turned mask. The stored mask and cells, and the events, stay
  // in the block's own orientation.
  const std::uint32_t seen_mask = orrvik_core::inventory::turned(mask, turn);
  if (is_mixed) {
    paint.icons.paint_mixed(painter, square,
                            orrvik_core::inventory::turned_cells(mixed->second, turn));
  } else {
    paint.icons.paint_cells(painter, square, editor.material, seen_mask);
  }

  if (seen_mask != 0) {
    // Which unturned face each side shows: the left (+z) and the right (+x) by view turn.
    static constexpr const char* kLeft[4] = {"front", nullptr, nullptr, "side"};
    static constexpr const char* kRight[4] = {"side", "front", nullptr, nullptr};
    ImFont* font = ui.family(gui::kProportional);
    const float size = std::max(0.06f * s, 11.0f);
    const ImU32 weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    label_at(painter, font, size, ImVec2(cx, cy - 1.5f * u), weak, "top");
    // A null entry is a side face that gets no label. Turn 0 shows "front" on the left and "side"
    // on the right; turn 2 labels only the top.
    if (kLeft[turn] != nullptr) {
      label_at(painter, font, size, ImVec2(cx - 1.5f * u, cy + 0.75f * u), weak, kLeft[turn]);
    }
    if (kRight[turn] != nullptr) {
      label_at(painter, font, size, ImVec2(cx + 1.5f * u, cy + 0.75f * u), weak, kRight[turn]);
    }
  }

  std::optional<std::uint32_t> new_turn;
  if (turn_arrow(ui, {r.x0 + 2, r.y0 + 2, r.x0 + 28, r.y0 + 28}, ImGui::GetID("left"), true)) {
    // Adding 3 modulo 4 is one step back without going below zero: turn 0 becomes 3.
    new_turn = (turn + 3) % 4;
  } else if (turn_arrow(ui, {r.x1 - 28, r.y0 + 2, r.x1 - 2, r.y0 + 28}, ImGui::GetID("right"),
                        false)) {
    new_turn = (turn + 1) % 4;
  }
  // Popped before the first return, so the toolkit's id stack is balanced on each way out.
  ImGui::PopID();
  // A click on an arrow ends here, so it does not also cut or restore a cell beneath it. Turning
  // changes only the local view and raises no event.
  if (new_turn) {
    local.turns.insert_or_assign(key, *new_turn);
    return;
  }

  if (!(sensed.primary || sensed.secondary) || !ImGui::IsMousePosValid()) return;
  const ImVec2 pointer = ImGui::GetMousePos();
  // The hit cell is in seen coordinates, because the pick runs on the turned mask.
  const std::optional<shape_view::Pick> hit =
      shape_view::pick({square.x0, square.y0, s, s}, seen_mask, {pointer.x, pointer.y});
  const bool primary = sensed.primary;

  if (!is_mixed) {
    std::uint32_t next = mask;
    if (hit && primary) {
      const shape_view::Cell c = turned_back(hit->cell, turn);
      // Bit x + 3y + 9z stands for a cell: seen (2, 0, 0) under turn 1 is (2, 0, 2), which clears
      // bit 20.
      next &= ~(1u << (c.x + 3 * c.y + 9 * c.z));
    } else if (hit) {
      next = shape_view::restore_seen(mask, turn, hit->cell, hit->face);
    } else if (!primary && mask == 0) {
      // With no cell left there is nothing to hit, so a secondary click anywhere in the editor
      // brings back the centre cell and the block can be built up again.
      next = 1u << kCentreCell;
    }
    std::uint32_t& stored = local.chisel_masks[key];
    const std::uint32_t before = stored;
    stored = next;
    // A click that changes nothing, such as a primary one beside the block, raises no event.
    if (next != before) {
      paint.raise(scope.form, scope.events,
                  DialogEvent{DialogEvent::Chiselled{.widget = key, .shape = next, .cells = {}}});
    }
    return;
  }

  const CellMaterials& cells = mixed->second;
  CellMaterials next = cells;
  // The seen cell is passed on with `turn` and not turned back here, unlike the mask's primary
  // click above.
  if (hit && primary) {
    next = shape_view::chisel_seen_cells(cells, turn, hit->cell);
  } else if (hit) {
    next = shape_view::restore_seen_cells(cells, turn, hit->cell, hit->face, editor.material);
  } else if (!primary && mask == 0) {
    next = CellMaterials{};
    next[kCentreCell] = editor.material;
  }
  // Compared before the store below, since `cells` refers to the very entry that is overwritten
  // there.
  if (next == cells) return;
  // The mask is worked out anew from the cells, so the stored pair and the event agree.
  const std::uint32_t next_mask = orrvik_core::inventory::cut::occupancy_of(next);
  local.chisel_masks.insert_or_assign(key, next_mask);
  local.chisel_cells.insert_or_assign(key, next);
  paint.raise(scope.form, scope.events,
              DialogEvent{DialogEvent::Chiselled{
                  .widget = key, .shape = next_mask, .cells = as_list(next)}});
}

}  // namespace client::dialog
