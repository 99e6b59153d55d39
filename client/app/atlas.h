// The session's material tables and block atlas, rebuilt whole from each material table the
// server sends: what the mesher, the movement prediction, the icons and the renderer know
// about materials comes from here and nowhere else.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "client/app/holders.h"
#include "client/mesher/sight.h"
#include "client/texture/atlas.h"
#include "core/phys/voxels.h"
#include "core/proto/records.h"
#include "core/world/material.h"

namespace client::app {

/// Every per-material table the session derives from the records alone. Maps and sets are
/// ordered by id; were an id to come twice, maps keep the later record's value and the
/// lists keep both entries.
struct MaterialTables {
  std::map<orrvik_core::MaterialId, std::string> material_names;  // of every record
  std::map<orrvik_core::MaterialId, std::string> step_sounds;     // of those that have one
  std::set<orrvik_core::MaterialId> items;                        // not placeable
  mesher::Sight sight;
  BlockModels block_models;
  std::set<orrvik_core::MaterialId> billboards;       // billboard or cross
  std::vector<orrvik_core::MaterialId> passable;      // ascending
  std::vector<orrvik_core::phys::Friction> friction;  // ascending; a friction of 1 unlisted
};

/// The tables of `materials`.
[[nodiscard]] MaterialTables material_tables(
    std::span<const orrvik_core::proto::MaterialDef> materials);

/// The block atlas of a material table: one tile per id from 0 to the highest id (one tile
/// for an empty table), slot id holding the delivered image of a record with that id other
/// than air, every other slot the missing-texture chequer. Records that are cutout,
/// billboards or items are marked alpha-tested. Images under ids no record names are
/// ignored.
[[nodiscard]] texture::Atlas build_atlas(
    std::span<const orrvik_core::proto::MaterialDef> materials,
    const std::map<orrvik_core::MaterialId, texture::Image>& tiles);

/// What one adoption of a material table yields besides the renderer's work: the tables,
/// the atlas (which lives only until the renderer has uploaded it), the session's copy of
/// its tile lookup and the number of tiles that had an image.
struct Adoption {
  MaterialTables tables;
  texture::Atlas atlas;
  texture::TileMap tile_map;
  std::uint64_t atlas_textures = 0;
};

/// Builds the tables and the atlas of `materials` and `tiles` and logs whether every
/// texture the records name arrived (a warning when fewer images came than records carry
/// a texture, else an info line).
[[nodiscard]] Adoption adopt_materials(
    std::span<const orrvik_core::proto::MaterialDef> materials,
    const std::map<orrvik_core::MaterialId, texture::Image>& tiles);

}  // namespace client::app
