// The front menu's frame, its Play tab and the shell's slots, on a headless toolkit context
// clicked by label.
#include "client/front/front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/config/config.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "core/proto/discover.h"
#include "core/session/session.h"
#include "tests/client/support/front_driver.h"

namespace client::front {
namespace {

using front_driver::local_world;
using front_driver::MenuDriver;
using front_driver::mods;
using launcher::Entry;

TEST(FrontMenu, AnEmptyLibraryOpensOnPlayWithNothingSelected) {
  MenuDriver d({});
  EXPECT_EQ(d.menu.tab, Tab::Play);
  EXPECT_FALSE(d.menu.selected);
  EXPECT_EQ(d.menu.new_name, "New World");
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.frame()));
  // The empty list names the button that makes a world, and Play and Forget, with no
  // world to act on, are not offered; Open to LAN is disabled and keeps its value.
  EXPECT_NE(kNoWorlds.find("press Create."), std::string_view::npos);
  EXPECT_TRUE(d.centre_of("Create"));
  EXPECT_FALSE(d.centre_of("Play"));
  EXPECT_FALSE(d.centre_of("Forget"));
  d.click("Open to LAN");
  EXPECT_FALSE(d.menu.open_to_lan);

  MenuDriver full({local_world("Old", 1), local_world("New World", 9)});
  EXPECT_EQ(full.menu.selected, 0u);
  EXPECT_EQ(full.menu.new_name, "New World 2");
}

TEST(FrontMenu, TheSheetIsThreeQuartersOfAnEightHundredBySixHundredScreen) {
  MenuDriver d({});
  d.frame();
  ImGuiWindow* window = ImGui::FindWindowByName("Orrvik");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->Pos.x, 100.0f);
  EXPECT_EQ(window->Pos.y, 75.0f);
  EXPECT_EQ(window->Size.x, 600.0f);
  EXPECT_EQ(window->Size.y, 450.0f);
}

TEST(FrontMenu, QuitAloneReturnsQuit) {
  MenuDriver d({local_world("A", 1)});
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.frame()));
  EXPECT_TRUE(std::holds_alternative<action::Quit>(d.click("Quit")));
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.frame()));
}

TEST(FrontMenu, CreateTrimsTheNameAndFindsAFreeOne) {
  MenuDriver d({});
  d.menu.new_name = " My World ";
  auto created = std::get<action::Create>(d.click("Create"));
  EXPECT_EQ(created.name, "My World");
  EXPECT_EQ(created.seed, std::nullopt);
  EXPECT_EQ(d.menu.new_name, " My World ");  // the field keeps its text

  MenuDriver taken({local_world("My World", 1)});
  taken.menu.new_name = " My World ";
  taken.menu.seed_text = "42";
  taken.menu.new_world_settings = {{"m:s", 3}};
  created = std::get<action::Create>(taken.click("Create"));
  EXPECT_EQ(created.name, "My World 2");
  EXPECT_EQ(created.seed, 42u);
  EXPECT_EQ(created.settings, (std::map<std::string, std::uint32_t>{{"m:s", 3}}));
}

TEST(FrontMenu, AddTrimsTheAddressSelectsTheEntryAndClearsTheField) {
  MenuDriver d({local_world("Home", 5)});
  d.menu.address_text = " host:1234 ";
  auto added = std::get<action::Add>(d.click("Add"));
  EXPECT_EQ(added.entry.name, "host:1234");
  EXPECT_EQ(added.entry.kind, launcher::Kind(launcher::Remote{"host:1234"}));
  EXPECT_TRUE(d.menu.address_text.empty());
  ASSERT_TRUE(d.menu.selected);
  EXPECT_EQ(d.menu.worlds[*d.menu.selected].name, "host:1234");
  EXPECT_EQ(d.menu.worlds.size(), 2u);
  EXPECT_EQ(d.menu.worlds[0].name, "host:1234");  // newest first

  d.menu.address_text = "host:1234";
  added = std::get<action::Add>(d.click("Add"));
  EXPECT_EQ(added.entry.name, "host:1234 2");
  // The new rows show the server's name and address.
  d.frame();
  EXPECT_TRUE(d.shows("\U0001F310  host:1234 2  \u2014  host:1234"));
  EXPECT_TRUE(d.shows("\U0001F5B4  Home"));

  d.menu.address_text = "   ";
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.click("Add")));
  ASSERT_TRUE(d.menu.notice);
  EXPECT_EQ(*d.menu.notice, "a server needs an address, like play.example.org:4433");
  EXPECT_EQ(d.menu.worlds.size(), 3u);
}

TEST(FrontMenu, PlayAsksFirstWhenTheWorldsModsDiffer) {
  // The world was played with a and b; b is off now.
  MenuDriver d({local_world("Same", 9, {"a"}), local_world("Differs", 5, {"a", "b"})},
               mods({{"a", true}, {"b", false}}));
  // The newest world is selected; its mods equal the marks: Play goes at once.
  auto played = std::get<action::Play>(d.click("Play"));
  EXPECT_EQ(played.entry.name, "Same");
  EXPECT_FALSE(d.menu.pending);

  // Pick the other world: its marks become the menu's, and the shell is told.
  d.menu.catalogue.listings[0].on = false;
  d.click("\U0001F5B4  Differs");
  EXPECT_EQ(d.menu.selected, 1u);
  EXPECT_EQ(d.menu.catalogue.enabled(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.menu.catalogue_changed);

  // With b switched off again the world asks first.
  d.menu.catalogue.listings[1].on = false;
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.click("Play")));
  ASSERT_TRUE(d.menu.pending);
  EXPECT_EQ(d.menu.pending->second.now_off, (std::vector<std::string>{"b"}));
  d.frame();
  ImGuiWindow* window = ImGui::FindWindowByName("Different mods");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(d.shows("Play anyway"));
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.click("Cancel")));
  EXPECT_FALSE(d.menu.pending);

  d.click("Play");
  played = std::get<action::Play>(d.click("Play anyway"));
  EXPECT_EQ(played.entry.name, "Differs");
  EXPECT_FALSE(d.menu.pending);
}

TEST(FrontMenu, TheConfirmationNamesTheModsNowOffAndOn) {
  MenuDriver d({local_world("W", 1, {"gone", "kept"})}, mods({{"kept", true}, {"new", true}}));
  // Selecting at start does not load the marks: the world is compared with the catalogue.
  d.click("Play");
  ASSERT_TRUE(d.menu.pending);
  EXPECT_EQ(d.menu.pending->second,
            (launcher::Mismatch{.now_off = {"gone"}, .now_on = {"new"}}));
  // The labels are drawn from these lists.
  d.frame();
  ImGuiWindow* window = ImGui::FindWindowByName("Different mods");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->Active || window->WasActive);
}

TEST(FrontMenu, ForgetRemovesTheSelectedEntryAndClearsTheSelection) {
  // A name holding the toolkit's id marker is shown and picked like any other.
  MenuDriver d({local_world("A", 9), local_world("B##x", 5)});
  d.click("\U0001F5B4  B##x");
  EXPECT_EQ(d.menu.selected, 1u);
  auto forgotten = std::get<action::Forget>(d.click("Forget"));
  EXPECT_EQ(forgotten.name, "B##x");
  EXPECT_FALSE(d.menu.selected);
  ASSERT_EQ(d.menu.worlds.size(), 1u);
  EXPECT_EQ(d.menu.worlds[0].name, "A");
  // With the selection gone, Play and Forget wait for a world to be picked.
  EXPECT_FALSE(d.centre_of("Play"));
  EXPECT_FALSE(d.centre_of("Forget"));
}

TEST(FrontMenu, ARemoteRowLeavesTheMarksAndOpenToLanFollowsTheSelection) {
  Entry server{.name = "S", .kind = launcher::Remote{"s:1"}, .mods = {"x"}, .last_played = 9};
  MenuDriver d({server, local_world("L", 1, {"a"})}, mods({{"a", true}, {"b", true}}));
  d.click("Open to LAN");
  EXPECT_FALSE(d.menu.open_to_lan);  // a server is selected: disabled
  d.click("\U0001F5B4  L");
  EXPECT_EQ(d.menu.catalogue.enabled(), (std::vector<std::string>{"a"}));
  d.click("Open to LAN");
  EXPECT_TRUE(d.menu.open_to_lan);
  d.click("\U0001F310  S  \u2014  s:1");
  EXPECT_EQ(d.menu.catalogue.enabled(), (std::vector<std::string>{"a"}));
}

TEST(FrontMenu, TheNoticeAndTheSlotsReachTheShellOnce) {
  launcher::Catalogue broken;
  broken.problem = "mod `b`: missing field `name`";
  MenuDriver d({local_world("W", 1)}, broken);
  ASSERT_TRUE(d.menu.notice);
  EXPECT_EQ(*d.menu.notice, "mod `b`: missing field `name`");

  d.menu.settings_changed = true;
  d.menu.catalogue_changed = true;
  EXPECT_TRUE(d.menu.set_setting_answer("m:s", 2));
  FrontSlots slots;
  d.ui.begin_frame(800, 600, 1.0f / 60);
  draw_front(d.menu, d.ui, d.config, gui::go_mono(), slots);
  d.ui.end_frame();
  EXPECT_TRUE(slots.settings_changed);
  ASSERT_TRUE(slots.catalogue);
  EXPECT_EQ(slots.catalogue->problem, broken.problem);
  ASSERT_TRUE(slots.answered);
  EXPECT_EQ(slots.answered->first, "W");
  EXPECT_EQ(slots.answered->second, (std::map<std::string, std::uint32_t>{{"m:s", 2}}));

  FrontSlots again;
  d.ui.begin_frame(800, 600, 1.0f / 60);
  draw_front(d.menu, d.ui, d.config, gui::go_mono(), again);
  d.ui.end_frame();
  EXPECT_FALSE(again.settings_changed);
  EXPECT_FALSE(again.catalogue);
  EXPECT_FALSE(again.answered);
}

TEST(FrontMenu, AnswersGoToTheLocalWorldNowhereForAServerElseToTheNewWorld) {
  Entry server{.name = "S", .kind = launcher::Remote{"s:1"}, .last_played = 9};
  Front menu({server, local_world("L", 1)}, {}, std::nullopt);
  EXPECT_FALSE(menu.set_setting_answer("m:s", 1));
  menu.selected = 1;
  EXPECT_TRUE(menu.set_setting_answer("m:s", 1));
  EXPECT_EQ(menu.answered_world, "L");
  menu.selected.reset();
  EXPECT_TRUE(menu.set_setting_answer("m:t", 4));
  EXPECT_EQ(menu.new_world_settings, (std::map<std::string, std::uint32_t>{{"m:t", 4}}));
}

TEST(FrontMenu, ChosenWorldOptionsOfTheModsThatAreOn) {
  using orrvik_core::modload::manifest::WorldOption;
  WorldOption toggle;
  toggle.id = "calm";
  toggle.default_ = 0;
  WorldOption choice;
  choice.id = "size";
  choice.options = {"small", "medium", "large"};
  choice.default_ = 2;
  launcher::Catalogue catalogue;
  catalogue.listings.push_back({.id = "m", .name = "M", .world_options = {toggle, choice}});
  catalogue.listings.push_back({.id = "off", .name = "Off", .world_options = {toggle}, .on = false});
  Front menu({}, catalogue, std::nullopt);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(menu.chosen_world_options(), (Pairs{{"m:calm", "false"}, {"m:size", "medium"}}));
  menu.option_values = {{"m:calm", 1}, {"m:size", 0}, {"off:calm", 1}};
  EXPECT_EQ(menu.chosen_world_options(), (Pairs{{"m:calm", "true"}, {"m:size", "small"}}));
  menu.option_values["m:size"] = 9;  // past the list: the default
  EXPECT_EQ(menu.chosen_world_options()[1].second, "medium");
}

/// Sends one beacon to the discovery port on loopback from a fresh socket.
void send_beacon(const orrvik_core::discover::Beacon& beacon) {
  const auto bytes = beacon.encode();
  ASSERT_TRUE(bytes.has_value());
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(orrvik_core::discover::kDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(socket, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(bytes->size()));
  ::close(socket);
}

TEST(FrontMenu, WithoutTheListenerTheHeaderSaysThePortIsTaken) {
  MenuDriver d({});
  d.frame();
  EXPECT_TRUE(d.shows(std::string(kNotListening)));
  EXPECT_FALSE(d.shows("listening"));
}

// On the real discovery port: ctest runs this suite alone, holding the port.
TEST(DiscoveryOnPort, TheFrontMenuListsBeaconsByNameThenAddress) {
  auto listener = discovery::Discovery::start();
  ASSERT_TRUE(listener);
  MenuDriver d({}, {}, std::move(listener));
  const std::uint32_t ours = orrvik_core::session::kProtocolVersion;
  const std::string beta = "\U0001F5A7  Beta  \u2014  0/4 players";
  const std::string alpha_old = "\U0001F5A7  Alpha  \u2014  1/8 players";
  const std::string alpha = "\U0001F5A7  Alpha  \u2014  2/8 players";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(d.shows(beta) && d.shows(alpha) && d.shows(alpha_old)) &&
         std::chrono::steady_clock::now() < deadline) {
    send_beacon({.name = "Beta", .protocol = ours, .game_port = 5001, .players = 0, .max_players = 4});
    send_beacon({.name = "Alpha", .protocol = ours, .game_port = 6000, .players = 2, .max_players = 8});
    send_beacon(
        {.name = "Alpha", .protocol = ours + 1, .game_port = 5000, .players = 1, .max_players = 8});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    d.seen.clear();
    d.frame();
  }
  ASSERT_TRUE(d.shows(beta) && d.shows(alpha) && d.shows(alpha_old));
  EXPECT_TRUE(d.shows("listening"));
  // By name, then by address: Alpha at port 5000, Alpha at 6000, Beta.
  EXPECT_LT(d.seen[alpha_old].y0, d.seen[alpha].y0);
  EXPECT_LT(d.seen[alpha].y0, d.seen[beta].y0);
  // Another version is listed on a disabled button.
  EXPECT_TRUE(std::holds_alternative<action::Nothing>(d.click(alpha_old)));
  auto joined = std::get<action::Play>(d.click(alpha));
  EXPECT_EQ(joined.entry.name, "Alpha");
  EXPECT_EQ(joined.entry.kind, launcher::Kind(launcher::Remote{"127.0.0.1:6000"}));
  EXPECT_TRUE(d.menu.worlds.empty());  // a joined server is not added to the list
}

}  // namespace
}  // namespace client::front
