// The front menu's Mods and Settings tabs and its update line, on a headless toolkit
// context clicked by label.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "client/front/front.h"
#include "tests/client/support/front_driver.h"

namespace client::front::tabs_test {
namespace {

using front_driver::local_world;
using front_driver::MenuDriver;
using launcher::Catalogue;
using launcher::Entry;
using launcher::Listing;
using orrvik_core::modload::manifest::ManifestSetting;
using orrvik_core::modload::manifest::WorldOption;
using Answers = std::map<std::string, std::uint32_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

/// A tall screen, so that open headers stay inside the menu's window.
const ImVec2 kTall{1600, 1200};

template <class Entry_>
Entry_ option(std::string id, std::vector<std::string> options, std::uint32_t fallback) {
  Entry_ entry;
  entry.id = id;
  entry.name = "the " + id;
  entry.options = std::move(options);
  entry.default_ = fallback;
  return entry;
}

Entry server(std::string name) {
  return {.name = name, .kind = launcher::Remote{name + ":1"}, .last_played = 50};
}

/// Every vertex the last frame drew in `colour` inside `r`.
std::vector<ImDrawVert> painted(ImU32 colour, const pictures::Rect& r) {
  std::vector<ImDrawVert> out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col == colour && v.pos.x >= r.x0 - 1 && v.pos.x <= r.x1 + 1 && v.pos.y >= r.y0 - 1 &&
          v.pos.y <= r.y1 + 1) {
        out.push_back(v);
      }
    }
  }
  return out;
}

/// Whether the checkbox drawn as `label` shows its tick in a fresh frame.
bool ticked(MenuDriver& d, const std::string& label) {
  if (!d.centre_of(label)) return false;
  return !painted(ImGui::GetColorU32(ImGuiCol_CheckMark), d.seen.at(label)).empty();
}

// ---- Mods tab ----

TEST(ModsTab, TheHeadingFollowsTheSelection) {
  Catalogue catalogue;
  catalogue.listings.push_back(
      {.id = "m", .name = "M", .settings = {option<ManifestSetting>("s", {}, 1)}});
  MenuDriver d({server("S"), local_world("Valley", 1)}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;

  d.menu.selected = 1;
  d.frame();
  EXPECT_TRUE(d.shows("Mods for \u201CValley\u201D"));
  EXPECT_FALSE(d.shows("Mods for a new world"));
  EXPECT_TRUE(d.shows("Settings \u00B7 1"));
  EXPECT_FALSE(d.shows("A server's own settings are on the in-game settings page once you join."));

  // A server: the new-world heading, no settings, and the line about the server's own.
  d.menu.selected = 0;
  d.seen.clear();
  d.frame();
  EXPECT_TRUE(d.shows("Mods for a new world"));
  EXPECT_FALSE(d.shows("Settings \u00B7 1"));
  EXPECT_TRUE(d.shows("A server's own settings are on the in-game settings page once you join."));
  // ... which only speaks of mods that are on.
  d.menu.catalogue.listings[0].on = false;
  d.seen.clear();
  d.frame();
  EXPECT_FALSE(d.shows("A server's own settings are on the in-game settings page once you join."));

  // Nothing selected: the new world's, with its settings.
  d.menu.catalogue.listings[0].on = true;
  d.menu.selected.reset();
  d.seen.clear();
  d.frame();
  EXPECT_TRUE(d.shows("Mods for a new world"));
  EXPECT_TRUE(d.shows("Settings \u00B7 1"));
}

TEST(ModsTab, EverythingSwitchesEveryModAndMarksTheCatalogue) {
  MenuDriver d({}, front_driver::mods({{"a", true}, {"b", false}}), std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  EXPECT_FALSE(ticked(d, "Everything"));
  d.click("Everything");
  EXPECT_EQ(d.menu.catalogue.enabled(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.menu.catalogue_changed);
  EXPECT_TRUE(ticked(d, "Everything"));
  d.menu.catalogue_changed = false;
  d.click("Everything");
  EXPECT_TRUE(d.menu.catalogue.enabled().empty());
  EXPECT_TRUE(d.menu.catalogue_changed);

  // One mod's own box marks the catalogue too; a frame without a click does not.
  d.menu.catalogue_changed = false;
  d.frame();
  EXPECT_FALSE(d.menu.catalogue_changed);
  d.click("b");
  EXPECT_EQ(d.menu.catalogue.enabled(), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(d.menu.catalogue_changed);

  MenuDriver none({}, {}, std::nullopt, kTall);
  none.menu.tab = Tab::Mods;
  EXPECT_TRUE(ticked(none, "Everything"));
  EXPECT_TRUE(none.shows("No mods installed. A client with none can still join servers."));
  EXPECT_FALSE(d.shows("No mods installed. A client with none can still join servers."));
}

TEST(ModsTab, AModThatIsOffShowsOnlyItsRow) {
  Catalogue catalogue;
  catalogue.listings.push_back({.id = "m",
                                .name = "M",
                                .description = "makes things",
                                .world_options = {option<WorldOption>("o", {}, 0)},
                                .settings = {option<ManifestSetting>("s", {}, 1)},
                                .on = false});
  MenuDriver d({}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  d.frame();
  EXPECT_TRUE(d.shows("M"));
  EXPECT_FALSE(d.shows("World options \u00B7 1 choice"));
  EXPECT_FALSE(d.shows("Settings \u00B7 1"));
  d.click("M");
  EXPECT_TRUE(d.shows("World options \u00B7 1 choice"));
  EXPECT_TRUE(d.shows("Settings \u00B7 1"));
}

TEST(ModsTab, WorldOptionHeadersCountTheChoices) {
  Catalogue catalogue;
  catalogue.listings.push_back(
      {.id = "one", .name = "One", .world_options = {option<WorldOption>("a", {}, 0)}});
  catalogue.listings.push_back(
      {.id = "three",
       .name = "Three",
       .world_options = {option<WorldOption>("a", {}, 0), option<WorldOption>("b", {}, 0),
                         option<WorldOption>("c", {}, 0)}});
  MenuDriver d({}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  d.frame();
  EXPECT_TRUE(d.shows("World options \u00B7 1 choice"));
  EXPECT_TRUE(d.shows("World options \u00B7 3 choices"));
  // Closed at first: no option row yet.
  EXPECT_FALSE(d.shows("the a"));
}

TEST(ModsTab, WorldOptionsStoreFromOneAndGiveTheirTexts) {
  Catalogue catalogue;
  catalogue.listings.push_back(
      {.id = "m",
       .name = "M",
       .world_options = {option<WorldOption>("size", {"small", "medium", "large"}, 3),
                         option<WorldOption>("calm", {}, 0)}});
  MenuDriver d({local_world("W", 1)}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  d.menu.option_values["m:size"] = 0;  // stands for the first
  d.click("World options \u00B7 2 choices");
  EXPECT_TRUE(d.shows("These changes will only take effect on new worlds."));
  EXPECT_TRUE(d.shows("small"));  // the combo box shows the first option
  EXPECT_FALSE(d.shows("medium"));
  // The toggle's missing value is stored as its default once shown.
  EXPECT_EQ(d.menu.option_values.at("m:calm"), 0u);

  d.click("m:size");  // opens the list
  EXPECT_TRUE(d.shows("large"));
  d.click("medium");
  EXPECT_EQ(d.menu.option_values.at("m:size"), 2u);
  d.click("the calm");
  EXPECT_EQ(d.menu.option_values.at("m:calm"), 1u);
  EXPECT_EQ(d.menu.chosen_world_options(), (Pairs{{"m:size", "medium"}, {"m:calm", "true"}}));
  // World options never mark the catalogue nor answer a world.
  EXPECT_FALSE(d.menu.catalogue_changed);
  EXPECT_FALSE(d.menu.answered_world);
}

TEST(ModsTab, ASettingStartsAtItsDefaultAndAnswersTheSelectedWorld) {
  Catalogue catalogue;
  catalogue.listings.push_back(
      {.id = "trees",
       .name = "Trees",
       .settings = {option<ManifestSetting>("density", {"sparse", "some", "dense"}, 3),
                    option<ManifestSetting>("fruit", {}, 5)}});
  MenuDriver d({local_world("W", 1)}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  d.click("Settings \u00B7 2");
  EXPECT_TRUE(d.shows("dense"));  // default 3: the third option, value 2
  EXPECT_FALSE(d.shows("sparse"));
  EXPECT_TRUE(ticked(d, "the fruit"));  // any default but 0 is on
  EXPECT_FALSE(d.menu.answered_world);  // showing a default answers nothing

  d.click("trees:density");
  d.click("sparse");
  EXPECT_EQ(d.menu.worlds[0].settings, (Answers{{"trees:density", 0}}));
  EXPECT_EQ(d.menu.answered_world, "W");
  const auto answered = d.menu.take_answered_settings();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (AnsweredSettings{"W", {{"trees:density", 0}}}));
  d.seen.clear();
  d.frame();
  EXPECT_TRUE(d.shows("sparse"));  // the stored answer shows from the next frame

  // A stored answer past the list shows the last option.
  d.menu.worlds[0].settings["trees:density"] = 7;
  d.seen.clear();
  d.frame();
  EXPECT_TRUE(d.shows("dense"));
}

TEST(ModsTab, WithNothingSelectedAnswersReachTheNextCreate) {
  Catalogue catalogue;
  catalogue.listings.push_back(
      {.id = "m", .name = "M", .settings = {option<ManifestSetting>("flag", {}, 0)}});
  MenuDriver d({}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  d.click("Settings \u00B7 1");
  d.click("the flag");
  EXPECT_EQ(d.menu.new_world_settings, (Answers{{"m:flag", 1}}));
  EXPECT_FALSE(d.menu.answered_world);
  d.menu.tab = Tab::Play;
  const auto created = std::get<action::Create>(d.click("Create"));
  EXPECT_EQ(created.settings, (Answers{{"m:flag", 1}}));
}

TEST(ModsTab, ReferenceModsAreListedOnlyUnderTheirHeader) {
  Catalogue catalogue;
  catalogue.listings.push_back({.id = "fixture", .name = "Fixture", .reference = true});
  catalogue.listings.push_back({.id = "mine", .name = "Mine"});
  MenuDriver d({}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  d.frame();
  EXPECT_TRUE(d.shows("Mine"));
  EXPECT_FALSE(d.shows("Fixture"));
  d.click("Engine reference mods");
  ASSERT_TRUE(d.shows("Fixture"));
  EXPECT_LT(d.seen.at("Mine").y0, d.seen.at("Engine reference mods").y0);
  EXPECT_LT(d.seen.at("Engine reference mods").y0, d.seen.at("Fixture").y0);

  // Without reference mods there is no header.
  MenuDriver plain({}, front_driver::mods({{"a", true}}), std::nullopt, kTall);
  plain.menu.tab = Tab::Mods;
  plain.frame();
  EXPECT_FALSE(plain.shows("Engine reference mods"));
}

TEST(ModsTab, AModsOwnTextsShowWholeAndAreNoIds) {
  // A mod's name and option texts holding the toolkit's id markers are shown and picked
  // whole, and two mods with the same name stay apart.
  Catalogue catalogue;
  catalogue.listings.push_back({.id = "a",
                                .name = "Same##x",
                                .world_options = {option<WorldOption>("o", {"x##1", "x###2"}, 0)}});
  catalogue.listings.push_back({.id = "b", .name = "%s %n ###", .on = false});
  MenuDriver d({}, catalogue, std::nullopt, kTall);
  d.menu.tab = Tab::Mods;
  d.click("%s %n ###");
  EXPECT_EQ(d.menu.catalogue.enabled(), (std::vector<std::string>{"a", "b"}));
  d.click("World options \u00B7 1 choice");
  EXPECT_TRUE(d.shows("x##1"));
  d.click("a:o");
  d.click("x###2");
  EXPECT_EQ(d.menu.option_values.at("a:o"), 2u);
  d.click("Same##x");
  EXPECT_EQ(d.menu.catalogue.enabled(), (std::vector<std::string>{"b"}));
}

// ---- Settings tab ----

TEST(SettingsTab, AChoiceChangesOnceAndTheCurrentValueNothing) {
  MenuDriver d({}, {}, std::nullopt, kTall);
  d.menu.tab = Tab::Settings;
  d.config.shadow_quality = config::ShadowQuality::Low;
  d.click("Shadows/Medium");
  EXPECT_EQ(d.config.shadow_quality, config::ShadowQuality::Medium);
  EXPECT_TRUE(d.menu.settings_changed);
  d.menu.settings_changed = false;
  d.click("Shadows/Medium");
  EXPECT_EQ(d.config.shadow_quality, config::ShadowQuality::Medium);
  EXPECT_FALSE(d.menu.settings_changed);

  // Each row edits its own field.
  d.click("Lighting/Beautiful");
  d.click("Draw/Wireframe");
  d.click("Clouds/High");
  EXPECT_EQ(d.config.lighting_mode, config::LightingMode::Beautiful);
  EXPECT_EQ(d.config.render_mode, config::RenderMode::Wireframe);
  EXPECT_EQ(d.config.clouds, render::clouds::Quality::High);
  EXPECT_EQ(d.config.shadow_quality, config::ShadowQuality::Medium);
  EXPECT_TRUE(d.menu.settings_changed);
}

TEST(SettingsTab, TheLineUnderCloudsExplainsTheQuality) {
  MenuDriver d({}, {}, std::nullopt, kTall);
  d.menu.tab = Tab::Settings;
  EXPECT_EQ(d.config.clouds, render::clouds::Quality::Low);  // the default
  const std::pair<render::clouds::Quality, std::string> cases[] = {
      {render::clouds::Quality::Low, "the default; the cheapest that still shows the cubes"},
      {render::clouds::Quality::Off, "no clouds"},
      {render::clouds::Quality::Medium, "about four times the cost of Low"},
      {render::clouds::Quality::High, "full resolution; about six times the cost of Medium"},
  };
  for (const auto& [quality, text] : cases) {
    d.config.clouds = quality;
    d.seen.clear();
    d.frame();
    EXPECT_TRUE(d.shows(text)) << text;
    // Drawn weak, at the ordinary size: as tall as an ordinary line.
    const pictures::Rect r = d.seen.at(text);
    EXPECT_FLOAT_EQ(r.y1 - r.y0, d.seen.at("Lighting/Simple").y1 - d.seen.at("Lighting/Simple").y0 -
                                     2 * ImGui::GetStyle().FramePadding.y);
    EXPECT_FALSE(painted(ImGui::GetColorU32(ImGuiCol_TextDisabled), r).empty());
  }
  EXPECT_FALSE(d.menu.settings_changed);
}

TEST(SettingsTab, TheScaleChangesOnlyWhenReleasedAndOnlyWhenMoved) {
  MenuDriver d({}, {}, std::nullopt, kTall);
  d.menu.tab = Tab::Settings;
  d.config.ui_scale = 1.25f;
  ASSERT_TRUE(d.centre_of("scale"));
  const pictures::Rect r = d.seen.at("scale");
  const ImVec2 low(r.x0 + 2, (r.y0 + r.y1) / 2);  // the slider's left end
  const ImVec2 past(r.x1 + 200, low.y);           // far right: the top of the range

  // Held at the low end: nothing changes yet.
  d.frame(low, true);
  d.frame(low, true);
  EXPECT_FLOAT_EQ(d.config.ui_scale, 1.25f);
  ASSERT_TRUE(d.menu.scale_held);
  EXPECT_FLOAT_EQ(*d.menu.scale_held, 0.75f);
  EXPECT_FALSE(d.menu.settings_changed);
  // Dragged back to where it started and let go: unchanged.
  d.frame(past, true);
  d.frame(past, false);
  EXPECT_FLOAT_EQ(d.config.ui_scale, 1.25f);
  EXPECT_FALSE(d.menu.scale_held);
  EXPECT_FALSE(d.menu.settings_changed);

  // Let go at the low end: the value, and the change.
  d.frame(low, true);
  d.frame(low, false);
  EXPECT_FLOAT_EQ(d.config.ui_scale, 0.75f);
  EXPECT_TRUE(d.menu.settings_changed);
}

TEST(SettingsTab, AFrameWithoutEditsLeavesTheFlagAsItWas) {
  MenuDriver d({}, {}, std::nullopt, kTall);
  d.menu.tab = Tab::Settings;
  const config::Config before = d.config;
  d.frame();
  EXPECT_FALSE(d.menu.settings_changed);
  d.menu.settings_changed = true;
  d.frame();
  EXPECT_TRUE(d.menu.settings_changed);
  EXPECT_EQ(d.config.display_name, before.display_name);
  EXPECT_EQ(d.config.fov_degrees, before.fov_degrees);

  // A checkbox and a slider are edits.
  d.menu.settings_changed = false;
  d.click("Debug readouts");
  EXPECT_TRUE(d.config.debug_overlay);
  EXPECT_TRUE(d.menu.settings_changed);
  d.menu.settings_changed = false;
  d.click("view distance");
  EXPECT_NE(d.config.view_distance, before.view_distance);
  EXPECT_GE(d.config.view_distance, 2);
  EXPECT_LE(d.config.view_distance, 24);
  EXPECT_TRUE(d.menu.settings_changed);
  EXPECT_TRUE(d.shows("Keys and volume are on the in-game screen \u2014 press Escape in a world."));
}

// ---- Update line ----

/// Statuses set by the test; counts what the line asks.
class ScriptedUpdates : public UpdateFeed {
 public:
  void check() override { ++checks; }
  update::Status status() const override { return now; }
  void download() override {
    ++asked;
    if (const auto* available = std::get_if<update::status::Available>(&now)) {
      ++started;
      now = update::status::Downloading{0, available->size};
    }
  }

  update::Status now = update::status::Idle{};
  int checks = 0;
  int asked = 0;
  int started = 0;
};

struct UpdateDriver : MenuDriver {
  UpdateDriver() : MenuDriver({}, {}, std::nullopt, kTall) {
    menu.update_feed = &feed;
    menu.tab = Tab::Settings;  // no separator of its own above "Player"
  }
  /// How many separator lines the last frame drew between "Quit" and the tab's body.
  std::size_t separators() {
    const pictures::Rect band{0, seen.at("Quit").y1, screen.x, seen.at("Display name").y0};
    return painted(ImGui::GetColorU32(ImGuiCol_Separator), band).size();
  }
  ScriptedUpdates feed;
};

TEST(UpdateLine, QuietStatusesDrawNothingNotEvenTheSeparator) {
  UpdateDriver d;
  for (const update::Status& quiet :
       {update::Status(update::status::Idle{}), update::Status(update::status::Checking{}),
        update::Status(update::status::UpToDate{})}) {
    d.feed.now = quiet;
    d.seen.clear();
    d.frame();
    EXPECT_EQ(d.separators(), 0u) << quiet.index();
    EXPECT_FALSE(d.shows("Download"));
  }
  d.feed.now = update::status::Failed{"could not reach the server: refused"};
  d.seen.clear();
  d.frame();
  EXPECT_TRUE(d.shows("Could not check for updates: could not reach the server: refused"));
  EXPECT_GT(d.separators(), 0u);
  // The check is asked for every frame; the checker starts it once.
  EXPECT_EQ(d.feed.checks, 4);
}

TEST(UpdateLine, AnAvailableReleaseOffersOneDownload) {
  UpdateDriver d;
  d.feed.now = update::status::Available{"0.5.0", 157'286'401};
  d.frame();
  EXPECT_TRUE(d.shows("Version 0.5.0 is available (151 MB)."));
  EXPECT_GT(d.separators(), 0u);
  d.click("Download");
  EXPECT_EQ(d.feed.started, 1);
  // The second click finds the download running: no button to press.
  EXPECT_FALSE(d.centre_of("Download"));
  EXPECT_TRUE(d.shows("0 MB of 151 MB"));
  EXPECT_EQ(d.feed.asked, 1);

  // A failed download replaces the row by the failure line, with no retry.
  d.feed.now = update::status::Failed{"the download stopped: timed out"};
  d.seen.clear();
  d.frame();
  EXPECT_TRUE(d.shows("Could not check for updates: the download stopped: timed out"));
  EXPECT_FALSE(d.shows("Download"));
}

TEST(UpdateLine, TheProgressBarIsFilledToTheShareReceived) {
  UpdateDriver d;
  // Without anti-aliasing a filled rectangle's vertices are its corners.
  d.ui.edit_looks([](gui::Look& look) { look.style.AntiAliasedFill = false; });
  d.feed.now = update::status::Downloading{3'145'728, 10'485'760};
  d.frame();
  ASSERT_TRUE(d.shows("3 MB of 10 MB"));
  const pictures::Rect bar = d.seen.at("3 MB of 10 MB");
  EXPECT_FLOAT_EQ(bar.x1 - bar.x0, kProgressWidth);
  const auto fill = painted(ImGui::GetColorU32(ImGuiCol_PlotHistogram), bar);
  ASSERT_FALSE(fill.empty());
  const auto [least, most] =
      std::ranges::minmax(fill, {}, [](const ImDrawVert& v) { return v.pos.x; });
  EXPECT_NEAR((most.pos.x - least.pos.x) / kProgressWidth, 0.3f, 0.01f);
}

TEST(UpdateLine, RestartToFinishQuits) {
  UpdateDriver d;
  d.feed.now = update::status::Staged{"0.5.0"};
  d.frame();
  EXPECT_TRUE(d.shows("Version 0.5.0 is ready."));
  EXPECT_TRUE(std::holds_alternative<action::Quit>(d.click("Restart to finish")));
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.frame()));
}

TEST(UpdateLine, SizesAreWholeMebibytesRoundedUpAndTheShareStaysInRange) {
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {0, "0 MB"},
      {1, "1 MB"},
      {1'048'576, "1 MB"},
      {1'048'577, "2 MB"},
      {157'286'401, "151 MB"},
      {~std::uint64_t{0}, "17592186044416 MB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
  EXPECT_EQ(progress_fraction(5, 0), 0.0f);
  EXPECT_EQ(progress_fraction(0, 10), 0.0f);
  EXPECT_EQ(progress_fraction(11, 10), 1.0f);
  EXPECT_FLOAT_EQ(progress_fraction(3'145'728, 10'485'760), 0.3f);
}

TEST(UpdateLine, AClientThatIsNotInstalledShowsNoLine) {
  // The menu's own checker, outside an installation: it stays idle and draws nothing.
  MenuDriver d({}, {}, std::nullopt, kTall);
  d.menu.tab = Tab::Settings;
  d.frame();
  d.frame();
  EXPECT_EQ(d.menu.updates->status(), update::Status(update::status::Idle{}));
  const pictures::Rect band{0, d.seen.at("Quit").y1, d.screen.x, d.seen.at("Display name").y0};
  EXPECT_TRUE(painted(ImGui::GetColorU32(ImGuiCol_Separator), band).empty());
}

}  // namespace
}  // namespace client::front::tabs_test
