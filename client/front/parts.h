// Small drawing pieces the front menu's tabs share. Texts that come from mods and from the
// world list are drawn whole: none of them is handed to the toolkit as a label, where a
// "##" in it would hide the rest.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/front/front.h"

namespace client::front::parts {

/// The width of the menus' single-line text fields, in points.
inline constexpr float kFieldWidth = 220.0f;

/// Records where the last item was drawn under `label` when `seen` is set.
void remember(Seen* seen, std::string_view label);
/// A selectable row showing `text`, across the available width or just as wide as the text.
bool text_selectable(std::string_view text, bool selected, bool full_width);
/// A checkbox followed by `text`, with `hover` as hover text when not empty; a click on
/// either flips `value`. Answers whether it did. The caller pushes an id that tells it apart.
bool text_checkbox(std::string_view text, bool& value, Seen* seen, std::string_view hover = {});
/// A combo box showing the option at `current` (an empty text when none) and listing
/// `options`, recorded under `key`; answers the position picked this frame. The caller
/// pushes the key as the id.
std::optional<std::size_t> option_combo(std::string_view key, std::optional<std::size_t> current,
                                        std::span<const std::string> options, Seen* seen);

}  // namespace client::front::parts
