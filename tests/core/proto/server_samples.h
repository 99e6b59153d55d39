// One server message of every variant, in variant order, with fields away from their
// defaults and within every limit; shared by the message tests.
#pragma once

#include <vector>

#include "core/proto/server.h"

namespace orrvik_core::testing {

/// A dialog of one spacer: the smallest tree that passes the dialog check.
inline ui::tree::Tree spacer_tree() {
  ui::tree::Tree tree;
  // A single node at index 0, the root. every_server_variant starts from this tree and replaces
  // the widget in place.
  tree.nodes.resize(1);
  tree.nodes[0].widget.value = ui::tree::Widget::Spacer{};
  return tree;
}

// Marked inline so that several test files can include this header without duplicate definitions.
// The using lines stay inside the body, which keeps the proto names out of the files that include
// it.
inline std::vector<proto::ServerMessage> every_server_variant() {
  using namespace proto;
  using S = ServerMessage;
  const identity::PlayerUuid player{{1, 2, 3}};
  // The two stacks cover both shapes of the record: this one has mask 0, no name and no cells,
  // while cut fills in all three, with 27 cells. Having both in one message, as in Inventory, also
  // shows that a short record is followed correctly by the next.
  const StackDef whole{7, 54, 0, std::nullopt, {}};
  const StackDef cut{9, 4, 0xF, "carved", std::vector<MaterialId>(27, 9)};

  ui::tree::Tree dialog = spacer_tree();
  dialog.nodes[0].widget.value = ui::tree::Widget::Container{};
  // Refers to node 1, which does not exist until the push_back below, so the tree is complete only
  // after the label has been added. Keep the label as the second node, or this reference no longer
  // fits.
  dialog.nodes[0].children = {1, 1};
  // Growing the vector can move its nodes, so they are reached by index each time and no reference
  // is held across this call.
  dialog.nodes.push_back({});
  dialog.nodes[1].widget.value = ui::tree::Widget::Label{"hello"};
  dialog.nodes[1].name = "greeting";

  MaterialDef grass;
  grass.id = 3;
  grass.name = "mod:grass";
  grass.friction = 0.6f;
  grass.model = "mod:tuft";
  grass.tint = MaterialTint{128, 32, {1, 2, 3}, {4, 5, 6}};

  EntityDef pig;
  // The same 42 is used again by the badge, riding, the entity state, the armed entity and the
  // played sound, so the samples describe one consistent entity. Change them together.
  pig.id = 42;
  pig.chunk = {1, 0, -1};
  pig.local = {1.5f, 2, 3};
  pig.collider = std::array<float, 2>{0.9f, 0.9f};
  pig.item = cut;
  // One full hand and one empty hand put both forms of the option on the wire.
  pig.hands = {whole, std::nullopt};
  pig.nametag = "Pig";
  pig.model = "mod:pig";

  SkyFrame dawn;
  dawn.time = 0.25f;
  dawn.stars = 0.5f;

  ThemeDef theme;
  theme.theme_mod_id = "ui";
  theme.theme_font = "serif";
  theme.accent = Rgba{1, 2, 3, 255};

  // Used twice below, on its own in Particles and nested in Precipitation, so a change here alters
  // both samples.
  particle::Burst burst;
  burst.count = 8;
  burst.size = 0.2f;
  burst.lifetime = 1;

  atmosphere::CloudMap map;
  map.cell = 16;
  // Size 2 goes with 2 × 2 = 4 entries in cover and in darkness. A different size needs both lists
  // resized to match.
  map.size = 2;
  map.cover = {1, 2, 3, 4};
  map.darkness = {0, 0, 0, 0};

  lightning::Lightning bolt;
  bolt.to = {0, 10, 0};
  bolt.colour = {1, 1, 1};
  bolt.width = 1;
  bolt.ticks = 10;

  particle::Badge badge;
  badge.entity = 42;
  badge.count = 3;
  badge.seconds = 2;
  badge.size = 1;

  // Filled by position, so a field added or moved in Riding shifts the values after it. The same
  // holds for most of the braces in the list below.
  const Riding riding{42, {0, 0, 0}, {1, 2, 3}, {0, 0, 0}, true, 2, {1.5f, 2}, 1, {0, 1, 0}};

  // The position of an entry is its variant index. A new message type therefore goes in at its own
  // place, not simply at the end, and a removed one takes its line with it. Optional fields appear
  // in both forms across the list: Chunk carries its fog, while PictureTable and ModelTable end in
  // an absent value.
  return {
      {S::Greeting{90, {9, 9}}},
      {S::Challenge{{7, 7, 7}}},
      {S::ModList{{{"base", "1.2.3", {5}}}, 77}},
      {S::ContentSlice{{4}, 10, 30, {1, 2, 3}}},
      {S::Joined{player, {10, 64, -10}, 1234, true, 0xDEADBEEF}},
      {S::Chunk{{1, -1, 0}, {1, 0, 0x28, 0xB5}, {10, 20, 30}, ChunkFog{{1, 2, 3}, 32, 90, -20}}},
      {S::ForgetChunk{{1, -1, 0}}},
      {S::BlockEdit{{Edit::SubNode{{3, 4, 5}, 6}}, player}},
      {S::TaggedBytes{5, {1}}},
      {S::Chat{player, "hello"}},
      {S::Disconnect{{DisconnectReason::Kicked{"spam"}}}},
      {S::Inventory{{whole, cut}}},
      {S::MaterialTable{{grass}}},
      {S::PlayerState{99, {0, 1, 0}, {1, 2, 3}, {0, -0.1f, 0}, true, 3, riding}},
      {S::DigProgress{{1, 2, 3}, 0.5f}},
      {S::ToolTable{{{"pick", "Pickaxe", "block", true}}}},
      {S::ChunkLight{{0, 0, 1}, {0xF0, 0x00}}},
      {S::SkyTable{24000, {dawn, SkyFrame{}}, {1, -2, 3}, {0.1f, 0.1f, 0.2f}}},
      {S::TimeOfDay{0.75f}},
      {S::ChunkFluid{{0, 0, 2}, {0x01}}},
      {S::FluidTable{{{1, "base:water", 12, 20, 40, 200, 0.6f}}}},
      {S::ViewDistanceCap{12, 8}},
      {S::EntitySpawn{{pig}}},
      {S::EntityDespawn{{1, 2, 3}}},
      {S::EntityState{100, {{42, {1, 0, 0}, {1, 2, 3}, {0, 0, 0}, 64, -10, 1, {9, 9, 9}}}}},
      {S::ActionTable{{{"mod:jump", "Jump high", "mod", "Space"}}}},
      {S::SoundTable{{{"mod:step", "mod", Bytes32{1}, 0.8f, 0.1f}}}},
      {S::PlaySound{"mod:step", {1.5, 2.5, -3.5}, 16, 0.9f, 42}},
      {S::ShowDialog{"shop", dialog, false}},
      {S::UpdateDialog{"shop", dialog, true}},
      {S::CloseDialog{"shop"}},
      {S::ViewContents{"player:main", {std::nullopt, whole, cut}, cut}},
      {S::HudScriptTable{{{"hud", Bytes32{3}, 40}}}},
      {S::SoundBindings{{{"dig", "mod:dig", "mod"}}}},
      {S::StartLoop{"rain", "mod:rain", {0, 0, 0}, 64, 0.5f, true, 40}},
      {S::StopLoop{"rain", 20}},
      {S::EntityArmed{{{42, {cut, whole}}}}},
      {S::HudValues{"hud",
                    {{"hp", {hud::state::Number{19.5}}},
                     {"name", {hud::state::Text{"Ann"}}},
                     {"dead", {hud::state::Flag{false}}}}}},
      {S::DomainChanged{"nether"}},
      {S::ChunkSummary{{5, 0, 5}, {1, 2}}},
      {S::SelectedSlot{4}},
      {S::FontTable{{{"serif", "ui", Bytes32{8}}}}},
      {S::ModSettings{{{"q", "mod", "Quality", "", SettingKind::Choice, {"lo", "hi"}, 1}}}},
      {S::Particles{{burst}}},
      {S::SkyModifier{atmosphere::SkyModifier{}}},
      {S::Flash{atmosphere::Flash{2, {1, 1, 1}, 5, 40}}},
      {S::Precipitation{atmosphere::Precipitation{burst, 100, 16, 20}}},
      {S::PictureTable{{{"logo", "ui", std::nullopt}}}},
      {S::Theme{theme}},
      {S::CloudLayer{atmosphere::CloudLayer{}}},
      {S::Clouds{atmosphere::Clouds{0.5f, 0.2f, 300.0f, 100, 0.1f, 0.2f, 0.3f}}},
      {S::ModelTable{{{"mod:pig", "mod", Bytes32{2}, 1, std::nullopt}}}},
      {S::Abilities{{true, 1.5f, false, true, 0.5f}}},
      {S::CloudMap{map}},
      {S::Badge{badge}},
      {S::Lightning{bolt}},
      {S::Rainbow{atmosphere::Rainbow{0.5f, 100}}},
      {S::HoverLines{{{3, "Grass"}, {4, "Stone"}}}},
  };
}

}  // namespace orrvik_core::testing
