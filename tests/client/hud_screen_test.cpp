// The in-world screen on a headless toolkit context: the settings sheet, the pause menu,
// the mod settings panel, the HUD scripts' drawings with the crosshair, the overlay and the
// entering screen.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "client/screens/hud.h"
#include "client/screens/settings_sheet.h"
#include "core/hud/frame.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/support/draw_list.h"
#include "tests/client/support/hud_driver.h"

namespace client::hud_screen_test {
namespace {

using hud_driver::HudDriver;
using input::Action;
using input::Input;
using input::Source;
namespace hf = orrvik_core::hud::frame;

// The colour that `painted` searches for inside a label's rectangle. A key or line counts as
// marked when vertices of this exact colour lie there.
constexpr ImU32 kLightRed = IM_COL32(255, 128, 128, 255);

/// A screen tall enough for the whole settings page.
const ImVec2 kTall{3000, 2400};

/// Shows the pause screen's settings page.
void settings_page(HudDriver& d) {
  // The page opens over the pause menu, so both flags are set. Nothing is drawn here: a caller
  // that reads `seen` has to draw a frame first.
  d.app().menu_open = true;
  d.app().settings_open = true;
}

/// Clicks the back button of the sheet titled `title`, the first item of its header.
void click_back(HudDriver& d, const char* title) {
  // The sheet has to be drawn once before its window, and the place where its content starts, can
  // be looked up.
  d.frame();
  const ImGuiWindow* sheet = d.window(title);
  // A failed ASSERT returns from this helper only. The calling test goes on and fails at its own
  // checks.
  ASSERT_NE(sheet, nullptr) << title;
  const ImVec2 at(sheet->DC.CursorStartPos.x + 12, sheet->DC.CursorStartPos.y + 8);
  // Press and release go in separate frames because an ImGui button reports its click on release,
  // while the pointer is still over it.
  d.frame(at, true);
  d.frame(at, false);
}

// ---- Settings sheet ----

TEST(SettingsSheet, TwoActionsOnOneKeyGiveOneRedLineAndRedKeys) {
  HudDriver d(kTall);
  settings_page(d);
  // Only jump gets a stored binding. Forward stays on its default, so this covers a conflict
  // between a binding and a default, not just between two bindings. Back, on another key, is the
  // control that must not turn red.
  d.app().bindings.bound["engine:jump"] = Input::key("KeyW");  // forward's default
  d.frame();
  const std::string line = "KeyW is bound to engine:move_forward, engine:jump";
  ASSERT_TRUE(d.shows(line));
  EXPECT_FALSE(d.painted(kLightRed, d.seen.at(line)).empty());
  EXPECT_FALSE(d.painted(kLightRed, d.seen.at("key:engine:jump")).empty());
  EXPECT_FALSE(d.painted(kLightRed, d.seen.at("key:engine:move_forward")).empty());
  EXPECT_TRUE(d.painted(kLightRed, d.seen.at("key:engine:move_back")).empty());

  // Rebinding one of them: the line goes in the next frame.
  d.click("key:engine:jump");
  EXPECT_EQ(d.app().pending_capture, "engine:jump");
  EXPECT_TRUE(d.shows("Press a key for engine:jump \u2014 Escape to cancel"));
  // The click left jump waiting for a key, so the captured KeyJ goes to it. KeyW is then forward's
  // alone and the conflict line has no reason to stay.
  ASSERT_TRUE(d.app().capture(Input::key("KeyJ")));
  EXPECT_FALSE(d.shows(line));
}

// The first part checks the rows as plain data from `key_groups`, with no toolkit involved. The
// engine's group comes first, then the mod's with its rows in order of registration.
TEST(SettingsSheet, KeyRowsShowTheirInputOrADashAndTheirMarks) {
  input::Actions actions = input::Actions::engine();
  ASSERT_TRUE(actions.register_action(Action{"m:wave", "", Source::mod("m"), std::nullopt}));
  ASSERT_TRUE(actions.register_action(
      Action{"m:jump", "Hop", Source::mod("m"), Input::key("Space")}));
  input::Bindings bindings;
  bindings.bound["m:wave"] = Input::mouse(Input::Button::Middle);
  const std::vector<KeyGroup> groups = key_groups(actions, bindings);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "engine");
  // The first flag is set for `m:wave`, the row with an entry in `bound`. The second is set for
  // `m:jump`, which has no entry and takes Space from its default.
  EXPECT_EQ(groups[1],
            (KeyGroup{"m",
                      {{"m:wave", "", "Middle mouse", true, false},
                       {"m:jump", "Hop", "Space", false, true}}}));
  // With its entry gone, `m:wave` has neither a binding nor a default, and that is when a row
  // falls back to `kNoKey`.
  bindings.bound.erase("m:wave");
  EXPECT_EQ(key_groups(actions, bindings)[1].rows[0].key, std::string(kNoKey));

  // The page draws the dash as the key's text, and the id where the label is empty.
  HudDriver d(kTall);
  settings_page(d);
  ASSERT_TRUE(d.app().actions.register_action(
      Action{"m:wave", "", Source::mod("m"), std::nullopt}));
  EXPECT_TRUE(d.shows("key:m:wave"));
  EXPECT_TRUE(d.shows("m"));
}

// Volumes may lack a bus that the page knows. Drawing such a bus must not write to the volumes, or
// merely opening the page would count as a change to be saved.
TEST(SettingsSheet, AMissingBusShowsAtItsDefaultAndIsKeptOnlyOnceASliderMoves) {
  HudDriver d(kTall);
  settings_page(d);
  d.app().mixer.volumes.buses.erase("music");
  const audio::mixer::Volumes before = d.app().mixer.volumes;
  // Two frames, so that a value written back by the first would also show as a change in the
  // second.
  d.frame();
  d.frame();
  EXPECT_EQ(d.app().mixer.volumes, before);  // nothing moved, nothing changes
  EXPECT_FALSE(d.app().settings_changed);

  // A drag on "master" from its middle to its left end.
  const auto at = d.centre_of("master");
  ASSERT_TRUE(at);
  // The rectangle comes from the frame in which the centre was found. The pointer then goes 50
  // points past the left edge with the button held, so the slider stops at its low end, 0.
  const pictures::Rect r = d.seen.at("master");
  d.frame(*at, true);
  d.frame(ImVec2(r.x0 - 50, at->y), true);
  d.frame(ImVec2(r.x0 - 50, at->y), false);
  EXPECT_TRUE(d.app().settings_changed);
  EXPECT_FLOAT_EQ(d.app().mixer.volumes.master, 0.0f);
  // Moving one slider stores the whole set: the erased bus comes back with the 0.8 it was shown
  // at, although nobody touched it.
  EXPECT_FLOAT_EQ(d.app().mixer.volumes.buses.at("music"), 0.8f);
}

TEST(SettingsSheet, ResetAndResetAllRemoveTheResetButtons) {
  HudDriver d(kTall);
  settings_page(d);
  // Two bindings are stored so that resetting one can be told from resetting all: after the first
  // click sneak's button must still be there.
  d.app().bindings.bound["engine:jump"] = Input::key("KeyJ");
  d.app().bindings.bound["engine:sneak"] = Input::key("KeyK");
  EXPECT_TRUE(d.shows("reset:engine:jump"));
  d.click("reset:engine:jump");
  EXPECT_TRUE(d.app().bindings_changed);
  EXPECT_FALSE(d.shows("reset:engine:jump"));
  EXPECT_TRUE(d.shows("reset:engine:sneak"));

  // Jump is bound again so that "Reset all" has two entries to remove, and the flag is cleared so
  // that only this click can set it.
  d.app().bindings.bound["engine:jump"] = Input::key("KeyJ");
  d.app().bindings_changed = false;
  d.click("Reset all");
  EXPECT_TRUE(d.app().bindings_changed);
  EXPECT_TRUE(d.app().bindings.bound.empty());
  EXPECT_FALSE(d.shows("reset:engine:jump"));
  EXPECT_FALSE(d.shows("reset:engine:sneak"));
}

TEST(SettingsSheet, ThePageStartsWithTheVolumesAndBackClosesIt) {
  HudDriver d(kTall);
  settings_page(d);
  d.app().menu_open = false;  // the settings page alone
  d.frame();
  ASSERT_TRUE(d.seen.contains("volume"));
  // Each recorded label must start no higher than "volume", which proves that the volumes lead the
  // page without fixing the order of the rest.
  for (const auto& [label, rect] : d.seen) {
    EXPECT_GE(rect.y0, d.seen.at("volume").y0) << label;
  }
  // No mod setting is defined in this test, so the page leaves out the mods heading.
  EXPECT_FALSE(d.seen.contains("mods"));
  // A capture is left pending so that going back has one to cancel. Otherwise the next key pressed
  // would still be taken as a binding after the page had gone.
  d.app().pending_capture = "engine:jump";
  click_back(d, "Controls and audio");
  EXPECT_FALSE(d.app().settings_open);
  EXPECT_FALSE(d.app().pending_capture);
}

TEST(SettingsSheet, RequestsApplyInOrder) {
  HudDriver d;
  d.app().bindings.bound["engine:jump"] = Input::key("KeyJ");
  d.app().settings_open = true;
  // All the requests arrive in one call, which clicks could not easily produce. The rebind has to
  // be applied before the closing: in the other order the closed page would leave a capture for
  // sneak behind. The reset marks the bindings as changed, and the volumes mark the settings.
  apply_settings(d.app(),
                 SettingsRequests{.rebind = "engine:sneak",
                                  .reset = "engine:jump",
                                  .reset_all = false,
                                  .volumes_changed = true},
                 true);
  // "Back" in the same frame cancels the rebind asked for.
  EXPECT_FALSE(d.app().pending_capture);
  EXPECT_FALSE(d.app().settings_open);
  EXPECT_FALSE(d.app().bindings.bound.contains("engine:jump"));
  EXPECT_TRUE(d.app().bindings_changed);
  EXPECT_TRUE(d.app().settings_changed);
}

// ---- Mod settings ----

orrvik_core::proto::SettingDef setting(std::string mod, std::string id, std::string name,
                                       std::vector<std::string> options, std::uint32_t fallback,
                                       std::string description = {}) {
  using orrvik_core::proto::SettingKind;
  // Members in a braced initializer are evaluated in order, so `.kind` reads `options` before
  // `.setting_options` moves it away. Swapping the two could turn a choice into a checkbox. An
  // empty list of options is what makes a checkbox.
  return {.setting_id = std::move(id),
          .setting_mod = std::move(mod),
          .setting_name = std::move(name),
          .setting_description = std::move(description),
          .kind = options.empty() ? SettingKind::Checkbox : SettingKind::Choice,
          .setting_options = std::move(options),
          .default_ = fallback};
}

TEST(ModSettings, AChoiceShowsItsAnswerAndEveryPickIsSent) {
  HudDriver d(kTall);
  settings_page(d);
  // Both mods name a setting "Detail", so the widgets have to be told apart by setting id. The
  // default is an index: 1 of {"low", "high"} shows "high".
  d.app().mod_settings.definitions = {
      setting("a", "a:detail", "Detail", {"low", "high"}, 1, "how much to draw"),
      setting("b", "b:detail", "Detail", {"few", "many", "all"}, 0),
      setting("b", "b:toggle", "Toggle", {}, 1)};
  // ImGui reads "%s" as a format and hides what follows "##". A name from a mod must be drawn
  // literally, so this one holds both. Mod `b` gets no name and is headed by its id.
  d.app().mod_names["a"] = "Alpha %s ##x";
  d.click("Alpha %s ##x");  // the group's header, its name drawn whole
  EXPECT_TRUE(d.shows("a \u00B7 1 option"));
  EXPECT_TRUE(d.shows("high"));
  EXPECT_TRUE(d.shows("how much to draw"));
  EXPECT_FALSE(d.shows("many"));  // the other group stays closed

  d.click("a:detail");
  EXPECT_TRUE(d.shows("low"));
  EXPECT_FALSE(d.shows("few"));  // the other drop-down's list stays shut
  d.click("low");
  using SetSetting = net::Command::SetSetting;
  // "low" is option 0, and the index is sent, not the text. `sent_of` hands over only what was
  // sent since it was last asked, so each later check stands for its own click.
  EXPECT_EQ(d.session.sent_of<SetSetting>(), (std::vector<SetSetting>{{"a:detail", 0}}));
  EXPECT_TRUE(d.app().mod_settings_changed);
  d.frame();
  EXPECT_TRUE(d.shows("low"));
  EXPECT_FALSE(d.shows("high"));
  // The option already shown is sent again: the list's first entry.
  d.click("a:detail");
  d.frame();  // the list placed
  const ImGuiWindow* list = d.window("##Combo");
  ASSERT_NE(list, nullptr);
  // "low" is now both the text of the closed field and an entry in the list, so the click goes by
  // position: a few points into the first row.
  const ImVec2 first(list->DC.CursorStartPos.x + 4, list->DC.CursorStartPos.y + 4);
  d.frame(first, true);
  d.frame(first, false);
  EXPECT_EQ(d.session.sent_of<SetSetting>(), (std::vector<SetSetting>{{"a:detail", 0}}));

  // An answer past the last option shows the last; a toggle with default 1 is ticked.
  d.app().mod_settings.chosen["b:detail"] = 5;
  d.click("b");
  EXPECT_TRUE(d.shows("b \u00B7 2 options"));
  EXPECT_TRUE(d.shows("all"));
  EXPECT_FALSE(d.painted(ImGui::GetColorU32(ImGuiCol_CheckMark), d.seen.at("Toggle")).empty());
  // The toggle has no stored answer and takes its default of 1, so one click turns it to 0. The
  // new answer is both sent and kept in `chosen`.
  d.click("Toggle");
  EXPECT_EQ(d.session.sent_of<SetSetting>(), (std::vector<SetSetting>{{"b:toggle", 0}}));
  EXPECT_EQ(d.app().mod_settings.chosen.at("b:toggle"), 0u);
}

// ---- Pause menu ----

TEST(PauseMenu, NetworkLinesOnlyWhileOpenToTheNetwork) {
  HudDriver d;
  d.app().menu_open = true;
  d.frame();
  const std::string lan = "Open to your network at  192.0.2.4:47811";
  EXPECT_FALSE(d.seen.contains(lan));
  // The button's height without the line is kept, so that the later check can show the line takes
  // up room of its own and pushes the button down.
  const float plain = d.seen.at("Settings").y0;
  d.app().lan_address = "192.0.2.4:47811";
  d.frame();
  EXPECT_TRUE(d.seen.contains(lan));
  EXPECT_LT(d.seen.at(lan).y0, d.seen.at("Settings").y0);
  EXPECT_GT(d.seen.at("Settings").y0, plain);
}

TEST(PauseMenu, ChecksFollowTheSettingsAndLeaveAsksToLeave) {
  HudDriver d;
  d.app().menu_open = true;
  d.click("Debug overlay");
  EXPECT_TRUE(d.app().config.debug_overlay);
  // Reading and clearing the flag in one step makes the next check depend on "Show HUD" alone.
  EXPECT_TRUE(std::exchange(d.app().settings_changed, false));
  d.click("Show HUD");
  EXPECT_FALSE(d.app().config.hud_visible);
  EXPECT_TRUE(d.app().settings_changed);

  // The settings page shows the same debug overlay setting.
  d.click("Settings");
  EXPECT_TRUE(d.app().settings_open);
  d.frame();
  const pictures::Rect box = d.seen.at("Debug overlay (frame timings, memory, adapter)");
  EXPECT_FALSE(d.painted(ImGui::GetColorU32(ImGuiCol_CheckMark), box).empty());
  // The settings page hides the pause sheet, so it is closed by hand before "Leave world" can be
  // clicked.
  d.app().settings_open = false;

  d.click("Leave world");
  // Leaving is only a request for other code to act on. The menu is still open afterwards, which
  // lets the next line close it with the header button.
  EXPECT_TRUE(d.app().leave_requested);
  click_back(d, "Paused");
  EXPECT_FALSE(d.app().menu_open);
}

TEST(PauseMenu, TheSettingsPageStandsInForThePauseSheetAndBackReturnsToIt) {
  HudDriver d(kTall);
  settings_page(d);  // as the settings key opens it over a paused world
  d.frame();
  EXPECT_TRUE(d.seen.contains("volume"));
  EXPECT_FALSE(d.seen.contains("Leave world"));  // nothing of the pause sheet shows through
  const ImGuiWindow* paused = d.window("Paused");
  // ImGui keeps a window's record after the window stops being drawn, so finding one is not
  // enough: it must also be inactive.
  EXPECT_TRUE(paused == nullptr || !paused->Active);
  click_back(d, "Controls and audio");
  EXPECT_FALSE(d.app().settings_open);
  EXPECT_TRUE(d.app().menu_open);
  d.frame();
  EXPECT_TRUE(d.seen.contains("Leave world"));
  EXPECT_FALSE(d.seen.contains("volume"));
}

TEST(PauseMenu, AnswersApplyInOrder) {
  HudDriver d;
  d.app().menu_open = true;
  d.app().pending_capture = "engine:jump";
  d.app().config.ui_scale = 1.0f;
  // The last argument stands for the header button pressed in the same frame. It is applied after
  // the answers, so it also closes the settings page that `.settings` has just opened.
  apply_menu(d.app(),
             MenuOutcome{.ui_scale = 2.0f,
                         .hud_visible = true,
                         .debug_overlay = false,
                         .settings = true,
                         .leave = false},
             true);
  // The 2.0 asked for is above the range and is held to 1.25.
  EXPECT_FLOAT_EQ(d.app().config.ui_scale, 1.25f);
  EXPECT_TRUE(std::exchange(d.app().settings_changed, false));
  // "Settings" and "Resume" in one frame: unpaused, the page off, the capture cancelled.
  EXPECT_FALSE(d.app().menu_open);
  EXPECT_FALSE(d.app().settings_open);
  EXPECT_FALSE(d.app().pending_capture);

  // Neither value may mark the settings as changed. NaN needs its own check because it compares
  // unequal to everything, so a plain "is it different" test would store it.
  for (float same : {1.25f, NAN}) {
    apply_menu(d.app(), MenuOutcome{.ui_scale = same, .hud_visible = true}, false);
    EXPECT_FALSE(d.app().settings_changed);
    EXPECT_FLOAT_EQ(d.app().config.ui_scale, 1.25f);
  }
}

TEST(PauseMenu, TheScaleIsStoredOnlyWhenTheSliderIsLetGo) {
  HudDriver d;
  d.app().menu_open = true;
  const auto at = d.centre_of("interface scale");
  ASSERT_TRUE(at);
  const pictures::Rect r = d.seen.at("interface scale");
  d.frame(*at, true);
  d.frame(ImVec2(r.x0 - 50, at->y), true);
  // The pointer is already past the low end, yet the stored scale keeps its starting value of 1.25
  // while the button is down. After the release it drops to 0.75, the low end of the range.
  EXPECT_FLOAT_EQ(d.app().config.ui_scale, 1.25f);
  EXPECT_FALSE(d.app().settings_changed);
  d.frame(ImVec2(r.x0 - 50, at->y), false);
  d.frame();
  EXPECT_FLOAT_EQ(d.app().config.ui_scale, 0.75f);
  EXPECT_TRUE(d.app().settings_changed);
}

// ---- HUD commands ----

TEST(HudSpace, TheVirtualScreenIs1080UnitsHigh) {
  const hud::Space full = hud::space_of(1920, 1080);
  EXPECT_FLOAT_EQ(full.s, 1.0f);
  EXPECT_DOUBLE_EQ(full.width, 1920.0);
  // The scale is height over 1080: 720 / 1080 = 2/3, and 1280 / (2/3) = 1920 units. Two screens of
  // the same shape thus give scripts the same width.
  const hud::Space small = hud::space_of(1280, 720);
  EXPECT_FLOAT_EQ(small.s, 2.0f / 3.0f);
  EXPECT_NEAR(small.width, 1920.0, 1e-3);
  // A window without height gives width 0 instead of a division by zero.
  EXPECT_EQ(hud::space_of(100, 0).width, 0.0);
  // The reserve is in units: 540 * 720 / 1080 = 360 points. With the HUD off nothing is reserved.
  EXPECT_FLOAT_EQ(hud::reserve_points(540, 720, true), 360.0f);
  EXPECT_FLOAT_EQ(hud::reserve_points(540, 720, false), 0.0f);
}

/// The smallest box around `vertices`.
pictures::Rect bounds(const std::vector<ImDrawVert>& vertices) {
  // The box starts inside out so that the first vertex sets all four sides. With no vertices it
  // stays that way, and comparisons against it fail.
  pictures::Rect r{1e9f, 1e9f, -1e9f, -1e9f};
  for (const ImDrawVert& v : vertices) {
    r = {std::min(r.x0, v.pos.x), std::min(r.y0, v.pos.y), std::max(r.x1, v.pos.x),
         std::max(r.y1, v.pos.y)};
  }
  return r;
}

TEST(HudPaint, PlacesAndSizesEachKindOfCommand) {
  // The scale here is 2/3, not 1, so a size or an offset that was left unscaled shows up as a
  // wrong edge.
  const hud::Space space = hud::space_of(1280, 720);
  const float s = space.s;
  {
    support::Painting p;
    // From a bottom right anchor the offset runs inward to the box's far corner. Offset and size
    // are equal here, so the box ends exactly in the corner of the screen and starts 100 * 2/3 =
    // 66.7 points to the left.
    hud::paint_command({.list = &p.list()},
                       hf::Rect{hf::Anchor::BottomRight, 100, 50, 100, 50, hf::kTranslucentBlack},
                       space);
    const pictures::Rect r = bounds(p.vertices());
    EXPECT_NEAR(r.x1, 1280, 1e-3);
    EXPECT_NEAR(r.y1, 720, 1e-3);
    EXPECT_NEAR(r.x0, 1280 - 100 * s, 1e-3);
  }
  {
    support::Painting p;
    const hf::Colour red = hf::Colour::of(255, 0, 0, 255);
    const hf::Colour grey = hf::Colour::of(20, 20, 20, 200);
    // The fill is counted in thousandths: 250 of 1000 fills 50 of the 200 units, which is 33.3
    // points. The back still spans the full 133.3.
    hud::paint_command({.list = &p.list()}, hf::Bar{hf::Anchor::TopLeft, 0, 0, 200, 10, 250, red, grey},
                       space);
    std::vector<ImDrawVert> filled, back;
    for (const ImDrawVert& v : p.vertices()) {
      (v.col == IM_COL32(255, 0, 0, 255) ? filled : back).push_back(v);
    }
    EXPECT_NEAR(bounds(back).x1, 200 * s, 1e-3);
    EXPECT_NEAR(bounds(filled).x1, 50 * s, 1e-3);
    EXPECT_NEAR(bounds(filled).y1, 10 * s, 1e-3);
  }
  {
    support::Painting p;
    // With its last field empty the image has nothing to show, and a magenta box with a black
    // outline takes its place. It spans units 10 to 40, or 6.7 to 26.7 points.
    hud::paint_command({.list = &p.list()}, hf::Image{hf::Anchor::TopLeft, 10, 10, 30, 30, {}},
                       space);
    EXPECT_TRUE(p.has_colour(IM_COL32(200, 0, 200, 255)));
    EXPECT_TRUE(p.has_colour(IM_COL32(0, 0, 0, 255)));
    std::vector<ImDrawVert> outline;
    for (const ImDrawVert& v : p.vertices()) {
      if (v.col == IM_COL32(0, 0, 0, 255)) outline.push_back(v);
    }
    // The outline lies inside the box.
    const pictures::Rect r = bounds(outline);
    // (the toolkit draws a rectangle's outline half a point in from the given corners)
    EXPECT_NEAR(r.x0, 10 * s, 0.6);
    EXPECT_NEAR(r.x1, 40 * s, 0.6);
  }
  {
    // A size-18 text at s = 2/3 is laid out as the same text at 12 points.
    support::Painting p;
    ImFont* font = p.ui().family(gui::kProportional);
    hud::paint_command({.list = &p.list(), .font = font},
                       hf::Text{hf::Anchor::TopLeft, 30, 60, 18, hf::kOpaqueWhite, "Hg"}, space);
    const std::vector<ImDrawVert> scaled = p.vertices();
    ASSERT_FALSE(scaled.empty());
    support::Painting q;
    // The reference is drawn straight at the scaled values: 30 * 2/3 = 20 across and 60 * 2/3 = 40
    // down. Comparing vertex by vertex also catches wrong spacing between letters.
    q.list().AddText(q.ui().family(gui::kProportional), 12.0f, ImVec2(20, 40),
                     IM_COL32(255, 255, 255, 255), "Hg");
    const std::vector<ImDrawVert> direct = q.vertices();
    ASSERT_EQ(scaled.size(), direct.size());
    for (std::size_t i = 0; i < scaled.size(); ++i) {
      EXPECT_NEAR(scaled[i].pos.x, direct[i].pos.x, 1e-3);
      EXPECT_NEAR(scaled[i].pos.y, direct[i].pos.y, 1e-3);
    }
    support::Painting empty;
    hud::paint_command({.list = &empty.list(), .font = font},
                       hf::Text{hf::Anchor::TopLeft, 0, 0, 18, hf::kOpaqueWhite, ""}, space);
    EXPECT_TRUE(empty.vertices().empty());
  }
  // At alpha 0 the red has to vanish as well: the result is zero in all four channels.
  EXPECT_EQ(hud::colour_of(hf::Colour::of(255, 0, 0, 0)), IM_COL32(0, 0, 0, 0));
}

// ---- The whole screen ----

/// The draw lists of the last frame, in paint order.
std::vector<const ImDrawList*> lists() {
  // ImGui's draw data holds only until the next frame begins, so the returned pointers must be
  // used before another frame is drawn.
  const ImDrawData* data = ImGui::GetDrawData();
  return {data->CmdLists, data->CmdLists + data->CmdListsCount};
}

/// Loads a HUD script that fills the whole screen green.
void full_screen_script(HudDriver& d) {
  d.app().predictor.emplace();  // the scripts run once the player is placed
  // A screen of 16 to 9 is 1920 units wide, so 4000 surely covers it. The unusual green lets a
  // test find the script's own vertices.
  EXPECT_TRUE(d.app().hud_vm->load(
      "m", "hud.on_draw(function(state)\n"
           "  hud.rect{w = 4000, h = 1080, colour = {10, 200, 30, 255}}\n"
           "end)"));
}

TEST(HudScreen, ScriptDrawingsLieBeneathEveryWindow) {
  HudDriver d({1280, 720}, {}, true);
  full_screen_script(d);
  d.app().menu_open = true;
  d.app().chat.say("over the HUD", d.session.now);
  d.frame();
  d.frame();  // a window sized to its contents shows from its second frame
  const ImU32 green = IM_COL32(10, 200, 30, 255);
  const auto all = lists();
  const ImDrawList* background = ImGui::GetBackgroundDrawList();
  ASSERT_FALSE(all.empty());
  // Lists are painted in order, so being first puts the background list beneath all the others.
  // The script's green must be in it, and each window must draw into a different list.
  EXPECT_EQ(all.front(), background);
  EXPECT_TRUE(std::ranges::any_of(background->VtxBuffer,
                                  [&](const ImDrawVert& v) { return v.col == green; }));
  ASSERT_NE(d.window("chat"), nullptr);
  ASSERT_NE(d.window("Paused"), nullptr);
  for (const char* name : {"chat", "Paused"}) {
    const ImDrawList* list = d.window(name)->DrawList;
    EXPECT_NE(std::ranges::find(all, list), all.end()) << name;
    EXPECT_NE(list, background);
  }
}

TEST(HudScreen, WithTheHudOffScriptsRunButNothingOfThemIsDrawn) {
  HudDriver d({1280, 720}, {}, true);
  full_screen_script(d);
  d.app().config.hud_visible = false;
  d.app().chat.say("still here", d.session.now);
  d.app().hud_reserve = 540;
  d.app().menu_open = true;
  d.frame();
  // The count shows that the script did run in the single frame drawn, while the empty background
  // list shows that its drawings, and the crosshair, were dropped.
  EXPECT_EQ(d.app().hud_vm->frame_no(), 1u);
  EXPECT_EQ(ImGui::GetBackgroundDrawList()->VtxBuffer.Size, 0);
  EXPECT_NE(d.window("chat"), nullptr);
  // The pause sheet ignores the reserve: centred on the whole screen.
  const ImGuiWindow* sheet = d.window("Paused");
  ASSERT_NE(sheet, nullptr);
  EXPECT_NEAR(sheet->Pos.y + sheet->Size.y / 2, 360, 1.0);

  d.app().config.hud_visible = true;
  d.frame();
  EXPECT_GT(ImGui::GetBackgroundDrawList()->VtxBuffer.Size, 0);
  // With the HUD back on, the same reserve counts: 540 units are 360 points of the 720, so the
  // sheet must end above the middle, give or take a point.
  EXPECT_LT(d.window("Paused")->Pos.y + d.window("Paused")->Size.y, 360 + 1.0f);
}

TEST(HudScreen, TheCrosshairWithoutScriptsAndHiddenByOne) {
  HudDriver d({1280, 720});
  d.frame();
  const auto white = [] {
    return std::ranges::count_if(ImGui::GetBackgroundDrawList()->VtxBuffer, [](const ImDrawVert& v) {
      return v.col == IM_COL32(255, 255, 255, 255);
    });
  };
  EXPECT_GT(white(), 0);

  HudDriver hidden({1280, 720}, {}, true);
  hidden.app().predictor.emplace();
  ASSERT_TRUE(hidden.app().hud_vm->load("m", "hud.on_draw(function(state) hud.hide_builtin('crosshair') end)"));
  // The script draws nothing itself, so with the crosshair hidden the list is wholly empty, not
  // merely free of white.
  hidden.frame();
  EXPECT_EQ(ImGui::GetBackgroundDrawList()->VtxBuffer.Size, 0);
}

TEST(HudScreen, ALongOverlayLineWrapsInsideTheScreen) {
  HudDriver d({400, 600});
  std::string line;
  // Two hundred characters are far wider than the 400 point screen, so the line has to wrap to
  // fit.
  for (int i = 0; i < 40; ++i) line += "word ";
  d.debug_lines = {line};
  d.joined = true;
  d.frame();
  d.frame();  // the auto-sized panel takes its size from the frame before
  const ImGuiWindow* panel = d.window("overlay");
  ASSERT_NE(panel, nullptr);
  EXPECT_LE(panel->Pos.x + panel->Size.x, 400.0f);
  EXPECT_GT(panel->Size.y, 3 * ImGui::GetTextLineHeight());  // wrapped onto several rows
}

TEST(HudScreen, TheOverlayShowsOnlyWithSomethingToSay) {
  HudDriver d;
  d.frame();
  // While joined and with no lines or warnings there is no panel at all. Not being joined brings
  // it up, and so does a warning on its own.
  EXPECT_EQ(d.window("overlay"), nullptr);
  d.joined = false;
  d.frame();
  EXPECT_NE(d.window("overlay"), nullptr);
  d.joined = true;
  d.app().warn("careful");
  d.frame();
  ASSERT_NE(d.window("overlay"), nullptr);
  EXPECT_EQ(d.window("overlay")->Pos.x, 8);
  EXPECT_EQ(d.window("overlay")->Pos.y, 8);
  // Pointer input passes through.
  EXPECT_TRUE(d.window("overlay")->Flags & ImGuiWindowFlags_NoInputs);
}

TEST(HudScreen, TheEnteringAreaStartsAtTheCentre) {
  HudDriver d({1280, 720});
  d.app().entering = "the nether";
  d.frame();
  d.frame();
  const ImGuiWindow* area = d.window("entering");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->Pos.x, 640);
  // The area's top left corner, not its middle, sits at half the width, and 24 points above half
  // the height.
  EXPECT_EQ(area->Pos.y, 360 - 24);
  d.app().entering.reset();
  d.frame();
  EXPECT_EQ(d.window("entering"), nullptr);
}

}  // namespace
}  // namespace client::hud_screen_test

namespace client::hud_screen_test {
namespace {

TEST(MenuKeyAsk, ADialogIsAskedAgainOnceItClosedAndIsShownAnew) {
  HudDriver d;
  app::App& app = d.app();
  app.adopt_dialog("m:a", dialog::Screen{});
  // `close_asked` remembers which dialog has already been asked to close. It must outlast an
  // update of that dialog and the closing of another one, and goes only when the dialog with that
  // id closes.
  app.close_asked = "m:a";
  app.adopt_dialog("m:a", dialog::Screen{.tree = {}, .compact = true});  // an update
  EXPECT_EQ(app.close_asked, "m:a");
  app.adopt_dialog("m:b", std::nullopt);  // another dialog closing
  EXPECT_EQ(app.close_asked, "m:a");
  app.adopt_dialog("m:a", std::nullopt);
  EXPECT_FALSE(app.close_asked);
}

}  // namespace
}  // namespace client::hud_screen_test
