// Model icons, fonts, theme and mod dialogs of the session.
#include "client/app/interface.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "client/app/app.h"
#include "client/dialog/dialog_host.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/looks/icon_bake.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "core/base/log.h"

namespace client::app {

namespace {

/// Skins are drawn small and exact: nearest texel both ways, clamped, no mipmaps.
constexpr gui::TextureOptions kSkinSampling{.magnify = gui::Filter::Nearest,
                                            .minify = gui::Filter::Nearest,
                                            .edges = gui::Edges::Clamp,
                                            .mipmaps = false};

/// A baked icon is a picture shown smaller than it was drawn: smoothed.
constexpr gui::TextureOptions kBakedSampling{.magnify = gui::Filter::Linear,
                                             .minify = gui::Filter::Linear,
                                             .edges = gui::Edges::Clamp,
                                             .mipmaps = false};

/// The model triangles `App::model_icons` makes into icons in one pass of the toolkit,
/// past the first model: one model at the caps (65,536 triangles, some 15 ms). A frame
/// that first shows many detailed models gets their icons over the next frames, each
/// drawn as its block until then, instead of all in one frame.
constexpr std::size_t kIconTrianglesPerPass = 65'536;

// The bus number draw_dialogs passes to play_cue along with the click.
constexpr std::uint8_t kUiBus = 3;

// Guards the texture upload and the bake in build_model_icon, which both take the skin's pixels.
// Braces widen the width first, so the product is formed in 64 bits and large dimensions cannot
// wrap around to a small size: a 64 by 64 image must hold exactly 16,384 entries.
bool whole_pixels(const texture::Image& image) {
  return image.pixels.size() == std::uint64_t{image.width} * image.height * 4;
}

}  // namespace

// Gives each material of block_models an icon, building at most one per model and sharing it among
// the materials that name that model. The published map is never changed in place: additions go
// into a copy that replaces the pointer, so a caller still holding the earlier map can go on
// reading it.
std::shared_ptr<const IconMap> App::model_icons(gui::Toolkit& ui) {
  // Built on the first icon of this call; later icons of the call go into the same copy.
  std::optional<IconMap> working;
  // The HUD and the dialogs both ask in one frame: the share is the frame's.
  if (icon_art.spent_in_pass != ui.pass()) {
    // The first call of a new pass resets the count; a second call in the same pass goes on from
    // what the first spent.
    icon_art.spent_in_pass = ui.pass();
    icon_art.spent = 0;
  }
  for (const auto& [material, model_id] : block_models.models) {
    if (icon_art.icons->contains(material)) continue;
    auto built = icon_art.by_model.find(model_id);
    if (built == icon_art.by_model.end()) {
      // The share is tested before a build, so the last model may overshoot it: at 65,000 spent, a
      // model of 60,000 triangles is still built and leaves 125,000. The loop goes on instead of
      // stopping because later materials may use a model already in by_model, which costs nothing.
      if (icon_art.spent >= kIconTrianglesPerPass) continue;
      auto icon = build_model_icon(ui, model_id, icon_art.spent);
      // Nothing is remembered about a model that gave no icon, so it is tried again on the next
      // call, when its mesh or skin may be there.
      if (!icon) continue;
      built = icon_art.by_model.emplace(model_id, std::move(icon)).first;
    }
    if (!working) working.emplace(*icon_art.icons);
    working->insert_or_assign(material, built->second);
  }
  if (working) icon_art.icons = std::make_shared<const IconMap>(std::move(*working));
  return icon_art.icons;
}

// Finds an earlier upload by comparing image pointers, not pixels, so two equal images decoded
// separately get a texture each. The name is used only when a new texture is registered; a shared
// one keeps the name of the model that came first.
std::shared_ptr<gui::TextureHandle> App::shared_upload(
    gui::Toolkit& ui, const std::string& name, const std::shared_ptr<const texture::Image>& skin) {
  // A file named by many model ids is one decoded image: its one upload serves them all.
  for (const auto& [other, handle] : icon_art.skin_textures) {
    // A texture can be listed under a model that has no skin entry; such a one cannot be matched
    // and is passed over.
    const auto other_skin = icon_art.skins.find(other);
    if (other_skin != icon_art.skins.end() && other_skin->second == skin) return handle;
  }
  return std::make_shared<gui::TextureHandle>(ui.register_texture(name, *skin, kSkinSampling));
}

// Returns null, with nothing spent, while the mesh or skin is absent or the skin's size does not
// fit its dimensions. Otherwise a mesh within kMostMeshTriangles is drawn with its skin as
// texture, and a larger one is baked once into a picture.
std::shared_ptr<const icons::ModelIcon> App::build_model_icon(gui::Toolkit& ui,
                                                              const std::string& model_id,
                                                              std::size_t& spent) {
  auto model = icon_art.models.find(model_id);
  auto skin = icon_art.skins.find(model_id);
  if (model == icon_art.models.end() || skin == icon_art.skins.end()) return nullptr;
  if (!whole_pixels(*skin->second)) return nullptr;
  // Charged by the source model's triangles, before the icon is made. The minimum of 1 makes even
  // a model without triangles count, so a long run of them also reaches the share.
  spent += std::max<std::size_t>(model->second->indices.size() / 3, 1);
  icons::ModelIcon mesh = icons::model_icon(*model->second, 0);
  const std::string name = fmt::format("model-icon:{}", model_id);
  if (mesh.indices.size() / 3 > icons::kMostMeshTriangles) {
    gui::TextureHandle picture =
        ui.register_texture(name, icons::bake(mesh, *skin->second), kBakedSampling);
    // Read before the handle is moved into baked. The icon carries only the id, so the handle must
    // stay stored there for as long as the icon is drawn.
    const gui::TextureId id = picture.id();
    icon_art.baked.insert_or_assign(model_id, std::move(picture));
    return std::make_shared<const icons::ModelIcon>(icons::picture_icon(id));
  }
  auto texture = icon_art.skin_textures.find(model_id);
  if (texture == icon_art.skin_textures.end()) {
    texture = icon_art.skin_textures.emplace(model_id, shared_upload(ui, name, skin->second)).first;
  }
  mesh.texture = texture->second->id();
  return std::make_shared<const icons::ModelIcon>(std::move(mesh));
}

// Undoes what model_icons cached for one model, so that its next call builds the icon afresh. Both
// the icon by model and the icons by material must go: model_icons skips a material that is still
// in the map.
void App::forget_model_icons(std::string_view model_id) {
  if (auto built = icon_art.by_model.find(model_id); built != icon_art.by_model.end()) {
    icon_art.by_model.erase(built);
  }
  if (auto picture = icon_art.baked.find(model_id); picture != icon_art.baked.end()) {
    icon_art.baked.erase(picture);
  }
  std::vector<std::uint16_t> drawn_as;
  for (const auto& [material, model] : block_models.models) {
    if (model == model_id) drawn_as.push_back(material);
  }
  const bool any_icon = std::ranges::any_of(
      drawn_as, [&](std::uint16_t material) { return icon_art.icons->contains(material); });
  // With no icon to remove, the map is neither copied nor replaced.
  if (!any_icon) return;
  IconMap copy = *icon_art.icons;
  for (std::uint16_t material : drawn_as) copy.erase(material);
  icon_art.icons = std::make_shared<const IconMap>(std::move(copy));
}

void install_fonts(gui::Toolkit& ui) {
  // The embedded font alone always builds; should it not, the toolkit keeps its atlas.
  (void)fonts::apply(ui, gui::go_mono(), {});
}

void install_mod_fonts(App& app, gui::Toolkit& ui) {
  if (!app.fonts.has_pending()) return;
  for (const std::string& name : app.fonts.install(ui, gui::go_mono())) {
    app.warn(fmt::format("font `{}` could not be loaded and its text will draw in the client's own",
                         name));
  }
}

// Applies the theme with the session's fonts, then resolves the pictures it names and returns them
// dressed for drawing.
theme::ThemeArt App::wear_theme(gui::Toolkit& ui) {
  theme.apply(ui, fonts);
  const std::vector<theme::Hash> art = theme.art();
  return theme.dress(pictures.resolve_hashes(ui, art));
}

// Takes the server's word on one dialog: no screen closes the form, a screen opens or updates it.
void App::adopt_dialog(std::string form, std::optional<dialog::Screen> screen) {
  if (!screen) {
    // The close that was asked for has now happened, so the request is settled; one for another
    // form stays.
    if (close_asked == form) close_asked.reset();
    screens.erase(form);
    return;
  }
  // An update keeps the stored name and replaces the tree.
  const bool opening = !screens.contains(form);
  // Only a new form is held to the count; an update of an open one passes even when the limit is
  // reached.
  if (opening && screens.size() >= kMaxOpenDialogs) {
    // The flag is set as it is read, so later refusals stay silent while it remains set.
    if (!std::exchange(cap_notes.dialogs, true)) {
      orrvik_core::log::warn(orrvik_core::log::Target{"client::app"},
                             "the server keeps too many dialogs open; further ones are not shown",
                             {{"form", form}, {"most", std::uint64_t{kMaxOpenDialogs}}});
    }
    return;
  }
  if (auto admitted = dialog::admit(screens, form, std::move(*screen)); !admitted) {
    const std::string text = admitted.error().message();
    // One subject for all: the form names are the server's to vary.
    if (auto line = refused_dialogs.note("over the open limits", text,
                                         orrvik_core::log::Repeats::Clock::now())) {
      orrvik_core::log::warn(orrvik_core::log::Target{"client::app"}, *line, {{"form", form}});
    }
    return;
  }
  // Holds one form only: of several opened before tell_opened_dialog runs, the last is told.
  if (opening) untold_dialog = std::move(form);
}

// Empties untold_dialog as it reads it, so an opening is logged at most once, and not at all when
// the repeat filter gives no line.
void App::tell_opened_dialog() {
  const auto form = std::exchange(untold_dialog, std::nullopt);
  if (!form) return;
  if (auto line = opened_dialogs.note("a dialog opened", "a dialog opened",
                                      orrvik_core::log::Repeats::Clock::now())) {
    orrvik_core::log::info(orrvik_core::log::Target{"client::app"}, *line, {{"form", *form}});
  }
}

// Forms whose pictures resolve to nothing get no entry, so a reader must allow for a missing form.
std::map<std::string, pictures::Resolved> App::dialog_art(gui::Toolkit& ui) {
  std::map<std::string, pictures::Resolved> art;
  for (const auto& [form, screen] : screens) {
    const auto hashes = screen.tree.content();
    auto resolved = pictures.resolve_hashes(ui, hashes);
    if (!resolved.empty()) art.emplace(form, std::move(resolved));
  }
  return art;
}

void App::raise_dialog_events(std::vector<dialog::Raised> events) {
  // The inner minimum keeps the unsigned subtraction from wrapping. With room for 3 and 5 events
  // given, the first 3 are queued and the last 2 dropped.
  const std::size_t room = dialog::kMaxRaised - std::min(raised_events.size(), dialog::kMaxRaised);
  const std::size_t taken = std::min(room, events.size());
  raised_events.insert(
      raised_events.end(), std::make_move_iterator(events.begin()),
      std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(taken)));
}

// Queues a Closed event for the last entry of screens and leaves the entry in place; adopt_dialog
// erases it when the form comes without a screen. False means no dialog was open.
bool App::close_top_dialog() {
  if (screens.empty()) return false;
  std::vector<dialog::Raised> closed;
  closed.push_back(dialog::Raised{
      .form = screens.rbegin()->first,
      .event = orrvik_core::proto::DialogEvent{orrvik_core::proto::DialogEvent::Closed{}}});
  raise_dialog_events(std::move(closed));
  return true;
}

// Empties the queue before sending, so events that cannot go, for want of a connection, are
// dropped and not kept for later.
void App::flush_dialog_events() {
  std::vector<dialog::Raised> pending = std::exchange(raised_events, {});
  for (dialog::Raised& raised : pending) {
    const bool closing =
        std::holds_alternative<orrvik_core::proto::DialogEvent::Closed>(raised.event.value);
    // A Closed event goes out even if its form has left screens; other events mean nothing without
    // their dialog.
    if (!closing && !screens.contains(raised.form)) continue;
    if (!connection) continue;
    connection->send(net::Command{net::Command::DialogEvent{.form = std::move(raised.form),
                                                            .event = std::move(raised.event)}});
  }
}

void draw_dialogs(App& session, gui::Toolkit& ui, std::optional<gui::TextureId> atlas,
                  float reserve, const theme::ThemeArt& theme_art) {
  // The state of dialogs closed since the last frame goes even when none is left open.
  if (session.screens.empty()) {
    session.dialog_host.retain_open(session.screens);
    return;
  }
  const ImVec2 screen = ImGui::GetMainViewport()->WorkSize;
  // Paint gets a bare pointer into this map, so the shared pointer must live until draw returns.
  // The same holds for art, whose address goes into the frame.
  const std::shared_ptr<const IconMap> models = session.model_icons(ui);
  const std::map<std::string, pictures::Resolved> art = session.dialog_art(ui);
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
  frame.reserve = reserve;
  frame.art = &art;
  frame.fonts = &session.fonts;
  frame.theme_art = &theme_art;
  std::vector<dialog::Raised> raised = session.dialog_host.draw(ui, frame);
  if (raised.empty()) return;
  // One click however many events the frame raised; they then wait for flush_dialog_events.
  session.play_cue("engine:ui_click", kUiBus);
  session.raise_dialog_events(std::move(raised));
}

}  // namespace client::app
