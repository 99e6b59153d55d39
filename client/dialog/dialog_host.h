// The dialog host: every open mod dialog as a window each frame, its tree laid out and
// walked (art, fill, border, widget, scrolling, tooltips), its widgets painted and sensed,
// the stack carried on the pointer, and the events the player raised, in order.
//
// Mod text (labels, tooltips, form and view names, hover lines) is drawn as it is, never
// formatted, and never forms part of a toolkit identity: windows are identified by their
// form name hashed, widgets by their node index.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/dialog/dialog.h"
#include "client/dialog/dialog_plan.h"
#include "client/dialog/dialog_ruler.h"
#include "client/looks/icons.h"
#include "client/looks/pictures.h"
#include "client/looks/theme.h"
#include "core/ui/layout.h"
#include "core/ui/tree.h"

namespace client::gui {
class Toolkit;
}
namespace client::fonts {
class Fonts;
}

namespace client::dialog {

/// Text in a colour the client fixes: opaque white.
inline constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
/// The layer the carried stack is painted on, above every window.
inline constexpr std::string_view kCarriedLayer = "carried-stack";

/// What painting hands down to the widgets and slots.
struct Paint {
  icons::Icons icons;  // the item icon painter
  const std::map<std::uint16_t, std::string>* material_names = nullptr;
  const std::map<std::uint16_t, std::string>* hover_lines = nullptr;
  std::optional<ImU32> fill;         // the current node's background
  std::optional<ImU32> border;       // the current node's border
  ImU32 text_colour = kWhite;        // the current node's text colour
  std::string_view form;             // the dialog's form name
  bool* long_name_logged = nullptr;  // the dialog's "reported once" mark

  /// Appends `event` under `form`, unless it names a widget or view longer than
  /// `kMaxNameBytes` (the server would refuse it): that is logged once per dialog.
  void raise(std::string_view form, std::vector<Raised>& events,
             orrvik_core::proto::DialogEvent event) const;
};

/// What one dialog's painting reads and writes besides the node being painted.
struct Scope {
  std::string_view form;
  Local& local;
  const Views& views;
  const pictures::Resolved& pictures;
  const fonts::Fonts* fonts;  // none: every font draws in the proportional family
  std::vector<Raised>& events;
};

/// One frame's inputs of the host.
struct Frame {
  const std::map<std::string, Screen>* screens = nullptr;
  const Views* views = nullptr;
  Paint paint;              // the node fields unset
  float screen_width = 0;   // points
  float screen_height = 0;  // points
  float reserve = 0;        // the band the HUD keeps free at the bottom, points
  const std::map<std::string, pictures::Resolved>* art = nullptr;  // by form name
  const fonts::Fonts* fonts = nullptr;
  const theme::ThemeArt* theme_art = nullptr;
};

class Dialogs {
 public:
  /// Draws every open dialog in form-name order and the carried stack; answers the events
  /// raised, grouped by dialog (each one's close last) and a drop outside the windows last.
  std::vector<Raised> draw(const gui::Toolkit& ui, const Frame& frame);
  /// Drops the state of every dialog that is no longer open.
  void retain_open(const std::map<std::string, Screen>& screens);

  const std::map<std::string, Local, std::less<>>& locals() const { return locals_; }
  /// How many times a tree has been laid out by this host: once when a dialog is first
  /// drawn, and again only when its tree, its room or the toolkit's fonts change.
  std::uint64_t layouts() const { return layouts_; }

 private:
  std::map<std::string, Local, std::less<>> locals_;
  // Each open dialog's tree as measured and laid out, remade when the tree or the fonts
  // change and laid out again when its room does.
  std::map<std::string, std::unique_ptr<Plan>, std::less<>> plans_;
  std::uint64_t layouts_ = 0;
};

/// Lays `tree` out in `width` × `height` points at the cursor of the current window, paints
/// it and reserves its rectangle there (measured afresh: the host keeps a `Plan` instead).
void paint_tree(const gui::Toolkit& ui, std::int32_t width, std::int32_t height,
                const orrvik_core::ui::tree::Tree& tree, UiRuler& ruler, const Scope& scope,
                const Paint& paint);

/// `paint_tree` from `plan`, placed in `width` × `height` unless it is already; true when
/// it was placed now.
bool paint_plan(const gui::Toolkit& ui, std::int32_t width, std::int32_t height, Plan& plan,
                const Scope& scope, const Paint& paint);

/// Gives every widget `plan` places its state in `local` as its first frame would (what
/// is there already stays): the widgets out of sight, which frames do not walk, too.
void seed(const Plan& plan, Local& local);

/// Paints the node placed at entry `at` of `plan` relative to `origin`, then its children;
/// true when it or a descendant took the tooltip. With `cull`, a subtree that paints
/// nothing inside the clip rectangle is passed by.
bool paint(const gui::Toolkit& ui, Plan& plan, std::uint32_t at, ImVec2 origin, bool cull,
           const Scope& scope, const Paint& paint);

/// Paints node `index`'s widget in `rect` with its text `look`; true only when a slot
/// showed its hover text.
bool paint_widget(const gui::Toolkit& ui, const pictures::Rect& rect,
                  const orrvik_core::ui::tree::Node& node, std::uint32_t index, TextLook& look,
                  const Scope& scope, const Paint& paint);

/// Paints slot `slot` of `view` in the cell `rect` and senses clicks on it (`id` is its
/// identity in the window); true when the slot holds a stack with a hover text.
bool paint_slot(const gui::Toolkit& ui, const pictures::Rect& rect, ImGuiID id,
                std::string_view view, std::uint16_t slot, const Scope& scope, const Paint& paint);

/// Whether any of the `count` slots of `view` from `first` (each at most 65535) holds a
/// stack with a hover text, as `paint_slot` would answer for one of them.
bool slot_has_hover(std::string_view view, std::uint16_t first, std::uint32_t count,
                    const Scope& scope, const Paint& paint);

/// Takes the server's shape of the shape editor `name` into `local` when it differs from
/// the one taken last (the player's chiselled shape then goes).
void adopt_shape(Local& local, std::string_view name,
                 const orrvik_core::ui::tree::Widget::ShapeEditor& editor);

/// The shape editor of node `index` in `rect`; never shows a hover text of its own.
void paint_shape_editor(const gui::Toolkit& ui, const pictures::Rect& rect,
                        const orrvik_core::ui::tree::Widget::ShapeEditor& editor,
                        std::string_view name, std::uint32_t index, const Scope& scope,
                        const Paint& paint);

/// Where a slot in the cell `cell` paints: its frame (the cell inset by 2 points), its icon
/// (the frame inset by 6 more) and the size of its count text.
struct SlotLayout {
  pictures::Rect frame;
  pictures::Rect icon;
  float text_size = 0;
};
SlotLayout slot_layout(const pictures::Rect& cell);

/// The hover text of `stack`: its name (a cut's materials joined with " + "), then its
/// whole blocks and nodes, then the mod's hover line for its material; none when a
/// material has no name.
std::optional<std::string> slot_hover_text(const orrvik_core::proto::StackDef& stack,
                                           const std::map<std::uint16_t, std::string>* names,
                                           const std::map<std::uint16_t, std::string>* lines);

/// A button with "◄" (`left`) or "►" filling `rect`, with its hover text; true when
/// primary-clicked in this frame.
bool turn_arrow(const gui::Toolkit& ui, const pictures::Rect& rect, ImGuiID id, bool left);

namespace detail {

/// What the toolkit sensed of a clickable rectangle in this frame.
struct Sensed {
  bool hovered = false;
  bool held = false;
  bool primary = false;       // released over it with the primary button, or activated by keys
  bool secondary = false;     // released over it with the secondary button
  bool double_click = false;  // a primary click that was the second of a double click
};

/// Registers `rect` as a clickable item `id` of the current window and senses it;
/// `overlapped` lets items submitted after it over the same place take the pointer.
Sensed sense(const pictures::Rect& rect, ImGuiID id, bool overlapped = false);

/// The font `style` asks for, falling back to the proportional family.
ImFont* font_of(const gui::Toolkit& ui, const fonts::Fonts* fonts,
                const orrvik_core::ui::tree::Style& style);
/// The style's text size clamped to 8..48, 14 without one.
float text_size_of(const orrvik_core::ui::tree::Style& style);

/// Shows `text` as the hover text of the item just added, unformatted.
void hover_text(std::string_view text);

}  // namespace detail

}  // namespace client::dialog
