// The chat log's fading on an injected clock, and the chat panel on a headless toolkit
// context over a session: which lines show, sending, cancelling.
#include "client/looks/chat.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/client/support/hud_driver.h"

namespace client::chat_test {
namespace {

using namespace std::chrono_literals;
using chat::ChatLog;
using hud_driver::HudDriver;
using Faded = std::vector<std::pair<std::string_view, float>>;

const chat::Instant t0 = chat::Instant{} + 1000h;

TEST(ChatLog, ALineHoldsFiveSecondsThenFadesOverSevenTenths) {
  ChatLog log;
  log.say("hi", t0);
  EXPECT_EQ(log.fading(t0), (Faded{{"hi", 1.0f}}));
  EXPECT_EQ(log.fading(t0 + 5s), (Faded{{"hi", 1.0f}}));
  const Faded half = log.fading(t0 + 5350ms);
  ASSERT_EQ(half.size(), 1u);
  EXPECT_NEAR(half[0].second, 0.5f, 1e-4);
  EXPECT_TRUE(log.fading(t0 + 5700ms).empty());
  EXPECT_TRUE(log.fading(t0 + 60s).empty());
  // Faded lines stay in the log: only the view leaves them out.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(ChatLog, ANewerLineCutsOlderOnesShortButNeverLengthensThem) {
  ChatLog log;
  log.say("first", t0);
  log.say("second", t0 + 1s);
  EXPECT_EQ(log.lines()[0].fade_at, t0 + 1900ms);
  EXPECT_EQ(log.fading(t0 + 1900ms), (Faded{{"first", 1.0f}, {"second", 1.0f}}));
  EXPECT_EQ(log.fading(t0 + 2600ms), (Faded{{"second", 1.0f}}));
  EXPECT_EQ(log.fading(t0 + 6s), (Faded{{"second", 1.0f}}));
  EXPECT_TRUE(log.fading(t0 + 6700ms).empty());

  // A line already fading keeps its earlier fade time.
  log.say("third", t0 + 1950ms);
  EXPECT_EQ(log.lines()[0].fade_at, t0 + 1900ms);
  EXPECT_EQ(log.lines()[1].fade_at, t0 + 2850ms);
}

TEST(ChatLog, TheLogKeepsTheNewestTwoHundred) {
  ChatLog log;
  for (int i = 0; i < 201; ++i) log.say(std::to_string(i), t0);
  ASSERT_EQ(log.lines().size(), chat::kMaxLines);
  EXPECT_EQ(log.lines().front().text, "1");
  EXPECT_EQ(log.lines().back().text, "200");
  // Blank lines count as well.
  log.say("", t0);
  EXPECT_EQ(log.lines().front().text, "2");
}

/// How many lines the chat's line area holds, shown or scrolled away.
int line_count(const HudDriver& d) {
  const ImGuiWindow* lines = d.window("chat/lines");
  if (lines == nullptr) return 0;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  return static_cast<int>(
      std::lround((lines->ContentSize.y + spacing) / (ImGui::GetTextLineHeight() + spacing)));
}

/// The alpha of each glyph the chat's line area painted last frame, in order.
std::vector<int> line_alphas(const HudDriver& d) {
  std::vector<int> alphas;
  const ImGuiWindow* lines = d.window("chat/lines");
  if (lines == nullptr) return alphas;
  const ImVector<ImDrawVert>& v = lines->DrawList->VtxBuffer;
  for (int i = 0; i + 3 < v.Size; i += 4) alphas.push_back(static_cast<int>(v[i].col >> 24));
  return alphas;
}

TEST(ChatPanel, ClosedShowsTheNewestFiveOpenTheNewestTwelveAtFullStrength) {
  HudDriver d;
  d.session.tick = {};
  // Seven lines of one glyph each, said 100 ms apart: the older ones are fading now.
  const auto start = d.session.now;
  for (int i = 0; i < 7; ++i) d.app().chat.say("x", start + std::chrono::milliseconds(100 * i));
  d.session.now = start + 1550ms;  // the older lines are fading
  d.frame();
  d.frame();  // a window sized to its contents shows from its second frame
  d.frame();
  const std::vector<int> closed = line_alphas(d);
  ASSERT_EQ(closed.size(), 5u);
  EXPECT_EQ(line_count(d), 5);
  // The newest five, oldest first: rising strength, the last ones whole.
  EXPECT_TRUE(std::is_sorted(closed.begin(), closed.end()));
  EXPECT_EQ(closed.back(), 255);
  EXPECT_LT(closed.front(), 255);

  for (int i = 0; i < 23; ++i) d.app().chat.say("x", start);
  d.app().chat_open = true;
  d.frame();
  d.frame();  // the sizes measured in one frame are the next one's
  EXPECT_EQ(line_count(d), 12);
  const std::vector<int> open = line_alphas(d);  // those scrolled into view
  EXPECT_FALSE(open.empty());
  EXPECT_EQ(open, std::vector<int>(open.size(), 255));
  EXPECT_NE(d.window("chat"), nullptr);

  // Open with nothing logged: the panel and its input line all the same.
  HudDriver empty;
  empty.app().chat_open = true;
  empty.frame();
  EXPECT_NE(empty.window("chat"), nullptr);
}

TEST(ChatPanel, NothingIsDrawnOnceEveryLineHasFaded) {
  HudDriver d;
  d.app().chat.say("gone soon", d.session.now);
  d.frame();
  EXPECT_NE(d.window("chat"), nullptr);
  d.session.now += 10s;
  d.frame();
  EXPECT_EQ(d.window("chat"), nullptr);
}

TEST(ChatPanel, EnterSendsEscapeDiscardsAndAClickAwayKeepsTheLine) {
  struct Case {
    const char* name;
    std::string typed;
    ImGuiKey key;
    std::vector<std::string> sent;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"words", "hello there", ImGuiKey_Enter, {"hello there"}, {}},
      {"only spaces", "    ", ImGuiKey_Enter, {}, {}},
      {"escape", "never sent", ImGuiKey_Escape, {}, {}},
      {"600 bytes", std::string(600, 'a'), ImGuiKey_Enter, {},
       {"that message is 600 bytes, over the 512 the protocol allows"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HudDriver d;
    d.app().chat_open = true;
    d.app().chat_focus = true;
    d.frame();
    EXPECT_FALSE(d.app().chat_focus);  // taken by the frame
    d.frame();                         // the line takes the focus
    d.frame({-1000, -1000}, false, {}, c.typed);
    d.frame();
    EXPECT_EQ(d.app().chat_input, c.typed);
    d.frame({-1000, -1000}, false, {c.key});
    d.frame();
    EXPECT_FALSE(d.app().chat_open);
    EXPECT_EQ(d.app().chat_input, "");
    std::vector<std::string> sent;
    for (auto& chat : d.session.sent_of<net::Command::Chat>()) sent.push_back(chat.text);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(d.app().notices, c.notices);
  }

  // A click outside the input line takes its focus and sends nothing.
  HudDriver d;
  d.app().chat_open = true;
  d.app().chat_focus = true;
  d.frame();
  d.frame();
  d.frame({-1000, -1000}, false, {}, "draft");
  d.frame({800, 100}, true);
  d.frame({800, 100}, false);
  EXPECT_TRUE(d.app().chat_open);
  EXPECT_EQ(d.app().chat_input, "draft");
  EXPECT_TRUE(d.session.sent_of<net::Command::Chat>().empty());
}

TEST(ChatPanel, LinesAreDrawnAsPlainText) {
  HudDriver d;
  d.app().chat.say("100% ##sure %s", d.session.now);
  d.frame();
  d.frame();
  // Every byte of the line is a glyph: nothing was taken as a format or an id.
  EXPECT_EQ(line_alphas(d).size(), std::string("100%##sure%s").size());
}

}  // namespace
}  // namespace client::chat_test
