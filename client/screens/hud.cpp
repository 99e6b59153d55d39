/*
 * Draws one frame of the in-world screen and hands what the player did in its pages back to the
 * session. draw_hud first notes which pages are open, then draws the sheets, dialogs and chat as
 * windows, each applying its outcome to the session right after it is drawn. After that it runs
 * the HUD scripts and, if the HUD is visible, paints their command list on the background draw
 * list. The commands use virtual units: space_of derives one scale from the screen height, and the
 * painting helpers multiply by it to get points. The flags in the session are the state that
 * carries from one frame to the next.
 */
#include "client/screens/hud.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>
#include <utility>
#include <variant>

#include "client/app/app.h"
#include "client/app/interface.h"
#include "client/gui/toolkit.h"
#include "client/looks/chat.h"
#include "client/looks/panel.h"
#include "client/screens/settings_sheet.h"
#include "core/script/hud_vm/hud_vm.h"

namespace client {

namespace hud {

namespace hf = orrvik_core::hud::frame;

namespace {

constexpr float kUnits = static_cast<float>(hf::kScreenHeight);
constexpr ImU32 kPlaceholder = IM_COL32(200, 0, 200, 255);
constexpr ImU32 kBlack = IM_COL32(0, 0, 0, 255);
constexpr ImU32 kIconOutline = IM_COL32(0, 0, 0, 120);
constexpr ImU32 kCrossShadow = IM_COL32(0, 0, 0, 160);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr float kIconRounding = 2.0f;

// Both axes use the same scale, so shapes keep their proportions at any aspect ratio.
ImVec2 at(const hf::Point& point, float s) {
  return ImVec2(static_cast<float>(point.x) * s, static_cast<float>(point.y) * s);
}

/// A box of `w` × `h` units from the anchored point, in points.
std::pair<ImVec2, ImVec2> box(const hf::Point& point, double w, double h, float s) {
  // The far corner is added up in units before scaling, so two boxes that meet at the same unit
  // coordinate also meet at the same point on screen.
  const ImVec2 low = at(point, s);
  const ImVec2 high = at(hf::Point{point.x + w, point.y + h}, s);
  return {low, high};
}

/// An outline `width` points wide lying inside the box's edge.
void inner_outline(ImDrawList& list, ImVec2 low, ImVec2 high, ImU32 colour, float width,
                   float rounding) {
  const float half = width / 2;
  list.AddRect(ImVec2(low.x + half, low.y + half), ImVec2(high.x - half, high.y - half), colour,
               rounding, 0, width);
}

}  // namespace

// The height alone sets the scale and the width follows from it. A 2560 × 1440 area gives s = 1440
// / 1080 = 1.333 and a width of 2560 / 1.333 = 1920 units. With a height of zero or less the width
// is 0, which avoids the division.
Space space_of(float width, float height) {
  const float s = height / kUnits;
  return Space{.s = s, .width = s > 0 ? static_cast<double>(width) / s : 0.0};
}

// Every colour with zero alpha becomes the single value 0; ImGui's draw list skips shapes whose
// colour has no alpha.
ImU32 colour_of(hf::Colour colour) {
  if (colour.a() == 0) return IM_COL32(0, 0, 0, 0);
  return IM_COL32(colour.r(), colour.g(), colour.b(), colour.a());
}

// Scales the reserve like any other virtual length: 270 units on a screen 720 points high are 270
// / 1080 * 720 = 180 points. The result stays between 0 and the height, so 2160 units there give
// 720. Raising a negative height to 0 keeps the clamp's upper bound from falling below its lower
// one, which std::clamp does not allow.
float reserve_points(std::uint16_t reserve, float height, bool hud_visible) {
  if (!hud_visible) return 0;
  return std::clamp(static_cast<float>(reserve) / kUnits * height, 0.0f, std::max(height, 0.0f));
}

// Picks the painting by the command's type at compile time; a type without a branch paints
// nothing. The list is dereferenced at once and must be set, while the art and the icons may be
// null and then have a fallback. Clipping to the screen is left to the caller.
void paint_command(const Painter& painter, const hf::Command& command, const Space& space) {
  ImDrawList& list = *painter.list;
  const float s = space.s;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // The anchor is resolved against the virtual width, which changes with the aspect ratio,
        // so this needs the same space that supplied the scale.
        const hf::Point point = hf::place(c.anchor, c.x, c.y, space.width);
        if constexpr (std::is_same_v<C, hf::Text>) {
          if (c.text.empty()) return;
          // The font size scales with the positions: text of 24 units is 12 points high at s =
          // 0.5. The end pointer is passed along, so the length ends the text and not a
          // terminator.
          list.AddText(painter.font, static_cast<float>(c.size) * s, at(point, s),
                       colour_of(c.colour), c.text.data(), c.text.data() + c.text.size());
        } else if constexpr (std::is_same_v<C, hf::Rect>) {
          const auto [low, high] = box(point, c.w, c.h, s);
          list.AddRectFilled(low, high, colour_of(c.colour));
        } else if constexpr (std::is_same_v<C, hf::Image>) {
          const auto [low, high] = box(point, c.w, c.h, s);
          // Without resolved art, or when the art has no picture for this hash, the result is
          // empty and the placeholder below is painted instead.
          const std::optional<pictures::Drawable> picture =
              painter.art != nullptr ? painter.art->get(c.hash) : std::nullopt;
          if (picture) {
            pictures::paint(list, picture->texture, pictures::Rect{low.x, low.y, high.x, high.y});
          } else {
            // A missing picture still shows its place and size, as a magenta box with a black
            // outline one unit wide.
            list.AddRectFilled(low, high, kPlaceholder);
            inner_outline(list, low, high, kBlack, s, 0);
          }
        } else if constexpr (std::is_same_v<C, hf::Bar>) {
          const auto [low, high] = box(point, c.w, c.h, s);
          list.AddRectFilled(low, high, colour_of(c.background));
          // The fill counts in thousandths and is capped at 1000, so the bar cannot grow past its
          // background. With w = 200, a fill of 250 gives 50 units and a fill of 1500 gives the
          // full 200.
          const double filled = static_cast<double>(c.w) * std::min<std::uint16_t>(c.fill, 1000) /
                                1000.0;
          const auto [fill_low, fill_high] = box(point, filled, c.h, s);
          list.AddRectFilled(fill_low, fill_high, colour_of(c.colour));
        } else if constexpr (std::is_same_v<C, hf::Icon>) {
          const auto [low, high] = box(point, c.size, c.size, s);
          // Without icons only the outline below appears, so the slot stays visible.
          if (painter.icons != nullptr) {
            painter.icons->paint_stack(list, pictures::Rect{low.x, low.y, high.x, high.y},
                                       c.material, c.shape, c.cells);
          }
          // Painted after the stack so that the icon does not cover its own outline.
          inner_outline(list, low, high, kIconOutline, s, kIconRounding);
        }
      },
      command);
}

// Each arm runs from 3s to 10s away from the centre, which leaves an open gap 6s across in the
// middle.
void paint_crosshair(ImDrawList& list, ImVec2 centre, float s) {
  const auto arms = [&](ImU32 colour, float width) {
    const float near = 3 * s;
    const float far = 10 * s;
    list.AddLine(ImVec2(centre.x - far, centre.y), ImVec2(centre.x - near, centre.y), colour, width);
    list.AddLine(ImVec2(centre.x + near, centre.y), ImVec2(centre.x + far, centre.y), colour, width);
    list.AddLine(ImVec2(centre.x, centre.y - far), ImVec2(centre.x, centre.y - near), colour, width);
    list.AddLine(ImVec2(centre.x, centre.y + near), ImVec2(centre.x, centre.y + far), colour, width);
  };
  // The wider shadow must come first. The white arms then cover its middle third and leave a dark
  // border s wide along both sides, which keeps the cross readable on bright ground.
  arms(kCrossShadow, 3 * s);
  arms(kWhite, s);
}

}  // namespace hud

namespace hud_screen {
namespace {

constexpr ImU32 kLightYellow = IM_COL32(255, 255, 224, 255);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kOverlayFill = IM_COL32(0, 0, 0, 160);
constexpr float kOverlayCorner = 8.0f;
constexpr float kOverlayMargin = 6.0f;
constexpr float kEnteringRise = 24.0f;

// Shared by the windows that size themselves to their content. They leave no entry in ImGui's
// settings file, and their appearing does not take the focus from another window, such as a chat
// being typed in.
constexpr ImGuiWindowFlags kArea = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoFocusOnAppearing;

/// `text` as a label in `colour`.
void coloured(std::string_view text, ImU32 colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

/// The heading "Entering" over the domain's name, centred on each other.
void entering(const gui::Toolkit& ui, const std::string& name, const HudFrame& frame) {
  ImGui::SetNextWindowPos(ImVec2(frame.screen[0] / 2, frame.screen[1] / 2 - kEnteringRise),
                          ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
  if (ImGui::Begin("entering", nullptr, kArea | ImGuiWindowFlags_NoInputs)) {
    constexpr std::string_view kEntering = "Entering";
    float heading_width = 0;
    {
      // Text is measured with the current font, so the heading is measured inside its style scope
      // and the name outside it, just as each is drawn below.
      gui::TextStyleScope style(ui, gui::TextStyle::Heading);
      heading_width = ImGui::CalcTextSize(kEntering.data(), kEntering.data() + kEntering.size()).x;
    }
    const float name_width = ImGui::CalcTextSize(name.data(), name.data() + name.size()).x;
    // The wider line sets the column and the narrower one is shifted by half the difference: a
    // heading of 120 points over a name of 80 moves the name 20 points to the right.
    const float column = std::max(heading_width, name_width);
    const float left = ImGui::GetCursorPosX();
    {
      gui::TextStyleScope style(ui, gui::TextStyle::Heading);
      ImGui::SetCursorPosX(left + (column - heading_width) / 2);
      ImGui::TextUnformatted(kEntering.data(), kEntering.data() + kEntering.size());
    }
    ImGui::SetCursorPosX(left + (column - name_width) / 2);
    ImGui::TextUnformatted(name.data(), name.data() + name.size());
  }
  // ImGui requires End after every Begin, also when Begin returned false, so this stands outside
  // the condition.
  ImGui::End();
  ImGui::PopStyleColor();
}

/// The pause menu's sheet and its answers, applied in order.
void pause_sheet(const gui::Toolkit& ui, app::App& session, const theme::ThemeArt& art,
                 float reserve, rows::Seen* seen) {
  const config::Config& config = session.config;
  // A sheet that is not drawn this frame answers what is stored.
  MenuOutcome menu{.ui_scale = std::nullopt,
                   .hud_visible = config.hud_visible,
                   .debug_overlay = config.debug_overlay,
                   .settings = false,
                   .leave = false};
  const bool resume = panel::sheet_with(
      ui,
      panel::Sheet{.title = "Paused",
                   .reserve = reserve,
                   .art = &art,
                   .back = "Resume",
                   .heading = "Paused"},
      [&] {
        // The held scale lives in the session because a drag of the slider lasts over many frames,
        // while the outcome is rebuilt in each one.
        menu = draw_menu(ui,
                         MenuInput{.lan_address = session.lan_address,
                                   .ui_scale = config.ui_scale,
                                   .hud_visible = config.hud_visible,
                                   .debug_overlay = config.debug_overlay,
                                   .art = &art},
                         session.scale_held, seen);
      });
  // The menu is drawn from the live config and only reports choices. They are applied once the
  // sheet is finished, so the drawing sees the same values throughout.
  apply_menu(session, menu, resume);
}

/// The settings sheet and its requests, applied in order.
void settings_sheet(const gui::Toolkit& ui, app::App& session, const theme::ThemeArt& art,
                    float reserve, rows::Seen* seen) {
  // The prompt is drawn from this copy; apply_settings changes the session's own value only after
  // the sheet is done.
  const std::optional<std::string> pending = session.pending_capture;
  SettingsRequests requests;
  const bool back = panel::sheet_with(ui,
                                      panel::Sheet{.title = "Controls and audio",
                                                   .reserve = reserve,
                                                   .art = &art,
                                                   .back = "Back",
                                                   .heading = "Controls and audio"},
                                      [&] { requests = draw_settings(ui, session, pending, art, seen); });
  apply_settings(session, std::move(requests), back);
}

/// The chat panel for this frame, and what the player did in it.
void chat_panel(const gui::Toolkit& ui, app::App& session) {
  // An open chat shows its whole list of lines at full opacity, a closed one just those still
  // fading, each with its own opacity. A closed chat with none left returns before drawing, and
  // then the focus flag is not consumed either.
  chat::ChatView view;
  if (session.chat_open) {
    for (const chat::Line& line : session.chat.lines()) view.lines.emplace_back(line.text, 1.0f);
  } else {
    const auto visible = session.chat.fading(session.now());
    if (visible.empty()) return;
    for (const auto& [text, opacity] : visible) view.lines.emplace_back(text, opacity);
  }
  view.input = &session.chat_input;
  view.open = session.chat_open;
  // Reading the flag also clears it, so the focus is asked for in a single frame and not taken
  // again on each later one.
  view.focus = std::exchange(session.chat_focus, false);
  const chat::ChatOutcome outcome = chat::draw(ui, view);
  // Submitting takes precedence if both are reported. Cancelling closes the chat and throws away
  // the typed text.
  if (outcome.submitted) {
    session.send_chat();
  } else if (outcome.cancelled) {
    session.chat_open = false;
    session.chat_focus = false;
    session.chat_input.clear();
  }
}

/// The HUD scripts' drawings and the crosshair, on the background layer.
void scripts_and_crosshair(gui::Toolkit& ui, app::App& session, const HudFrame& frame) {
  const hud::Space space = hud::space_of(frame.screen[0], frame.screen[1]);
  const pictures::Resolved art = session.hud_art(ui);
  ImDrawList& list = *ImGui::GetBackgroundDrawList();
  // The last argument is false, so this rectangle replaces the current clip instead of being
  // intersected with it. Whatever a script places beyond the screen is cut off.
  list.PushClipRect(ImVec2(0, 0), ImVec2(frame.screen[0], frame.screen[1]), false);
  bool crosshair = true;
  if (session.hud_vm) {
    // Kept in a local for the whole block, because the icon view below holds just the raw pointer.
    const std::shared_ptr<const app::IconMap> models = session.model_icons(ui);
    const icons::Icons view{.atlas = frame.atlas,
                            .tiles = &session.tile_map,
                            .flat = &session.icon_art.billboards,
                            .names = &session.material_names,
                            .flat_extra = &session.icon_art.items,
                            .models = models.get(),
                            .hover_lines = nullptr};
    const hud::Painter painter{.list = &list,
                               .font = ui.family(gui::kProportional),
                               .art = &art,
                               .icons = &view};
    const orrvik_core::hud::frame::Frame& drawn = session.hud_vm->frame();
    // Commands are painted in list order, so a later one covers an earlier one where they overlap.
    for (const auto& command : drawn.commands) hud::paint_command(painter, command, space);
    // A script's frame can hide the built-in crosshair. Without a script machine nothing can, and
    // it stays on.
    crosshair = !drawn.hidden.contains(orrvik_core::hud::frame::Builtin::Crosshair);
  }
  // Comes after the commands, so the crosshair lies on top of what the scripts drew.
  if (crosshair) {
    hud::paint_crosshair(list, ImVec2(frame.screen[0] / 2, frame.screen[1] / 2), space.s);
  }
  list.PopClipRect();
}

// Stays away when there are no lines or warnings and the player has joined; not having joined is
// enough to show it. The wrap position counts from the window's left edge: on a screen 800 points
// wide it is 800 - 16 - 6 = 778, which with the 8-point corner and 6 points of padding ends the
// panel at 792. The floor of 1 matters because ImGui reads 0 and negative positions as other wrap
// modes.
void overlay(const HudFrame& frame) {
  if (frame.debug_lines.empty() && frame.warnings.empty() && frame.joined) return;
  ImGui::SetNextWindowPos(ImVec2(kOverlayCorner, kOverlayCorner), ImGuiCond_Always);
  // Begin reads the padding, border and background, so they are pushed before it and popped after
  // End.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kOverlayMargin, kOverlayMargin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kOverlayFill);
  if (ImGui::Begin("overlay", nullptr, kArea | ImGuiWindowFlags_NoInputs)) {
    // Lines wrap inside the screen: the panel never runs past its right edge.
    ImGui::PushTextWrapPos(std::max(frame.screen[0] - 2 * kOverlayCorner - kOverlayMargin, 1.0f));
    for (const std::string& line : frame.debug_lines) coloured(line, kWhite);
    if (!frame.joined) coloured("joining\u2026", kLightYellow);
    for (const std::string& warning : frame.warnings) coloured(warning, kLightYellow);
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

}  // namespace
}  // namespace hud_screen

// Must run inside a toolkit frame already begun on ui. The windows lie above the scripts' drawings
// whatever the call order, since those go on the background list.
void draw_hud(gui::Toolkit& ui, app::App& session, const HudFrame& frame) {
  using namespace hud_screen;
  // The pages as they stood before this frame: a page opened in it shows from the next.
  const bool paused = session.menu_open;
  const bool settings_page = session.settings_open;
  const float reserve =
      hud::reserve_points(session.hud_reserve, frame.screen[1], session.config.hud_visible);

  if (session.entering) entering(ui, *session.entering, frame);

  app::install_mod_fonts(session, ui);
  const theme::ThemeArt art = session.wear_theme(ui);

  // One sheet at a time: the settings page stands in for the pause sheet, whose "Settings"
  // led there and to which its "Back" returns.
  if (paused && !settings_page) pause_sheet(ui, session, art, reserve, frame.seen);
  if (settings_page) settings_sheet(ui, session, art, reserve, frame.seen);

  app::draw_dialogs(session, ui, frame.atlas, reserve, art);

  chat_panel(ui, session);

  // Scripts run even while the HUD is hidden, and only their painting is skipped. The call comes
  // before the painting, which reads the script machine's frame.
  session.run_hud_scripts();
  if (session.config.hud_visible) scripts_and_crosshair(ui, session, frame);

  // Not tied to the HUD setting: debug lines and warnings still show while the HUD is hidden.
  overlay(frame);
}

}  // namespace client
