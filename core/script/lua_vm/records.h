// The records the engine reads back from a VM's content registries after the freeze
// (blocks, textures, tools, fluids), the quantising of block tints and flickers, and the
// resolution of tools' speed tables into speeds per material.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/fields.h"
#include "core/world/material.h"
#include "core/proto/records.h"
#include "core/world/sky_keyframe.h"

namespace orrvik_core::script::vm {

/// Every cell of a block: the shape a block has when its rules name none.
inline constexpr std::uint32_t kFullShape = 134'217'727;
/// The most cells a block drinks per fluid tick.
inline constexpr std::uint32_t kMaxAbsorbRate = 27;

/// How a block takes in fluid.
struct AbsorbsRule {
  std::uint32_t rate = 0;              // cells of fluid taken per fluid tick, 0..=27; 0: none
  std::optional<std::string> becomes;  // qualified id of the block it turns into
  std::optional<std::string> fluid;    // qualified id of the one fluid it drinks; none: any

  static constexpr Fields<&AbsorbsRule::rate, &AbsorbsRule::becomes, &AbsorbsRule::fluid> fields{};
  bool operator==(const AbsorbsRule&) const = default;
};

/// A block's colour field; the same record the material table carries to clients.
using BlockTint = proto::MaterialTint;

/// A light's flicker.
struct BlockFlicker {
  std::uint8_t depth = 0;  // 0..=255 standing for 0..1: how far the light dips
  std::uint8_t rate = 1;   // 1..=30 steps a second

  static constexpr Fields<&BlockFlicker::depth, &BlockFlicker::rate> fields{};
  bool operator==(const BlockFlicker&) const = default;
};

/// A registered block's (or item's) rules, with the defaults of an absent field.
struct BlockRules {
  std::string id;          // the qualified block id
  float hardness = 0.75f;  // seconds to break a full block by hand
  float dominance = 1.0f;
  std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops;  // by id; none: ordinary
  AbsorbsRule absorbs;
  std::array<std::uint8_t, 3> light_emit{};  // r, g, b, each 0..=15
  std::uint8_t light_falloff = 0;
  std::optional<std::string> step_sound;  // qualified sound id
  std::vector<std::string> tags;
  std::optional<BlockTint> tint;
  std::optional<BlockFlicker> flicker;
  bool transparent = false;
  bool cutout = false;
  bool passable = false;
  bool washes_away = false;
  bool sway = false;
  bool billboard = false;        // drawn as a sprite (`true` or "cross")
  bool billboard_cross = false;  // drawn as a cross ("cross")
  float friction = 1.0f;
  bool whole = false;
  std::uint32_t shape = kFullShape;  // 27-bit cell mask, bit x + 3y + 9z
  bool sweeps = true;
  std::optional<std::string> model;  // qualified model id

  bool operator==(const BlockRules&) const = default;
};

/// A textured block or item: its texture file inside the registering mod's directory.
struct BlockTexture {
  std::string id;      // qualified block id
  std::string mod_id;  // the mod whose directory `path` is relative to
  std::string path;    // normalised ('/' separators)

  static constexpr Fields<&BlockTexture::id, &BlockTexture::mod_id, &BlockTexture::path> fields{};
  bool operator==(const BlockTexture&) const = default;
};

/// What one dig of a tool removes.
enum class Brush : std::uint8_t {
  Block,    // "block": the whole block holding the targeted cell
  Subnode,  // "subnode": only the targeted cell
  Whole,    // "whole": a material that comes off in one piece whatever the tool (digs
            // only; no tool registers it)
};
/// A brush as the dig state's mode byte: the values line up with `dig::kModeBlock`,
/// `kModeSubnode` and `kModeWhole`.
constexpr std::uint8_t mode_of(Brush brush) { return static_cast<std::uint8_t>(brush); }

/// A registered digging tool.
struct Tool {
  std::string id;  // qualified tool id
  Brush brush = Brush::Block;
  float speed = 1.0f;                                 // a multiple of a bare hand's speed
  std::vector<std::pair<std::string, float>> speeds;  // qualified block id or "#tag" → speed
  bool default_ = false;  // what a player digs with holding nothing (`default` is a keyword)
  std::optional<std::string> name;  // display name

  bool operator==(const Tool&) const = default;
};

/// A registered fluid.
struct FluidRules {
  std::string id;        // qualified fluid id
  std::string material;  // qualified id of the block it is drawn as
  std::uint32_t waterlogs_at = 14;
  std::uint32_t evaporates = 0;
  std::uint8_t color_r = 255;
  std::uint8_t color_g = 255;
  std::uint8_t color_b = 255;
  std::uint8_t tick_rate = 1;
  float opacity = 0.72f;
  std::uint8_t light_falloff = 0;
  bool washes = true;

  bool operator==(const FluidRules&) const = default;
};

/// A named input action a mod declared; the engine owns its key binding.
struct Action {
  std::string id;  // qualified action id
  std::string description;
  std::string mod_id;
  std::string default_key;  // a key name such as "KeyF"; empty: none suggested

  static constexpr Fields<&Action::id, &Action::description, &Action::mod_id, &Action::default_key>
      fields{};
  bool operator==(const Action&) const = default;
};

/// The script clients run to draw one mod's part of the HUD.
struct HudScript {
  std::string mod_id;
  std::string file;            // inside the mod's directory, as the mod wrote it
  std::uint16_t reserve = 0;   // virtual pixels kept clear at the bottom, 0..=540

  static constexpr Fields<&HudScript::mod_id, &HudScript::file, &HudScript::reserve> fields{};
  bool operator==(const HudScript&) const = default;
};

/// The day and night sky of the default (no domain) or of one domain: the winning
/// registration's values.
struct Sky {
  std::string mod_id;
  std::optional<std::string> domain;    // none: the default sky
  std::vector<SkyKeyframe> keyframes;   // not empty, sorted by time (grade inside each)
  std::uint32_t day_length_ticks = 1;   // at least 1
  float start_time = 0.35f;             // 0 <= t < 1
  std::array<float, 3> cave_fog{0.05f, 0.05f, 0.06f};

  static constexpr Fields<&Sky::mod_id, &Sky::domain, &Sky::keyframes, &Sky::day_length_ticks,
                          &Sky::start_time, &Sky::cave_fog>
      fields{};
  bool operator==(const Sky&) const = default;
};

/// A model file clients receive.
struct ModelFile {
  std::string id;  // qualified model id
  std::string mod_id;  // the mod that first registered the id
  std::string file;    // path inside the directory of `files_mod_id`, as written
  float scale = 1.0f;  // 0.01..=64
  std::optional<std::string> texture;  // beside `file`, as written
  // The mod that wrote `file` and `texture`, whose directory they are read from: a model
  // re-registered by another mod keeps `mod_id` but takes that mod's files.
  std::string files_mod_id;

  static constexpr Fields<&ModelFile::id, &ModelFile::mod_id, &ModelFile::file, &ModelFile::scale,
                          &ModelFile::texture, &ModelFile::files_mod_id>
      fields{};
  bool operator==(const ModelFile&) const = default;
};

/// A sound file clients receive.
struct Sound {
  std::string id;
  std::string mod_id;
  std::string file;
  float gain = 1.0f;
  float pitch_variance = 0.0f;

  static constexpr Fields<&Sound::id, &Sound::mod_id, &Sound::file, &Sound::gain,
                          &Sound::pitch_variance>
      fields{};
  bool operator==(const Sound&) const = default;
};

/// A font file clients receive.
struct Font {
  std::string id;
  std::string mod_id;
  std::string file;

  static constexpr Fields<&Font::id, &Font::mod_id, &Font::file> fields{};
  bool operator==(const Font&) const = default;
};

/// A picture file clients receive.
struct Picture {
  std::string id;
  std::string mod_id;
  std::string file;

  static constexpr Fields<&Picture::id, &Picture::mod_id, &Picture::file> fields{};
  bool operator==(const Picture&) const = default;
};

/// A sound bound to one of the engine's cues.
struct CueBinding {
  std::string cue;
  std::string sound;
  std::string mod_id;

  static constexpr Fields<&CueBinding::cue, &CueBinding::sound, &CueBinding::mod_id> fields{};
  bool operator==(const CueBinding&) const = default;
};

/// A setting a mod offers its players: a checkbox (no options) or a choice.
struct Setting {
  std::string id;  // qualified setting id
  std::string mod_id;
  std::string name;
  std::string description;
  std::vector<std::string> options;  // empty for a checkbox
  std::uint32_t default_ = 0;  // checkbox 0 or 1; choice a zero-based option index

  static constexpr Fields<&Setting::id, &Setting::mod_id, &Setting::name, &Setting::description,
                          &Setting::options, &Setting::default_>
      fields{};
  bool operator==(const Setting&) const = default;
};

/// The tint rule on values read from a block's `tint`: none when `scale` is not a positive
/// finite number, or when `strength` is at most 0 and both colours are neutral grey;
/// otherwise strength 0..1 as 0..255, scale rounded into 1..=65535, each colour channel in
/// 128ths (a NaN channel counting as 1).
std::optional<BlockTint> quantise_tint(float strength, float scale,
                                       const std::array<double, 3>& low,
                                       const std::array<double, 3>& high);

/// The flicker rule: depth 0..1 as 0..255, rate rounded into 1..=30.
BlockFlicker quantise_flicker(double depth, double rate);

/// One speed per material for each tool, by tool id: a tag entry ("#tag") reaches every
/// block carrying the tag (the higher of two tag speeds winning), a name entry then sets
/// its material's speed outright. Keys naming no material are skipped silently; a tag no
/// block carries is skipped with a warning naming the tool and the tag. Never fails.
std::map<std::string, std::map<MaterialId, float>> resolve_tool_speeds(
    std::span<const Tool> tools, std::span<const BlockRules> rules,
    const material::MaterialRegistry& materials);

}  // namespace orrvik_core::script::vm
