// The server's tables and assets as the drain loop applies them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/gui/textures.h"
#include "client/gui/toolkit.h"
#include "client/net/events.h"
#include "core/base/log.h"
#include "core/ui/tree.h"
#include "tests/client/app/event_session.h"

namespace client::app {
namespace tables_test {

using event_test::EventSession;
using net::Event;

namespace proto = orrvik_core::proto;

// The mod defaults to "tools" whatever prefix the id carries, so `action("engine:steal", "KeyJ")`
// is an action from a mod that asks for an id in the engine's namespace.
proto::ActionDef action(std::string id, std::string key, std::string mod = "tools") {
  return proto::ActionDef{.action_id = std::move(id),
                          .action_description = "does things",
                          .action_mod_id = std::move(mod),
                          .action_default_key = std::move(key)};
}

// The id and the mod are filled in and the other fields keep their defaults, because the tests
// tell settings apart by id alone.
proto::SettingDef setting(std::string id) {
  proto::SettingDef s;
  s.setting_id = std::move(id);
  s.setting_mod = "m";
  return s;
}

// One opaque RGBA pixel, four bytes in all. The red value tells one picture from another, and the
// four bytes are the unit in which the picture tests count their room.
texture::Image pixel(std::uint8_t red) {
  return texture::Image{1, 1, {red, 0, 0, 255}};
}

TEST(ServerTables, ActionsAreRegisteredWithTheirDefaultsAndRefusalsLogged) {
  EventSession session;
  orrvik_core::log::Capture capture;
  // One table carries four cases: no key, a key name that does not parse, an id in the engine's
  // namespace and a plain good entry. A bad entry must not stop the ones after it, which is why
  // the good one comes last.
  ASSERT_TRUE(session.pump(
      Event::Actions{{action("tools:plain", ""), action("tools:odd", "KeyQQ"),
                      action("engine:steal", "KeyJ"), action("tools:keyed", "KeyJ")}}));
  const input::Actions& actions = session.app->actions;

  const input::Action* plain = actions.find("tools:plain");
  ASSERT_NE(plain, nullptr);
  // An empty key means the mod asked for no default, so the action is registered unbound.
  EXPECT_FALSE(plain->default_input.has_value());
  EXPECT_EQ(plain->source, input::Source::mod("tools"));
  EXPECT_EQ(plain->label, "does things");

  const input::Action* odd = actions.find("tools:odd");
  ASSERT_NE(odd, nullptr);
  EXPECT_FALSE(odd->default_input.has_value());
  EXPECT_EQ(capture.count("warning a mod asked for a default key this client does not know "
                          "action=tools:odd key=KeyQQ"),
            1u);
  // The shorter text is counted over the whole log. One match in total shows that the empty key of
  // `tools:plain` did not raise the warning as well.
  EXPECT_EQ(capture.count("default key this client does not know"), 1u);

  EXPECT_EQ(actions.find("engine:steal"), nullptr);
  EXPECT_EQ(capture.count("warning a server's action was refused err="), 1u);
  const input::Action* keyed = actions.find("tools:keyed");
  ASSERT_NE(keyed, nullptr);
  EXPECT_EQ(keyed->default_input, input::parse_key("KeyJ"));
  // `engine:steal` asked for KeyJ too, but a refused action must take no part in the search for
  // shared defaults.
  EXPECT_EQ(capture.count("both on the same key by default"), 0u);
}

TEST(ServerTables, ActionsSharingADefaultAreNamedInOrder) {
  EventSession session;
  orrvik_core::log::Capture capture;
  ASSERT_TRUE(
      session.pump(Event::Actions{{action("a:first", "KeyG"), action("b:second", "KeyG")}}));
  EXPECT_EQ(capture.count("warning `a:first` and `b:second` are both on the same key by default; "
                          "only one of them will work until it is rebound"),
            1u);
  // Counting the common part of the message catches the same pair being reported a second time
  // with its names swapped.
  EXPECT_EQ(capture.count("both on the same key by default"), 1u);
}

TEST(ServerTables, ASecondActionTableReplacesTheModActions) {
  EventSession session;
  ASSERT_TRUE(session.pump(Event::Actions{{action("a:one", "KeyG"), action("a:two", "")}}));
  // `a:two` is in both tables, first without a key and then with KeyJ, so a merge that kept the
  // older entry would fail the check on its default below.
  ASSERT_TRUE(session.pump(Event::Actions{{action("a:two", "KeyJ")}}));
  const auto list = session.app->actions.list();
  // The engine's actions plus `a:two`. Had the tables been added together, `a:one` would make it
  // two more than the engine's count.
  EXPECT_EQ(list.size(), input::kEngineActionCount + 1);
  EXPECT_EQ(session.app->actions.find("a:one"), nullptr);
  EXPECT_EQ(session.app->actions.find("a:two")->default_input, input::parse_key("KeyJ"));
  // An empty table leaves the engine's alone.
  ASSERT_TRUE(session.pump(Event::Actions{}));
  EXPECT_EQ(session.app->actions.list().size(), input::kEngineActionCount);
}

TEST(ServerTables, ModSettingsResendTheChosenValuesInTableOrder) {
  EventSession session;
  App& app = *session.app;
  // The choices exist before any table arrives. The table below leaves out "gone" and adds "b",
  // for which nothing was chosen.
  app.mod_settings.chosen = {{"a", 1}, {"c", 7}, {"gone", 4}};
  ASSERT_TRUE(session.pump(Event::ModSettings{{setting("c"), setting("b"), setting("a")}}));
  // The table lists c, b, a, so c=7 goes out before a=1 and b sends nothing. Walking the chosen
  // values in key order would send a first.
  const auto sent = session.sent_of<net::Command::SetSetting>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].setting_id, "c");
  EXPECT_EQ(sent[0].option, 7u);
  EXPECT_EQ(sent[1].setting_id, "a");
  EXPECT_EQ(sent[1].option, 1u);
  EXPECT_EQ(app.mod_settings.definitions.size(), 3u);
  EXPECT_EQ(app.mod_settings.chosen.at("gone"), 4u);  // kept for a later table

  ASSERT_TRUE(session.pump(Event::ModSettings{}));
  EXPECT_TRUE(app.mod_settings.definitions.empty());
  // With no definitions there is nothing to match the remembered choices against, so none is sent.
  EXPECT_TRUE(session.sent().empty());
}

TEST(ServerTables, CueBindingsKeepTheLastBindingOfACue) {
  EventSession session;
  App& app = *session.app;
  auto bind = [](std::string cue, std::string sound) {
    return proto::SoundBinding{std::move(cue), std::move(sound), "m"};
  };
  ASSERT_TRUE(session.pump(
      Event::SoundBindings{{bind("step", "a"), bind("jump", "j"), bind("step", "b")}}));
  // "step" is bound to "a" and then to "b", and the later one wins. An insert that leaves an
  // existing key alone would keep "a".
  EXPECT_EQ(app.cue_sounds, (std::map<std::string, std::string>{{"jump", "j"}, {"step", "b"}}));
  ASSERT_TRUE(session.pump(Event::SoundBindings{}));
  EXPECT_TRUE(app.cue_sounds.empty());
}

TEST(ServerTables, HoverLinesKeepTheLastLineOfAnIndex) {
  EventSession session;
  App& app = *session.app;
  // Index 3 comes twice, with "x" and then "z", so the result shows that the later line overwrites
  // the earlier one.
  ASSERT_TRUE(session.pump(Event::HoverLines{{{3, "x"}, {1, "y"}, {3, "z"}}}));
  EXPECT_EQ(app.hover_lines, (std::map<std::uint16_t, std::string>{{1, "y"}, {3, "z"}}));
  ASSERT_TRUE(session.pump(Event::HoverLines{}));
  EXPECT_TRUE(app.hover_lines.empty());
}

TEST(ServerTables, HudReserveIsCappedAndValuesReplacedPerMod) {
  struct Case {
    std::uint16_t given, kept;
  };
  // 540 is the cap and passes unchanged, 700 is cut to it, and 65535 is the largest value the
  // field can hold. Each case has its own session so that no earlier reserve can carry over.
  for (const Case& c : {Case{0, 0}, Case{540, 540}, Case{700, 540}, Case{65535, 540}}) {
    EventSession session;
    ASSERT_TRUE(session.pump(Event::HudReserve{c.given}));
    EXPECT_EQ(session.app->hud_reserve, c.kept);
  }

  EventSession session;
  App& app = *session.app;
  using orrvik_core::hud::state::Value;
  // The second event for "a" names "hp" alone. Values are replaced as a whole set for that mod, so
  // "mp" has to vanish while the set of "b" is untouched.
  ASSERT_TRUE(session.pump(Event::HudValues{"a", {{"hp", Value{}}, {"mp", Value{}}}},
                           Event::HudValues{"b", {{"x", Value{}}}},
                           Event::HudValues{"a", {{"hp", Value{}}}}));
  EXPECT_EQ(app.hud_values.at("a").size(), 1u);
  EXPECT_EQ(app.hud_values.at("a").count("mp"), 0u);
  EXPECT_EQ(app.hud_values.at("b").size(), 1u);
}

TEST(ServerTables, AHudScriptWithoutARuntimeIsToldVerbatim) {
  // Built without the `hud_vm` flag that the next test sets, so a pushed script has nowhere to run
  // and the player is told.
  EventSession session;
  ASSERT_TRUE(session.pump(Event::HudScriptReady{"compass", "hud.on_draw(function() end)"}));
  EXPECT_EQ(session.app->notices,
            (std::vector<std::string>{"`compass` pushed a HUD script, but this client has no "
                                      "script runtime to run it                  in"}));
}

TEST(ServerTables, HudScriptsLoadIntoTheRuntimeOrAreNamedWhenTheyDoNot) {
  EventSession session({}, /*hud_vm=*/true);
  ASSERT_NE(session.app->hud_vm, nullptr);
  orrvik_core::log::Capture capture;
  // The bad script starts with two newlines, which puts the broken text on its third line. That is
  // where the `:3:` in the expected log line comes from.
  ASSERT_TRUE(session.pump(Event::HudScriptReady{"good", "hud.on_draw(function(state) end)"},
                           Event::HudScriptReady{"bad", "\n\nthis is not lua ("}));
  ASSERT_EQ(session.app->notices.size(), 1u);
  EXPECT_TRUE(session.app->notices[0].starts_with("`bad`'s HUD script would not load: "))
      << session.app->notices[0];
  // The failed script leaves nothing behind in the runtime, and the one loaded before it stays.
  EXPECT_EQ(session.app->hud_vm->scripts().size(), 1u);
  // The log line names where the script broke, which the player's notice leaves out.
  EXPECT_TRUE(capture.contains("would not load: mod `bad` failed to load detail=\"bad/hud.lua:3: "))
      << ::testing::PrintToString(capture.lines());
}

TEST(ServerTables, AnUnreadableFontIsNamed) {
  EventSession session;
  // Four bytes cannot be a font, so decoding fails. The event still pumps, and the failure reaches
  // the player as a notice.
  ASSERT_TRUE(session.pump(Event::FontReady{"fancy", {1, 2, 3, 4}}));
  EXPECT_EQ(session.app->notices,
            (std::vector<std::string>{"font `fancy` is not a font this client can read; its text "
                                      "will draw in the client's own"}));
}

TEST(ServerTables, APictureBecomesAParticleTextureAndAPicture) {
  EventSession session;
  proto::Bytes32 hash{};
  hash[0] = 7;
  ASSERT_TRUE(session.pump(Event::PictureReady{hash, pixel(9)}));
  // One event feeds two consumers: the renderer's particle textures here, and the app's own
  // picture store, looked up by hash, below.
  ASSERT_EQ(session.renderer->particle_pictures.size(), 1u);
  EXPECT_EQ(session.renderer->particle_pictures[0].second, pixel(9));
  ASSERT_NE(session.app->pictures.find(hash), nullptr);
  EXPECT_EQ(*session.app->pictures.find(hash), pixel(9));
}

TEST(ServerTables, PicturesPastTheirBoundAreRefusedWithOneNotice) {
  EventSession session;
  session.app->pictures = pictures::Pictures(12);  // three pictures of one pixel
  for (std::uint8_t i = 0; i < 5; ++i) {
    // Pictures 0, 1 and 2 fill the 12 bytes at four each, and 3 and 4 no longer fit. Both pumps
    // still succeed, since a refusal is not an error of the session.
    ASSERT_TRUE(session.pump(Event::PictureReady{proto::Bytes32{i, 1}, pixel(i)}));
  }
  EXPECT_EQ(session.app->pictures.all().size(), 3u);
  // A picture the store refuses is not passed to the renderer either, so the two hold the same
  // set.
  EXPECT_EQ(session.renderer->particle_pictures.size(), 3u);
  EXPECT_EQ(session.app->pictures.find(proto::Bytes32{4, 1}), nullptr);
  EXPECT_EQ(session.app->notices,
            (std::vector<std::string>{"this server's pictures take more than the 12 bytes a "
                                      "client keeps; the ones past that will not be drawn"}));
  // Replacing a picture kept counts only the difference.
  ASSERT_TRUE(session.pump(Event::PictureReady{proto::Bytes32{0, 1}, pixel(40)}));
  // The store is full at 12 bytes, but the new pixel takes the place of an old one: 12 - 4 + 4 is
  // still 12, so it fits.
  EXPECT_EQ(*session.app->pictures.find(proto::Bytes32{0, 1}), pixel(40));
  // The two refusals are pictures 3 and 4. The replacement did not add a third.
  EXPECT_EQ(session.app->pictures.refused(), 2u);
}

// What nothing names any more is dropped whole: its pixels, which give their room back, its
// interface texture and its particle texture.
TEST(ServerTables, PicturesNothingNamesAreDroppedWithTheirTexturesAndTheirRoomComesBack) {
  EventSession session;
  gui::Toolkit ui;
  pictures::Pictures& store = session.app->pictures;
  // `store` refers to the app's own member, so this assignment changes the bound that the
  // session's events are held to.
  store = pictures::Pictures(12);  // three pictures of one pixel
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(session.pump(Event::PictureReady{proto::Bytes32{i, 1}, pixel(i)}));
  }
  // Asking for the texture uploads the picture to `ui`, which gives the drop below something to
  // release.
  const auto texture = store.texture(ui, proto::Bytes32{0, 1});
  ASSERT_TRUE(texture.has_value());
  ASSERT_TRUE(session.pump(Event::PicturesGone{{{0, 1}, {1, 1}, {9, 9}}}));  // one never held
  EXPECT_EQ(store.all().size(), 1u);
  // Two of the three pictures went, so 12 - 8 leaves the four bytes of picture 2.
  EXPECT_EQ(store.bytes(), 4u);
  EXPECT_FALSE(ui.textures().describe(*texture).has_value());
  // The renderer is told once for each hash in the event, including {9, 9}, which the store never
  // held.
  EXPECT_EQ(session.renderer->count("particle::drop_picture"), 3u);
  // The eight bytes given back take exactly two more pictures. If the room were not returned, both
  // would be refused and a notice would appear.
  for (std::uint8_t i = 3; i < 5; ++i) {
    ASSERT_TRUE(session.pump(Event::PictureReady{proto::Bytes32{i, 1}, pixel(i)}));
  }
  EXPECT_EQ(store.all().size(), 3u);
  EXPECT_EQ(store.refused(), 0u);
  EXPECT_TRUE(session.app->notices.empty());
}

TEST(ServerTables, ThemeWithoutADefinitionPutsBackTheDefault) {
  EventSession session;
  proto::ThemeDef def;
  def.theme_mod_id = "paint";
  def.theme_font = "serif";
  ASSERT_TRUE(session.pump(Event::Theme{def}));
  EXPECT_EQ(session.app->theme, theme::Theme::from_def(def));
  // Shows that the definition really changes the theme. Without this, the return to the default
  // below would prove nothing.
  EXPECT_NE(session.app->theme, theme::Theme{});
  ASSERT_TRUE(session.pump(Event::Theme{}));
  EXPECT_EQ(session.app->theme, theme::Theme{});
}

TEST(ServerTables, EachDecodedFileServesEveryNameOfTheTableAndANewTableLetsGoOfTheRest) {
  EventSession session;
  const proto::Bytes32 bell{1}, gong{2};
  // Each call allocates a new buffer. The comparisons below are between shared pointers, so they
  // test for the same buffer and not for equal samples.
  const auto frames = [] { return std::make_shared<const std::vector<float>>(4, 0.25f); };
  const proto::SoundDef ding{"m:ding", "m", bell, 0.5f, 0.1f};
  const proto::SoundDef dong{"m:dong", "m", bell, 9.0f, 0.0f};
  const proto::SoundDef hum{"m:hum", "m", gong, 1.0f, 0.0f};
  // The test keeps one reference of its own, so a `use_count` of 1 later on means that the app
  // holds none.
  audio::mixer::Frames bell_frames = frames();
  // The table comes before the file here, so the arriving bell has to look up the names waiting
  // for it, `m:ding` and `m:dong`.
  ASSERT_TRUE(session.pump(Event::Sounds{{ding, dong, hum, proto::SoundDef{}}},
                           Event::SoundReady{bell, bell_frames, 8000}));
  App& app = *session.app;
  // The table is kept entry by entry, the all-default fourth one included, whether or not a file
  // has been decoded for it.
  EXPECT_EQ(app.sounds.size(), 4u);
  ASSERT_NE(app.mixer.sound("m:ding"), nullptr);
  ASSERT_NE(app.mixer.sound("m:dong"), nullptr);
  EXPECT_EQ(app.mixer.sound("m:ding")->frames, bell_frames);  // one copy for both names
  EXPECT_EQ(app.mixer.sound("m:dong")->frames, bell_frames);
  EXPECT_EQ(app.mixer.sound("m:ding")->volume, 0.5f);
  EXPECT_EQ(app.mixer.sound("m:dong")->volume, 4.0f);  // the table's gain, clamped
  EXPECT_EQ(app.mixer.sound("m:hum"), nullptr);        // not decoded yet

  // A later table that drops the bell and gives `m:ding` the gong's file lets the bell go
  // at once; the gong arriving fills both of its names.
  ASSERT_TRUE(session.pump(Event::Sounds{{hum, {"m:ding", "m", gong, 1.0f, 0.0f}}}));
  // `m:ding` now points at the gong, which has not arrived. It must fall silent rather than go on
  // playing the bell.
  EXPECT_EQ(app.mixer.sound("m:ding"), nullptr);
  EXPECT_EQ(app.mixer.sound("m:dong"), nullptr);
  // Both the mixer's entries and the app's store of decoded files have to release the buffer for
  // the count to return to 1.
  EXPECT_EQ(bell_frames.use_count(), 1);
  // The gong arrives after its table and fills `m:hum` and `m:ding`. The bell is then named by no
  // entry, so its frames are discarded and `sound_files` holds the gong alone.
  ASSERT_TRUE(session.pump(Event::SoundReady{gong, frames(), 8000},
                           Event::SoundReady{bell, bell_frames, 8000}));  // outlived its table
  EXPECT_NE(app.mixer.sound("m:hum"), nullptr);
  EXPECT_NE(app.mixer.sound("m:ding"), nullptr);
  EXPECT_EQ(app.mixer.sound("m:dong"), nullptr);
  EXPECT_EQ(app.sound_files.size(), 1u);
  EXPECT_EQ(bell_frames.use_count(), 1);
}

// A session whose material 5 is drawn as model "m:cow" and already has its icon, with the
// cow's skin uploaded to `store`.
void with_cow_icon(App& app, const std::shared_ptr<gui::TextureStore>& store) {
  app.block_models.models[5] = "m:cow";
  // Material 6 has no model, so its icon is the control: it must survive whatever happens to the
  // cow.
  app.icon_art.icons = std::make_shared<const IconMap>(IconMap{{5, {}}, {6, {}}});
  const auto id = store->insert("model-icon:m:cow", pixel(0), {});
  // The handle owns the upload. Erasing it from `skin_textures` takes the texture out of `store`,
  // which is how the tests see a release through `store->size()`.
  app.icon_art.skin_textures.emplace("m:cow", std::make_shared<gui::TextureHandle>(store, id));
}

TEST(ServerTables, AModelTextureArrivingAgainDropsTheSkinTextureAndTheIcons) {
  EventSession session;
  App& app = *session.app;
  auto store = std::make_shared<gui::TextureStore>();
  with_cow_icon(app, store);
  // This copies the shared pointer and so keeps the old map alive. The app has to publish a new
  // map without icon 5, because erasing from this one would change it under whoever is still
  // drawing from it.
  const auto painted = app.icon_art.icons;  // what the painter may still hold
  ASSERT_EQ(store->size(), 1u);

  ASSERT_TRUE(session.pump(
      Event::ModelTextureReady{"m:cow", std::make_shared<const texture::Image>(pixel(2))}));
  EXPECT_EQ(*app.icon_art.skins.at("m:cow"), pixel(2));
  EXPECT_TRUE(app.icon_art.skin_textures.empty());
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(app.icon_art.icons->count(5), 0u);
  EXPECT_EQ(app.icon_art.icons->count(6), 1u);
  EXPECT_EQ(painted->count(5), 1u);  // replaced, not changed in place
  ASSERT_EQ(session.renderer->model_textures.size(), 1u);
  EXPECT_EQ(session.renderer->model_textures[0], (std::pair{std::string("m:cow"), pixel(2)}));

  // Another model's texture leaves the cow alone.
  ASSERT_TRUE(session.pump(
      Event::ModelTextureReady{"m:pig", std::make_shared<const texture::Image>(pixel(3))}));
  // No material is drawn as `m:pig`, so its texture makes no icon out of date.
  EXPECT_EQ(app.icon_art.icons->count(6), 1u);
  EXPECT_EQ(app.icon_art.skins.size(), 2u);
}

TEST(ServerTables, AModelIsKeptForIconsAndHandedToTheRenderer) {
  EventSession session;
  App& app = *session.app;
  auto store = std::make_shared<gui::TextureStore>();
  with_cow_icon(app, store);
  orrvik_core::model::Model model;
  model.indices = {0, 1, 2};
  model.vertices.resize(3);
  model.vertices[1].position = {1, 0.5f, -2};
  const auto shared = std::make_shared<const orrvik_core::model::Model>(model);
  // The null model for `m:none` must be skipped: no entry among the icon models, and no call to
  // the renderer.
  ASSERT_TRUE(
      session.pump(Event::ModelReady{"m:cow", shared}, Event::ModelReady{"m:none", nullptr}));
  EXPECT_EQ(app.icon_art.models.at("m:cow"), shared);  // held, not copied
  EXPECT_EQ(app.icon_art.models.count("m:none"), 0u);
  // A new shape makes the painted icon stale, so icon 5 is dropped here just as it is for a new
  // texture.
  EXPECT_EQ(app.icon_art.icons->count(5), 0u);
  EXPECT_EQ(store->size(), 1u);  // the skin stays uploaded
  EXPECT_EQ(session.renderer->models, (std::vector<std::string>{"m:cow"}));
}

TEST(ServerTables, DialogsOpenAndClose) {
  EventSession session;
  App& app = *session.app;
  ASSERT_TRUE(
      session.pump(Event::DialogShown{"shop", std::make_unique<orrvik_core::ui::tree::Tree>(), 1},
                   Event::DialogShown{"bank", std::make_unique<orrvik_core::ui::tree::Tree>(), 0},
                   Event::DialogClosed{"bank"}, Event::DialogClosed{"never"}));
  // "bank" was opened and closed within the same batch, and closing "never", which was not open,
  // does nothing.
  ASSERT_EQ(app.screens.size(), 1u);
  EXPECT_TRUE(app.screens.at("shop").compact);
}

TEST(ServerTables, DialogsAndHudValuesOfNewNamesPastTheirCapsAreRefusedAndLoggedOnce) {
  orrvik_core::log::Capture log;
  EventSession session;
  App& app = *session.app;
  // The event owns its tree through a unique pointer, so each dialog needs a newly built event and
  // cannot share one.
  const auto dialog = [](std::string form) {
    return Event::DialogShown{std::move(form), std::make_unique<orrvik_core::ui::tree::Tree>(), 0};
  };
  using orrvik_core::hud::state::Value;
  // Two names past the cap, so that the check for a single log line can tell one report from one
  // per refusal.
  for (std::size_t i = 0; i < kMaxOpenDialogs + 2; ++i) {
    session.queue(dialog("f" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < kMaxHudValueMods + 2; ++i) {
    session.queue(Event::HudValues{"m" + std::to_string(i), {{"hp", Value{}}}});
  }
  // Everything queued above is applied in this one call.
  ASSERT_TRUE(session.app->pump_network());
  EXPECT_EQ(app.screens.size(), kMaxOpenDialogs);
  // The newcomer is the one turned away. Dialogs already open are not evicted to make room.
  EXPECT_FALSE(app.screens.contains("f" + std::to_string(kMaxOpenDialogs)));
  EXPECT_EQ(app.hud_values.size(), kMaxHudValueMods);
  EXPECT_FALSE(app.hud_values.contains("m" + std::to_string(kMaxHudValueMods)));
  EXPECT_EQ(log.count("the server keeps too many dialogs open"), 1u);
  EXPECT_EQ(log.count("the server sends HUD values for too many mods"), 1u);

  // Names already held still change, and a closed dialog makes room for a new one.
  ASSERT_TRUE(
      session.pump(Event::DialogShown{"f0", std::make_unique<orrvik_core::ui::tree::Tree>(), 1},
                   Event::HudValues{"m0", {}}, Event::DialogClosed{"f1"}, dialog("late")));
  EXPECT_TRUE(app.screens.at("f0").compact);
  // An empty set of values clears what the mod had but keeps its entry, so "m0" still takes one of
  // the places under the cap.
  EXPECT_TRUE(app.hud_values.at("m0").empty());
  // The batch is applied in order: "f1" closes first, which brings the count below the cap just
  // before "late" asks for a place.
  EXPECT_TRUE(app.screens.contains("late"));
  EXPECT_FALSE(app.screens.contains("f1"));
}

TEST(ServerTables, TheMaterialTableGoesThroughTheAtlas) {
  EventSession session;
  proto::MaterialDef stone;
  stone.id = 1;
  stone.name = "stone";
  // The definitions and their images travel in one event. The renderer receives the atlas, and the
  // app keeps the names by material id.
  ASSERT_TRUE(session.pump(Event::AtlasReady{{stone}, {{1, texture::Image::missing()}}}));
  EXPECT_TRUE(session.renderer->last_atlas.has_value());
  EXPECT_EQ(session.app->material_names.at(1), "stone");
}

}  // namespace tables_test
}  // namespace client::app
