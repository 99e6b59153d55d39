/*
 * Checks validate_server_message against exact error texts, and a few of its checkers directly.
 * Small builders make a base value, and most take a callable that alters it, so a row shows just
 * the field it is about. Rows then go through one loop that compares the text, where "ok" stands
 * for a pass. Rows with several faults fix which check runs first, so reordering checks in the
 * validator can fail a test even when the same messages are refused. Variants that pass with
 * extreme contents have a test of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/proto/validate.h"
#include "tests/core/proto/server_samples.h"
#include "tests/core/proto/wire.h"

namespace orrvik_core::proto {
namespace {

using testing::error_text;
using S = ServerMessage;

constexpr float kServerNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kServerInf = std::numeric_limits<float>::infinity();
// The low 27 bits set, one for each cell of a block: 2^27 - 1 = 134217727, the largest mask that
// is accepted. 0x8000000 is the next value up and sets bit 27.
constexpr std::uint32_t kFull = 0x7FFFFFF;

// One byte per character, so n is both the length and the byte count that an error text reports.
std::string s(std::size_t n) {
  return std::string(n, 'x');
}

// The cells argument is a count, not a list: that many cells of material 1 are made. Stacks with 0
// or 27 cells pass, while 3, 26 and 28 are refused, so a row about another field should keep to 0
// or 27. The shape defaults to 0, which passes the mask limit.
StackDef stack_with(std::optional<std::string> detail, std::size_t cells, std::uint32_t shape = 0) {
  return StackDef{1, 1, shape, std::move(detail), std::vector<MaterialId>(cells, 1)};
}

// Sets just the three fields that the material rows vary and leaves the rest at their defaults. An
// absent model and an empty model string are different inputs: the first is accepted, the second
// is reported as an empty model id.
MaterialDef material(std::string name, float friction, std::optional<std::string> model) {
  MaterialDef m;
  m.name = std::move(name);
  m.friction = friction;
  m.model = std::move(model);
  return m;
}

EntityDef entity() {
  EntityDef e;
  e.id = 1;
  return e;
}

// The callable gets a reference to a fresh entity and edits it in place, so no change leaks from
// one row to the next. It can set several fields, which the rows about check order need.
template <class F>
EntityDef entity_with(F change) {
  EntityDef e = entity();
  change(e);
  return e;
}

// Only the scale varies between rows; 1 and 0.01 are accepted and 0.009 is refused.
ModelDef model(float scale) {
  return ModelDef{"m", "mod", std::nullopt, scale, std::nullopt};
}

// A mount that passes riding_is_valid, as the last test asserts, so a refusal in a riding_with row
// comes from that row's change. The two shape values must be above zero, which is why they are 1
// here and not 0 like the vectors.
Riding riding() {
  return Riding{1, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, false, 0, {1, 1}, 1, {0, 0, 0}};
}

// Wraps the altered mount in a PlayerState whose own position and velocity are zero. Those have to
// be finite, or the failure would be labelled player_state instead of riding.
template <class F>
ServerMessage riding_with(F change) {
  Riding r = riding();
  change(r);
  return {S::PlayerState{0, {}, {}, {}, false, 0, r}};
}

// The modifier is present here even if the callable sets nothing, unlike S::SkyModifier{}, which
// carries none. Fields that the callable leaves alone keep their defaults.
template <class F>
ServerMessage modifier_with(F change) {
  atmosphere::SkyModifier m;
  change(m);
  return {S::SkyModifier{m}};
}

// Builds a consistent map: size 4 needs 4 * 4 = 16 bytes in both cover and darkness. A callable
// that changes the size must resize both as well, or the row fails for its lengths and not for the
// size it means to test.
template <class F>
ServerMessage cloud_map_with(F change) {
  atmosphere::CloudMap m;
  m.cell = 1;
  m.size = 4;
  m.cover.assign(16, 1);
  m.darkness.assign(16, 1);
  change(m);
  return {S::CloudMap{m}};
}

// Starts from a default badge; the rows then set count, seconds and size, singly or together.
template <class F>
ServerMessage badge_with(F change) {
  particle::Badge b;
  change(b);
  return {S::Badge{b}};
}

// Returns the variant's payload and not a ServerMessage, so rows wrap the call in one more pair of
// braces. There is one entry under a short mod id, which keeps failures down to the key or the
// value.
S::HudValues hud(std::string key, hud::state::Value value) {
  return {"mod", {{std::move(key), std::move(value)}}};
}

// A checkbox with an empty option list and short texts. Rows that need a longer name or more
// options copy this and overwrite the one field.
SettingDef setting() {
  return SettingDef{"id", "mod", "name", "desc", SettingKind::Checkbox, {}, 0};
}

// Swaps the widget of the first node and keeps the rest of the spacer tree, so the tree has a node
// and does not fail with "a dialog has no widgets at all" before the widget is looked at.
ui::tree::Tree tree_of(ui::tree::Widget widget) {
  ui::tree::Tree t = testing::spacer_tree();
  t.nodes[0].widget = std::move(widget);
  return t;
}

// Rows follow the variants roughly in turn, and several serve to fix precedence. In the action
// rows, a bad id wins over a bad description, and a bad mod id wins over it too, although the
// description comes earlier in the struct. A list's count is checked before its elements: 257
// hover lines of 300 bytes report the count, not the line length.
TEST(ValidateServerMessage, LimitsAndTheirTexts) {
  // The shared tail for fields limited to 128 bytes. Rows put the label and a space in front and
  // use s(129), one byte past the limit.
  const std::string over128 = "is 129 bytes, over the 128-byte limit";
  const struct {
    const char* what;
    // The material row with two faults shows that frictions are checked over the whole table
    // before model ids: the first material has an empty model, yet the third one's friction of 1.5
    // is reported. Likewise, a loop with a long sound name and non-finite floats reports the
    // sound, and a binding with three long strings reports the cue.
    ServerMessage message;
    // As with client messages, value failures borrow the size wording with 0 over 0, and list
    // lengths are called bytes. Friction prints the shortest digits that identify the float,
    // without an exponent: 1e20f is exactly 100000002004087734272 but is shown as 1 followed by
    // twenty zeros. In the abilities rows NaN loses its sign while infinity keeps it, and a speed
    // of -2 is let through, so just finiteness is tested there.
    std::string text;
  } cases[] = {
      {"slice of 262,144", {S::ContentSlice{{}, 0, 0, std::vector<std::uint8_t>(262'144)}}, "ok"},
      {"summary of 8,450", {S::ChunkSummary{{}, std::vector<std::uint8_t>(8'450)}}, "ok"},
      {"block edit past 27 bits",
       {S::BlockEdit{{Edit::Partial{{}, 1, 0x8000000}}, std::nullopt}},
       "occupancy is 1 bytes, over the 27-byte limit"},
      {"block edit, full mask", {S::BlockEdit{{Edit::Partial{{}, 1, kFull}}, std::nullopt}}, "ok"},
      {"513-byte chat",
       {S::Chat{std::nullopt, s(513)}},
       "chat is 513 bytes, over the 512-byte limit"},
      {"inventory detail",
       {S::Inventory{{stack_with(s(3), 0), stack_with(s(257), 5)}}},
       "stack_detail is 257 bytes, over the 256-byte limit"},
      {"inventory cells",
       {S::Inventory{{stack_with(s(256), 26)}}},
       "stack_cells is 26 bytes, over the 27-byte limit"},
      {"many stacks",
       {S::Inventory{std::vector<StackDef>(5000, stack_with(std::nullopt, 27))}},
       "ok"},
      {"friction 1.5 on the third material, empty model on the first",
       {S::MaterialTable{{material("a:one", 1, ""), material("a:two", 0, std::nullopt),
                          material("a:three", 1.5f, std::nullopt)}}},
       "material `a:three` has friction 1.5, outside 0 to 1"},
      {"friction NaN",
       {S::MaterialTable{{material("a:n", kServerNaN, std::nullopt)}}},
       "material `a:n` has friction NaN, outside 0 to 1"},
      {"friction 0.1 below zero",
       {S::MaterialTable{{material("a:n", -0.1f, std::nullopt)}}},
       "material `a:n` has friction -0.1, outside 0 to 1"},
      // Plain decimal digits, never an exponent.
      {"friction 1e20",
       {S::MaterialTable{{material("a:n", 1e20f, std::nullopt)}}},
       "material `a:n` has friction 100000000000000000000, outside 0 to 1"},
      {"friction -1e-7",
       {S::MaterialTable{{material("a:n", -1e-7f, std::nullopt)}}},
       "material `a:n` has friction -0.0000001, outside 0 to 1"},
      {"empty model id",
       {S::MaterialTable{{material("a:one", 1, "")}}},
       "material `a:one` names an empty model id"},
      {"long model id",
       {S::MaterialTable{{material("a:one", 0, s(129))}}},
       "material_model " + over128},
      {"NaN position",
       {S::PlayerState{0, {}, {0, kServerNaN, 0}, {}, false, 0, std::nullopt}},
       "player_state is 0 bytes, over the 0-byte limit"},
      {"infinite velocity",
       {S::PlayerState{0, {}, {}, {kServerInf, 0, 0}, false, 0, std::nullopt}},
       "player_state is 0 bytes, over the 0-byte limit"},
      {"zero-width mount", riding_with([](Riding& r) { r.shape[0] = 0; }),
       "riding is 0 bytes, over the 0-byte limit"},
      {"negative zero height", riding_with([](Riding& r) { r.shape[1] = -0.0f; }),
       "riding is 0 bytes, over the 0-byte limit"},
      {"mount 48 wide, seat at -48", riding_with([](Riding& r) {
         // Every value set here sits on its bound: shape 48, seat -48 and 48, speed 16. The row
         // passes, so the bounds are inclusive, and the seat may be negative although the shape
         // may not. The next rows step just past, to 16.5 and 48.5.
         r.shape = {48, 48};
         r.seat = {-48, 48, 0};
         r.speed = 16;
       }),
       "ok"},
      {"mount speed 16.5", riding_with([](Riding& r) { r.speed = 16.5f; }),
       "riding is 0 bytes, over the 0-byte limit"},
      {"seat past 48", riding_with([](Riding& r) { r.seat[2] = 48.5f; }),
       "riding is 0 bytes, over the 0-byte limit"},
      {"dig progress 1", {S::DigProgress{{}, 1}}, "ok"},
      {"dig progress 1.0001",
       {S::DigProgress{{}, 1.0001f}},
       "dig_progress is 0 bytes, over the 0-byte limit"},
      {"dig progress NaN",
       {S::DigProgress{{}, kServerNaN}},
       "dig_progress is 0 bytes, over the 0-byte limit"},
      {"cave fog above 1",
       {S::SkyTable{1, {}, {}, {0, 1.01f, 0}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"sky frames unchecked", {S::SkyTable{1, {SkyFrame{kServerNaN}}, {}, {0, 1, 0}}}, "ok"},
      {"4097 spawns",
       {S::EntitySpawn{std::vector<EntityDef>(4097, entity())}},
       "entity_spawn is 4097 bytes, over the 4096-byte limit"},
      {"spawn hand shape",
       {S::EntitySpawn{
           {entity_with([](EntityDef& e) { e.hands[1] = stack_with(s(300), 0, 0x8000000); })}}},
       "entity_hands_shape is 134217728 bytes, over the 134217727-byte limit"},
      {"spawn item detail before floats",
       {S::EntitySpawn{{entity_with([](EntityDef& e) {
         // Two faults in one entity: a long item detail and a NaN in local. The detail is
         // reported, so stacks are checked before floats.
         e.item = stack_with(s(257), 0);
         e.local[0] = kServerNaN;
       })}}},
       "stack_detail is 257 bytes, over the 256-byte limit"},
      {"spawn collider NaN",
       {S::EntitySpawn{{entity_with([](EntityDef& e) {
         // The collider is optional, but once present its floats must be finite. The failure
         // carries the label of the whole message, entity_spawn, not one for the collider.
         e.collider = std::array<float, 2>{1, kServerNaN};
       })}}},
       "entity_spawn is 0 bytes, over the 0-byte limit"},
      {"spawn model",
       {S::EntitySpawn{{entity_with([](EntityDef& e) { e.model = s(129); })}}},
       "entity_model " + over128},
      {"spawn nametag",
       {S::EntitySpawn{{entity_with([](EntityDef& e) { e.nametag = s(33); })}}},
       "entity_nametag is 33 bytes, over the 32-byte limit"},
      {"spawn item shape last",
       {S::EntitySpawn{
           {entity_with([](EntityDef& e) {
             // The reported length is the mask itself, 0xFFFFFFFF = 4294967295, and not a count of
             // bits as it is for an edit's occupancy. The nametag set beside it is exactly 32
             // bytes, so it passes and leaves the shape as the fault.
             e.item = stack_with(std::nullopt, 0, 0xFFFFFFFF);
             e.nametag = s(32);
           })}}},
       "entity_item_shape is 4294967295 bytes, over the 134217727-byte limit"},
      {"4097 despawns",
       {S::EntityDespawn{std::vector<std::uint64_t>(4097)}},
       "entity_despawn is 4097 bytes, over the 4096-byte limit"},
      {"4097 deltas",
       {S::EntityState{0, std::vector<EntityDelta>(4097)}},
       "entity_state is 4097 bytes, over the 4096-byte limit"},
      {"delta NaN",
       {S::EntityState{0, {EntityDelta{1, {}, {}, {0, 0, kServerInf}, 0, 0, 0, {}}}}},
       "entity_state is 0 bytes, over the 0-byte limit"},
      {"1025 actions",
       {S::ActionTable{std::vector<ActionDef>(1025)}},
       "action_table is 1025 bytes, over the 1024-byte limit"},
      {"action id", {S::ActionTable{{{s(129), s(600), "", ""}}}}, "action_id " + over128},
      {"action mod id before description",
       {S::ActionTable{{{"", s(600), s(129), ""}}}},
       "action_mod_id " + over128},
      {"action description",
       {S::ActionTable{{{"", s(513), "", s(40)}}}},
       "action_description is 513 bytes, over the 512-byte limit"},
      {"action key",
       {S::ActionTable{{{"", "", "", s(33)}}}},
       "action_default_key is 33 bytes, over the 32-byte limit"},
      {"1025 sounds",
       {S::SoundTable{std::vector<SoundDef>(1025)}},
       "sound_table is 1025 bytes, over the 1024-byte limit"},
      {"sound id", {S::SoundTable{{{s(129), "", std::nullopt, 1, 0}}}}, "sound_id " + over128},
      {"sound mod id",
       {S::SoundTable{{{"", s(129), std::nullopt, 1, 0}}}},
       "sound_mod_id " + over128},
      {"play sound id", {S::PlaySound{s(129), {}, 1, 1, std::nullopt}}, "sound_id " + over128},
      {"play sound position",
       {S::PlaySound{"s", {0, std::nan(""), 0}, 1, 1, std::nullopt}},
       "play_sound is 0 bytes, over the 0-byte limit"},
      {"play sound gain",
       {S::PlaySound{"s", {}, 1, kServerInf, std::nullopt}},
       "play_sound is 0 bytes, over the 0-byte limit"},
      {"dialog form", {S::ShowDialog{s(129), ui::tree::Tree{}, false}}, "dialog_form " + over128},
      {"dialog without widgets",
       {S::ShowDialog{"shop", ui::tree::Tree{}, false}},
       "dialog `shop`: a dialog has no widgets at all"},
      {"updated dialog with a long label",
       {S::UpdateDialog{"shop", tree_of({ui::tree::Widget::Label{s(1025)}}), true}},
       "dialog `shop`: a label of 1025 bytes is over the limit of 1024"},
      {"close form", {S::CloseDialog{s(129)}}, "dialog_form " + over128},
      {"view name", {S::ViewContents{s(129), {}, std::nullopt}}, "view " + over128},
      {"1025 slots",
       {S::ViewContents{"v", std::vector<std::optional<StackDef>>(1025), std::nullopt}},
       "view_slots is 1025 bytes, over the 1024-byte limit"},
      {"slot cells",
       {S::ViewContents{"v", {std::nullopt, stack_with(std::nullopt, 3)}, std::nullopt}},
       "stack_cells is 3 bytes, over the 27-byte limit"},
      {"carried detail",
       {S::ViewContents{"v", {stack_with(std::nullopt, 27)}, stack_with(s(257), 0)}},
       "stack_detail is 257 bytes, over the 256-byte limit"},
      {"33 HUD scripts",
       {S::HudScriptTable{std::vector<HudScriptDef>(33)}},
       "hud_scripts is 33 bytes, over the 32-byte limit"},
      {"HUD script mod id",
       {S::HudScriptTable{{{s(129), std::nullopt, 0}}}},
       "hud_script_mod_id " + over128},
      {"HUD reserve 541",
       {S::HudScriptTable{{{"m", std::nullopt, 541}}}},
       "hud_script_reserve is 541 bytes, over the 540-byte limit"},
      {"4097 bindings",
       {S::SoundBindings{std::vector<SoundBinding>(4097)}},
       "sound_bindings is 4097 bytes, over the 4096-byte limit"},
      {"binding cue", {S::SoundBindings{{{s(129), s(129), s(129)}}}}, "cue " + over128},
      {"bound sound", {S::SoundBindings{{{"", s(129), s(129)}}}}, "bound_sound " + over128},
      {"binding mod id", {S::SoundBindings{{{"", "", s(129)}}}}, "binding_mod_id " + over128},
      {"loop id", {S::StartLoop{s(129), s(129), {}, 0, 0, false, 0}}, "loop_id " + over128},
      {"loop sound",
       {S::StartLoop{"l", s(129), {kServerInf, 0, 0}, kServerNaN, kServerNaN, false, 99999}},
       "loop_sound " + over128},
      {"stop loop id", {S::StopLoop{s(129), 0}}, "loop_id " + over128},
      {"4097 armed",
       {S::EntityArmed{std::vector<EntityHands>(4097)}},
       "entity_armed is 4097 bytes, over the 4096-byte limit"},
      {"armed offhand cells",
       {S::EntityArmed{{{1, {std::nullopt, stack_with(std::nullopt, 28)}}}}},
       "stack_cells is 28 bytes, over the 27-byte limit"},
      {"HUD mod id", {S::HudValues{s(129), {}}}, "hud_values_mod_id " + over128},
      {"33 HUD values",
       {S::HudValues{"m", std::vector<server_message::HudEntry>(33)}},
       "hud_values is 33 bytes, over the 32-byte limit"},
      {"HUD key",
       {hud(s(33), {hud::state::Flag{}})},
       "hud_value_key is 33 bytes, over the 32-byte limit"},
      {"HUD number",
       {hud("k", {hud::state::Number{std::numeric_limits<double>::infinity()}})},
       "hud_value_number is 0 bytes, over the 0-byte limit"},
      {"HUD text",
       {hud("k", {hud::state::Text{s(65)}})},
       "hud_value_text is 65 bytes, over the 64-byte limit"},
      {"domain", {S::DomainChanged{s(129)}}, "domain_changed " + over128},
      {"9 fonts",
       {S::FontTable{std::vector<FontDef>(9)}},
       "font_table is 9 bytes, over the 8-byte limit"},
      {"font id", {S::FontTable{{{s(129), "", std::nullopt}}}}, "font_id " + over128},
      {"font mod id", {S::FontTable{{{"", s(129), std::nullopt}}}}, "font_mod_id " + over128},
      {"65 settings",
       {S::ModSettings{std::vector<SettingDef>(65, setting())}},
       "mod_settings is 65 bytes, over the 64-byte limit"},
      {"setting name",
       {S::ModSettings{
           {[] {
             // A lambda called on the spot lets a row run statements inside the initializer; a
             // plain aggregate would have to spell out every field before the one that matters.
             SettingDef d = setting();
             d.setting_name = s(33);
             return d;
           }()}}},
       "setting_name is 33 bytes, over the 32-byte limit"},
      {"65 options",
       {S::ModSettings{
           {[] {
             SettingDef d = setting();
             // The options are short on purpose, so that the count of 65 is what fails and not the
             // length of an option.
             d.setting_options.assign(65, "o");
             return d;
           }()}}},
       "setting_options is 65 bytes, over the 64-byte limit"},
      {"long option",
       {S::ModSettings{
           {[] {
             SettingDef d = setting();
             // The first option is fine and the second is too long, which shows that checking goes
             // past the first element. The label is the singular setting_option, while a bad count
             // uses setting_options.
             d.setting_options = {"o", s(33)};
             return d;
           }()}}},
       "setting_option is 33 bytes, over the 32-byte limit"},
      {"65 bursts",
       {S::Particles{std::vector<particle::Burst>(65)}},
       "particles is 65 bytes, over the 64-byte limit"},
      {"bad burst",
       {S::Particles{
           {[] {
             particle::Burst b;
             // Too many bursts are reported as particles, but a bad value within one burst is
             // reported as particle_burst, so the label tells the two apart.
             b.size = 5;
             return b;
           }()}}},
       "particle_burst is 0 bytes, over the 0-byte limit"},
      {"no sky modifier", {S::SkyModifier{}}, "ok"},
      {"fog distance 0.05", modifier_with([](auto& m) { m.fog_distance = 0.05f; }), "ok"},
      {"fog distance 0.04", modifier_with([](auto& m) { m.fog_distance = 0.04f; }),
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"stars NaN", modifier_with([](auto& m) { m.stars = kServerNaN; }),
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"modifier easing 2401", modifier_with([](auto& m) { m.ease_ticks = 2401; }),
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"flash decay 401",
       {S::Flash{{1, {1, 1, 1}, 0, 401}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"precipitation rate 4001",
       {S::Precipitation{atmosphere::Precipitation{{}, 4001, 16, 0}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"513 pictures",
       {S::PictureTable{std::vector<PictureDef>(513)}},
       "picture_table is 513 bytes, over the 512-byte limit"},
      {"picture mod id",
       {S::PictureTable{{{"", s(129), std::nullopt}}}},
       "picture_mod_id " + over128},
      {"no theme", {S::Theme{}}, "ok"},
      {"theme text font",
       {S::Theme{ThemeDef{"m", "f", s(129), {}, {}, {}, {}, {}, {}, {}}}},
       "theme_text_font " + over128},
      {"cloud layer NaN base",
       {S::CloudLayer{atmosphere::CloudLayer{.base = kServerNaN}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"clouds cover 1.5",
       {S::Clouds{atmosphere::Clouds{1.5f, 0, std::nullopt, 0, 0, 0, 0}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"clouds base infinite",
       {S::Clouds{atmosphere::Clouds{0, 0, kServerInf, 0, 0, 0, 0}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"65 models",
       {S::ModelTable{std::vector<ModelDef>(65, model(1))}},
       "models is 65 bytes, over the 64-byte limit"},
      {"model scale 0.01", {S::ModelTable{{model(0.01f)}}}, "ok"},
      {"model scale 0.009",
       {S::ModelTable{{model(0.009f)}}},
       "model_scale is 0 bytes, over the 0-byte limit"},
      {"infinite speed",
       {S::Abilities{{false, kServerInf, false, false, 1}}},
       "abilities.speed is inf, not a number"},
      {"NaN gravity",
       {S::Abilities{{false, 1, false, false, -kServerNaN}}},
       "abilities.gravity is NaN, not a number"},
      {"negative infinite gravity",
       {S::Abilities{{false, -2, false, false, -kServerInf}}},
       "abilities.gravity is -inf, not a number"},
      {"cloud map of size 4", cloud_map_with([](auto&) {}), "ok"},
      {"cloud map with 16-byte kinds", cloud_map_with([](auto& m) { m.altocumulus.assign(16, 1); }),
       "ok"},
      {"cloud map, 15-byte darkness", cloud_map_with([](auto& m) { m.darkness.resize(15); }),
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"cloud map, 3-byte kind", cloud_map_with([](auto& m) { m.cumulonimbus.assign(3, 1); }),
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"cloud map size 17", cloud_map_with([](auto& m) {
         // The size itself is what gets refused. Both arrays are refilled to 17 * 17 = 289 bytes
         // to match it; left at 16 bytes they would fail the length check too, and the row would
         // prove nothing about the size. The kind arrays differ from these two: they may stay
         // empty, as in the passing map of size 4, but 3 bytes are refused where 16 are accepted.
         m.size = 17;
         m.cover.assign(289, 0);
         m.darkness.assign(289, 0);
       }),
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"cloud map cell 0", cloud_map_with([](auto& m) { m.cell = 0; }),
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"badge count 17", badge_with([](auto& b) { b.count = 17; }),
       "badge is 0 bytes, over the 0-byte limit"},
      {"badge 30 seconds, size 4", badge_with([](auto& b) {
         // Duration, size and count are raised together and still pass. The count of 16 is the
         // largest allowed, since the row above is refused at 17.
         b.seconds = 30;
         b.size = 4;
         b.count = 16;
       }),
       "ok"},
      {"badge size NaN", badge_with([](auto& b) { b.size = kServerNaN; }),
       "badge is 0 bytes, over the 0-byte limit"},
      {"bolt without ticks",
       {S::Lightning{lightning::Lightning{}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"rainbow intensity 1.5",
       {S::Rainbow{atmosphere::Rainbow{1.5f, 0}}},
       "atmosphere is 0 bytes, over the 0-byte limit"},
      {"no hover lines", {S::HoverLines{}}, "ok"},
      {"257 hover lines",
       {S::HoverLines{std::vector<server_message::HoverLine>(257, {1, s(300)})}},
       "hover_lines is 257 bytes, over the 256-byte limit"},
      {"long hover line",
       {S::HoverLines{{{1, "a"}, {2, s(257)}}}},
       "hover_line is 257 bytes, over the 256-byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing texts covers passes and failures with one line, because error_text gives "ok" for
    // a result without an error.
    EXPECT_EQ(error_text(validate_server_message(c.message)), c.text);
  }
}

TEST(ValidateServerMessage, UncheckedVariantsPassWhateverTheyHold) {
  // The contents would break limits that apply elsewhere: strings of 1000 bytes against 128, a
  // chunk of 300,000 bytes against the 262,144 of a content slice, and a NaN time of day. They
  // still pass, so whoever reads these variants has to cope with such values. Adding a check to
  // one of them means moving its row to the table above.
  const ServerMessage unchecked[] = {
      {S::Greeting{}},
      {S::Challenge{}},
      {S::ModList{{{s(1000), s(1000), {}}}, 0}},
      {S::Joined{}},
      {S::Chunk{{}, std::vector<std::uint8_t>(300'000), {}, std::nullopt}},
      {S::ForgetChunk{}},
      {S::TaggedBytes{}},
      {S::Disconnect{{DisconnectReason::Rejected{s(5000)}}}},
      {S::ToolTable{{{s(1000), s(1000), s(1000), true}}}},
      {S::ChunkLight{}},
      {S::TimeOfDay{kServerNaN}},
      {S::ChunkFluid{}},
      {S::FluidTable{{{99, "", 0, 0, 0, 0, kServerNaN}}}},
      {S::ViewDistanceCap{0, 0}},
      {S::SelectedSlot{65535}},
  };
  for (const auto& m : unchecked) {
    EXPECT_EQ(error_text(validate_server_message(m)), "ok") << m.value.index();
  }
}

// Calls the checkers without a surrounding message. This covers inputs that the table does not
// reach and makes a failure point at the checker instead of the dispatch by variant.
TEST(ValidateServerMessage, CheckersOnTheirOwn) {
  // Guards the riding rows of the table: if the base mount became invalid, their expected failures
  // would still appear, but for the wrong reason.
  EXPECT_TRUE(riding_is_valid(riding()));
  Riding nan_pos = riding();
  // The table alters the shape, seat and speed of a mount; this adds its position, which must be
  // finite as well.
  nan_pos.pos[1] = kServerNaN;
  EXPECT_FALSE(riding_is_valid(nan_pos));
  EXPECT_EQ(error_text(check_play({S::Chat{}})), "ok");
  EXPECT_EQ(error_text(check_abilities(0.1f, 2)), "ok");
  // Both arguments are bad, and the speed is named, so it is tested before gravity.
  EXPECT_EQ(error_text(check_abilities(-kServerInf, kServerNaN)),
            "abilities.speed is -inf, not a number");
}

}  // namespace
}  // namespace orrvik_core::proto
