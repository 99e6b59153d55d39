// The widgets of a mod dialog, each painted in its node's rectangle and sensed with the
// toolkit every frame; what the player set lives in the dialog's `Local`.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "client/dialog/cut.h"
#include "client/dialog/dialog_host.h"
#include "client/gui/toolkit.h"
#include "client/looks/dialog_paint.h"

namespace client::dialog {

namespace {

namespace tree = orrvik_core::ui::tree;
using orrvik_core::proto::DialogEvent;
using orrvik_core::proto::PressKind;
using orrvik_core::proto::SlotClick;
using Widget = tree::Widget;

// The body, track and slot colours are fallbacks for a node whose paint gives no fill or border.
// The slider and progress bars keep theirs whatever the paint says.
constexpr ImU32 kButtonBody = IM_COL32(64, 64, 64, 255);
constexpr ImU32 kTrack = IM_COL32(48, 48, 48, 255);
constexpr ImU32 kSliderBar = IM_COL32(120, 120, 120, 255);
constexpr ImU32 kProgressTrack = IM_COL32(40, 40, 40, 255);
constexpr ImU32 kProgressBar = IM_COL32(90, 160, 90, 255);
constexpr ImU32 kSlotFill = IM_COL32(52, 52, 52, 255);
constexpr ImU32 kSlotBorder = IM_COL32(80, 80, 80, 255);
/// A grid's cells, in points.
constexpr float kGridCell = 36.0f;

ImVec2 lo_of(const pictures::Rect& r) {
  return {r.x0, r.y0};
}
ImVec2 hi_of(const pictures::Rect& r) {
  return {r.x1, r.y1};
}

/// What a node's texts draw with: its resolved font and size, in its text colour.
struct Pen {
  ImFont* font = nullptr;
  float size = 0;
  ImU32 colour = kWhite;
};

// The look supplies a font and size resolved beforehand; only the colour comes from the paint.
Pen pen_of(const TextLook& look, const Paint& paint) {
  return {look.font, look.size, paint.text_colour};
}

ImVec2 measure(const Pen& pen, std::string_view text) {
  // Without a font the size is zero, which matches `text_at` drawing nothing.
  if (pen.font == nullptr) return {};
  // Both ends of the text are passed because a string view need not end in a zero byte. FLT_MAX
  // keeps the text from being cut off at a width.
  return pen.font->CalcTextSizeA(pen.size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

/// `text` on one line, its top-left at `at`.
void text_at(ImDrawList& painter, const Pen& pen, ImVec2 at, std::string_view text) {
  if (pen.font == nullptr || text.empty()) return;
  painter.AddText(pen.font, pen.size, at, pen.colour, text.data(), text.data() + text.size());
}

/// `text`, measured `size`, with its left edge at `x` and its vertical centre at `cy`.
void text_left(ImDrawList& painter, const Pen& pen, float x, float cy, std::string_view text,
               ImVec2 size) {
  // The caller passes the size so that a measurement it already has can be reused; it must belong
  // to this text and this pen.
  text_at(painter, pen, ImVec2(x, cy - size.y / 2), text);
}

/// `text`, measured `size`, centred on `centre`.
void text_centred(ImDrawList& painter, const Pen& pen, ImVec2 centre, std::string_view text,
                  ImVec2 size) {
  text_at(painter, pen, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2), text);
}

/// A hovered body: red, green and blue times 1.4, capped, alpha kept.
ImU32 lit(ImU32 colour) {
  // A channel of 64 becomes 89 and one of 200, which would reach 280, stops at 255. The cap keeps
  // a bright channel from spilling into its neighbour's bits.
  const auto channel = [&](int shift) {
    const float v = static_cast<float>((colour >> shift) & 0xFF) * 1.4f;
    return static_cast<ImU32>(std::min(v, 255.0f));
  };
  return (channel(IM_COL32_R_SHIFT) << IM_COL32_R_SHIFT) |
         (channel(IM_COL32_G_SHIFT) << IM_COL32_G_SHIFT) |
         (channel(IM_COL32_B_SHIFT) << IM_COL32_B_SHIFT) | (colour & IM_COL32_A_MASK);
}

// The node's index goes into the id, so two widgets of the same kind in one dialog get different
// ids. The push is undone at once and nothing stays on the id stack.
ImGuiID id_in(std::uint32_t index, const char* part) {
  ImGui::PushID(static_cast<int>(index));
  const ImGuiID id = ImGui::GetID(part);
  ImGui::PopID();
  return id;
}

/// Keeps a text input's buffer growing with the text and never longer than the cap, cut
/// on a character boundary (the server refuses a longer text).
int text_edit(ImGuiInputTextCallbackData* data) {
  auto* buffer = static_cast<std::string*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    buffer->resize(static_cast<std::size_t>(data->BufTextLen));
    // Resizing may move the string's storage, so the toolkit has to be given the new address
    // before it writes on.
    data->Buf = buffer->data();
  } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit &&
             static_cast<std::size_t>(data->BufTextLen) > kMaxTextBytes) {
    // The cut may keep fewer bytes than the cap, because a character straddling it is dropped
    // whole. Everything from there to the end is then deleted through the toolkit, which keeps its
    // own length and cursor right.
    const std::size_t keep =
        cut_utf8({data->Buf, static_cast<std::size_t>(data->BufTextLen)}, kMaxTextBytes).size();
    data->DeleteChars(static_cast<int>(keep), data->BufTextLen - static_cast<int>(keep));
  }
  return 0;
}

bool enter_pressed() {
  for (const ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
    const int index = ImGui::GetKeyIndex(key);
    // A negative index is a key the platform has not mapped, and it must not be used for the
    // lookup.
    if (index >= 0 && ImGui::IsKeyPressed(index)) return true;
  }
  return false;
}

void text_input(const pictures::Rect& r, const tree::Node& node, const Widget::TextInput& input,
                std::uint32_t index, const Scope& scope, const Paint& paint) {
  // The initial text counts only the first time this name is seen; later frames find the player's
  // text. The values are kept by node name, so inputs with the same name share one text. The other
  // widgets with stored values do likewise.
  std::string& stored =
      scope.local.texts.try_emplace(node.name, cut_utf8(input.initial, kMaxTextBytes))
          .first->second;
  // The toolkit edits a copy, which goes back into `stored` only after the cut below.
  std::string edit = stored;
  // The input is placed through the layout cursor, so the cursor is saved here and put back
  // afterwards.
  const ImVec2 resting = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(lo_of(r));
  // A width of zero or less has a special meaning to the toolkit, so a collapsed rectangle still
  // asks for one point.
  ImGui::SetNextItemWidth(std::max(r.x1 - r.x0, 1.0f));
  ImGui::PushID(static_cast<int>(index));
  const std::string hint = input.placeholder;
  // A string's storage holds its capacity plus the closing zero, hence the extra one. Longer text
  // goes through the resize callback.
  ImGui::InputTextWithHint("##text", hint.c_str(), edit.data(), edit.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit,
                           text_edit, &edit);
  ImGui::PopID();
  // This asks about the last item, so it has to follow the input directly. Leaving by a click
  // elsewhere also deactivates the field; the Enter test tells the two apart.
  const bool left_by_enter = ImGui::IsItemDeactivated() && enter_pressed();
  ImGui::SetCursorScreenPos(resting);
  // Stored before the event is raised, so the submitted text and the kept text are the same.
  stored = cut_utf8(edit, kMaxTextBytes);
  if (left_by_enter && !node.name.empty()) {
    paint.raise(scope.form, scope.events,
                DialogEvent{DialogEvent::Submitted{.widget = node.name, .text = stored}});
  }
}

/// The slider's value under the pointer's `x`, for a track from `x0` to `x1`.
std::int32_t slider_at(float x, float x0, float x1, std::int32_t min, std::int32_t max) {
  // The width is taken as at least one, so an empty track does not divide by zero. A pointer
  // beyond either end is clamped to that end, and NaN counts as the left end.
  float t = (x - x0) / std::max(x1 - x0, 1.0f);
  t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  // The range is taken in 64 bits, since the full 32-bit range from lowest to highest does not fit
  // in 32.
  const double span = static_cast<double>(std::int64_t{max} - std::int64_t{min});
  // Steps are cut, not rounded: on a track from 100 to 200 with values 0 to 10, x = 150 gives 5
  // and x = 199 gives 9. The maximum is reached only at the right end.
  const double step = std::trunc(span * static_cast<double>(t));
  std::int64_t add = 0;
  if (std::isnan(step)) {
    add = 0;
  } else if (step >= 9.2233720368547758e18) {
    add = std::numeric_limits<std::int64_t>::max();
  } else if (step <= -9.2233720368547758e18) {
    add = std::numeric_limits<std::int64_t>::min();
  } else {
    add = static_cast<std::int64_t>(step);
  }
  std::int64_t v = std::int64_t{min} + add;
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    v = min;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, min, max));
}

void slider(const pictures::Rect& r, const tree::Node& node, const Widget::Slider& w,
            const Pen& pen, std::uint32_t index, const Scope& scope, const Paint& paint) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiIO& io = g.IO;
  const ImGuiID id = id_in(index, "slider");
  // The reference stays tied to the stored value, so the assignment below is what the next frame
  // starts from.
  std::int32_t& value = scope.local.slider_values.try_emplace(node.name, w.value).first->second;

  // A drag is a press on the slider that moved past the toolkit's drag threshold; it ends
  // on the frame its button goes up.
  const bool was_active = g.ActiveId == id;
  // Read before sensing, because the toolkit lets go of the active id on release and the button
  // that held the slider would then be unknown.
  int button = was_active ? g.ActiveIdMouseButton : -1;
  const detail::Sensed sensed = detail::sense(r, id);
  // On the frame a press begins the slider becomes active only during sensing, so the button is
  // looked up once more.
  if (button < 0 && g.ActiveId == id) button = g.ActiveIdMouseButton;
  // The toolkit records the farthest distance from the press squared, so the threshold is squared
  // too. As it is the farthest, a drag that returns to its start still counts as moved.
  const float threshold = io.MouseDragThreshold * io.MouseDragThreshold;
  const bool moved = button >= 0 && button < ImGuiMouseButton_COUNT &&
                     io.MouseDragMaxDistanceSqr[button] >= threshold;
  const bool dragging = (sensed.held && moved);
  // On the release frame the slider may no longer be held, so the end of a drag is told from the
  // earlier activity and the released button.
  const bool drag_ended =
      was_active && moved && button < ImGuiMouseButton_COUNT && io.MouseReleased[button];
  const bool clicked = sensed.primary && !moved;
  if (ImGui::IsMousePosValid() && (dragging || drag_ended || clicked)) {
    // The release frame sets the value as well, so the event below carries the position where the
    // pointer let go.
    value = slider_at(io.MousePos.x, r.x0, r.x1, w.min, w.max);
  }

  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(lo_of(r), hi_of(r), paint.fill.value_or(kTrack), 2.0f);
  double f = 0;
  // Equal bounds would divide by zero; the bar then stays empty.
  if (w.max > w.min) {
    // From -10 to 30, a value of 0 fills 10 / 40, a quarter of the track. The first value is taken
    // from the widget unchecked, so the share is clamped to keep the bar inside.
    f = static_cast<double>(std::int64_t{value} - w.min) /
        static_cast<double>(std::int64_t{w.max} - w.min);
    f = std::clamp(f, 0.0, 1.0);
  }
  painter.AddRectFilled(lo_of(r), ImVec2(r.x0 + (r.x1 - r.x0) * static_cast<float>(f), r.y1),
                        kSliderBar, 2.0f);
  const std::string shown = std::to_string(value);
  text_centred(painter, pen, ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2), shown,
               measure(pen, shown));

  // The event is raised once, at the end of a drag, and not for each value passed on the way.
  if (drag_ended && !node.name.empty()) {
    paint.raise(scope.form, scope.events,
                DialogEvent{DialogEvent::Slid{.widget = node.name, .value = value}});
  }
}

}  // namespace

// A 36-point cell gives a 32-point frame, a 20-point icon and 11-point text, as 0.3 of 32 is only
// 9.6. A 60-point cell gives 56, 44 and 16.8.
SlotLayout slot_layout(const pictures::Rect& cell) {
  const pictures::Rect frame{cell.x0 + 2, cell.y0 + 2, cell.x1 - 2, cell.y1 - 2};
  return {.frame = frame,
          .icon = {frame.x0 + 6, frame.y0 + 6, frame.x1 - 6, frame.y1 - 6},
          .text_size = std::max(11.0f, 0.3f * (frame.x1 - frame.x0))};
}

namespace {

/// Calls `each` with the name of every material `stack` shows (a cut's in its order);
/// false, at the first, when a material has no name.
template <class Each>
bool each_name(const orrvik_core::proto::StackDef& stack,
               const std::map<std::uint16_t, std::string>* names, Each&& each) {
  if (names == nullptr || names->empty()) return false;
  // Anything but a full list of cells counts as a stack of one material.
  if (stack.cells.size() != orrvik_core::kCellsPerBlock) {
    const auto name = names->find(stack.material);
    if (name == names->end()) return false;
    each(name->second);
    return true;
  }
  orrvik_core::CellMaterials cells{};
  std::ranges::copy(stack.cells, cells.begin());
  for (const orrvik_core::MaterialId material : cut::materials(cells)) {
    const auto name = names->find(material);
    // Names before the missing one have already been passed on, so a caller that collects them
    // must drop its result on false.
    if (name == names->end()) return false;
    each(name->second);
  }
  return true;
}

/// The stack in slot `slot` of `view` (none: a view the client does not hold).
const orrvik_core::proto::StackDef* stack_in(const ViewContents* view, std::uint32_t slot) {
  // A missing view, a slot past its end and an empty slot all give null. A returned pointer refers
  // into the view and holds only as long as its slots stay unchanged.
  if (view == nullptr || slot >= view->slots.size() || !view->slots[slot]) return nullptr;
  return &*view->slots[slot];
}

// The result points into `views`, which lets a grid look its view up once for all its slots.
const ViewContents* view_named(const Views& views, std::string_view name) {
  const auto found = views.find(std::string(name));
  return found == views.end() ? nullptr : &found->second;
}

/// `paint_slot` with the view looked up already.
bool paint_slot_of(const gui::Toolkit& ui, const pictures::Rect& rect, ImGuiID id,
                   std::string_view view_name, const ViewContents* view, std::uint16_t slot,
                   const Scope& scope, const Paint& paint) {
  const SlotLayout at = slot_layout(rect);
  // Only the frame is sensed, so the two-point margin around it does not react and neighbouring
  // slots have a gap between them.
  const detail::Sensed sensed = detail::sense(at.frame, id);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(lo_of(at.frame), hi_of(at.frame), paint.fill.value_or(kSlotFill), 2.0f);
  // The half-point inset puts the middle of the one-point line inside the frame's edge, so the
  // border does not spill out.
  painter.AddRect(ImVec2(at.frame.x0 + 0.5f, at.frame.y0 + 0.5f),
                  ImVec2(at.frame.x1 - 0.5f, at.frame.y1 - 0.5f),
                  paint.border.value_or(kSlotBorder), 2.0f, 0, 1.0f);

  const orrvik_core::proto::StackDef* stack = stack_in(view, slot);
  bool has_hover = false;
  if (stack != nullptr) {
    paint.icons.paint_stack(painter, at.icon, stack->material, stack->shape, stack->cells);
    const Pen count{ui.family(gui::kProportional), at.text_size, paint.text_colour};
    const std::string label = stack_label(stack->units, stack->shape);
    const ImVec2 size = measure(count, label);
    // Placed from its measured size, so the count ends two points from the right and bottom edges
    // however long it is.
    text_at(painter, count, ImVec2(at.frame.x1 - 2 - size.x, at.frame.y1 - 2 - size.y), label);
    // The text itself is made only for the slot under the pointer.
    has_hover = each_name(*stack, paint.material_names, [](const std::string&) {});
    if (has_hover && sensed.hovered) {
      // The result can be dereferenced because `each_name` has just succeeded with the same stack
      // and names, the one condition on which a text is returned.
      detail::hover_text(*slot_hover_text(*stack, paint.material_names, paint.hover_lines));
    }
  }

  // Clicks are raised outside the stack test, so empty slots and slots of a view not held report
  // them too. If both buttons report at once, the primary one wins.
  if (sensed.primary || sensed.secondary) {
    const bool shift = ImGui::GetIO().KeyShift;
    const SlotClick click = sensed.primary ? (shift ? SlotClick::ShiftLeft : SlotClick::Left)
                                           : (shift ? SlotClick::ShiftRight : SlotClick::Right);
    paint.raise(scope.form, scope.events,
                DialogEvent{DialogEvent::Clicked{
                    .view = std::string(view_name), .slot = slot, .click = click}});
  }
  // This tells whether the slot has a hover text at all, not whether the pointer is on it now.
  return has_hover;
}

/// An item grid's slots, those in sight painted and sensed; true when any of all its slots
/// has a hover text.
bool paint_grid(const gui::Toolkit& ui, const pictures::Rect& r, const Widget::ItemGrid& grid,
                std::uint32_t index, const Scope& scope, const Paint& paint) {
  if (grid.count == 0) return false;
  // A column count of zero is taken as one, since the row count divides by it.
  const std::uint32_t columns = std::max<std::uint32_t>(grid.columns, 1);
  // Rounded up for a part-filled last row: 10 slots in 4 columns need (10 + 3) / 4 = 3 rows.
  const std::uint32_t rows = (std::uint32_t{grid.count} + columns - 1) / columns;
  const ViewContents* view = view_named(scope.views, grid.view);
  // The rows and columns that meet the clip rectangle, unless something of this window is
  // active: the toolkit then keeps items it does not see.
  std::uint32_t row0 = 0, row1 = rows, column0 = 0, column1 = columns;
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (!(g.ActiveId != 0 && g.ActiveIdWindow == g.CurrentWindow)) {
    const ImRect clip = g.CurrentWindow->ClipRect;
    // Counts the cells wholly before the clip edge. With the grid at 100 and the edge at 190, 90 /
    // 36 is 2.5, so two are skipped and the third, partly in sight, comes first.
    const auto cells_before = [](float from, float to, std::uint32_t most) {
      const float cells = std::floor((to - from) / kGridCell);
      if (!(cells > 0)) return std::uint32_t{0};  // NaN too
      return cells >= static_cast<float>(most) ? most : static_cast<std::uint32_t>(cells);
    };
    // Rounded up so a cell cut by the far edge is kept: the same 2.5 gives 3, the end of a range
    // over cells 0 to 2. The limit is compared as a float, before a cast that a huge value would
    // overflow.
    const auto cells_to = [](float from, float to, std::uint32_t most) {
      const float cells = std::ceil((to - from) / kGridCell);
      if (!(cells > 0)) return std::uint32_t{0};
      return cells >= static_cast<float>(most) ? most : static_cast<std::uint32_t>(cells);
    };
    row0 = cells_before(r.y0, clip.Min.y, rows);
    row1 = cells_to(r.y0, clip.Max.y, rows);
    column0 = cells_before(r.x0, clip.Min.x, columns);
    column1 = cells_to(r.x0, clip.Max.x, columns);
  }
  bool any = false;
  ImGui::PushID(static_cast<int>(index));
  for (std::uint32_t row = row0; row < row1; ++row) {
    for (std::uint32_t column = column0; column < column1; ++column) {
      const std::uint32_t i = row * columns + column;
      // Only the last row can run past the count. With 10 slots in 4 columns, row 2 stops at its
      // third column, where i is 10.
      if (i >= grid.count) break;
      const float x = r.x0 + kGridCell * static_cast<float>(column);
      const float y = r.y0 + kGridCell * static_cast<float>(row);
      // Added in 32 bits and held at 65535, so a high first slot does not wrap round to slot 0.
      const auto slot = static_cast<std::uint16_t>(std::min<std::uint32_t>(grid.first + i, 65535));
      // The id comes from the slot's place in the grid, not from the order of painting, so
      // scrolling does not change it.
      const ImGuiID id = ImGui::GetCurrentWindow()->GetID(static_cast<int>(i));
      if (paint_slot_of(ui, {x, y, x + kGridCell, y + kGridCell}, id, grid.view, view, slot, scope,
                        paint)) {
        any = true;
      }
    }
  }
  ImGui::PopID();
  const bool all_in_sight = row0 == 0 && row1 == rows && column0 == 0 && column1 == columns;
  // What was painted settles the answer if it found a hover text or was the whole grid. Otherwise
  // the slots out of sight could still have one, so all are searched without painting.
  if (any || all_in_sight) return any;
  return slot_has_hover(grid.view, grid.first, grid.count, scope, paint);
}

}  // namespace

std::optional<std::string> slot_hover_text(const orrvik_core::proto::StackDef& stack,
                                           const std::map<std::uint16_t, std::string>* names,
                                           const std::map<std::uint16_t, std::string>* lines) {
  std::string text;
  const bool named = each_name(stack, names, [&](const std::string& name) {
    // The separator goes in before every name but the first, giving "a + b".
    if (!text.empty()) text += " + ";
    text += name;
  });
  // Names gathered before the failure are thrown away; a text is never made from only some of the
  // materials.
  if (!named) return std::nullopt;
  text += '\n';
  // A block is 27 units, so 100 units read "3 blocks + 19 nodes".
  text += std::to_string(stack.units / 27);
  text += " blocks + ";
  text += std::to_string(stack.units % 27);
  text += " nodes";
  if (lines != nullptr) {
    // The extra line is looked up by the stack's own material, even when its cells name several.
    if (const auto line = lines->find(stack.material); line != lines->end()) {
      text += '\n';
      text += line->second;
    }
  }
  return text;
}

bool slot_has_hover(std::string_view view_name, std::uint16_t first, std::uint32_t count,
                    const Scope& scope, const Paint& paint) {
  const ViewContents* view = view_named(scope.views, view_name);
  if (view == nullptr) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const orrvik_core::proto::StackDef* stack =
        stack_in(view, std::min<std::uint32_t>(first + i, 65535));
    if (stack != nullptr && each_name(*stack, paint.material_names, [](const std::string&) {})) {
      return true;
    }
  }
  return false;
}

bool paint_slot(const gui::Toolkit& ui, const pictures::Rect& rect, ImGuiID id,
                std::string_view view_name, std::uint16_t slot, const Scope& scope,
                const Paint& paint) {
  return paint_slot_of(ui, rect, id, view_name, view_named(scope.views, view_name), slot, scope,
                       paint);
}

// The result is true only for a slot or grid with a hover text; every other widget gives false.
// `look` is not const because the dropdown keeps its measured text there.
bool paint_widget(const gui::Toolkit& ui, const pictures::Rect& r, const tree::Node& node,
                  std::uint32_t index, TextLook& look, const Scope& scope, const Paint& paint) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 centre((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
  const bool named = !node.name.empty();
  const Pen pen = pen_of(look, paint);
  return std::visit(
      [&](const auto& w) -> bool {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Widget::Label>) {
          text_left(painter, pen, r.x0, centre.y, w.text, look.text);
        } else if constexpr (std::is_same_v<W, Widget::Button>) {
          const detail::Sensed sensed = detail::sense(r, id_in(index, "button"));
          std::optional<PressKind> code;
          // The double click is tested first, so a frame that reports it together with a primary
          // click raises one Double press and no Left.
          if (sensed.double_click) {
            code = PressKind::Double;
          } else if (sensed.primary) {
            code = PressKind::Left;
          } else if (sensed.secondary) {
            code = PressKind::Right;
          }
          const ImU32 body = paint.fill.value_or(kButtonBody);
          painter.AddRectFilled(lo_of(r), hi_of(r), sensed.hovered ? lit(body) : body, 3.0f);
          text_centred(painter, pen, centre, w.text, look.text);
          // A button without a name still lights up under the pointer but raises nothing.
          if (code && named) {
            paint.raise(scope.form, scope.events,
                        DialogEvent{DialogEvent::Pressed{.widget = node.name, .click = *code}});
          }
        } else if constexpr (std::is_same_v<W, Widget::Image>) {
          // Nothing is drawn when no picture is to be had for the hash; it is asked for again on
          // the next paint.
          if (const auto picture = scope.pictures.get(w.hash)) {
            pictures::paint(painter, picture->texture, r);
          }
        } else if constexpr (std::is_same_v<W, Widget::TextInput>) {
          text_input(r, node, w, index, scope, paint);
        } else if constexpr (std::is_same_v<W, Widget::Checkbox>) {
          const detail::Sensed sensed = detail::sense(r, id_in(index, "checkbox"));
          // The widget's own state is used only on first sight; afterwards the player's choice
          // stands.
          bool& checked = scope.local.checks.try_emplace(node.name, w.checked).first->second;
          if (sensed.primary) {
            checked = !checked;
            if (named) {
              paint.raise(
                  scope.form, scope.events,
                  DialogEvent{DialogEvent::Toggled{.widget = node.name, .checked = checked}});
            }
          }
          // The box is 16 points wide at the rectangle's top left, and the label starts at 24,
          // leaving a gap of 8.
          painter.AddRect(ImVec2(r.x0 + 0.5f, r.y0 + 0.5f), ImVec2(r.x0 + 15.5f, r.y0 + 15.5f),
                          pen.colour, 2.0f, 0, 1.0f);
          if (checked)
            text_centred(painter, pen, ImVec2(r.x0 + 8, r.y0 + 8), "x", measure(pen, "x"));
          text_left(painter, pen, r.x0 + 24, centre.y, w.text, look.text);
        } else if constexpr (std::is_same_v<W, Widget::Slider>) {
          slider(r, node, w, pen, index, scope, paint);
        } else if constexpr (std::is_same_v<W, Widget::Dropdown>) {
          const detail::Sensed sensed = detail::sense(r, id_in(index, "dropdown"));
          std::uint16_t& selected =
              scope.local.choices.try_emplace(node.name, w.selected).first->second;
          // The list does not open: each click moves on to the next option and wraps, so with
          // three options 2 is followed by 0. An empty list is left out because the remainder
          // would divide by zero.
          if (sensed.primary && !w.options.empty()) {
            selected = static_cast<std::uint16_t>(static_cast<std::uint16_t>(selected + 1) %
                                                  w.options.size());
            if (named) {
              paint.raise(scope.form, scope.events,
                          DialogEvent{DialogEvent::Chose{.widget = node.name, .index = selected}});
            }
          }
          painter.AddRectFilled(lo_of(r), hi_of(r), paint.fill.value_or(kTrack), 3.0f);
          const std::string_view shown =
              selected < w.options.size() ? std::string_view(w.options[selected]) : "";
          // The shown text is measured again only when the selected index differs from the one
          // measured last, not on every frame.
          if (look.measured_choice != selected) {
            look.measured_choice = selected;
            look.choice_text = measure(pen, shown);
          }
          text_left(painter, pen, r.x0 + 6, centre.y, shown, look.choice_text);
        } else if constexpr (std::is_same_v<W, Widget::Progress>) {
          painter.AddRectFilled(lo_of(r), hi_of(r), paint.fill.value_or(kProgressTrack), 2.0f);
          // Thousandths of the width: 250 on a 200-point track fills 50 points.
          const float filled = static_cast<float>(w.permille) * (r.x1 - r.x0) / 1000.0f;
          if (w.permille > 0) {
            painter.AddRectFilled(lo_of(r), ImVec2(r.x0 + filled, r.y1), kProgressBar, 2.0f);
          }
        } else if constexpr (std::is_same_v<W, Widget::ItemSlot>) {
          return paint_slot(ui, r, id_in(index, "slot"), w.view, w.index, scope, paint);
        } else if constexpr (std::is_same_v<W, Widget::ItemGrid>) {
          return paint_grid(ui, r, w, index, scope, paint);
        } else if constexpr (std::is_same_v<W, Widget::ShapeEditor>) {
          paint_shape_editor(ui, r, w, node.name, index, scope, paint);
        }
        return false;
      },
      node.widget.value);
}

}  // namespace client::dialog
