// What meshing one chunk yields (merged quads, fluid vertices, sprites, per-block instances)
// and the two vertex formats the world and shadow shaders read, with the working memory of
// one meshing job.
//
// ChunkVertex, 8 bytes (two little-endian u32):
//
//   word 0 `packed`:  31 | 30..23      | 22..21    | 20  | 19..18 | 17..12 | 11..6 | 5..0
//                     top| fine light  | occlusion | pos | axis   | z      | y     | x
//                          sun red green blue, 2 bits each (quarter levels), sun highest
//   word 1 `material`: 31..16 light word of the corner | 15..0 material id
//
// FluidVertex, 12 bytes: words 0 and 1 as above (bit 31 always clear), then
//
//   word 2 `surface`:  31..24 flow z | 23..16 flow x | 15..0 drop (sixteenths of a cell)
//                      flows are signed bytes −127..127, pointing from high to low fluid
//
// Positions are in cells on the chunk's 49-point lattice (48 is the far boundary plane).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "client/mesher/grid.h"
#include "client/mesher/open_sky.h"

namespace client::mesher {

/// Fine units a cell: fluid drops are measured in sixteenths of a cell.
inline constexpr std::uint32_t FINE = 16;

/// The values the four corners of a face carry; corner k is (0, 0), (1, 0), (1, 1), (0, 1)
/// in (u, v) offsets from the cell's low corner.
struct Shade {
  std::array<std::uint16_t, 4> light{};     // the light word at each corner
  std::array<std::uint8_t, 4> fine{};       // quarter-level bits: sun 7..6, red, green, blue 1..0
  std::array<std::uint8_t, 4> occlusion{};  // 0 darkest to 3 open

  // Merging compares records face by face: one 16-byte comparison, no padding to mind.
  bool operator==(const Shade& other) const {
    return std::memcmp(this, &other, sizeof(Shade)) == 0;
  }
};
static_assert(sizeof(Shade) == 16 && std::has_unique_object_representations_v<Shade>);

/// One merged rectangle of equal faces. Corners 0 to 3 are (u_start, v_start),
/// (u_start + u_size, v_start), (u_start + u_size, v_start + v_size), (u_start, v_start +
/// v_size); the plane lies at slice + positive along the axis, in cells.
struct Quad {
  std::array<std::uint16_t, 4> light{};
  std::array<std::uint8_t, 4> fine{};
  std::array<std::uint8_t, 4> occlusion{};
  orrvik_core::MaterialId material = 0;
  std::uint8_t axis = 0;  // 0 x, 1 y, 2 z
  std::uint8_t slice = 0;
  std::uint8_t u_start = 0;
  std::uint8_t v_start = 0;
  std::uint8_t u_size = 0;  // cells, 1..48
  std::uint8_t v_size = 0;
  std::uint8_t positive = 0;  // 1 for a face toward +axis
  bool operator==(const Quad&) const = default;
};
// Merging copies a face's shade record over the quad's first fields in one go.
static_assert(offsetof(Quad, light) == offsetof(Shade, light) &&
              offsetof(Quad, fine) == offsetof(Shade, fine) &&
              offsetof(Quad, occlusion) == offsetof(Shade, occlusion) &&
              offsetof(Quad, material) == sizeof(Shade));

/// A sprite as the renderer draws it: the grid's run with the light of its lowest block.
struct MeshSprite {
  orrvik_core::MaterialId material = 0;
  std::uint16_t light = 0;  // 0 where that chunk has no light layer
  std::uint8_t x = 0;       // cells; y is the lowest cell
  std::uint8_t y = 0;
  std::uint8_t z = 0;
  std::uint8_t height = 0;  // cells
  std::uint8_t flags = 0;   // bit 0: a crossed card
  bool operator==(const MeshSprite&) const = default;
};

struct ChunkVertex {
  std::uint32_t packed = 0;
  std::uint32_t material = 0;
  bool operator==(const ChunkVertex&) const = default;
};
static_assert(sizeof(ChunkVertex) == 8);

struct FluidVertex {
  std::uint32_t packed = 0;
  std::uint32_t material = 0;
  std::uint32_t surface = 0;
  bool operator==(const FluidVertex&) const = default;
};
static_assert(sizeof(FluidVertex) == 12);

/// One chunk's mesh.
struct Mesh {
  std::vector<Quad> opaque;
  std::vector<Quad> see_through;
  std::vector<MeshSprite> sprites;
  std::vector<ModelInstance> models;         // modelled blocks, (x, y, z) order
  std::vector<ModelInstance> listed_blocks;  // listed blocks, (x, y, z) order
  std::vector<Quad> cutout;
  std::vector<FluidVertex> fluid;  // four a fluid quad
  OpenSky open_sky;

  /// Four vertices a quad, in quad order and winding order.
  static std::vector<ChunkVertex> buffers_of(std::span<const Quad> quads);
};

/// The indices of `count` quads: 4i, 4i + 1, 4i + 2, 4i, 4i + 2, 4i + 3 for quad i
/// (saturating at the largest u32).
std::vector<std::uint32_t> quad_indices(std::size_t count);

/// The positions of a quad's corners in cells, corner order (x, y, z).
std::array<std::array<std::uint32_t, 3>, 4> corner_positions(const Quad& quad);
/// The corner order of a quad's vertices: 0, 1, 2, 3 when positive differs from (axis is y),
/// else 0, 3, 2, 1, so every face is front-facing from its outward side.
std::array<std::size_t, 4> winding(const Quad& quad);

/// Memo of corner light: the light word of every block of the window around the chunk
/// (blocks −1..16 on each axis, window index order), read from the light source once for
/// the job; and within one front block layer of one axis, the light word and fine byte of
/// each corner of the face lattice worked out so far, each computed once for all the slices
/// and kinds of face shaded in front of that layer. `done` tells which corners hold a value,
/// so a layer change clears 49 words and nothing else. One memo serves one light source
/// and one grid (it keeps fluid surface keys as well).
struct LightMemo {
  // Lattice rows cu = 0..48 of points cv = −1..50 (−1, 49 and 50 only padding, written
  // when a group of three points spills over the row's ends) at cv + 1, and padding rows
  // −1 and 49 likewise (written when the three rows between a pair of block rows spill over
  // the chunk's edges): point (cu, cv) at `at(cu, cv)`.
  static constexpr std::size_t kRow = 52;
  static constexpr std::size_t kCorners = 51 * kRow;
  static constexpr std::size_t at(std::int32_t cu, std::int32_t cv) {
    return static_cast<std::size_t>(cu + 1) * kRow + static_cast<std::size_t>(cv + 1);
  }

  std::vector<std::uint16_t> lights = std::vector<std::uint16_t>(kWindowBytes, 0);
  bool lit = false;  // `lights` read
  // Per corner, index `at(cu, cv)`: its light word and its fine byte, apart so that a face
  // reads the two corners of each of its rows as one load.
  std::vector<std::uint16_t> corner_light = std::vector<std::uint16_t>(kCorners, 0);
  std::vector<std::uint8_t> corner_fine = std::vector<std::uint8_t>(kCorners, 0);
  std::array<std::uint64_t, 49> done{};  // per cu, bit cv: the corner holds its value
  int axis = -1;                         // the layer `done` belongs to; none yet
  std::int32_t layer = 0;
  // A weighed group depends on its four words and its place fu alone, and the same few
  // combinations of words recur all over a chunk (the edge of the sun light along the
  // ground): the groups weighed so far, in a small direct-mapped table kept for the job.
  // The all-zero entry stands for none: it is what four words of 0 weigh to at fu = 0.
  struct Weighed {
    std::uint64_t words = 0;  // (bu0, bv0) lowest, then (bu0, bv1), (bu1, bv0), (bu1, bv1)
    std::uint32_t fu = 0;
    // The weighed points at fv = 2, 6, 10 as they are written into a lattice row, two
    // overlapping stores each: light words 2 and 6, 6 and 10; fine bytes likewise.
    std::array<std::uint32_t, 2> light{};
    std::array<std::uint16_t, 2> fine{};
  };
  static constexpr std::size_t kWeighed = 1024;  // entries of `weighed`, a power of two
  std::vector<Weighed> weighed = std::vector<Weighed>(kWeighed);

  /// Starts shading in front of block layer `at` along axis `on`: every corner is to be
  /// worked out again unless that is the layer already memoised.
  void begin(int on, std::int32_t at) {
    if (on == axis && at == layer) return;
    axis = on;
    layer = at;
    done.fill(0);
  }

  // The fluid surface keys of the blocks of one block layer (the layer of the faces' own
  // cells, not the one in front), index bu·16 + bv: bit b of `keyed` for a key worked out.
  std::array<std::uint32_t, 256> surface_keys{};
  std::array<std::uint64_t, 4> keyed{};
  int keys_axis = -1;  // the layer of `keyed`; none yet
  std::int32_t keys_layer = 0;

  /// Starts fluid faces of block layer `at` along axis `on`: the keys are worked out again
  /// unless that is the layer already keyed.
  void begin_keys(int on, std::int32_t at) {
    if (on == keys_axis && at == keys_layer) return;
    keys_axis = on;
    keys_layer = at;
    keyed.fill(0);
  }
};

/// The working memory of one meshing job: the four visible-face masks of one face direction
/// (empty for kinds the grid lacks), the shade records and surface keys of one slice, and the
/// results so far. The masks and slice buffers are allocated once, by `new_`, or taken over
/// from a spent scratch that `finish` gave back; only the result lists grow.
struct Scratch {
  std::vector<std::uint64_t> opaque_faces;       // word slice·48 + u, bit v
  std::vector<std::uint64_t> fluid_faces;        // empty without fluid cells
  std::vector<std::uint64_t> see_through_faces;  // empty without see-through cells
  std::vector<std::uint64_t> cutout_faces;       // empty without cutout cells
  std::vector<Shade> shades;                     // one slice, index u·48 + v
  std::vector<std::uint32_t> surface_keys;       // one slice; empty without fluid cells
  std::vector<Quad> fluid_quads;
  Mesh mesh;       // every list empty and open_sky 0 at the start
  LightMemo memo;  // corner light of the slice being shaded
  // Per kind (opaque, fluid, see-through, cutout), bit s for each slice s of the current
  // direction that has a face of that kind: empty slices are skipped without a look.
  std::array<std::uint64_t, 4> faced{};
  // Culling does both sides of an axis in one pass: the masks of the side not yet asked for
  // wait here (sized as those above), with their slices and their face direction (axis·2 +
  // 1 for positive; −1 for none). A scratch serves one grid.
  std::vector<std::uint64_t> other_opaque_faces;
  std::vector<std::uint64_t> other_fluid_faces;
  std::vector<std::uint64_t> other_see_through_faces;
  std::vector<std::uint64_t> other_cutout_faces;
  std::array<std::uint64_t, 4> other_faced{};
  int other_face = -1;
  // The opaque, see-through and cutout quad counts of the last job's mesh: neighbouring
  // chunks mesh to similar counts, and reserving them spares merging the growth by copies.
  std::array<std::size_t, 3> last_quads{};

  /// Zeroed masks and buffers sized by what `grid` holds.
  static Scratch new_(const SubNodeGrid& grid);
  /// The same over the memory of `spent` (a scratch of any earlier job, or an empty one):
  /// what it lacks is allocated, and only what a job must find clear is cleared.
  static Scratch new_(const SubNodeGrid& grid, Scratch&& spent);
  /// Builds the fluid vertices from the fluid quads into the mesh and hands the mesh back.
  static Mesh finish(Scratch&& scratch, const SubNodeGrid& grid);
  /// `finish`, with the scratch's memory left in `spent` for the next job's `new_`.
  static Mesh finish(Scratch&& scratch, const SubNodeGrid& grid, Scratch& spent);
};

}  // namespace client::mesher
