/*
 * Checks the draw list of one HUD frame, the placing of its elements on screen, the packing of
 * colours and the wire form of HUD values. Commands enter a Frame through push, which enforces a
 * cap on their number and then a cap on the bytes of a text. rewind cuts both the commands and the
 * hidden built-ins back to sizes noted earlier, and clear empties the commands but keeps the cap.
 */
#include "core/hud/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/codec.h"
#include "core/hud/state.h"
#include "core/proto/server.h"

namespace orrvik_core::hud::frame {
namespace {

Text text_of(std::string s) {
  Text t;
  t.text = std::move(s);
  return t;
}

TEST(HudFrame, TheCommandCapRefusesThe513thPushAndDiscardsIt) {
  Frame frame;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(frame.push(Rect{}));
  auto refused = frame.push(Rect{});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<hud_error::TooManyCommands>());
  EXPECT_EQ(refused.error().get<hud_error::TooManyCommands>()->limit, 512u);
  EXPECT_EQ(refused.error().message(),
            "this frame already has 512 draw commands, which is all it may have");
  EXPECT_EQ(frame.commands.size(), 512u);
  // A full frame answers the cap before it looks at a text's length.
  auto text = frame.push(text_of(std::string(600, 'x')));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<hud_error::TooManyCommands>());
}

TEST(HudFrame, TextCapCountsBytesAndAppliesToTextOnly) {
  Frame frame;
  EXPECT_TRUE(frame.push(text_of(std::string(512, 'x'))));
  auto refused = frame.push(text_of(std::string(513, 'x')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "that text is 513 bytes, over the 512 a HUD string may be");
  // 511 bytes and one two-byte character: 513 bytes.
  auto accented = frame.push(text_of(std::string(511, 'x') + "é"));
  ASSERT_FALSE(accented);
  EXPECT_EQ(accented.error().get<hud_error::TextTooLong>()->len, 513u);
  Icon icon;
  // 27 cells of an icon are not text, so the byte cap does not concern them.
  icon.cells.assign(27, 9);
  EXPECT_TRUE(frame.push(icon));
  EXPECT_EQ(frame.commands.size(), 2u);
}

TEST(HudFrame, RewindCutsBackToAMarkAndNeverGrows) {
  Frame frame;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(frame.push(text_of(std::to_string(i))));
  frame.hidden.insert(Builtin::Crosshair);
  frame.rewind(7, 1);  // past the present size: nothing changes
  EXPECT_EQ(frame.commands.size(), 5u);
  EXPECT_EQ(frame.hidden.size(), 1u);
  // The two arguments are the sizes to keep, first for commands and then for hidden. Keeping 2 of
  // 5 commands leaves the texts "0" and "1".
  frame.rewind(2, 0);
  ASSERT_EQ(frame.commands.size(), 2u);
  EXPECT_EQ(std::get<Text>(frame.commands[1]).text, "1");
  EXPECT_TRUE(frame.hidden.empty());
  frame.clear();
  EXPECT_TRUE(frame.commands.empty());
  EXPECT_EQ(frame.max_commands, 512u);
}

TEST(HudFrame, AnchorsPlaceOffsetsInwardFromTheirEdges) {
  // Only the width is passed in; the expected points belong to a space 1080 high.
  const double w = 1920;
  const struct {
    Anchor anchor;
    std::int16_t x, y;
    Point at;
  } cases[] = {
      {Anchor::TopLeft, 10, 20, {10, 20}},  {Anchor::Top, -5, 0, {955, 0}},
      {Anchor::TopRight, 0, 0, {1920, 0}},  {Anchor::TopRight, 100, 0, {1820, 0}},
      {Anchor::Left, 0, -40, {0, 500}},     {Anchor::Centre, 0, 0, {960, 540}},
      {Anchor::Right, 20, 10, {1900, 550}}, {Anchor::BottomLeft, 0, 0, {0, 1080}},
      {Anchor::Bottom, 0, 1080, {960, 0}},  {Anchor::BottomRight, 30, 40, {1890, 1040}},
  };
  // On right and bottom anchors a positive offset moves left or up: BottomRight with 30, 40 gives
  // 1920 - 30 = 1890 and 1080 - 40 = 1040. On a centred axis it is simply added, so Right with y =
  // 10 gives 540 + 10 = 550.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.anchor));
    EXPECT_EQ(place(c.anchor, c.x, c.y, w), c.at);
  }
}

TEST(HudFrame, ColoursKeepRedInTheLowestByte) {
  const Colour c = Colour::of(1, 2, 3, 4);
  EXPECT_EQ(c.rgba, 0x04030201u);
  // The alpha is the top byte, 0xA0 = 160 of 255, and the three colour bytes are 0.
  EXPECT_EQ(kTranslucentBlack, Colour{0xA0000000u});
  EXPECT_EQ(kOpaqueWhite.a(), 255);
}

TEST(HudValues, ListWireForm) {
  using List = std::vector<proto::server_message::HudEntry>;
  EXPECT_EQ(proto::encode_to_vec(List{}), std::vector<std::uint8_t>{0});
  // Entry count 1, name length 1, the letter a, tag 2 for a flag, then 1 for true.
  EXPECT_EQ(proto::encode_to_vec(List{{"a", {state::Flag{true}}}}),
            (std::vector<std::uint8_t>{1, 1, 0x61, 2, 1}));
  // A number: tag 0 and the f64's eight little-endian bytes (1.0 is 0x3FF0000000000000).
  EXPECT_EQ(proto::encode_to_vec(List{{"n", {state::Number{1.0}}}}),
            (std::vector<std::uint8_t>{1, 1, 'n', 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // A text has tag 1, then its length and its bytes.
  EXPECT_EQ(proto::encode_to_vec(List{{"t", {state::Text{"hi"}}}}),
            (std::vector<std::uint8_t>{1, 1, 't', 1, 2, 'h', 'i'}));
}

}  // namespace
}  // namespace orrvik_core::hud::frame
