/*
 * Draws the open mod dialogs once per frame and returns the events their widgets raised.
 * Dialogs::draw forgets the state of closed dialogs, then takes each screen in turn: it reuses or
 * builds a measured Plan, opens a window and calls paint_plan, which places the boxes, seeds
 * widget state and walks the tree through paint. Local and Plan outlive the frame, keyed by form
 * name, while Scope and its event list serve one dialog in one frame. A plan must be placed before
 * it is seeded or painted. The carried stack and the drop test come after the dialogs.
 */
#include "client/dialog/dialog_host.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/gui/toolkit.h"
#include "client/looks/dialog_paint.h"
#include "client/looks/fonts.h"
#include "client/looks/panel.h"
#include "core/base/log.h"

namespace client::dialog {

namespace {

namespace log = orrvik_core::log;
namespace tree = orrvik_core::ui::tree;
namespace layout = orrvik_core::ui::layout;
using orrvik_core::proto::DialogEvent;
using orrvik_core::proto::SlotClick;

inline constexpr log::Target kDialogTarget{"client::dialog"};

/// Lines of text one wheel notch scrolls a scroll node by.
constexpr float kWheelLines = 5.0f;
/// Half the side of the carried stack's icon, and its count text's size, in points.
constexpr float kCarriedHalf = 14.4f;
constexpr float kCarriedTextSize = 11.0f;

/// The window identity of a dialog: its form name hashed (FNV-1a), so that nothing in the
/// name is read as an identity of the toolkit's own.
std::string window_title(std::string_view form) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : form) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and flip
    // the high bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // Ten characters of prefix, 16 hex digits and the terminator make 27 bytes, so the buffer never
  // truncates the identity.
  char id[40];
  std::snprintf(id, sizeof id, "###dialog-%016llx", static_cast<unsigned long long>(hash));
  std::string title(form);
  // The toolkit shows the text before the first ## and starts its identity hash over at each ###.
  // Appended last, this suffix alone sets the identity, even when the form name contains ###
  // itself.
  title += id;
  return title;
}

/// A size in points as a whole number: truncated, NaN 0, saturating.
std::int32_t whole_points(float v) {
  if (std::isnan(v)) return 0;
  // 2147483520 is the largest float below 2^31. Converting a float outside the integer's range is
  // undefined, so both ends and NaN are settled before the cast; in between, 2.9 gives 2 and -2.9
  // gives -2.
  if (v >= 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The result points into the event and must not outlive it. Clicked is tested first because its
// view is the name to report; events with neither a view nor a widget to name give an empty
// string, which passes any length limit.
std::string_view name_of(const DialogEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string_view {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, DialogEvent::Clicked>) {
          return e.view;
        } else if constexpr (requires { e.widget; }) {
          return e.widget;
        } else {
          return {};
        }
      },
      event.value);
}

/// The right-bottom aligned count text of a stack.
void paint_count(ImDrawList& painter, ImFont* font, float size, ImVec2 right_bottom, ImU32 colour,
                 std::string_view text) {
  if (font == nullptr || text.empty()) return;
  // Measured first because the toolkit places text by its top left corner: a count 14 wide and 11
  // high that must end at (100, 100) starts at (86, 89).
  const ImVec2 laid =
      font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  painter.AddText(font, size, ImVec2(right_bottom.x - laid.x, right_bottom.y - laid.y), colour,
                  text.data(), text.data() + text.size());
}

/// Draws the first carried stack of `views` at the pointer and reports a click outside
/// every window while carrying it; the drop goes to the top dialog.
void carried_and_drop(const gui::Toolkit& ui, const Frame& frame, std::vector<Raised>& out) {
  // Frame's views and screens must not be null here. draw passes its own copy of the frame, in
  // which empty maps stand for missing ones.
  const orrvik_core::proto::StackDef* carried = nullptr;
  for (const auto& [name, view] : *frame.views) {
    if (view.carried) {
      carried = &*view.carried;
      break;
    }
  }
  if (carried == nullptr) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Asked before the layer is opened: the layer itself takes no input.
  const bool over_window = g.HoveredWindow != nullptr;
  // Without a valid pointer position there is nowhere to put the icon, so only the drawing is
  // skipped.
  if (ImGui::IsMousePosValid()) {
    const ImVec2 p = ImGui::GetMousePos();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    const std::string layer(kCarriedLayer);
    // The layer spans the whole work area. NoInputs keeps it from becoming the hovered window
    // everywhere, which would block the dialogs below it and make every later drop look like a
    // click on a window.
    ImGui::Begin(layer.c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_Tooltip);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.PushClipRect(viewport->WorkPos, ImVec2(viewport->WorkPos.x + viewport->WorkSize.x,
                                                   viewport->WorkPos.y + viewport->WorkSize.y));
    // Centred on the pointer, the icon is 28.8 points square, and the count ends in its lower
    // right corner.
    frame.paint.icons.paint_stack(
        painter, {p.x - kCarriedHalf, p.y - kCarriedHalf, p.x + kCarriedHalf, p.y + kCarriedHalf},
        carried->material, carried->shape, carried->cells);
    paint_count(painter, ui.family(gui::kProportional), kCarriedTextSize,
                ImVec2(p.x + kCarriedHalf, p.y + kCarriedHalf), kWhite,
                stack_label(carried->units, carried->shape));
    painter.PopClipRect();
    ImGui::End();
  }
  // The test for no screens also guards the rbegin() below, which needs at least one entry.
  if (over_window || frame.screens->empty()) return;
  const ImGuiIO& io = g.IO;
  // The toolkit keeps the squared drag distance, so the threshold is squared as well. With a
  // threshold of 6, a release after straying 5 points (25 < 36) is a click, and one after 6 points
  // is a drag and drops nothing.
  const float threshold = io.MouseDragThreshold * io.MouseDragThreshold;
  const auto clicked = [&](int button) {
    return io.MouseReleased[button] && io.MouseDragMaxDistanceSqr[button] < threshold;
  };
  std::optional<SlotClick> click;
  // When both buttons go up in the same frame the left one wins. Shift matters for the right
  // button only.
  if (clicked(ImGuiMouseButton_Left)) {
    click = SlotClick::Left;
  } else if (clicked(ImGuiMouseButton_Right)) {
    click = io.KeyShift ? SlotClick::ShiftRight : SlotClick::Right;
  }
  if (!click) return;
  // The map is ordered by name, so rbegin() is the dialog with the greatest form name, the one
  // draw handled last.
  out.push_back(Raised{.form = frame.screens->rbegin()->first,
                       .event = DialogEvent{DialogEvent::Dropped{.click = *click}}});
}

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text is longer than limit here, so text[end] is a valid byte: the first one cut off. For the
  // bytes 61 C3 A9 and a limit of 2 that is A9, a continuation byte; end backs off to 1, where C3
  // starts a sequence, and the result is 61 alone.
  std::size_t end = limit;
  // Back off continuation bytes (10xxxxxx) to the start of the sequence they belong to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void Paint::raise(std::string_view raised_form, std::vector<Raised>& events,
                  DialogEvent event) const {
  if (name_of(event).size() > kMaxNameBytes) {
    // The event is dropped with or without a log line. draw points the flag at the dialog's Local,
    // so the warning comes once for as long as the dialog stays open, not once per frame.
    if (long_name_logged != nullptr && !*long_name_logged) {
      *long_name_logged = true;
      log::warn(kDialogTarget,
                "a dialog names a widget or view too long to report; its events are dropped",
                {{"form", std::string(raised_form)}});
    }
    return;
  }
  events.push_back(Raised{.form = std::string(raised_form), .event = std::move(event)});
}

// Both maps are keyed by form name. A dialog that is missing for one drawn frame loses its typed
// texts, scroll offsets and plan, and starts afresh if the name opens again.
void Dialogs::retain_open(const std::map<std::string, Screen>& screens) {
  std::erase_if(locals_, [&](const auto& entry) { return !screens.contains(entry.first); });
  std::erase_if(plans_, [&](const auto& entry) { return !screens.contains(entry.first); });
}

std::vector<Raised> Dialogs::draw(const gui::Toolkit& ui, const Frame& frame) {
  static const std::map<std::string, Screen> kNoScreens;
  static const Views kNoViews;
  static const pictures::Resolved kNoPictures;
  const std::map<std::string, Screen>& screens = frame.screens ? *frame.screens : kNoScreens;
  Frame in = frame;
  in.screens = &screens;
  if (in.views == nullptr) in.views = &kNoViews;

  retain_open(screens);
  std::vector<Raised> out;
  for (const auto& [form, screen] : screens) {
    // Finds the state left by earlier frames, or makes an empty one on the dialog's first frame.
    Local& local = locals_.try_emplace(form).first->second;
    const pictures::Resolved* art = &kNoPictures;
    if (frame.art != nullptr) {
      if (auto found = frame.art->find(form); found != frame.art->end()) art = &found->second;
    }
    std::vector<Raised> events;
    bool close = false;
    // Scope refers to this iteration's events and art, so it must not be kept past the dialog's
    // turn.
    const Scope scope{.form = form,
                      .local = local,
                      .views = *in.views,
                      .pictures = *art,
                      .fonts = frame.fonts,
                      .events = events};
    Paint paint = frame.paint;
    paint.form = form;
    paint.long_name_logged = &local.long_name_logged;
    // Measured again only when the tree or the fonts changed since the last frame.
    std::unique_ptr<Plan>& plan = plans_[form];
    // plans_[form] yields a null pointer for a new dialog, hence the null test. plan is a
    // reference into the map, so assigning to it below stores the new plan for later frames.
    if (plan == nullptr || !plan->made_of(screen.tree, ui.atlas_number())) {
      UiRuler ruler(ui, [&](std::string_view font) -> std::optional<std::string> {
        if (frame.fonts == nullptr) return std::nullopt;
        return frame.fonts->bound_family(ui, font);
      });
      plan = std::make_unique<Plan>(screen.tree, ruler, ui, frame.fonts, ui.atlas_number());
    }
    const std::string title = window_title(form);

    if (screen.compact) {
      const layout::Size natural = plan->natural();
      const auto [w, h] = prompt_size(natural.width, natural.height, frame.screen_width,
                                      frame.screen_height, frame.reserve);
      // The position is applied only when the window first appears, so a prompt the user has moved
      // stays put. A prompt 300 wide on a screen 800 wide starts at x = 250.
      ImGui::SetNextWindowPos(ImVec2((frame.screen_width - static_cast<float>(w)) / 2,
                                     (frame.screen_height - static_cast<float>(h)) / 2),
                              ImGuiCond_FirstUseEver);
      if (ImGui::Begin(title.c_str(), nullptr,
                       ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                           ImGuiWindowFlags_NoSavedSettings)) {
        if (paint_plan(ui, w, h, *plan, scope, paint)) ++layouts_;
        if (ImGui::Button("Close")) close = true;
      }
      // The toolkit wants End after every Begin, even one that returned false because nothing of
      // the window shows.
      ImGui::End();
    } else {
      const panel::Sheet sheet{.title = title,
                               .reserve = frame.reserve,
                               .art = frame.theme_art,
                               .back = "Close",
                               .heading = std::nullopt,
                               .fixed = true};
      close = panel::sheet_with(ui, sheet, [&] {
        const ImVec2 room = ImGui::GetContentRegionAvail();
        // Each side is raised to at least one point before truncation, so a window squeezed to 0.4
        // points or less than nothing still gives the layout a size of 1.
        if (paint_plan(ui, whole_points(std::max(room.x, 1.0f)),
                       whole_points(std::max(room.y, 1.0f)), *plan, scope, paint)) {
          ++layouts_;
        }
      });
    }
    // Closed follows whatever the dialog's widgets raised in the same frame. The screen itself is
    // not removed here: it is drawn again each frame until the caller takes it out of the map.
    if (close) events.push_back(Raised{.form = form, .event = DialogEvent{DialogEvent::Closed{}}});
    out.insert(out.end(), std::make_move_iterator(events.begin()),
               std::make_move_iterator(events.end()));
  }
  if (!screens.empty()) carried_and_drop(ui, in, out);
  return out;
}

void paint_tree(const gui::Toolkit& ui, std::int32_t width, std::int32_t height,
                const tree::Tree& tree, UiRuler& ruler, const Scope& scope, const Paint& paint) {
  // The plan lives for this call only, so every text is measured anew each time. draw avoids that
  // cost by keeping its plans.
  Plan plan(tree, ruler, ui, scope.fonts, ui.atlas_number());
  paint_plan(ui, width, height, plan, scope, paint);
}

bool paint_plan(const gui::Toolkit& ui, std::int32_t width, std::int32_t height, Plan& plan,
                const Scope& scope, const Paint& paint) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const bool placed = plan.place(width, height);
  // Seeding only adds what is missing, so it is needed only after a new placement, when widgets
  // without state may have appeared.
  if (placed) seed(plan, scope.local);
  if (!plan.placed().empty()) {
    // What is active in this window is walked even out of sight, so the toolkit keeps it.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool cull = !(g.ActiveId != 0 && g.ActiveIdWindow == g.CurrentWindow);
    // Entry 0 is the root, and the walk reaches all other nodes from there.
    dialog::paint(ui, plan, 0, origin, cull, scope, paint);
  }
  // Whole points are on the toolkit's grid already.
  const layout::Rect root = plan.root();
  const ImRect taken(origin, ImVec2(origin.x + static_cast<float>(root.width),
                                    origin.y + static_cast<float>(root.height)));
  // The tree is painted at absolute positions, so its root box is reported to the toolkit as one
  // item. That lets an auto-sized window fit around it and puts the Close button below.
  ImGui::ItemSize(taken);
  ImGui::ItemAdd(taken, 0);
  return placed;
}

// try_emplace leaves existing entries alone, so what the user did survives an update: a checkbox
// the user ticked stays ticked when the server sends the tree again with it unticked. Two widgets
// of one kind with the same name share one entry.
void seed(const Plan& plan, Local& local) {
  for (const Placed& placed : plan.placed()) {
    const tree::Node& node = plan.tree().nodes[placed.node];
    std::visit(
        [&](const auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, tree::Widget::TextInput>) {
            local.texts.try_emplace(node.name, cut_utf8(w.initial, kMaxTextBytes));
          } else if constexpr (std::is_same_v<W, tree::Widget::Checkbox>) {
            local.checks.try_emplace(node.name, w.checked);
          } else if constexpr (std::is_same_v<W, tree::Widget::Slider>) {
            local.slider_values.try_emplace(node.name, w.value);
          } else if constexpr (std::is_same_v<W, tree::Widget::Dropdown>) {
            local.choices.try_emplace(node.name, w.selected);
          } else if constexpr (std::is_same_v<W, tree::Widget::Scroll>) {
            // Scroll offsets go by node index, not by name, so an update that renumbers the nodes
            // can hand an offset to another scroll node.
            local.scroll_offsets.try_emplace(placed.node, 0.0f);
          } else if constexpr (std::is_same_v<W, tree::Widget::ShapeEditor>) {
            adopt_shape(local, node.name, w);
          }
        },
        node.widget.value);
  }
}

namespace {

/// Whether a slot of the subtree at `at`, out of sight, holds a stack with a hover text:
/// it keeps the tooltips of the nodes around it hidden as if it were painted.
bool hidden_hover(const Plan& plan, std::uint32_t at, const Scope& scope, const Paint& paint) {
  const Placed& top = plan.placed()[at];
  if (!top.slots) return false;
  // Entries are stored parent first and end is one past the subtree, so a plain loop covers the
  // node and all its descendants. A node at 3 with two children and one grandchild has end 7, and
  // the loop visits 3 to 6.
  for (std::uint32_t i = at; i < top.end; ++i) {
    const tree::Node& node = plan.tree().nodes[plan.placed()[i].node];
    if (const auto* slot = std::get_if<tree::Widget::ItemSlot>(&node.widget.value)) {
      if (slot_has_hover(slot->view, slot->index, 1, scope, paint)) return true;
    } else if (const auto* grid = std::get_if<tree::Widget::ItemGrid>(&node.widget.value)) {
      if (slot_has_hover(grid->view, grid->first, grid->count, scope, paint)) return true;
    }
  }
  return false;
}

}  // namespace

// Paints the subtree whose top is entry `at` of plan.placed() and returns whether a tooltip was
// claimed within it. Parents go before their children, so children draw on top, while tooltips are
// settled on the way back up.
bool paint(const gui::Toolkit& ui, Plan& plan, std::uint32_t at, ImVec2 origin, bool cull,
           const Scope& scope, const Paint& paint) {
  const Placed& placed = plan.placed()[at];
  // Two numberings meet here: `at` counts placed entries, index counts the tree's nodes. Looks and
  // scroll offsets go by index, child steps by `at`.
  const std::uint32_t index = placed.node;
  const tree::Node& node = plan.tree().nodes[index];
  if (cull) {
    const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
    // A miss skips the whole subtree, so reach has to cover everything its nodes draw, not just
    // this node's own rect.
    const ImRect reach(ImVec2(origin.x + placed.reach_min.x, origin.y + placed.reach_min.y),
                       ImVec2(origin.x + placed.reach_max.x, origin.y + placed.reach_max.y));
    if (!clip.Overlaps(reach)) return hidden_hover(plan, at, scope, paint);
  }
  const layout::Rect& rect = placed.rect;
  const pictures::Rect r{origin.x + static_cast<float>(rect.x),
                         origin.y + static_cast<float>(rect.y),
                         origin.x + static_cast<float>(rect.x) + static_cast<float>(rect.width),
                         origin.y + static_cast<float>(rect.y) + static_cast<float>(rect.height)};
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 lo(r.x0, r.y0), hi(r.x1, r.y1);

  // Art, then fill, then border: the flat colour inside the frame, the line on top.
  if (node.style.nine_slice) {
    // Art that is not in the dialog's resolved pictures is left out, and the node still gets its
    // fill and border.
    if (const auto art = scope.pictures.get(*node.style.nine_slice)) {
      pictures::paint_nine_slice(painter, art->texture, r, art->width, art->height, 1.0f);
    }
  }
  // A copy for this node alone. The children below receive the unchanged paint, so a node's
  // colours are not inherited.
  Paint here = paint;
  here.fill = theme::colour(node.style.background);
  here.border = theme::colour(node.style.border);
  here.text_colour = theme::colour(node.style.text_colour).value_or(kWhite);
  if (here.fill) painter.AddRectFilled(lo, hi, *here.fill, 2.0f);
  if (here.border) {
    painter.AddRect(ImVec2(lo.x + 0.5f, lo.y + 0.5f), ImVec2(hi.x - 0.5f, hi.y - 0.5f),
                    *here.border, 2.0f, 0, 1.0f);
  }

  bool tooltip_taken = paint_widget(ui, r, node, index, plan.look(index), scope, here);

  const bool scroll = std::holds_alternative<tree::Widget::Scroll>(node.widget.value);
  float offset = 0;
  if (scroll) {
    std::int64_t bottom = 0;
    // Steps over direct children only: the first sits right after its parent, and each next one
    // starts at the end of the one before. If the child at 1 has end 4, its sibling is entry 4.
    for (std::uint32_t k = 0, child = at + 1; k < placed.children; ++k) {
      const layout::Rect& c = plan.placed()[child].rect;
      // Added in 64 bits, since a position plus a height may not fit in 32.
      bottom = std::max(bottom, std::int64_t{c.y} + c.height);
      child = plan.placed()[child].end;
    }
    // How far the content extends below the box, or 0 when it fits. A box at y 10 with height 100
    // and content down to 250 can scroll by 140.
    const auto range =
        static_cast<float>(std::max<std::int64_t>(0, bottom - rect.y - std::int64_t{rect.height}));
    float& stored = scope.local.scroll_offsets.try_emplace(index, 0.0f).first->second;
    if (ImGui::IsMousePosValid() && range > 0) {
      const ImVec2 p = ImGui::GetMousePos();
      if (p.x >= r.x0 && p.x <= r.x1 && p.y >= r.y0 && p.y <= r.y1) {
        // The wheel is positive when turned up, which lowers the offset. One notch at a font size
        // of 13 moves 65 points.
        stored -= ImGui::GetIO().MouseWheel * kWheelLines * ImGui::GetFontSize();
      }
    }
    // Runs every frame, not just on wheel input, so an offset left too large by shrunken content
    // is pulled back. NaN is handled first because clamp would let it through.
    stored = std::isnan(stored) ? 0.0f : std::clamp(stored, 0.0f, range);
    offset = stored;
    // Intersected with the clip already in force, so a nested scroll node cannot draw outside its
    // ancestors. The children's visibility test reads this clip, and no return may come before the
    // matching pop.
    ImGui::PushClipRect(lo, hi, true);
  }

  const ImVec2 child_origin(origin.x, origin.y - offset);
  for (std::uint32_t k = 0, child = at + 1; k < placed.children; ++k) {
    // The call stands first in the condition, so later children are painted even after one has
    // claimed the tooltip.
    if (dialog::paint(ui, plan, child, child_origin, cull, scope, paint)) tooltip_taken = true;
    child = plan.placed()[child].end;
  }
  if (scroll) ImGui::PopClipRect();

  // A claim from the widget or a descendant wins, so of nested nodes with tooltips under the
  // pointer only the innermost shows its own.
  if (tooltip_taken) return true;
  if (!node.tooltip) return false;
  // Sensed by position alone: the node's own widget, under the pointer too, must not hide
  // the node's tooltip.
  if (!ImGui::IsWindowHovered() || !ImGui::IsMouseHoveringRect(lo, hi, true)) return false;
  detail::hover_text(*node.tooltip);
  return true;
}

namespace detail {

void hover_text(std::string_view text) {
  ImGui::BeginTooltip();
  // Passed by its two ends and unformatted: the view need not be terminated, and a percent sign in
  // a dialog's text is shown as it is.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

Sensed sense(const pictures::Rect& rect, ImGuiID id, bool overlapped) {
  Sensed sensed;
  const ImRect bb(ImVec2(rect.x0, rect.y0), ImVec2(rect.x1, rect.y1));
  // For an item that is clipped and not active, ItemAdd returns false and every field keeps its
  // default.
  if (!ImGui::ItemAdd(bb, id)) return sensed;
  const ImGuiIO& io = ImGui::GetIO();
  ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight;
  // With this flag, and SetItemAllowOverlap after the behaviour has run, items added later on top
  // of this one can take the hover from it.
  if (overlapped) flags |= ImGuiButtonFlags_AllowItemOverlap;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &sensed.hovered, &sensed.held, flags);
  if (overlapped) ImGui::SetItemAllowOverlap();
  if (!pressed) return sensed;
  // A press reported while the secondary button alone went up was made with it; any
  // other press (the primary button, or the keyboard) is primary.
  const bool by_secondary =
      io.MouseReleased[ImGuiMouseButton_Right] && !io.MouseReleased[ImGuiMouseButton_Left];
  sensed.secondary = by_secondary;
  sensed.primary = !by_secondary;
  // The count is that of the latest run of clicks, so a double click gives two primary presses and
  // only the second sets this flag. A third quick click counts 3 and does not set it, nor does a
  // press from the keyboard.
  sensed.double_click = sensed.primary && io.MouseReleased[ImGuiMouseButton_Left] &&
                        io.MouseClickedLastCount[ImGuiMouseButton_Left] == 2;
  return sensed;
}

ImFont* font_of(const gui::Toolkit& ui, const fonts::Fonts* fonts, const tree::Style& style) {
  // Falls back to the proportional family when the style names no font, no fonts were given, the
  // name is not bound, or the bound family has no font in the toolkit.
  if (style.font && fonts != nullptr) {
    if (const auto family = fonts->bound_family(ui, *style.font)) {
      if (ImFont* font = ui.family(*family)) return font;
    }
  }
  return ui.family(gui::kProportional);
}

float text_size_of(const tree::Style& style) {
  return static_cast<float>(text_size(style));
}

}  // namespace detail

}  // namespace client::dialog
