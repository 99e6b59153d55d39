// Small records the in-world session keeps for its companions: the horizon and meshing
// state between frames, the mods' settings, model icons, badges and the diagnostics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/dialog/dialog.h"
#include "client/gui/textures.h"
#include "client/looks/icons.h"
#include "client/mesher/mesh.h"
#include "client/texture/image.h"
#include "core/model/model.h"
#include "core/proto/records.h"
#include "core/world/coords.h"
#include "core/world/material.h"
#include "core/world/particle.h"

namespace client::app {

/// Session time: the time since the session was created.
using Duration = std::chrono::nanoseconds;

/// The horizon's state between frames. Positions are store positions.
struct HorizonHold {
  std::set<orrvik_core::ChunkPos> beyond_fog;  // summaries skipped as lying past the fog
  std::array<float, 2> parked_fog{};           // fog radii (blocks) at the last review
  orrvik_core::ChunkPos parked_camera{};       // the camera's store chunk at the last review
};

/// A meshing job: the grid and scratch of one chunk, and where in the face directions and
/// slices it stands. Parked in `App` as the job in flight when a frame's budget runs out.
struct InFlight {
  mesher::SubNodeGrid grid;
  mesher::Scratch scratch;
  int face = 0;               // face direction 0..5: −x, +x, −y, +y, −z, +z
  std::int32_t slice = 0;     // 0..47
  bool culled = false;        // the visible-face masks of `face` are computed
  orrvik_core::ChunkPos pos;  // store position
};

/// A finished meshing job.
struct Meshed {
  orrvik_core::ChunkPos pos;  // store position
  mesher::Mesh mesh;
};

/// The mods' settings of this world, and the values the player chose for them.
struct ModSettings {
  std::vector<orrvik_core::proto::SettingDef> definitions;
  std::map<std::string, std::uint32_t> chosen;  // by setting id
};

/// The contents of one open container view.
using ViewContents = dialog::ViewContents;

/// The model icon of each material that has one.
using IconMap = icons::MaterialIcons;

/// Model icons and what they are built from.
struct IconArt {
  /// Replaced, never changed in place, since the HUD painter may still hold the old map.
  std::shared_ptr<const IconMap> icons = std::make_shared<const IconMap>();
  std::set<std::uint16_t> items;       // materials that are items, never placed
  std::set<std::uint16_t> billboards;  // materials drawn as billboards or crosses
  // By model id, each shared with every id that names the same file (and scale).
  std::map<std::string, std::shared_ptr<const orrvik_core::model::Model>> models;
  std::map<std::string, std::shared_ptr<const texture::Image>> skins;  // model textures
  // Skins uploaded to the interface ("model-icon:{id}" of the first id), by model id: ids
  // whose skin is one decoded image share one upload, freed when the last of them drops it.
  std::map<std::string, std::shared_ptr<gui::TextureHandle>> skin_textures;
  // The icon of each model built so far, by model id: built once, shared by every
  // material drawn with the model.
  std::map<std::string, std::shared_ptr<const icons::ModelIcon>, std::less<>> by_model;
  // The pictures of the icons too detailed to paint as a mesh, uploaded under the same
  // name as a skin, by model id; they go with the icon.
  std::map<std::string, gui::TextureHandle, std::less<>> baked;
  std::uint64_t spent_in_pass = 0;  // the toolkit pass `spent` counts for
  std::size_t spent = 0;            // model triangles made into icons in that pass
};

/// Materials that are one piece: aimed at, dug and outlined as their whole block.
struct BlockModels {
  std::set<orrvik_core::MaterialId> whole;  // whole, or drawn as a model
  // The model drawn in place of the block's cells, and the breathing of its light.
  std::map<orrvik_core::MaterialId, std::string> models;
  std::map<orrvik_core::MaterialId, orrvik_core::proto::MaterialFlicker> flickers;
};

/// A badge shown over an entity until `expiry` (session time).
struct LiveBadge {
  orrvik_core::particle::Badge badge;
  Duration expiry{};
};

/// The frame-phase timings (ms): net, remesh, advance, acquire, world, hud, present.
using Timings = std::array<float, 7>;

/// One second's frame statistics.
struct Second {
  float clock = 0;        // seconds gathered
  float worst_frame = 0;  // ms
  Timings worst_frame_timings{};
  float worst_remesh = 0;          // ms
  float worst_remesh_meshing = 0;  // ms
  std::uint64_t worst_remesh_chunks = 0;
  float worst_correction = 0;  // cells
  float vertical_share = 0;    // 0 to 1
  float worst_divergence = 0;  // cells
  std::uint32_t presented = 0;
  std::uint32_t footing_changes = 0;
  std::uint32_t terrain_conflicts = 0;
  bool unloaded = false;
};

/// This second's statistics and the last second's, with two values never reset.
struct SecondStats {
  Second current;
  Second last;
  std::uint32_t total_terrain_conflicts = 0;
  bool last_footing = false;
};

/// The frame log: a buffered writer, when it was opened, and the lines written.
struct FrameLog {
  std::unique_ptr<std::ostream> out;
  std::chrono::steady_clock::time_point opened;
  std::uint64_t lines = 0;

  FrameLog();
  FrameLog(FrameLog&&) noexcept;
  FrameLog& operator=(FrameLog&&) noexcept;
  ~FrameLog();
};

}  // namespace client::app
