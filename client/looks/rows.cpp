/*
 * Draws menu rows with ImGui and reports clicks to the caller. setting_row pushes the key as id
 * and picks either text_checkbox or a name followed by option_combo, whose list is made of
 * text_selectable rows. Outside texts are drawn separately from widgets that carry fixed hidden
 * labels, so the ids pushed around them are what tells such widgets apart. Rectangles go through
 * remember, which reads ImGui's last item and so must directly follow the item it records.
 */
#include "client/looks/rows.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "client/gui/toolkit.h"
#include "client/looks/theme.h"

namespace client::rows {

namespace {

/// A name with its description as hover text, the row going on beside it.
void name_label(std::string_view name, std::string_view description) {
  // Lowers the text to the baseline of the framed combo box that follows on the same line.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(name.data(), name.data() + name.size());
  if (!description.empty() && ImGui::IsItemHovered()) {
    // The description is passed as an argument with its length, so a "%" in it is not read as a
    // format and it needs no terminator.
    ImGui::SetTooltip("%.*s", static_cast<int>(description.size()), description.data());
  }
  ImGui::SameLine();
}

}  // namespace

void remember(Seen* seen, std::string_view label) {
  if (seen == nullptr) return;
  const ImVec2 low = ImGui::GetItemRectMin();
  const ImVec2 high = ImGui::GetItemRectMax();
  // A repeated label overwrites the earlier rectangle, so the last item drawn under it counts.
  seen->insert_or_assign(std::string(label), pictures::Rect{low.x, low.y, high.x, high.y});
}

// An invisible-labelled Selectable gives the click and highlight, and the text is painted over it.
// The label is the same on every call, so the caller must push an id for each row.
bool text_selectable(std::string_view text, bool selected, bool full_width) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // A width of 0 makes Selectable span the available width. The false argument measures the text
  // past a "##" too.
  const float width = full_width ? 0.0f : ImGui::CalcTextSize(begin, end, false).x;
  const bool clicked =
      ImGui::Selectable("##text", selected, 0, ImVec2(width, ImGui::GetTextLineHeight()));
  if (ImGui::IsItemVisible()) {
    ImGui::GetWindowDrawList()->AddText(ImGui::GetItemRectMin(), ImGui::GetColorU32(ImGuiCol_Text),
                                        begin, end);
  }
  return clicked;
}

bool text_checkbox(std::string_view text, bool& value, Seen* seen, std::string_view hover) {
  bool changed = ImGui::Checkbox("##box", &value);
  // Hover and rectangle are taken from the box here, before the text becomes the last item; seen
  // thus holds the box alone.
  bool hovered = ImGui::IsItemHovered();
  remember(seen, text);
  ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  hovered = hovered || ImGui::IsItemHovered();
  // Text does not react to clicks by itself, so a click on it is turned into the same flip the box
  // makes.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    value = !value;
    changed = true;
  }
  if (hovered && !hover.empty()) {
    ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  }
  return changed;
}

std::optional<std::size_t> option_combo(std::string_view key, std::optional<std::size_t> current,
                                        std::span<const std::string> options, Seen* seen) {
  constexpr float kComboWidth = 180.0f;
  std::optional<std::size_t> picked;
  ImGui::SetNextItemWidth(kComboWidth);
  // The preview and the list are drawn as text, so an option holding "##" shows whole.
  if (ImGui::BeginCombo("##combo", nullptr, ImGuiComboFlags_CustomPreview)) {
    for (std::size_t i = 0; i < options.size(); ++i) {
      // The index keeps options with equal texts apart.
      ImGui::PushID(static_cast<int>(i));
      if (text_selectable(options[i], current == i, false)) picked = i;
      remember(seen, options[i]);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  // After EndCombo the combo box is the last item again, so the key gets its rectangle and not an
  // option's.
  remember(seen, key);
  // Needs the CustomPreview flag given above and must come after the combo's block. A missing or
  // out-of-range current leaves the preview blank.
  if (ImGui::BeginComboPreview()) {
    if (current && *current < options.size()) {
      const std::string& shown = options[*current];
      ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
      remember(seen, shown);
    }
    ImGui::EndComboPreview();
  }
  return picked;
}

bool bound_checkbox(const char* label, bool& value, Seen* seen) {
  const bool changed = ImGui::Checkbox(label, &value);
  remember(seen, label);
  return changed;
}

bool whole_slider(const char* label, std::uint8_t& value, std::uint8_t low, std::uint8_t high,
                  Seen* seen) {
  // AlwaysClamp also holds numbers typed into the slider to the range from low to high.
  const bool changed = ImGui::SliderScalar(label, ImGuiDataType_U8, &value, &low, &high, "%d",
                                           ImGuiSliderFlags_AlwaysClamp);
  remember(seen, label);
  return changed;
}

std::optional<std::size_t> setting_row(const gui::Toolkit& ui, const SettingEntry& entry,
                                       std::string_view key, std::uint32_t& value,
                                       std::optional<std::size_t> current, Seen* seen) {
  std::optional<std::size_t> picked;
  // The identity comes from the key alone, so rows of equal names keep their own popups.
  ImGui::PushID(key.data(), key.data() + key.size());
  if (!entry.choice) {
    // Any nonzero value shows as checked and is rewritten only on a click: 5 stays 5 until then
    // and becomes 0. In the drop-down branch value is left alone, and the caller stores the
    // returned position.
    bool on = value != 0;
    if (text_checkbox(entry.name, on, seen, entry.description)) value = on ? 1 : 0;
  } else {
    name_label(entry.name, entry.description);
    picked = option_combo(key, current, entry.options, seen);
  }
  if (!entry.description.empty()) {
    ImGui::Indent();
    theme::secondary(ui, entry.description);
    remember(seen, entry.description);
    ImGui::Unindent();
  }
  ImGui::PopID();
  return picked;
}

}  // namespace client::rows
