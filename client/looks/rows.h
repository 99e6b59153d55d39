// Rows the client's own menus share: the front menu's tabs and the in-world settings sheet
// draw their checkboxes, drop-downs, sliders and mod-setting rows with these. Texts that
// come from mods and from the world list are drawn whole: none of them is handed to the
// toolkit as a label, where a "##" or a "%" in it would change what shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/looks/pictures.h"

namespace client::gui {
class Toolkit;
}

namespace client::rows {

/// Where each labelled widget of the last frame was drawn (tests click by label).
using Seen = std::map<std::string, pictures::Rect, std::less<>>;

/// Records where the last item was drawn under `label` when `seen` is set.
void remember(Seen* seen, std::string_view label);
/// A selectable row showing `text`, across the available width or just as wide as the text.
bool text_selectable(std::string_view text, bool selected, bool full_width);
/// A checkbox followed by `text`, with `hover` as hover text when not empty; a click on
/// either flips `value`. Answers whether it did. The caller pushes an id that tells it apart.
bool text_checkbox(std::string_view text, bool& value, Seen* seen, std::string_view hover = {});
/// A combo box showing the option at `current` (an empty text when none) and listing
/// `options`, recorded under `key`; answers the position picked this frame (also the one
/// already shown). The caller pushes the key as the id.
std::optional<std::size_t> option_combo(std::string_view key, std::optional<std::size_t> current,
                                        std::span<const std::string> options, Seen* seen);
/// A checkbox bound to `value`, recorded under its label; true when it changed it.
bool bound_checkbox(const char* label, bool& value, Seen* seen);
/// A slider over whole numbers from `low` to `high` bound to `value`, recorded under its
/// label; true when it changed it.
bool whole_slider(const char* label, std::uint8_t& value, std::uint8_t low, std::uint8_t high,
                  Seen* seen);

/// A mod's option or setting as a row shows it.
struct SettingEntry {
  std::string_view name;
  std::string_view description;  // may be empty
  std::span<const std::string> options;
  bool choice = false;  // a drop-down of `options`; else a checkbox
};

/// One option's or setting's row under the identity `key`: a checkbox labelled with the
/// name writing 1 or 0 into `value`, or the name and a drop-down showing the option at
/// `current`; then, when there is one, the description indented and dimmed. Answers the
/// drop-down's position picked this frame.
std::optional<std::size_t> setting_row(const gui::Toolkit& ui, const SettingEntry& entry,
                                       std::string_view key, std::uint32_t& value,
                                       std::optional<std::size_t> current, Seen* seen);

}  // namespace client::rows
