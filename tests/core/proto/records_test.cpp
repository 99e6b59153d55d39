/*
 * Covers the records nested inside protocol messages, apart from the messages themselves. Values
 * are encoded with encode_to_vec and read back with decode_prefix, which accepts bytes left over
 * after the value; decode_whole adds the check that none are left, and decode_error turns a
 * failure into text for the tables. Further tests pin the disconnect texts and the copying of sky
 * keyframes into frames.
 */
#include "core/proto/records.h"

#include <gtest/gtest.h>

#include "core/base/codec.h"
#include "tests/core/proto/wire.h"

namespace orrvik_core::proto {
namespace {

using testing::Bytes;
using testing::hex_bytes;

// The decode error's text, or "ok".
template <class T>
std::string decode_error(const Bytes& bytes) {
  // Leftover bytes are not reported here. A case that decodes by mistake yields "ok", which then
  // shows up in the failed comparison with the expected error text.
  const auto value = decode_prefix<T>(bytes);
  return value ? std::string("ok") : value.error().message();
}

// The byte count is checked with EXPECT because GoogleTest's ASSERT macros need a function that
// returns void. The value is returned even when that check fails, and a decode error is passed on
// for the caller's comparison to catch.
template <class T>
std::expected<T, DecodeError> decode_whole(const Bytes& bytes) {
  std::size_t used = 0;
  auto value = decode_prefix<T>(bytes, &used);
  if (value) {
    EXPECT_EQ(used, bytes.size());
  }
  return value;
}

TEST(Records, ByteForms) {
  // Five bytes: material 7, count 3, mask 0, then 00 for the absent name and 00 for the empty cell
  // list.
  EXPECT_EQ(encode_to_vec(StackDef{7, 3, 0, std::nullopt, {}}), hex_bytes("07 03 00 00 00"));
  EXPECT_EQ(encode_to_vec(DisconnectReason{DisconnectReason::ShuttingDown{}}), hex_bytes("07"));
  EXPECT_EQ(encode_to_vec(DisconnectReason{DisconnectReason::ServerFull{8}}), hex_bytes("04 08"));
  EXPECT_EQ(encode_to_vec(DisconnectReason{DisconnectReason::VersionMismatch{90, 89}}),
            hex_bytes("00 5A 59"));
  // 19 floats of 4 bytes each: four colour-like triples make 12, and the seven single values, time
  // among them, make up the rest.
  EXPECT_EQ(encode_to_vec(SkyFrame{}).size(), 76u);
  SettingDef choice;
  choice.kind = SettingKind::Choice;
  // Four empty strings, 01 for the kind Choice, an empty option list and the selected index 0.
  EXPECT_EQ(encode_to_vec(choice), hex_bytes("00 00 00 00 01 00 00"));
  // The full 27-bit mask takes four varint bytes: three FF carry 21 bits and 3F carries the last
  // 6. Before it stand index 02, the zigzag position 02 01 00 and material 05.
  EXPECT_EQ(encode_to_vec(Edit{Edit::Partial{{1, -1, 0}, 5, 0x7FFFFFF}}),
            hex_bytes("02 02 01 00 05 FF FF FF 3F"));
  // yaw and pitch of an entity facing forward are the two bytes 00 00 after the floats.
  EntityDef forward;
  forward.id = 1;
  const Bytes entity = encode_to_vec(forward);
  // Id 1 and the three chunk coordinates take one byte each. Six floats for position and velocity
  // fill the next 24 bytes, which puts yaw at offset 28 and pitch at 29.
  const Bytes head = hex_bytes("01 00 00 00");
  // Has to stop the test when it fails, since the comparisons below read up to offset 29
  // unchecked.
  ASSERT_GT(entity.size(), head.size() + 24 + 2);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), entity.begin()));
  EXPECT_EQ(entity[head.size() + 24], 0x00);
  EXPECT_EQ(entity[head.size() + 25], 0x00);
}

TEST(Records, RoundTrips) {
  const StackDef cut{300, 12, 0x155, "signed", std::vector<MaterialId>(27, 9)};
  // The id uses more than 32 bits, and yaw 200 and pitch -127 don't fit the same 8-bit type, so a
  // narrowed or mistyped field would not survive the round trip. One hand is empty and one is full
  // to cover both forms of an option.
  const EntityDef entity{.id = 0x0000000500000003,
                         .chunk = {1, -2, 3},
                         .local = {0.5f, 1, 47.9f},
                         .velocity = {0, -0.1f, 0},
                         .yaw = 200,
                         .pitch = -127,
                         .anim = 3,
                         .model = "mod:pig",
                         .collider = std::array<float, 2>{0.9f, 0.9f},
                         .item = cut,
                         .hands = {std::nullopt, cut},
                         .nametag = "Pig",
                         .colour = {1, 2, 3}};
  const MaterialDef material{.step_sound = "mod:step",
                             .id = 9,
                             .name = "mod:grass",
                             .is_block = true,
                             .texture = Bytes32{1},
                             .transparent = true,
                             .friction = 0.6f,
                             .tint = MaterialTint{128, 32, {1, 2, 3}, {4, 5, 6}},
                             .whole = true,
                             .model = "mod:tuft",
                             .flicker = MaterialFlicker{200, 4}};
  ThemeDef theme;
  theme.theme_mod_id = "ui";
  theme.theme_font = "serif";
  theme.button_art = Bytes32{7};
  theme.text = Rgba{1, 2, 3, 4};
  theme.accent = Rgba{9, 9, 9, 9};
  const Riding riding{7, {0, 1, 0}, {1, 2, 3}, {0, 0, 0}, true, 4, {1.5f, 2}, 3, {0, 1.2f, 0}};
  const ChunkFog fog{{10, 20, 30}, 64, -5, std::nullopt};
  const SettingDef setting{"q", "mod", "Quality", "How fine", SettingKind::Choice, {"lo", "hi"}, 1};

  EXPECT_EQ(decode_whole<StackDef>(encode_to_vec(cut)), cut);
  EXPECT_EQ(decode_whole<EntityDef>(encode_to_vec(entity)), entity);
  EXPECT_EQ(decode_whole<MaterialDef>(encode_to_vec(material)), material);
  EXPECT_EQ(decode_whole<ThemeDef>(encode_to_vec(theme)), theme);
  EXPECT_EQ(decode_whole<Riding>(encode_to_vec(riding)), riding);
  EXPECT_EQ(decode_whole<ChunkFog>(encode_to_vec(fog)), fog);
  EXPECT_EQ(decode_whole<SettingDef>(encode_to_vec(setting)), setting);
}

TEST(Records, ReadersRefuseBadBytes) {
  // Each input is cut off or filled with zeros around a single bad byte or number, and the text
  // must name that cause. FF FF 04 is the varint 16383 + 4 × 16384 = 81919, past the 65535 a
  // material id can hold. In the riding case the bad byte comes after 4 one-byte integers and 6
  // floats, at offset 28.
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      // step_sound absent, id 1, name "", is_block 02
      {"is_block byte 02", decode_error<MaterialDef>(hex_bytes("00 01 00 02")),
       decode_error::BadBool{}.message()},
      {"abilities fly byte 02",
       decode_error<AbilitiesDef>(hex_bytes("02 00 00 80 3F 00 01 00 00 80 3F")),
       decode_error::BadBool{}.message()},
      {"setting kind 2", decode_error<SettingDef>(hex_bytes("00 00 00 00 02 00 00")),
       decode_error::BadVariant{}.message()},
      {"edit index 3", decode_error<Edit>(hex_bytes("03 00 00 00 00")),
       decode_error::BadVariant{}.message()},
      {"disconnect index 8", decode_error<DisconnectReason>(hex_bytes("08")),
       decode_error::BadVariant{}.message()},
      {"material id past 65535", decode_error<StackDef>(hex_bytes("FF FF 04 00 00 00 00")),
       decode_error::BadVarint{}.message()},
      {"riding on_ground byte 02",
       decode_error<Riding>(
           testing::concat(testing::with_run(hex_bytes("00 00 00 00"), 24), hex_bytes("02"))),
       decode_error::BadBool{}.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(Records, DisconnectTexts) {
  // Listed in variant order, because the loop compares each position with the variant index. That
  // index is also the first byte on the wire, as ServerFull shows with 04 08 in ByteForms.
  const struct {
    DisconnectReason reason;
    const char* text;
  } cases[] = {
      {{DisconnectReason::VersionMismatch{90, 89}},
       "this server speaks protocol v90 and this client speaks v89. One of you needs updating."},
      {{DisconnectReason::KeyRefused{"revoked"}}, "the server refused your key: revoked"},
      {{DisconnectReason::NameClaimed{"ann"}},
       "`ann` is already claimed on this server by someone else's identity"},
      {{DisconnectReason::NotAllowlisted{}},
       "this server has an allowlist and your identity is not on it"},
      {{DisconnectReason::ServerFull{8}}, "the server is full (8 players)"},
      {{DisconnectReason::Rejected{"chat is 513 bytes, over the 512-byte limit"}},
       "the server rejected something this client sent: chat is 513 bytes, over the 512-byte "
       "limit"},
      {{DisconnectReason::Kicked{"spam"}}, "you were kicked: spam"},
      {{DisconnectReason::ShuttingDown{}}, "the server is shutting down"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].reason.value.index(), i);
    EXPECT_EQ(cases[i].reason.text(), cases[i].text);
  }
}

TEST(Records, SkyFramesCopyKeyframesInOrder) {
  // Values differ from field to field, so two fields swapped in the copy would change the encoded
  // bytes. The second keyframe sets just its time and covers the defaults.
  script::vm::SkyKeyframe a;
  a.time = 0.25f;
  a.sky = {0.1f, 0.2f, 0.3f};
  a.sun = {1, 0.9f, 0.8f};
  a.intensity = 1.5f;
  a.exposure = 0.7f;
  a.tint = {0.9f, 1, 1.1f};
  a.offset = {-0.1f, 0, 0.1f};
  a.contrast = 1.2f;
  a.saturation = 0.8f;
  a.gamma = 2.2f;
  a.stars = 0.4f;
  script::vm::SkyKeyframe b;
  b.time = 0.75f;
  const std::vector<script::vm::SkyKeyframe> keys = {a, b};
  // The order of the keyframes must be kept: the one at 0.25 stays in front of the one at 0.75.
  const auto frames = sky_frames(keys);
  ASSERT_EQ(frames.size(), 2u);
  // Same fields in the same order: the encodings agree byte for byte.
  EXPECT_EQ(encode_to_vec(frames[0]), encode_to_vec(a));
  EXPECT_EQ(encode_to_vec(frames[1]), encode_to_vec(b));
  EXPECT_EQ(frames[0].gamma, 2.2f);
}

}  // namespace
}  // namespace orrvik_core::proto
