/*
 * Runs validate_client_message over client messages and compares the outcome with an exact text,
 * "ok" for a pass. Many limits are tested from both sides, with a value at the limit and one just
 * past it. Rows that break two limits at once fix the order of the checks, because the first
 * failure found is the one reported. A second test lists variants that pass even with extreme
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/proto/validate.h"
#include "tests/core/proto/wire.h"

namespace orrvik_core::proto {
namespace {

using testing::error_text;
using M = ClientMessage;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The default material is nonzero so that the cells count as occupied: 27 cells filled with 1 have
// the occupancy 0x7FFFFFF. A zero cell leaves its bit clear.
std::vector<MaterialId> cells(std::size_t n, MaterialId fill = 1) {
  return std::vector<MaterialId>(n, fill);
}

// Two types share a name here: M::DialogEvent is the client message, which pairs a form with an
// event, while the plain DialogEvent parameter is the event itself. Both arguments are taken by
// value and moved into the message.
M dialog(std::string form, DialogEvent event) {
  return {M::DialogEvent{std::move(form), std::move(event)}};
}

TEST(ValidateClientMessage, LimitsAndTheirTexts) {
  // These come in pairs, one string at a limit and one a single byte past it: 32 for names and
  // tools, 128 for ids, 256 for the place detail and 512 for chat and dialog text.
  const std::string s32(32, 'n'), s33(33, 'n'), s128(128, 'a'), s129(129, 'a');
  const std::string s256(256, 'd'), s257(257, 'd'), s512(512, 'c'), s513(513, 'c');
  // 16 two-byte characters are 32 bytes; one more is 34.
  std::string wide32, wide34;
  // Limits count bytes, not characters. Seventeen two-byte characters would be well under 32 as
  // characters, yet they are refused as 34 bytes.
  for (int i = 0; i < 16; ++i) wide32 += "\xC3\xA9";
  wide34 = wide32 + "\xC3\xA9";
  std::vector<MaterialId> mixed = cells(27);
  // Cell i maps to bit i of the mask, so emptying cell 4 clears 0x10: 0x7FFFFFF - 0x10 =
  // 0x7FFFFEF. The chiselled rows use this to tell a mask that matches its cells from one that
  // does not.
  mixed[4] = 0;  // occupancy 0x7FFFFEF

  const struct {
    // Names the row in a failure report, since the texts alone repeat between rows.
    const char* what;
    ClientMessage message;
    // The size wording is also used for failures that are not about bytes. A list reports its
    // element count, and a NaN or infinite float reports 0 over 0. Occupancy reports the number of
    // set bits, so 0x8000000 gives 1 and 0xFFFFFFFF gives 32, while the chiselled shape reports
    // the mask value itself, 134217728. An empty name and a list of 26 cells read as "over" a
    // limit they are below, so the text must not be taken as a comparison.
    std::string text;
  } cases[] = {
      {"empty name", {M::Hello{90, {}, ""}}, "display_name is 0 bytes, over the 32-byte limit"},
      {"32-byte name", {M::Hello{90, {}, s32}}, "ok"},
      {"33-byte name", {M::Hello{90, {}, s33}}, "display_name is 33 bytes, over the 32-byte limit"},
      {"32 bytes of wide characters", {M::Hello{90, {}, wide32}}, "ok"},
      {"34 bytes of wide characters",
       {M::Hello{90, {}, wide34}},
       "display_name is 34 bytes, over the 32-byte limit"},
      {"control characters in a name", {M::Hello{90, {}, "a\x1b[2Jb\n"}}, "ok"},
      {"1024 hashes", {M::ContentRequest{std::vector<Bytes32>(1024)}}, "ok"},
      {"1025 hashes",
       {M::ContentRequest{std::vector<Bytes32>(1025)}},
       "content_request is 1025 bytes, over the 1024-byte limit"},
      {"NaN yaw",
       {M::PlayerInput{1, {0, 0, 0}, kNaN, 0, 0}},
       "player_input is 0 bytes, over the 0-byte limit"},
      {"infinite movement",
       {M::PlayerInput{1, {0, 0, -kInf}, 0, 0, 0}},
       "player_input is 0 bytes, over the 0-byte limit"},
      {"NaN pitch",
       {M::PlayerInput{1, {0, 0, 0}, 0, kNaN, 0}},
       "player_input is 0 bytes, over the 0-byte limit"},
      {"finite input", {M::PlayerInput{1, {1, 0, -1}, 0.99f, -0.2498f, 0xFFFFFFFF}}, "ok"},
      {"partial edit past 27 bits",
       {M::BlockDelta{{Edit::Partial{{}, 1, 0x8000000}}}},
       "occupancy is 1 bytes, over the 27-byte limit"},
      {"partial edit of every bit",
       {M::BlockDelta{{Edit::Partial{{}, 1, 0xFFFFFFFF}}}},
       "occupancy is 32 bytes, over the 27-byte limit"},
      {"full partial edit", {M::BlockDelta{{Edit::Partial{{}, 1, 0x7FFFFFF}}}}, "ok"},
      {"whole-block edit", {M::BlockDelta{{Edit::Block{{}, 0xFFFF}}}}, "ok"},
      {"512-byte chat", {M::Chat{s512}}, "ok"},
      {"513-byte chat", {M::Chat{s513}}, "chat is 513 bytes, over the 512-byte limit"},
      {"no tool", {M::SelectTool{}}, "ok"},
      {"33-byte tool", {M::SelectTool{s33}}, "tool is 33 bytes, over the 32-byte limit"},
      {"long detail before bad cells",
       {M::Place{{}, 1, 0, {}, s257, cells(26)}},
       "place_detail is 257 bytes, over the 256-byte limit"},
      {"26 cells",
       {M::Place{{}, 1, 0, {}, s256, cells(26)}},
       "place_cells is 26 bytes, over the 27-byte limit"},
      {"28 cells",
       {M::Place{{}, 1, 0, {}, std::nullopt, cells(28)}},
       "place_cells is 28 bytes, over the 27-byte limit"},
      {"no cells", {M::Place{{}, 1, 0, {}, std::nullopt, {}}}, "ok"},
      {"27 cells", {M::Place{{}, 1, 0, {}, std::nullopt, cells(27)}}, "ok"},
      {"129-byte action",
       {M::Action{s129, true}},
       "action_id is 129 bytes, over the 128-byte limit"},
      {"128-byte action", {M::Action{s128, false}}, "ok"},
      {"129-byte setting",
       {M::SetSetting{s129, 0}},
       "setting_id is 129 bytes, over the 128-byte limit"},
      {"129-byte form, closed", dialog(s129, {DialogEvent::Closed{}}),
       "dialog_form is 129 bytes, over the 128-byte limit"},
      {"129-byte form, long widget", dialog(s129, {DialogEvent::Pressed{s129}}),
       "dialog_form is 129 bytes, over the 128-byte limit"},
      {"long pressed widget", dialog("f", {DialogEvent::Pressed{s129}}),
       "widget_name is 129 bytes, over the 128-byte limit"},
      {"long toggled widget", dialog("f", {DialogEvent::Toggled{s129, true}}),
       "widget_name is 129 bytes, over the 128-byte limit"},
      {"long slid widget", dialog("f", {DialogEvent::Slid{s129, 1}}),
       "widget_name is 129 bytes, over the 128-byte limit"},
      {"long chose widget", dialog("f", {DialogEvent::Chose{s129, 1}}),
       "widget_name is 129 bytes, over the 128-byte limit"},
      {"long submitted widget", dialog("f", {DialogEvent::Submitted{s129, s513}}),
       "widget_name is 129 bytes, over the 128-byte limit"},
      {"long submitted text", dialog("f", {DialogEvent::Submitted{"w", s513}}),
       "dialog_text is 513 bytes, over the 512-byte limit"},
      {"long view", dialog("f", {DialogEvent::Clicked{s129, 0, SlotClick::Left}}),
       "view is 129 bytes, over the 128-byte limit"},
      {"dropped", dialog("f", {DialogEvent::Dropped{}}), "ok"},
      {"chiselled, long widget", dialog("f", {DialogEvent::Chiselled{s129, 0xFFFFFFFF, {}}}),
       "widget_name is 129 bytes, over the 128-byte limit"},
      {"chiselled, wide shape", dialog("f", {DialogEvent::Chiselled{"w", 0x8000000, cells(3)}}),
       "chiselled_shape is 134217728 bytes, over the 134217727-byte limit"},
      {"chiselled, 26 cells", dialog("f", {DialogEvent::Chiselled{"w", 0, cells(26)}}),
       "chiselled_cells is 26 bytes, over the 27-byte limit"},
      {"chiselled, mask not the occupancy",
       dialog("f", {DialogEvent::Chiselled{"editor", 0x7FFFFFF, mixed}}),
       "chiselled `editor`: shape editor mask 0x7ffffff is not its cells' occupancy 0x7ffffef"},
      {"chiselled, matching cells", dialog("f", {DialogEvent::Chiselled{"w", 0x7FFFFEF, mixed}}),
       "ok"},
      {"chiselled, mask alone", dialog("f", {DialogEvent::Chiselled{"w", 0x7FFFFFF, {}}}), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = validate_client_message(c.message);
    EXPECT_EQ(error_text(result), c.text);
    // None of the failures in the table wraps a lower-level error, unlike a malformed payload from
    // decode, so the source must be null.
    if (!result) {
      EXPECT_EQ(result.error().source(), nullptr);
    }
  }
  // A mask that disagrees with its cells is a different kind of error, Invalid, and not a size
  // failure. Callers that switch on the kind depend on this, which the text comparison above
  // cannot show.
  const auto invalid =
      validate_client_message(dialog("f", {DialogEvent::Chiselled{"e", 0x7FFFFFF, mixed}}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().is<protocol_error::Invalid>());
  const auto chat = validate_client_message({M::Chat{s513}});
  ASSERT_FALSE(chat.has_value());
  // Reads the fields behind the text: the label, the measured length and the limit are kept apart,
  // so 513 and 512 can be used without parsing the message.
  const auto* too_large = chat.error().get<protocol_error::FieldTooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->label, "chat");
  EXPECT_EQ(too_large->len, 513u);
  EXPECT_EQ(too_large->max, 512u);
}

TEST(ValidateClientMessage, UncheckedVariantsPass) {
  // Default-built messages and top-of-range numbers such as 65535 and ~0ull pass, so code that
  // receives these variants cannot rely on this validation for range checks.
  const ClientMessage unchecked[] = {
      {M::AuthResponse{}},    {M::JoinWorld{}},
      {M::AddKey{}},          {M::RotateKey{}},
      {M::Disconnect{}},      {M::StartDig{}},
      {M::CancelDig{}},       {M::ViewDistance{255, 255}},
      {M::Punch{~0ull}},      {M::SwapOffhand{65535}},
      {M::SelectSlot{65535}}, {M::Use{}},
  };
  // The variant index is printed on failure because these rows have no label of their own.
  for (const auto& m : unchecked) {
    EXPECT_TRUE(validate_client_message(m).has_value()) << m.value.index();
  }
}

}  // namespace
}  // namespace orrvik_core::proto
