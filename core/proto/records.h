// Records carried by game messages, each declared once in wire order: stacks, the content
// tables a client receives after authentication, entity records, the player's mount and
// abilities, chunk fog, block edits and the reason a session ends.
//
// Material ids on the wire are the world's stored material ids wherever a material is
// named (stacks, tables, edits, hover lines); the `MaterialTable` of the same connection
// names them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/base/fields.h"
#include "core/world/coords.h"
#include "core/world/material.h"
#include "core/world/records.h"
#include "core/world/sky_keyframe.h"

namespace orrvik_core::proto {

/// A raw 32-byte value: a content hash, a public key, a digest or a commitment.
using Bytes32 = std::array<std::uint8_t, 32>;

/// One inventory stack.
struct StackDef {
  MaterialId material = 0;            // stored material id
  std::uint32_t units = 0;            // amount in units (filled cells)
  std::uint32_t shape = 0;            // 27-bit cell mask of a cut shape; 0 for a whole block
  std::optional<std::string> detail;  // the stack's attached detail
  std::vector<MaterialId> cells;      // 27 stored ids (0 empty) for a mixed cut, else empty
  static constexpr Fields<&StackDef::material, &StackDef::units, &StackDef::shape,
                          &StackDef::detail, &StackDef::cells>
      fields{};
  bool operator==(const StackDef&) const = default;
};

/// A material's tint between two colours.
struct MaterialTint {
  std::uint8_t strength = 0;           // 0 to 1 scaled to 0 to 255
  std::uint16_t scale = 32;            // noise scale, 1 to 65,535
  std::array<std::uint8_t, 3> low{};   // red, green, blue
  std::array<std::uint8_t, 3> high{};  // red, green, blue
  static constexpr Fields<&MaterialTint::strength, &MaterialTint::scale, &MaterialTint::low,
                          &MaterialTint::high>
      fields{};
  bool operator==(const MaterialTint&) const = default;
};

/// A material's flicker.
struct MaterialFlicker {
  std::uint8_t rate = 0;   // 0 to 1 scaled to 0 to 255
  std::uint8_t depth = 1;  // 1 to 30
  static constexpr Fields<&MaterialFlicker::rate, &MaterialFlicker::depth> fields{};
  bool operator==(const MaterialFlicker&) const = default;
};

/// One entry of the material table.
struct MaterialDef {
  std::optional<std::string> step_sound;  // sound of steps on the block
  MaterialId id = 0;                      // stored material id
  std::string name;                       // full name: mod id, colon, block id
  bool is_block = true;                   // false for a material registered as an item
  std::optional<Bytes32> texture;         // content hash of the block's texture
  bool transparent = false;
  bool cutout = false;
  bool passable = false;
  bool sway = false;
  bool billboard = false;  // drawn as a billboard (rule "billboard" true or "cross")
  bool cross = false;      // drawn as a cross (rule "billboard" is "cross")
  float friction = 1;      // 0 to 1
  std::optional<MaterialTint> tint;
  bool whole = false;
  std::optional<std::string> model;  // model id the block is drawn with
  std::optional<MaterialFlicker> flicker;
  static constexpr Fields<&MaterialDef::step_sound, &MaterialDef::id, &MaterialDef::name,
                          &MaterialDef::is_block, &MaterialDef::texture, &MaterialDef::transparent,
                          &MaterialDef::cutout, &MaterialDef::passable, &MaterialDef::sway,
                          &MaterialDef::billboard, &MaterialDef::cross, &MaterialDef::friction,
                          &MaterialDef::tint, &MaterialDef::whole, &MaterialDef::model,
                          &MaterialDef::flicker>
      fields{};
  bool operator==(const MaterialDef&) const = default;
};

/// One registered tool.
struct ToolDef {
  std::string id;         // registered id
  std::string name;       // shown name; the id when the tool gives none
  std::string brush;      // "block", "subnode" or "whole"
  bool default_ = false;  // the tool's `default` flag (a C++ keyword, hence the underscore)
  static constexpr Fields<&ToolDef::id, &ToolDef::name, &ToolDef::brush, &ToolDef::default_>
      fields{};
  bool operator==(const ToolDef&) const = default;
};

/// One registered fluid (placeholders are not sent).
struct FluidDef {
  std::uint8_t id = 0;      // the FluidId, 1 to 15
  std::string name;         // full name
  MaterialId material = 0;  // stored id of the material it is drawn as; 1 when untranslatable
  std::uint8_t color_r = 0;
  std::uint8_t color_g = 0;
  std::uint8_t color_b = 0;
  float opacity = 0;  // 0 to 1: how much of what lies behind a surface it hides
  static constexpr Fields<&FluidDef::id, &FluidDef::name, &FluidDef::material, &FluidDef::color_r,
                          &FluidDef::color_g, &FluidDef::color_b, &FluidDef::opacity>
      fields{};
  bool operator==(const FluidDef&) const = default;
};

/// One loaded mod, in load order.
struct ModEntry {
  std::string id;       // mod id
  std::string version;  // semantic version as written
  Bytes32 digest{};     // the mod's content digest
  static constexpr Fields<&ModEntry::id, &ModEntry::version, &ModEntry::digest> fields{};
  bool operator==(const ModEntry&) const = default;
};

/// One registered model.
struct ModelDef {
  std::string model_id;
  std::string model_mod_id;        // the mod that registered it
  std::optional<Bytes32> model;    // content hash of the model file
  float model_scale = 1;           // 0.01 to 64
  std::optional<Bytes32> texture;  // content hash of the model's texture, when it names one
  static constexpr Fields<&ModelDef::model_id, &ModelDef::model_mod_id, &ModelDef::model,
                          &ModelDef::model_scale, &ModelDef::texture>
      fields{};
  bool operator==(const ModelDef&) const = default;
};

/// One registered sound.
struct SoundDef {
  std::string sound_id;
  std::string sound_mod_id;     // the mod that registered it
  std::optional<Bytes32> hash;  // content hash of the sound file
  float gain = 1;
  float pitch_variance = 0;  // how far the pitch varies between plays
  static constexpr Fields<&SoundDef::sound_id, &SoundDef::sound_mod_id, &SoundDef::hash,
                          &SoundDef::gain, &SoundDef::pitch_variance>
      fields{};
  bool operator==(const SoundDef&) const = default;
};

/// A registered picture or font: both tables share this layout.
struct AssetDef {
  std::string id;               // registered id
  std::string mod_id;           // the mod that registered it
  std::optional<Bytes32> hash;  // content hash of the image or font file
  static constexpr Fields<&AssetDef::id, &AssetDef::mod_id, &AssetDef::hash> fields{};
  bool operator==(const AssetDef&) const = default;
};
using PictureDef = AssetDef;
using FontDef = AssetDef;

/// One HUD script.
struct HudScriptDef {
  std::string hud_script_mod_id;
  std::optional<Bytes32> hash;           // content hash of the script file
  std::uint16_t hud_script_reserve = 0;  // screen space it reserves, at most 540
  static constexpr Fields<&HudScriptDef::hud_script_mod_id, &HudScriptDef::hash,
                          &HudScriptDef::hud_script_reserve>
      fields{};
  bool operator==(const HudScriptDef&) const = default;
};

/// One key action a mod registered.
struct ActionDef {
  std::string action_id;
  std::string action_description;  // text shown for it
  std::string action_mod_id;
  std::string action_default_key;  // key bound by default
  static constexpr Fields<&ActionDef::action_id, &ActionDef::action_description,
                          &ActionDef::action_mod_id, &ActionDef::action_default_key>
      fields{};
  bool operator==(const ActionDef&) const = default;
};

/// A cue bound to a sound.
struct SoundBinding {
  std::string cue;
  std::string bound_sound;  // sound id the cue plays
  std::string binding_mod_id;
  static constexpr Fields<&SoundBinding::cue, &SoundBinding::bound_sound,
                          &SoundBinding::binding_mod_id>
      fields{};
  bool operator==(const SoundBinding&) const = default;
};

/// A mod setting's kind: a checkbox, or a choice among options.
enum class SettingKind : std::uint8_t { Checkbox, Choice };
constexpr std::uint32_t variant_count(SettingKind) {
  return 2;
}

/// A mod setting a player may change.
struct SettingDef {
  std::string setting_id;
  std::string setting_mod;  // the mod that declared it
  std::string setting_name;
  std::string setting_description;
  SettingKind kind = SettingKind::Checkbox;  // Choice exactly when there are options
  std::vector<std::string> setting_options;  // empty for a checkbox
  std::uint32_t default_ =
      0;  // the declared default (a choice's option index); `default` is a keyword
  static constexpr Fields<&SettingDef::setting_id, &SettingDef::setting_mod,
                          &SettingDef::setting_name, &SettingDef::setting_description,
                          &SettingDef::kind, &SettingDef::setting_options, &SettingDef::default_>
      fields{};
  bool operator==(const SettingDef&) const = default;
};

/// What an entity holds: held, then offhand.
using Hands = std::array<std::optional<StackDef>, 2>;

/// An entity new to the viewer.
struct EntityDef {
  std::uint64_t id = 0;                          // EntityId
  ChunkPos chunk;                                // chunk the entity is in
  std::array<float, 3> local{};                  // position inside the chunk, cells
  std::array<float, 3> velocity{};               // cells per tick
  std::uint8_t yaw = 0;                          // 256 steps per turn
  std::int8_t pitch = 0;                         // ±127 for ±π/2
  std::uint8_t anim = 0;                         // animation selector
  std::optional<std::string> model;              // model id it is drawn with
  std::optional<std::array<float, 2>> collider;  // body width and height, cells
  std::optional<StackDef> item;                  // the item it shows
  Hands hands;
  std::optional<std::string> nametag;    // text shown over it
  std::array<std::uint8_t, 3> colour{};  // red, green, blue
  static constexpr Fields<
      &EntityDef::id, &EntityDef::chunk, &EntityDef::local, &EntityDef::velocity, &EntityDef::yaw,
      &EntityDef::pitch, &EntityDef::anim, &EntityDef::model, &EntityDef::collider,
      &EntityDef::item, &EntityDef::hands, &EntityDef::nametag, &EntityDef::colour>
      fields{};
  bool operator==(const EntityDef&) const = default;
};

/// A known entity whose placement or look changed.
struct EntityDelta {
  std::uint64_t id = 0;
  ChunkPos chunk;
  std::array<float, 3> local{};     // cells
  std::array<float, 3> velocity{};  // cells per tick
  std::uint8_t yaw = 0;
  std::int8_t pitch = 0;
  std::uint8_t anim = 0;
  std::array<std::uint8_t, 3> colour{};
  static constexpr Fields<&EntityDelta::id, &EntityDelta::chunk, &EntityDelta::local,
                          &EntityDelta::velocity, &EntityDelta::yaw, &EntityDelta::pitch,
                          &EntityDelta::anim, &EntityDelta::colour>
      fields{};
  bool operator==(const EntityDelta&) const = default;
};

/// An entity whose hands changed.
struct EntityHands {
  std::uint64_t id = 0;
  Hands hands;
  static constexpr Fields<&EntityHands::id, &EntityHands::hands> fields{};
  bool operator==(const EntityHands&) const = default;
};

/// One keyframe of a domain's sky: a mod's sky keyframe copied field for field; 76 bytes.
struct SkyFrame {
  float time = 0;
  std::array<float, 3> sky{};  // sky colour
  std::array<float, 3> sun{};  // sunlight colour
  float intensity = 0;         // sunlight intensity
  float exposure = 1;
  std::array<float, 3> tint{1, 1, 1};
  std::array<float, 3> offset{};
  float contrast = 1;
  float saturation = 1;
  float gamma = 1;
  float stars = 0;  // star brightness, 0 to 1
  static constexpr Fields<&SkyFrame::time, &SkyFrame::sky, &SkyFrame::sun, &SkyFrame::intensity,
                          &SkyFrame::exposure, &SkyFrame::tint, &SkyFrame::offset,
                          &SkyFrame::contrast, &SkyFrame::saturation, &SkyFrame::gamma,
                          &SkyFrame::stars>
      fields{};
  bool operator==(const SkyFrame&) const = default;
};

/// The frame of a keyframe, every value copied unchanged.
SkyFrame sky_frame(const script::vm::SkyKeyframe& keyframe);
/// The frames of a sky's keyframes, in the same order.
std::vector<SkyFrame> sky_frames(std::span<const script::vm::SkyKeyframe> keyframes);

/// An RGBA colour.
using Rgba = std::array<std::uint8_t, 4>;

/// The user-interface theme of the server's mods.
struct ThemeDef {
  std::string theme_mod_id;
  std::optional<std::string> theme_font;       // headings and buttons
  std::optional<std::string> theme_text_font;  // body text
  std::optional<Bytes32> button_art;           // content hash of the button picture
  std::optional<Bytes32> sheet_art;            // content hash of the sheet picture
  std::optional<Rgba> text;
  std::optional<Rgba> heading;
  std::optional<Rgba> button;
  std::optional<Rgba> background;
  std::optional<Rgba> accent;
  static constexpr Fields<&ThemeDef::theme_mod_id, &ThemeDef::theme_font,
                          &ThemeDef::theme_text_font, &ThemeDef::button_art, &ThemeDef::sheet_art,
                          &ThemeDef::text, &ThemeDef::heading, &ThemeDef::button,
                          &ThemeDef::background, &ThemeDef::accent>
      fields{};
  bool operator==(const ThemeDef&) const = default;
};

/// Most a mount's body may measure, and most a seat offset may be on any axis, in cells.
inline constexpr float kMaxMountExtent = 48.0f;
/// Largest speed multiplier of a mount.
inline constexpr float kMaxMountSpeed = 16.0f;

/// What the player rides.
struct Riding {
  std::uint64_t mount = 0;     // EntityId of the ridden entity
  ChunkPos chunk;              // the mount's chunk
  std::array<float, 3> pos{};  // inside that chunk, cells
  std::array<float, 3> vel{};  // cells per tick
  bool on_ground = false;
  std::uint8_t cooldown = 0;     // ticks until a ground jump is allowed
  std::array<float, 2> shape{};  // width and height, each above 0, at most 48
  float speed = 1;               // speed multiplier, 0 to 16
  std::array<float, 3> seat{};   // rider's offset from the mount's feet, each within ±48
  static constexpr Fields<&Riding::mount, &Riding::chunk, &Riding::pos, &Riding::vel,
                          &Riding::on_ground, &Riding::cooldown, &Riding::shape, &Riding::speed,
                          &Riding::seat>
      fields{};
  bool operator==(const Riding&) const = default;
};

/// The fog a mod gives one chunk.
struct ChunkFog {
  std::array<std::uint8_t, 3> colour{};
  std::uint16_t visibility = 0;        // blocks a player sees into the fog
  std::optional<std::int32_t> top;     // world height where the fog ends above
  std::optional<std::int32_t> bottom;  // world height where the fog ends below
  static constexpr Fields<&ChunkFog::colour, &ChunkFog::visibility, &ChunkFog::top,
                          &ChunkFog::bottom>
      fields{};
  bool operator==(const ChunkFog&) const = default;
};

namespace disconnect {

struct VersionMismatch {
  std::uint32_t server = 0;  // the server's protocol version
  std::uint32_t client = 0;  // the version the client announced
  static constexpr Fields<&VersionMismatch::server, &VersionMismatch::client> fields{};
  bool operator==(const VersionMismatch&) const = default;
};
struct KeyRefused {
  std::string detail;
  static constexpr Fields<&KeyRefused::detail> fields{};
  bool operator==(const KeyRefused&) const = default;
};
struct NameClaimed {
  std::string name;
  static constexpr Fields<&NameClaimed::name> fields{};
  bool operator==(const NameClaimed&) const = default;
};
struct NotAllowlisted {
  static constexpr Fields<> fields{};
  bool operator==(const NotAllowlisted&) const = default;
};
struct ServerFull {
  std::uint32_t limit = 0;  // most players
  static constexpr Fields<&ServerFull::limit> fields{};
  bool operator==(const ServerFull&) const = default;
};
struct Rejected {
  std::string detail;  // what was wrong with what the client sent
  static constexpr Fields<&Rejected::detail> fields{};
  bool operator==(const Rejected&) const = default;
};
struct Kicked {
  std::string reason;
  static constexpr Fields<&Kicked::reason> fields{};
  bool operator==(const Kicked&) const = default;
};
struct ShuttingDown {
  static constexpr Fields<> fields{};
  bool operator==(const ShuttingDown&) const = default;
};

}  // namespace disconnect

/// Why a session ends.
struct DisconnectReason {
  using VersionMismatch = disconnect::VersionMismatch;
  using KeyRefused = disconnect::KeyRefused;
  using NameClaimed = disconnect::NameClaimed;
  using NotAllowlisted = disconnect::NotAllowlisted;
  using ServerFull = disconnect::ServerFull;
  using Rejected = disconnect::Rejected;
  using Kicked = disconnect::Kicked;
  using ShuttingDown = disconnect::ShuttingDown;

  std::variant<VersionMismatch, KeyRefused, NameClaimed, NotAllowlisted, ServerFull, Rejected,
               Kicked, ShuttingDown>
      value;

  static constexpr Fields<&DisconnectReason::value> fields{};
  bool operator==(const DisconnectReason&) const = default;

  /// The client's description of the reason, for example "the server is full (8 players)".
  std::string text() const;
};

}  // namespace orrvik_core::proto
