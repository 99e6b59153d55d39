// The two vocabularies between the network layer and the in-world session, which share
// no state: `Event` flows from the network layer (server messages, assets as they become
// ready, texts for the player), `Command` flows back (what the player does that the
// server must hear of, and two commands only the session task acts on). Both travel over
// unbounded channels owned by the connection handle.
//
// Variant order is part of the contract (the in-world session matches on it): it is
// checked at compile time in events.cpp against the list of names below each variant.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/audio/sound.h"
#include "client/audio/voices.h"
#include "client/sky/sky.h"
#include "client/texture/image.h"
#include "core/fluid/layer.h"
#include "core/hud/state.h"
#include "core/light/layer.h"
#include "core/model/model.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/rules/lod.h"
#include "core/ui/tree.h"
#include "core/world/chunk.h"
#include "net/transport/impair.h"

namespace client::net {

namespace proto = orrvik_core::proto;

namespace event {

/// A script selected a hotbar slot (counted from 0).
struct SlotSelected {
  std::uint16_t slot = 0;
};
/// What the player may do, clamped.
struct Abilities {
  float speed = 1;              // 0 to 16
  float gravity = 1;            // 0 to 4
  std::array<bool, 4> flags{};  // may fly, always true (operator flight), may sprint, wind_sky
};
/// The connection opened.
struct Connected {
  std::string address;      // the server's address text
  std::string fingerprint;  // the certificate's, 64 lower-case hex digits
  bool newly_pinned = false;
};
/// The material table with the decoded textures of the materials that have one.
struct AtlasReady {
  std::vector<proto::MaterialDef> materials;
  std::map<orrvik_core::MaterialId, texture::Image> textures;  // by stored material id
};
struct Tools {
  std::vector<proto::ToolDef> tools;
};
struct Sounds {
  std::vector<proto::SoundDef> sounds;
};
struct SoundBindings {
  std::vector<proto::SoundBinding> bindings;
};
struct LoopStarted {
  proto::server_message::StartLoop loop;
};
struct LoopStopped {
  std::string id;
  std::uint32_t fade_ticks = 0;
};
/// The HUD values one mod set, by value name.
struct HudValues {
  std::string mod_id;
  std::map<std::string, orrvik_core::hud::state::Value> values;
};
/// A model's texture, decoded once for every model that names the file.
struct ModelTextureReady {
  std::string model_id;
  std::shared_ptr<const texture::Image> image;
};
/// A model, decoded once for every model that names the file, its scale applied (shared
/// by the models drawn at that scale).
struct ModelReady {
  std::string model_id;
  std::shared_ptr<const orrvik_core::model::Model> model;
};
struct CloudLayer {
  std::optional<orrvik_core::atmosphere::CloudLayer> layer;
};
struct Clouds {
  std::optional<orrvik_core::atmosphere::Clouds> clouds;
};
/// Shared: the session keeps it while easing towards it.
struct CloudMap {
  std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map;  // null: cleared
};
struct Theme {
  std::optional<proto::ThemeDef> theme;
};
/// The largest screen reserve of the HUD scripts.
struct HudReserve {
  std::uint16_t reserve = 0;
};
struct HudScriptReady {
  std::string mod_id;
  std::string script;
};
struct FontReady {
  std::string font_id;
  std::vector<std::uint8_t> bytes;
};
struct PictureReady {
  proto::Bytes32 hash{};
  texture::Image image;
};
/// A sound file decoded once for every name of the table that uses it.
struct SoundReady {
  proto::Bytes32 hash{};
  audio::mixer::Frames frames;  // stereo
  std::uint32_t hertz = 0;
};
struct DialogShown {
  std::string form;
  std::unique_ptr<orrvik_core::ui::tree::Tree> tree;
  std::uint8_t compact = 0;
};
struct DialogClosed {
  std::string form;
};
struct ViewContents {
  std::string view;
  std::vector<std::optional<proto::StackDef>> slots;
  std::optional<proto::StackDef> carried;
};
struct PlaySound {
  proto::server_message::PlaySound sound;
};
struct Actions {
  std::vector<proto::ActionDef> actions;
};
struct ModSettings {
  std::vector<proto::SettingDef> settings;
};
struct Inventory {
  std::vector<proto::StackDef> stacks;
};
struct Joined {
  proto::server_message::Joined joined;
};
struct Chunk {
  orrvik_core::ChunkPos pos;
  std::unique_ptr<orrvik_core::Chunk> chunk;
  std::array<std::uint8_t, 3> tint{};
  std::optional<proto::ChunkFog> fog;
};
struct Particles {
  std::vector<orrvik_core::particle::Burst> bursts;
};
struct Badge {
  orrvik_core::particle::Badge badge;
};
struct HoverLines {
  std::vector<std::pair<std::uint16_t, std::string>> lines;
};
struct ChunkSummary {
  orrvik_core::ChunkPos pos;
  std::unique_ptr<orrvik_core::lod::Summary> summary;
};
struct ChunkLight {
  orrvik_core::ChunkPos pos;
  std::unique_ptr<orrvik_core::light::layer::LightLayer> light;
};
struct ChunkFluid {
  orrvik_core::ChunkPos pos;
  std::unique_ptr<orrvik_core::fluid::layer::FluidLayer> fluid;
};
struct EntitiesSpawned {
  std::vector<proto::EntityDef> entities;
};
struct EntitiesDespawned {
  std::vector<std::uint64_t> ids;
};
struct EntitiesArmed {
  std::vector<proto::EntityHands> hands;
};
struct EntitiesMoved {
  std::uint64_t tick = 0;
  std::vector<proto::EntityDelta> deltas;
};
struct Fluids {
  std::vector<proto::FluidDef> fluids;
};
struct ViewDistance {
  std::uint8_t horizontal = 0;
  std::uint8_t vertical = 0;
};
struct Sky {
  sky::Sky sky;
};
struct SkyModifier {
  std::optional<orrvik_core::atmosphere::SkyModifier> modifier;
};
struct Flash {
  orrvik_core::atmosphere::Flash flash;
};
struct Lightning {
  orrvik_core::lightning::Lightning bolt;
};
struct Precipitation {
  std::optional<orrvik_core::atmosphere::Precipitation> precipitation;
};
struct Rainbow {
  std::optional<orrvik_core::atmosphere::Rainbow> rainbow;
};
struct TimeOfDay {
  float time = 0;
};
struct ChunkGone {
  orrvik_core::ChunkPos pos;
};
struct DomainChanged {
  std::string domain;
};
/// A block edit; who made it is not passed on.
struct BlockEdit {
  orrvik_core::proto::Edit edit;
};
struct Chat {
  std::optional<orrvik_core::identity::PlayerUuid> from;  // absent for the server's notices
  std::string text;
};
struct PlayerState {
  proto::server_message::PlayerState state;
};
struct DigProgress {
  orrvik_core::SubNodePos at;
  float progress = 0;
};
/// The ids of the model table just taken on, sorted: the models of any other id are gone.
struct Models {
  std::vector<std::string> ids;
};
/// Pictures that nothing current names any more (neither the picture table nor an open
/// dialog): their pixels and textures are to be freed. Named again, they come again.
struct PicturesGone {
  std::vector<proto::Bytes32> hashes;
};
/// A sentence for the player; the connection goes on.
struct Warning {
  std::string text;
};
/// The sentence that ends the connection; always its last event.
struct Closed {
  std::string text;
};

}  // namespace event

/// What the network layer tells the in-world session.
struct Event {
  using SlotSelected = event::SlotSelected;
  using Abilities = event::Abilities;
  using Connected = event::Connected;
  using AtlasReady = event::AtlasReady;
  using Tools = event::Tools;
  using Sounds = event::Sounds;
  using SoundBindings = event::SoundBindings;
  using LoopStarted = event::LoopStarted;
  using LoopStopped = event::LoopStopped;
  using HudValues = event::HudValues;
  using ModelTextureReady = event::ModelTextureReady;
  using ModelReady = event::ModelReady;
  using CloudLayer = event::CloudLayer;
  using Clouds = event::Clouds;
  using CloudMap = event::CloudMap;
  using Theme = event::Theme;
  using HudReserve = event::HudReserve;
  using HudScriptReady = event::HudScriptReady;
  using FontReady = event::FontReady;
  using PictureReady = event::PictureReady;
  using SoundReady = event::SoundReady;
  using DialogShown = event::DialogShown;
  using DialogClosed = event::DialogClosed;
  using ViewContents = event::ViewContents;
  using PlaySound = event::PlaySound;
  using Actions = event::Actions;
  using ModSettings = event::ModSettings;
  using Inventory = event::Inventory;
  using Joined = event::Joined;
  using Chunk = event::Chunk;
  using Particles = event::Particles;
  using Badge = event::Badge;
  using HoverLines = event::HoverLines;
  using ChunkSummary = event::ChunkSummary;
  using ChunkLight = event::ChunkLight;
  using ChunkFluid = event::ChunkFluid;
  using EntitiesSpawned = event::EntitiesSpawned;
  using EntitiesDespawned = event::EntitiesDespawned;
  using EntitiesArmed = event::EntitiesArmed;
  using EntitiesMoved = event::EntitiesMoved;
  using Fluids = event::Fluids;
  using ViewDistance = event::ViewDistance;
  using Sky = event::Sky;
  using SkyModifier = event::SkyModifier;
  using Flash = event::Flash;
  using Lightning = event::Lightning;
  using Precipitation = event::Precipitation;
  using Rainbow = event::Rainbow;
  using TimeOfDay = event::TimeOfDay;
  using ChunkGone = event::ChunkGone;
  using DomainChanged = event::DomainChanged;
  using BlockEdit = event::BlockEdit;
  using Chat = event::Chat;
  using PlayerState = event::PlayerState;
  using DigProgress = event::DigProgress;
  using Warning = event::Warning;
  using Models = event::Models;
  using PicturesGone = event::PicturesGone;
  using Closed = event::Closed;

  using Value = std::variant<
      SlotSelected, Abilities, Connected, AtlasReady, Tools, Sounds, SoundBindings, LoopStarted,
      LoopStopped, HudValues, ModelTextureReady, ModelReady, CloudLayer, Clouds, CloudMap, Theme,
      HudReserve, HudScriptReady, FontReady, PictureReady, SoundReady, DialogShown, DialogClosed,
      ViewContents, PlaySound, Actions, ModSettings, Inventory, Joined, Chunk, Particles, Badge,
      HoverLines, ChunkSummary, ChunkLight, ChunkFluid, EntitiesSpawned, EntitiesDespawned,
      EntitiesArmed, EntitiesMoved, Fluids, ViewDistance, Sky, SkyModifier, Flash, Lightning,
      Precipitation, Rainbow, TimeOfDay, ChunkGone, DomainChanged, BlockEdit, Chat, PlayerState,
      DigProgress, Models, PicturesGone, Warning, Closed>;

  Value value;

  /// Wraps one event: `Event{Event::Warning{"..."}}`.
  template <class E>
  requires proto::kIsAlternative<std::remove_cvref_t<E>, Value> Event(
      E&& e)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<E>>, std::forward<E>(e)) {}
  // Move only: chunks, models and trees travel boxed and are never copied.
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();
};

namespace command {

/// Dig the target, or stop digging without one.
struct Dig {
  std::optional<orrvik_core::SubNodePos> target;
};
/// Say goodbye and close the connection.
struct Leave {};
/// Impair the connection's outgoing link (tests and the debug menu); never sent.
struct Impair {
  orrvik_server::transport::impair::Impairment settings;
};

}  // namespace command

/// What the in-world session asks of the session task. Every variant but `Dig`, `Leave`
/// and `Impair` is the client message it becomes.
struct Command {
  using Chat = proto::client_message::Chat;
  using Input = proto::client_message::PlayerInput;
  using SetSetting = proto::client_message::SetSetting;
  using Dig = command::Dig;
  using DialogEvent = proto::client_message::DialogEvent;
  using Punch = proto::client_message::Punch;
  using SwapOffhand = proto::client_message::SwapOffhand;
  using ViewDistance = proto::client_message::ViewDistance;
  using SelectSlot = proto::client_message::SelectSlot;
  using SelectTool = proto::client_message::SelectTool;
  using Place = proto::client_message::Place;
  using Use = proto::client_message::Use;
  using Action = proto::client_message::Action;
  using Leave = command::Leave;
  using Impair = command::Impair;

  using Value =
      std::variant<Chat, Input, SetSetting, Dig, DialogEvent, Punch, SwapOffhand, ViewDistance,
                   SelectSlot, SelectTool, Place, Use, Action, Leave, Impair>;

  Value value;

  /// Wraps one command: `Command{Command::Chat{"hi"}}`.
  template <class C>
  requires proto::kIsAlternative<std::remove_cvref_t<C>, Value> Command(
      C&& c)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<C>>, std::forward<C>(c)) {}
};

/// The client message a command becomes; none for `Leave` and `Impair`, which the session
/// task acts on itself.
std::optional<proto::ClientMessage> to_client_message(Command command);

}  // namespace client::net
