// Visible faces and their merging into rectangles. Face directions run (x, −), (x, +),
// (y, −), (y, +), (z, −), (z, +); on axis x the face plane's (u, v) are (y, z), on y (x, z),
// on z (x, y), and the slice is the cell coordinate along the axis.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"

namespace client::mesher {

/// Fills the scratch's four visible-face masks (every word of the direction set) for one
/// face direction, and notes which slices have faces of each kind:
/// opaque faces toward anything not opaque, fluid faces toward air only, see-through faces
/// toward other classes, cutout faces except between cells of one block.
void cull_face(const SubNodeGrid& grid, int axis, bool positive, Scratch& scratch);

/// Merges the faces of one slice (48 words, one per u, bit v) into rectangles of equal
/// material, shade record and surface key (`keys` null: all keys equal), row by row and in
/// ascending v; appends them to `quads` and clears the bits it used. `materials`, `shades`
/// and `keys` are read at u·48 + v for the faces' bits only.
void greedy_merge(std::span<const orrvik_core::MaterialId> materials, std::span<const Shade> shades,
                  std::span<std::uint64_t> faces, int axis, bool positive, std::int32_t slice,
                  const std::uint32_t* keys, std::vector<Quad>& quads);

}  // namespace client::mesher
