// What the player aims at: the cell the view ray meets within reach, the cell a held dig
// stays on, whether a target means its whole block or a single cell, and the cells outlined
// as the selection. Reads the session's state only; sends nothing.
//
// Units are cells (3 a block, 48 a chunk side). "Local" cells count from the lowest corner
// of the predicted body's chunk (the origin); a world cell is origin × 48 + local.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "client/predict/predictor.h"
#include "core/phys/body.h"
#include "core/phys/chunk_source.h"
#include "core/proto/records.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/world/material.h"

namespace client::app {

/// How far the view ray reaches, in cells (4.5 blocks). A face at exactly this distance
/// still counts.
inline constexpr float kReach = 13.5f;
/// Height of the eye above the feet, in cells: the server reaches from the same eye.
inline constexpr float kEyeHeight = orrvik_core::phys::kPlayerEyeHeight;
/// The brush that works single cells; any other brush works whole blocks.
inline constexpr std::string_view kSubnodeBrush = "subnode";

/// The cell the view ray met.
struct Hit {
  std::array<std::int32_t, 3> cell{};    // the local cell hit
  int axis = 0;                          // axis of the face the ray entered through: 0 x, 1 y, 2 z
  std::array<std::int32_t, 3> normal{};  // unit vector on `axis` from `cell` back to the viewer

  bool operator==(const Hit&) const = default;
};

/// What targeting reads of the session, borrowed for one call.
struct Aim {
  const orrvik_core::phys::ChunkSource* chunks = nullptr;    // the chunk store; null holds none
  const predict::Predictor* body = nullptr;                  // the predicted body; null: none yet
  float yaw = 0;                                             // camera yaw, radians
  float pitch = 0;                                           // camera pitch, radians
  std::span<const orrvik_core::proto::ToolDef> tools;        // the tool table
  std::size_t held_tool = 0;                                 // index into `tools`
  const std::set<orrvik_core::MaterialId>* whole = nullptr;  // whole materials; null: none
  std::optional<orrvik_core::SubNodePos> dig_target;         // cell of the dig under way
};

/// The world cell of local cell `local` of chunk `origin` (origin × 48 + local, wrapping).
orrvik_core::SubNodePos world_cell(const orrvik_core::ChunkPos& origin,
                                   const std::array<std::int32_t, 3>& local);

/// The body's eye in local cells: the feet plus the eye height and, while riding, the seat
/// offset turned by the negated camera yaw. No correction or camera pull-back applies.
orrvik_core::phys::Vec3 eye_of(const predict::Predictor& body, float yaw);
/// The unit view direction for a yaw and pitch in radians: yaw 0 looks along +z, a positive
/// pitch looks up.
orrvik_core::phys::Vec3 view_direction(float yaw, float pitch);

/// The first cell along the view ray within kReach that is not air in a held chunk, with
/// the face it was entered through; the eye's own cell when that is solid or not held.
/// Nothing without a body or a direction.
std::optional<Hit> looking_at(const Aim& aim);

/// True when `cell` is aimed at as its whole block: unless a tool with the single-cell
/// brush is held and the cell's material is not whole.
bool locks_onto(const Aim& aim, const orrvik_core::SubNodePos& cell);

/// True when a body exists and any of the 27 cells of `cell`'s block holds a material
/// (held and not air).
bool block_has_material(const Aim& aim, const orrvik_core::SubNodePos& cell);

/// The world cell a held dig aims at: the dig target while the view ray still reaches its
/// locked, non-empty block (at any distance) with no solid cell outside that block in front
/// of it, else the looked-at cell.
std::optional<orrvik_core::SubNodePos> held_dig_target(const Aim& aim);

/// The world cells outlined as the selection, in walk order; empty without a target.
std::vector<orrvik_core::SubNodePos> selection(const Aim& aim);

/// The cells of `target`'s block (which `chunk` holds) that outline it, walked y outermost,
/// then z, then x: the cells of the target's material when that material is whole, else
/// the non-air cells whose material is not whole. Possibly empty.
std::vector<orrvik_core::SubNodePos> outline_of(const orrvik_core::Chunk& chunk,
                                                const orrvik_core::SubNodePos& target,
                                                const std::set<orrvik_core::MaterialId>& whole);

}  // namespace client::app
