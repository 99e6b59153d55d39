/*
 * Builds one frame's description of the open dialogs from the session's state, has the dialog host
 * draw it, and hands any raised events back to the session. Pictures, theme and item models are
 * resolved before drawing, since the frame only points at them. With no dialog open, just the
 * host's stored state is tidied.
 */
#include "client/dialog_session.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "client/app/app.h"
#include "client/dialog_host.h"
#include "client/gui/toolkit.h"

namespace client {

namespace {

/// The HUD's virtual screen height, and the most of it a reserve may keep.
constexpr float kHudUnits = 1080.0f;
constexpr float kMaxReserveUnits = 540.0f;
constexpr std::uint8_t kUiBus = 3;

}  // namespace

void draw_dialogs(gui::Toolkit& ui, app::App& session, std::optional<gui::TextureId> atlas) {
  // The state of dialogs closed since the last frame goes even when none is left open.
  if (session.screens.empty()) {
    session.dialog_host.retain_open(session.screens);
    return;
  }
  const ImVec2 screen = ImGui::GetMainViewport()->WorkSize;
  // Held in a local, like the art below, because the paint and frame carry plain pointers to these
  // until the draw is done.
  const std::shared_ptr<const app::IconMap> models = session.model_icons(ui);
  const std::map<std::string, pictures::Resolved> art = session.dialog_art(ui);
  const theme::ThemeArt theme_art =
      session.theme.dress(session.pictures.resolve_hashes(ui, session.theme.art()));
  dialog::Paint paint;
  paint.icons = {.atlas = atlas,
                 .tiles = &session.tile_map,
                 .flat = &session.icon_art.billboards,
                 .names = &session.material_names,
                 .flat_extra = &session.icon_art.items,
                 .models = models.get(),
                 .hover_lines = &session.hover_lines};
  paint.material_names = &session.material_names;
  paint.hover_lines = &session.hover_lines;
  dialog::Frame frame;
  frame.screens = &session.screens;
  frame.views = &session.views;
  frame.paint = paint;
  frame.screen_width = screen.x;
  frame.screen_height = screen.y;
  // The reserve scales with the screen: 270 units on a height of 720 keep 180, and the cap amounts
  // to half the height.
  frame.reserve =
      std::min(static_cast<float>(session.hud_reserve), kMaxReserveUnits) / kHudUnits * screen.y;
  frame.art = &art;
  frame.fonts = &session.fonts;
  frame.theme_art = &theme_art;
  std::vector<dialog::Raised> raised = session.dialog_host.draw(ui, frame);
  // One click sounds per frame, however many events were raised.
  if (raised.empty()) return;
  session.play_cue("engine:ui_click", kUiBus);
  session.raise_dialog_events(std::move(raised));
}

}  // namespace client
