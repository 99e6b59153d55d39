// The renderer as the in-world session sees it: the state the session writes each frame,
// the figures it reads back, and the uploads the server's tables and assets cause. The GPU
// renderer implements it; until then `NullRenderer` (client/render/null_renderer.h) stands
// in and draws nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/camera/camera.h"
#include "client/render/clouds.h"
#include "client/render/device.h"
#include "core/world/atmosphere.h"
#include "core/world/coords.h"
#include "core/world/sky.h"

namespace orrvik_core::model {
struct Model;
}
namespace orrvik_core::proto {
struct MaterialDef;
}  // namespace orrvik_core::proto
namespace orrvik_core::atmosphere {
struct CloudMap;
}
namespace orrvik_core::lightning {
struct Lightning;
struct Segment;
}  // namespace orrvik_core::lightning
namespace client::texture {
struct Atlas;
struct Image;
}  // namespace client::texture
namespace client::mesher {
struct Mesh;
}
namespace client::render::place_fog {
class PlaceFog;
}

namespace client::render {

using Vec3 = std::array<float, 3>;   // blocks relative to the camera, unless said otherwise
using Mat4 = std::array<float, 16>;  // column-major: element (row r, column c) at 4c + r
using Rect = std::array<float, 4>;   // an atlas rectangle: u min, v min, u max, v max
using TexelMask = std::array<std::uint16_t, 16>;  // row i from the top, bit k column k
using Hash = std::array<std::uint8_t, 32>;

/// The colour grade of one frame: exposure, then tint and offset per channel, contrast,
/// saturation and gamma.
struct Grade {
  float exposure = 1;
  Vec3 tint{1, 1, 1};
  Vec3 offset{0, 0, 0};
  float contrast = 1;
  float saturation = 1;
  float gamma = 1;

  bool operator==(const Grade&) const = default;
};

/// The sky values of one frame.
struct SkyValues {
  Grade grade;
  Vec3 sky_colour{};
  Vec3 sun_colour{};
  float intensity = 0;
  Vec3 sun_direction{};
  Vec3 light_direction{};
  float sun_level = 0;
  float light_floor = 0;
  float sky_light_factor = 0;
  float stars = 0;
  std::array<float, 2> star_turn{1, 0};  // cosine and sine turning the star field
  float rainbow = 0;                     // strength

  bool operator==(const SkyValues&) const = default;
};

/// What the clouds pass draws from this frame, besides its cloud map.
struct CloudValues {
  std::optional<orrvik_core::atmosphere::CloudLayer> layer;  // the last layer received
  std::optional<orrvik_core::atmosphere::Clouds> deck;       // the deck as it is eased now
  std::optional<std::uint64_t> seed;                         // the world's, once given
  clouds::Quality quality = clouds::Quality::Low;            // the player's setting

  bool operator==(const CloudValues&) const = default;
};

/// What the session sets on the renderer; the renderer reads it when it draws.
struct Look {
  std::uint8_t lighting_mode = 1;   // 0 simple, 1 classic, 2 beautiful
  std::uint8_t shadow_quality = 2;  // 0 off to 3 high
  Vec3 fog_colour{0.42f, 0.6f, 0.83f};
  Vec3 cave_fog_colour{};
  float fog = 2.0f;
  float fog_horizontal = 1;  // blocks
  float fog_vertical = 1;    // blocks
  bool under_fluid = false;
  bool chunk_borders = false;
  SkyValues sky;
  CloudValues clouds;
  float clock = 0;             // seconds, wraps at an hour
  float age = 0;               // seconds, only grows
  std::optional<Vec3> viewer;  // the viewer marker
  bool third_person = false;
  bool own_figure_last = false;  // the last humanoid figure is the player's own

  bool operator==(const Look&) const = default;
};

/// What the renderer reports of itself.
struct Stats {
  std::size_t meshes = 0;  // chunk meshes held
  std::size_t drawn = 0;   // chunks drawn in the last frame
  std::uint64_t pool_created = 0;
  std::uint64_t pool_reused = 0;

  bool operator==(const Stats&) const = default;
};

/// Byte counts of the renderer's GPU memory.
struct Vram {
  std::uint64_t meshes = 0;
  std::uint64_t written = 0;  // part of meshes
  std::uint64_t idle = 0;
  std::uint64_t atlas = 0;
  std::uint64_t depth = 0;
  std::uint64_t post = 0;
  std::uint64_t shared = 0;

  bool operator==(const Vram&) const = default;
};

namespace skinned {
/// One skinned model instance.
struct Figure {
  std::array<float, 4> light{};
  Vec3 position{};
  float yaw = 0;
  float tilt = 0;
  float half_height = 0;
  float clock = 0;  // seconds
  Vec3 tint{};
  std::uint8_t gait = 0;
  bool main_hand = false;
  bool off_hand = false;

  bool operator==(const Figure&) const = default;
};
}  // namespace skinned

/// The figures of one frame: the built-in humanoids, and the mod models' by model id.
struct Figures {
  std::vector<skinned::Figure> humanoids;
  std::map<std::string, std::vector<skinned::Figure>> by_model;

  bool operator==(const Figures&) const = default;
};

/// A light whose brightness flickers.
struct FlickerSource {
  Vec3 position{};
  float radius = 0;
  float depth = 0;
  float rate = 0;
  float phase = 0;

  bool operator==(const FlickerSource&) const = default;
};

/// At most 16 flickering lights a frame.
struct Flickering {
  static constexpr std::size_t kSlots = 16;
  std::array<FlickerSource, kSlots> slots{};
  std::size_t count = 0;

  bool operator==(const Flickering&) const = default;
};

/// A block of a chunk mesh that needs more than its faces: a flickering light or a model.
struct CellEntry {
  std::uint16_t material = 0;
  std::uint8_t x = 0;  // block within the chunk
  std::uint8_t y = 0;
  std::uint8_t z = 0;

  bool operator==(const CellEntry&) const = default;
};

/// A soft shadow under a body.
struct BlobTile {
  std::array<float, 2> offset{};
  Vec3 position{};
  float half_size = 0;
  float alpha = 0;
  float falloff = 0;

  bool operator==(const BlobTile&) const = default;
};

/// One textured box of an item held or lying in the world.
struct PropBox {
  Mat4 matrix{};      // maps the cube [-1, 1]³ to blocks relative to the camera
  Rect uv{};          // atlas rectangle
  bool item = false;  // alpha-tested (an item); a block box is always solid

  bool operator==(const PropBox&) const = default;
};

/// What an item or block looks like as boxes.
struct ItemLook {
  std::uint32_t occupancy = 0;                     // cell mask, bit x + 3y + 9z
  Rect tile{};                                     // the material's atlas rectangle
  bool item = false;                               // an item rather than a block
  std::optional<TexelMask> mask;                   // the item picture's opaque texels
  std::optional<std::array<Rect, 27>> cell_tiles;  // a cut shape's per-cell rectangles

  bool operator==(const ItemLook&) const = default;
};

/// The boxes of an item's model under `matrix`, `size` being half a whole block's width.
std::vector<PropBox> boxes_of(const Mat4& matrix, const ItemLook& look, float size);

/// A move to `at` after a turn of `angle` radians about the vertical axis (a lying item).
Mat4 item_spin(const Vec3& at, float angle);
/// The boxes of what `figure` holds in the hand whose joint matrix is `joint`.
std::vector<PropBox> held_boxes(const skinned::Figure& figure, const Mat4& joint,
                                const ItemLook& look);

namespace viewmodel {
/// One first-person hand as the session describes it.
struct HandView {
  bool present = false;  // the hand holds a stack
  ItemLook look;
  float swing = 0;  // 0 to 1

  bool operator==(const HandView&) const = default;
};

/// One box of the first-person view, in view space.
struct Piece {
  std::array<float, 4> placement{};  // centre x, y, z (blocks); w the roll (radians)
  Vec3 size{};                       // half extents, blocks
  Rect uv{};                         // all zero: untextured
  std::array<float, 4> tint{};

  bool operator==(const Piece&) const = default;
};

/// The pieces of hand `hand` (0 right, 1 left): the arm, then what it holds; the left hand
/// gives nothing when empty.
std::vector<Piece> pieces(int hand, const HandView& view);
}  // namespace viewmodel

namespace particle {
/// One particle sprite.
struct Sprite {
  Vec3 position{};
  float size = 0;
  Vec3 colour{};
  float alpha = 0;
  float sky = 0;
  std::optional<Hash> picture;

  bool operator==(const Sprite&) const = default;
};

/// The particle pass.
class Pass {
 public:
  virtual ~Pass() = default;
  /// Writes the frame's sprites.
  virtual void set(std::span<const Sprite> sprites) = 0;
  /// Uploads `image` as the particle texture of picture `hash`.
  virtual void set_picture(const Gpu& gpu, const Hash& hash, const texture::Image& image) = 0;
  /// Frees the particle texture of picture `hash`; its particles draw as plain discs.
  virtual void drop_picture(const Hash& hash) = 0;
};
}  // namespace particle

namespace lightning {
/// One lit segment of a bolt.
struct Stroke {
  Vec3 from{};  // relative to the camera
  Vec3 to{};
  float width = 0;  // core width, blocks
  Vec3 colour{};    // linear light, already scaled by the bolt's brightness

  bool operator==(const Stroke&) const = default;
};

/// Appends to `out` a stroke per segment of `path` lit `ticks` ticks after the strike;
/// `offset` is the bolt's start relative to the camera.
void strokes(const orrvik_core::lightning::Lightning& bolt,
             std::span<const orrvik_core::lightning::Segment> path, const Vec3& offset, float ticks,
             std::vector<Stroke>& out);

/// The lightning pass.
class Pass {
 public:
  virtual ~Pass() = default;
  virtual void set(std::span<const Stroke> strokes) = 0;
};
}  // namespace lightning

namespace clouds {
/// The clouds pass.
class Pass {
 public:
  virtual ~Pass() = default;
  /// Builds the star catalogue of `seed` and the star field from it.
  virtual void set_catalog(const Gpu& gpu, std::uint64_t seed) = 0;
  /// The cloud map of this frame, or none.
  virtual void set_map(const Gpu& gpu,
                       std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map) = 0;
};

/// The star field: where the world lies among the stars.
class Starfield {
 public:
  virtual ~Starfield() = default;
  orrvik_core::sky::UniversalPos position;
  /// Rebuilds the star buffer for `position`.
  virtual void rebuild() = 0;
};
}  // namespace clouds

/// What a frame is drawn into: the window surface's frame acquired for it.
class Target {
 public:
  virtual ~Target() = default;
  /// Clears the frame to `rgba` (one pass named `label`).
  virtual void clear(const char* label, std::array<float, 4> rgba) = 0;
  /// The view of the acquired frame that passes draw into; none without a GPU device.
  virtual std::shared_ptr<gpu::TextureView> frame_view() const { return nullptr; }
};

/// Where a frame is seen from: the session's camera.
struct View {
  camera::Position position;
  float yaw = 0;    // radians
  float pitch = 0;  // radians
  float fov = 0;    // radians, vertical
  float near = 0.05f;
  float far = 1000.0f;  // blocks

  bool operator==(const View&) const = default;
};

/// All GPU state of the world view.
class Renderer {
 public:
  virtual ~Renderer() = default;

  /// Draws one frame of the world seen from `view` into the surface's acquired frame of
  /// `width` × `height` pixels, and submits it.
  virtual void render(Target& target, const View& view, std::uint32_t width,
                      std::uint32_t height) = 0;
  /// The block atlas as last uploaded (what the interface draws item icons from); none
  /// before the first.
  virtual const texture::Image* atlas_view() const = 0;

  Look look;              // written by the session each frame
  Figures figures;        // replaced by the scene each frame
  Flickering flickering;  // replaced by the scene each frame
  /// Per chunk, its flickering and its modelled blocks, set when its mesh is handed over.
  std::map<orrvik_core::ChunkPos, std::vector<CellEntry>> flickering_cells;
  std::map<orrvik_core::ChunkPos, std::vector<CellEntry>> modelled_cells;

  /// Whether a post-processing chain is held.
  virtual bool has_post() const = 0;
  /// Drops the post-processing chain (outside the beautiful lighting mode).
  virtual void drop_post() = 0;
  virtual Stats stats() const = 0;
  /// Two lines describing the GPU and the renderer's set-up.
  virtual std::array<std::string, 2> descriptions() const = 0;
  virtual Vram vram() const = 0;
  virtual Gpu gpu() const = 0;

  /// Uploads `atlas` (with its mip levels) and rebinds the passes that sample it.
  virtual void set_atlas(const texture::Atlas& atlas) = 0;
  /// Rebuilds the per-material tints from the material records.
  virtual void set_tints(std::span<const orrvik_core::proto::MaterialDef> materials) = 0;
  /// Rebuilds the tint data with the opacities of the fluids' materials.
  virtual void set_fluid_opacity(std::span<const std::pair<std::uint16_t, float>> opacities) = 0;
  /// Records the tint of the column of `pos`.
  virtual void set_chunk_tint(orrvik_core::ChunkPos pos, std::array<std::uint8_t, 3> tint) = 0;
  /// Stores the meshes of the chunk at `pos` (render space: rebased), replacing its last
  /// ones; an all-empty mesh drops them. Its flickering and modelled blocks go into the
  /// maps above.
  virtual void set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) = 0;
  /// Drops the meshes of the chunk at `pos` (render space: rebased).
  virtual void remove_chunk(orrvik_core::ChunkPos pos) = 0;
  /// Drops every chunk mesh, returning its buffers to the pool.
  virtual void clear() = 0;
  /// Forgets the models and model textures the server pushed.
  virtual void clear_models() = 0;
  /// Moves the chunk meshes and the place fog's columns by `shift` chunks.
  virtual void rebase(std::array<std::int32_t, 3> shift) = 0;
  /// The selection outline: box corners relative to the camera, in cells; empty for none.
  virtual void set_selection(std::span<const Vec3> corners) = 0;
  /// Holds `model` (shared with whoever else has it) as model `id`, positions times `scale`.
  virtual void add_model(std::string id, std::shared_ptr<const orrvik_core::model::Model> model,
                         float scale) = 0;
  /// Skins model `id` with `image`; models given one image share its upload.
  virtual void set_model_texture(const std::string& id,
                                 std::shared_ptr<const texture::Image> image) = 0;
  /// Forgets model `id` and its texture (the server's model table no longer has it).
  virtual void drop_model(const std::string& id) = 0;
  virtual void set_blobs(std::span<const BlobTile> blobs) = 0;
  virtual void set_props(std::span<const PropBox> props) = 0;
  /// The first-person pieces of the frame, right hand first; empty in third person.
  virtual void set_viewmodel(std::span<const viewmodel::Piece> pieces) = 0;
  /// Whether a model of id `id` is held (pushed by the server).
  virtual bool has_model(const std::string& id) const = 0;
  /// The model-space matrix of joint `joint` of the built-in humanoid posed as `figure`;
  /// none when it has no such joint.
  virtual std::optional<Mat4> attachment(const skinned::Figure& figure,
                                         std::string_view joint) const = 0;

  virtual particle::Pass& particles() = 0;
  virtual lightning::Pass& lightning() = 0;
  virtual clouds::Pass& clouds() = 0;
  virtual clouds::Starfield& stars() = 0;
  virtual place_fog::PlaceFog& place_fog() = 0;
};

/// Keeps the flickering and modelled blocks of `mesh` under `pos` in the renderer's maps
/// (an empty list removes the entry).
void record_cells(Renderer& renderer, orrvik_core::ChunkPos pos, const mesher::Mesh& mesh);

/// Forgets everything of the world left: chunk meshes, place fog, the server's models, the
/// figures, blob shadows, props, first-person pieces, particles, lightning, the selection
/// outline, the flickering lights and the cloud map. The next world starts from an empty
/// scene; the atlas and the settings stay.
void clear_scene(Renderer& renderer);

}  // namespace client::render
