// ServerMessage: everything the server sends over the game connection, one message per
// frame. The variant index is the wire tag, so variants are only ever appended; index 8
// (`TaggedBytes`) stays occupied although nothing sends it. Every variant has fields.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/world/atmosphere.h"
#include "core/base/fields.h"
#include "core/world/coords.h"
#include "core/hud/state.h"
#include "core/base/uuid.h"
#include "core/world/lightning.h"
#include "core/world/material.h"
#include "core/world/particle.h"
#include "core/proto/error.h"
#include "core/proto/message.h"
#include "core/proto/records.h"
#include "core/world/sky.h"
#include "core/ui/tree.h"

namespace orrvik_core::proto {

namespace server_message {

// Handshake and content.

/// First reply to `Hello`.
struct Greeting {
  std::uint32_t protocol = 0;  // the server's protocol version
  Bytes32 fingerprint{};       // fingerprint of the server's certificate
  static constexpr std::uint32_t kTag = 0;  // wire tag
  static constexpr Fields<&Greeting::protocol, &Greeting::fingerprint> fields{};
  bool operator==(const Greeting&) const = default;
};
/// Second reply to `Hello`: a fresh nonce to sign.
struct Challenge {
  Bytes32 nonce{};
  static constexpr std::uint32_t kTag = 1;  // wire tag
  static constexpr Fields<&Challenge::nonce> fields{};
  bool operator==(const Challenge&) const = default;
};
/// The server's mods; first of the batch after authentication. Clients ignore it.
struct ModList {
  std::vector<ModEntry> mods;
  std::uint64_t number = 0;  // taken from the server's shared endpoint state
  static constexpr std::uint32_t kTag = 2;  // wire tag
  static constexpr Fields<&ModList::mods, &ModList::number> fields{};
  bool operator==(const ModList&) const = default;
};
/// One slice of a requested asset.
struct ContentSlice {
  Bytes32 hash{};                   // the asset's content hash
  std::uint64_t offset = 0;         // where the slice starts in the transfer
  std::uint64_t total = 0;          // the transfer's total length
  std::vector<std::uint8_t> bytes;  // the slice, at most 262,144 bytes
  static constexpr std::uint32_t kTag = 3;  // wire tag
  static constexpr Fields<&ContentSlice::hash, &ContentSlice::offset, &ContentSlice::total,
                          &ContentSlice::bytes>
      fields{};
  bool operator==(const ContentSlice&) const = default;
};
/// Reply to `JoinWorld`.
struct Joined {
  identity::PlayerUuid player;
  BlockPos spawn;          // where the player enters the world
  std::uint64_t tick = 0;  // the server's current tick
  bool operator_ = false;  // the player is an operator (`operator` is a C++ keyword)
  std::uint64_t seed = 0;  // the world seed
  static constexpr std::uint32_t kTag = 4;  // wire tag
  static constexpr Fields<&Joined::player, &Joined::spawn, &Joined::tick, &Joined::operator_,
                          &Joined::seed>
      fields{};
  bool operator==(const Joined&) const = default;
};
/// The session ends.
struct Disconnect {
  DisconnectReason reason;
  static constexpr std::uint32_t kTag = 10;  // wire tag
  static constexpr Fields<&Disconnect::reason> fields{};
  bool operator==(const Disconnect&) const = default;
};
/// Reserved index; no sender exists and clients ignore it.
struct TaggedBytes {
  std::uint64_t tag = 0;
  std::vector<std::uint8_t> bytes;
  static constexpr std::uint32_t kTag = 8;  // wire tag
  static constexpr Fields<&TaggedBytes::tag, &TaggedBytes::bytes> fields{};
  bool operator==(const TaggedBytes&) const = default;
};

// Content tables.

struct MaterialTable {
  std::vector<MaterialDef> materials;
  static constexpr std::uint32_t kTag = 12;  // wire tag
  static constexpr Fields<&MaterialTable::materials> fields{};
  bool operator==(const MaterialTable&) const = default;
};
struct ToolTable {
  std::vector<ToolDef> tools;
  static constexpr std::uint32_t kTag = 15;  // wire tag
  static constexpr Fields<&ToolTable::tools> fields{};
  bool operator==(const ToolTable&) const = default;
};
/// The sky of the player's domain.
struct SkyTable {
  std::uint32_t day_length_ticks = 0;
  std::vector<SkyFrame> frames;
  sky::UniversalPos world_position;  // the world's position in the star field
  std::array<float, 3> cave_fog{};   // fog colour underground, each 0 to 1
  static constexpr std::uint32_t kTag = 17;  // wire tag
  static constexpr Fields<&SkyTable::day_length_ticks, &SkyTable::frames, &SkyTable::world_position,
                          &SkyTable::cave_fog>
      fields{};
  bool operator==(const SkyTable&) const = default;
};
struct FluidTable {
  std::vector<FluidDef> fluids;
  static constexpr std::uint32_t kTag = 20;  // wire tag
  static constexpr Fields<&FluidTable::fluids> fields{};
  bool operator==(const FluidTable&) const = default;
};
struct ActionTable {
  std::vector<ActionDef> actions;
  static constexpr std::uint32_t kTag = 25;  // wire tag
  static constexpr Fields<&ActionTable::actions> fields{};
  bool operator==(const ActionTable&) const = default;
};
struct SoundTable {
  std::vector<SoundDef> sounds;
  static constexpr std::uint32_t kTag = 26;  // wire tag
  static constexpr Fields<&SoundTable::sounds> fields{};
  bool operator==(const SoundTable&) const = default;
};
struct HudScriptTable {
  std::vector<HudScriptDef> scripts;
  static constexpr std::uint32_t kTag = 32;  // wire tag
  static constexpr Fields<&HudScriptTable::scripts> fields{};
  bool operator==(const HudScriptTable&) const = default;
};
struct SoundBindings {
  std::vector<SoundBinding> bindings;
  static constexpr std::uint32_t kTag = 33;  // wire tag
  static constexpr Fields<&SoundBindings::bindings> fields{};
  bool operator==(const SoundBindings&) const = default;
};
struct FontTable {
  std::vector<FontDef> fonts;
  static constexpr std::uint32_t kTag = 41;  // wire tag
  static constexpr Fields<&FontTable::fonts> fields{};
  bool operator==(const FontTable&) const = default;
};
struct ModSettings {
  std::vector<SettingDef> settings;
  static constexpr std::uint32_t kTag = 42;  // wire tag
  static constexpr Fields<&ModSettings::settings> fields{};
  bool operator==(const ModSettings&) const = default;
};
struct PictureTable {
  std::vector<PictureDef> pictures;
  static constexpr std::uint32_t kTag = 47;  // wire tag
  static constexpr Fields<&PictureTable::pictures> fields{};
  bool operator==(const PictureTable&) const = default;
};
/// The user-interface theme; absent means the client's own look.
struct Theme {
  std::optional<ThemeDef> theme;
  static constexpr std::uint32_t kTag = 48;  // wire tag
  static constexpr Fields<&Theme::theme> fields{};
  bool operator==(const Theme&) const = default;
};
/// The cloud layer; absent clears it.
struct CloudLayer {
  std::optional<atmosphere::CloudLayer> layer;
  static constexpr std::uint32_t kTag = 49;  // wire tag
  static constexpr Fields<&CloudLayer::layer> fields{};
  bool operator==(const CloudLayer&) const = default;
};
/// The registered models; last of the batch after authentication.
struct ModelTable {
  std::vector<ModelDef> models;
  static constexpr std::uint32_t kTag = 51;  // wire tag
  static constexpr Fields<&ModelTable::models> fields{};
  bool operator==(const ModelTable&) const = default;
};

// World.

/// One chunk as its world-database blob.
struct Chunk {
  ChunkPos pos;
  std::vector<std::uint8_t> blob;      // the chunk blob, carried unchanged
  std::array<std::uint8_t, 3> tint{};  // red, green, blue
  std::optional<ChunkFog> fog;
  static constexpr std::uint32_t kTag = 5;  // wire tag
  static constexpr Fields<&Chunk::pos, &Chunk::blob, &Chunk::tint, &Chunk::fog> fields{};
  bool operator==(const Chunk&) const = default;
};
/// The chunk left the player's interest.
struct ForgetChunk {
  ChunkPos pos;
  static constexpr std::uint32_t kTag = 6;  // wire tag
  static constexpr Fields<&ForgetChunk::pos> fields{};
  bool operator==(const ForgetChunk&) const = default;
};
/// A change of one block or cell, and who made it.
struct BlockEdit {
  Edit edit;
  std::optional<identity::PlayerUuid> by;  // absent when no player made it
  static constexpr std::uint32_t kTag = 7;  // wire tag
  static constexpr Fields<&BlockEdit::edit, &BlockEdit::by> fields{};
  bool operator==(const BlockEdit&) const = default;
};
/// A chunk's light payload.
struct ChunkLight {
  ChunkPos pos;
  std::vector<std::uint8_t> light;
  static constexpr std::uint32_t kTag = 16;  // wire tag
  static constexpr Fields<&ChunkLight::pos, &ChunkLight::light> fields{};
  bool operator==(const ChunkLight&) const = default;
};
/// A chunk's fluid payload.
struct ChunkFluid {
  ChunkPos pos;
  std::vector<std::uint8_t> fluid;
  static constexpr std::uint32_t kTag = 19;  // wire tag
  static constexpr Fields<&ChunkFluid::pos, &ChunkFluid::fluid> fields{};
  bool operator==(const ChunkFluid&) const = default;
};
/// A level-of-detail summary of a distant chunk (at most 8,450 bytes).
struct ChunkSummary {
  ChunkPos pos;
  std::vector<std::uint8_t> summary;
  static constexpr std::uint32_t kTag = 39;  // wire tag
  static constexpr Fields<&ChunkSummary::pos, &ChunkSummary::summary> fields{};
  bool operator==(const ChunkSummary&) const = default;
};
/// The player moved to another domain.
struct DomainChanged {
  std::string domain;  // at most 128 bytes
  static constexpr std::uint32_t kTag = 38;  // wire tag
  static constexpr Fields<&DomainChanged::domain> fields{};
  bool operator==(const DomainChanged&) const = default;
};
/// The time of day, 0 to 1 from midnight to midnight.
struct TimeOfDay {
  float time = 0;
  static constexpr std::uint32_t kTag = 18;  // wire tag
  static constexpr Fields<&TimeOfDay::time> fields{};
  bool operator==(const TimeOfDay&) const = default;
};
/// The view distances the server grants, in chunks.
struct ViewDistanceCap {
  std::uint8_t horizontal = 0;
  std::uint8_t vertical = 0;
  static constexpr std::uint32_t kTag = 21;  // wire tag
  static constexpr Fields<&ViewDistanceCap::horizontal, &ViewDistanceCap::vertical> fields{};
  bool operator==(const ViewDistanceCap&) const = default;
};

// The player's own state.

/// The authoritative state of the player's body.
struct PlayerState {
  std::uint64_t tick = 0;      // tick of the latest input it includes
  ChunkPos chunk;              // the chunk the body is in
  std::array<float, 3> pos{};  // inside that chunk, cells
  std::array<float, 3> vel{};  // cells per tick
  bool on_ground = false;
  std::uint8_t cooldown = 0;     // ticks until a ground jump is allowed
  std::optional<Riding> riding;  // the mount it rides
  static constexpr std::uint32_t kTag = 13;  // wire tag
  static constexpr Fields<&PlayerState::tick, &PlayerState::chunk, &PlayerState::pos,
                          &PlayerState::vel, &PlayerState::on_ground, &PlayerState::cooldown,
                          &PlayerState::riding>
      fields{};
  bool operator==(const PlayerState&) const = default;
};
/// The cell being dug and how far the dig has come.
struct DigProgress {
  SubNodePos at;
  float progress = 0;  // 0 to 1
  static constexpr std::uint32_t kTag = 14;  // wire tag
  static constexpr Fields<&DigProgress::at, &DigProgress::progress> fields{};
  bool operator==(const DigProgress&) const = default;
};
/// The player's main inventory, consolidated.
struct Inventory {
  std::vector<StackDef> stacks;
  static constexpr std::uint32_t kTag = 11;  // wire tag
  static constexpr Fields<&Inventory::stacks> fields{};
  bool operator==(const Inventory&) const = default;
};
/// The contents of one open container view.
struct ViewContents {
  std::string view;                            // "player:main" for the player's own
  std::vector<std::optional<StackDef>> slots;  // absent for an empty slot
  std::optional<StackDef> carried;             // the stack carried in that view
  static constexpr std::uint32_t kTag = 31;  // wire tag
  static constexpr Fields<&ViewContents::view, &ViewContents::slots, &ViewContents::carried>
      fields{};
  bool operator==(const ViewContents&) const = default;
};
/// The hotbar slot a script selected (counted from 0).
struct SelectedSlot {
  std::uint16_t slot = 0;
  static constexpr std::uint32_t kTag = 40;  // wire tag
  static constexpr Fields<&SelectedSlot::slot> fields{};
  bool operator==(const SelectedSlot&) const = default;
};
/// What the player may do.
struct Abilities {
  AbilitiesDef abilities;
  static constexpr std::uint32_t kTag = 52;  // wire tag
  static constexpr Fields<&Abilities::abilities> fields{};
  bool operator==(const Abilities&) const = default;
};
/// One chat line.
struct Chat {
  std::optional<identity::PlayerUuid> from;  // absent for a notice from the server
  std::string text;                          // at most 512 bytes
  static constexpr std::uint32_t kTag = 9;  // wire tag
  static constexpr Fields<&Chat::from, &Chat::text> fields{};
  bool operator==(const Chat&) const = default;
};
/// One line shown when the player looks at blocks of a material.
using HoverLine = std::tuple<MaterialId, std::string>;
/// The hover lines of materials (stored ids): at most 256 of at most 256 bytes.
struct HoverLines {
  std::vector<HoverLine> lines;
  static constexpr std::uint32_t kTag = 57;  // wire tag
  static constexpr Fields<&HoverLines::lines> fields{};
  bool operator==(const HoverLines&) const = default;
};

// Entities.

struct EntitySpawn {
  std::vector<EntityDef> entities;
  static constexpr std::uint32_t kTag = 22;  // wire tag
  static constexpr Fields<&EntitySpawn::entities> fields{};
  bool operator==(const EntitySpawn&) const = default;
};
struct EntityDespawn {
  std::vector<std::uint64_t> ids;
  static constexpr std::uint32_t kTag = 23;  // wire tag
  static constexpr Fields<&EntityDespawn::ids> fields{};
  bool operator==(const EntityDespawn&) const = default;
};
struct EntityState {
  std::uint64_t tick = 0;
  std::vector<EntityDelta> deltas;
  static constexpr std::uint32_t kTag = 24;  // wire tag
  static constexpr Fields<&EntityState::tick, &EntityState::deltas> fields{};
  bool operator==(const EntityState&) const = default;
};
struct EntityArmed {
  std::vector<EntityHands> hands;
  static constexpr std::uint32_t kTag = 36;  // wire tag
  static constexpr Fields<&EntityArmed::hands> fields{};
  bool operator==(const EntityArmed&) const = default;
};

// Sound.

/// Play a sound once at a position.
struct PlaySound {
  std::string sound;
  std::array<double, 3> pos{};
  float radius = 0;  // players within this many blocks hear it
  float gain = 1;
  std::optional<std::uint64_t> entity;  // the entity the sound belongs to
  static constexpr std::uint32_t kTag = 27;  // wire tag
  static constexpr Fields<&PlaySound::sound, &PlaySound::pos, &PlaySound::radius, &PlaySound::gain,
                          &PlaySound::entity>
      fields{};
  bool operator==(const PlaySound&) const = default;
};
/// Start the looping sound named `id`.
struct StartLoop {
  std::string id;
  std::string sound;
  std::array<double, 3> pos{};
  float radius = 0;
  float gain = 1;
  bool everywhere = false;       // sent to every player rather than those within `radius`
  std::uint32_t fade_ticks = 0;  // fade-in, at most 1200
  static constexpr std::uint32_t kTag = 34;  // wire tag
  static constexpr Fields<&StartLoop::id, &StartLoop::sound, &StartLoop::pos, &StartLoop::radius,
                          &StartLoop::gain, &StartLoop::everywhere, &StartLoop::fade_ticks>
      fields{};
  bool operator==(const StartLoop&) const = default;
};
/// Stop the loop named `id`.
struct StopLoop {
  std::string id;
  std::uint32_t fade_ticks = 0;  // fade-out
  static constexpr std::uint32_t kTag = 35;  // wire tag
  static constexpr Fields<&StopLoop::id, &StopLoop::fade_ticks> fields{};
  bool operator==(const StopLoop&) const = default;
};

// Dialogs and HUD.

/// Show a mod dialog.
struct ShowDialog {
  std::string form;  // at most 128 bytes
  ui::tree::Tree tree;
  bool compact = false;
  static constexpr std::uint32_t kTag = 28;  // wire tag
  static constexpr Fields<&ShowDialog::form, &ShowDialog::tree, &ShowDialog::compact> fields{};
  bool operator==(const ShowDialog&) const = default;
};
/// Replace a dialog already shown; handled exactly like `ShowDialog`.
struct UpdateDialog {
  std::string form;
  ui::tree::Tree tree;
  bool compact = false;
  static constexpr std::uint32_t kTag = 29;  // wire tag
  static constexpr Fields<&UpdateDialog::form, &UpdateDialog::tree, &UpdateDialog::compact>
      fields{};
  bool operator==(const UpdateDialog&) const = default;
};
/// Close the named dialog.
struct CloseDialog {
  std::string form;
  static constexpr std::uint32_t kTag = 30;  // wire tag
  static constexpr Fields<&CloseDialog::form> fields{};
  bool operator==(const CloseDialog&) const = default;
};
/// One HUD key and its value.
using HudEntry = std::tuple<std::string, hud::state::Value>;
/// HUD values one mod set for the player.
struct HudValues {
  std::string mod_id;
  std::vector<HudEntry> values;
  static constexpr std::uint32_t kTag = 37;  // wire tag
  static constexpr Fields<&HudValues::mod_id, &HudValues::values> fields{};
  bool operator==(const HudValues&) const = default;
};

// Sky and weather.

struct Particles {
  std::vector<particle::Burst> bursts;  // at most 64
  static constexpr std::uint32_t kTag = 43;  // wire tag
  static constexpr Fields<&Particles::bursts> fields{};
  bool operator==(const Particles&) const = default;
};
/// Set (present) or clear (absent) the sky modifier.
struct SkyModifier {
  std::optional<atmosphere::SkyModifier> modifier;
  static constexpr std::uint32_t kTag = 44;  // wire tag
  static constexpr Fields<&SkyModifier::modifier> fields{};
  bool operator==(const SkyModifier&) const = default;
};
struct Flash {
  atmosphere::Flash flash;
  static constexpr std::uint32_t kTag = 45;  // wire tag
  static constexpr Fields<&Flash::flash> fields{};
  bool operator==(const Flash&) const = default;
};
struct Precipitation {
  std::optional<atmosphere::Precipitation> precipitation;
  static constexpr std::uint32_t kTag = 46;  // wire tag
  static constexpr Fields<&Precipitation::precipitation> fields{};
  bool operator==(const Precipitation&) const = default;
};
struct Clouds {
  std::optional<atmosphere::Clouds> clouds;
  static constexpr std::uint32_t kTag = 50;  // wire tag
  static constexpr Fields<&Clouds::clouds> fields{};
  bool operator==(const Clouds&) const = default;
};
struct CloudMap {
  std::optional<atmosphere::CloudMap> map;
  static constexpr std::uint32_t kTag = 53;  // wire tag
  static constexpr Fields<&CloudMap::map> fields{};
  bool operator==(const CloudMap&) const = default;
};
struct Badge {
  particle::Badge badge;
  static constexpr std::uint32_t kTag = 54;  // wire tag
  static constexpr Fields<&Badge::badge> fields{};
  bool operator==(const Badge&) const = default;
};
struct Lightning {
  lightning::Lightning bolt;
  static constexpr std::uint32_t kTag = 55;  // wire tag
  static constexpr Fields<&Lightning::bolt> fields{};
  bool operator==(const Lightning&) const = default;
};
struct Rainbow {
  std::optional<atmosphere::Rainbow> rainbow;
  static constexpr std::uint32_t kTag = 56;  // wire tag
  static constexpr Fields<&Rainbow::rainbow> fields{};
  bool operator==(const Rainbow&) const = default;
};

}  // namespace server_message

/// Everything the server sends; the variant index is the wire tag.
struct ServerMessage {
  using Greeting = server_message::Greeting;
  using Challenge = server_message::Challenge;
  using ModList = server_message::ModList;
  using ContentSlice = server_message::ContentSlice;
  using Joined = server_message::Joined;
  using Chunk = server_message::Chunk;
  using ForgetChunk = server_message::ForgetChunk;
  using BlockEdit = server_message::BlockEdit;
  using TaggedBytes = server_message::TaggedBytes;
  using Chat = server_message::Chat;
  using Disconnect = server_message::Disconnect;
  using Inventory = server_message::Inventory;
  using MaterialTable = server_message::MaterialTable;
  using PlayerState = server_message::PlayerState;
  using DigProgress = server_message::DigProgress;
  using ToolTable = server_message::ToolTable;
  using ChunkLight = server_message::ChunkLight;
  using SkyTable = server_message::SkyTable;
  using TimeOfDay = server_message::TimeOfDay;
  using ChunkFluid = server_message::ChunkFluid;
  using FluidTable = server_message::FluidTable;
  using ViewDistanceCap = server_message::ViewDistanceCap;
  using EntitySpawn = server_message::EntitySpawn;
  using EntityDespawn = server_message::EntityDespawn;
  using EntityState = server_message::EntityState;
  using ActionTable = server_message::ActionTable;
  using SoundTable = server_message::SoundTable;
  using PlaySound = server_message::PlaySound;
  using ShowDialog = server_message::ShowDialog;
  using UpdateDialog = server_message::UpdateDialog;
  using CloseDialog = server_message::CloseDialog;
  using ViewContents = server_message::ViewContents;
  using HudScriptTable = server_message::HudScriptTable;
  using SoundBindings = server_message::SoundBindings;
  using StartLoop = server_message::StartLoop;
  using StopLoop = server_message::StopLoop;
  using EntityArmed = server_message::EntityArmed;
  using HudValues = server_message::HudValues;
  using DomainChanged = server_message::DomainChanged;
  using ChunkSummary = server_message::ChunkSummary;
  using SelectedSlot = server_message::SelectedSlot;
  using FontTable = server_message::FontTable;
  using ModSettings = server_message::ModSettings;
  using Particles = server_message::Particles;
  using SkyModifier = server_message::SkyModifier;
  using Flash = server_message::Flash;
  using Precipitation = server_message::Precipitation;
  using PictureTable = server_message::PictureTable;
  using Theme = server_message::Theme;
  using CloudLayer = server_message::CloudLayer;
  using Clouds = server_message::Clouds;
  using ModelTable = server_message::ModelTable;
  using Abilities = server_message::Abilities;
  using CloudMap = server_message::CloudMap;
  using Badge = server_message::Badge;
  using Lightning = server_message::Lightning;
  using Rainbow = server_message::Rainbow;
  using HoverLines = server_message::HoverLines;

  using Value = std::variant<Greeting, Challenge, ModList, ContentSlice, Joined, Chunk, ForgetChunk, BlockEdit,
               TaggedBytes, Chat, Disconnect, Inventory, MaterialTable, PlayerState, DigProgress,
               ToolTable, ChunkLight, SkyTable, TimeOfDay, ChunkFluid, FluidTable, ViewDistanceCap,
               EntitySpawn, EntityDespawn, EntityState, ActionTable, SoundTable, PlaySound,
               ShowDialog, UpdateDialog, CloseDialog, ViewContents, HudScriptTable, SoundBindings,
               StartLoop, StopLoop, EntityArmed, HudValues, DomainChanged, ChunkSummary,
               SelectedSlot, FontTable, ModSettings, Particles, SkyModifier, Flash, Precipitation,
               PictureTable, Theme, CloudLayer, Clouds, ModelTable, Abilities, CloudMap, Badge,
               Lightning, Rainbow, HoverLines>;

  Value value;

  ServerMessage();
  /// Wraps one message: `ServerMessage{ServerMessage::Chat{...}}`.
  template <class M>
    requires kIsAlternative<std::remove_cvref_t<M>, Value>
  ServerMessage(M&& message)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<M>>, std::forward<M>(message)) {}
  // Copy, move, destruction and comparison of the whole catalogue are defined once in the
  // .cpp file: instantiating them in every file that handles messages is most of its cost.
  ServerMessage(const ServerMessage&);
  ServerMessage(ServerMessage&&) noexcept;
  ServerMessage& operator=(const ServerMessage&);
  ServerMessage& operator=(ServerMessage&&) noexcept;
  ~ServerMessage();
  bool operator==(const ServerMessage&) const;

  static constexpr Fields<&ServerMessage::value> fields{};
};

static_assert(std::variant_size_v<decltype(ServerMessage::value)> == 58);

extern template std::expected<std::vector<std::uint8_t>, ProtocolError> encode<ServerMessage>(
    const ServerMessage&);
extern template std::expected<ServerMessage, ProtocolError> decode<ServerMessage>(
    std::span<const std::uint8_t>);

}  // namespace orrvik_core::proto
