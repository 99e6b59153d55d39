// Scene assembly: the camera put on the predicted body, then every list the renderer draws
// that is not a chunk mesh (figures, flickering lights, blob shadows, the first-person
// hands, props, particles, badges and lightning), rebuilt from scratch each frame.
//
// Positions are worked out in f64 world blocks and handed over as f32 relative to the
// camera, so that far from the origin nothing shakes. "World" positions here never carry
// the debug far shift (`rebase_offset`); the camera's own position does, so the shift is
// taken off it once (`SceneView::world`) and every relative position is world − that.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "core/ent/store.h"
#include "core/inventory/stack.h"
#include "core/world/lightning.h"

namespace client::app {
namespace {
// Named, so that in a batched build these helpers meet no other file's; the members below
// bring them in with a local using-directive.
namespace scenery {

namespace render = client::render;
using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::SubNodePos;
using orrvik_core::proto::StackDef;
using WorldPoint = std::array<double, 3>;  // world blocks

constexpr std::string_view kHumanoidModel = "engine:humanoid";
constexpr double kSceneCellsPerBlock = 3.0;
constexpr double kSceneChunkBlocks = 16.0;
/// Eye above the feet, in cells: the eye the view ray starts from, so that the crosshair is
/// on what the player aims at. The third-person camera sits kPullBack blocks behind it.
constexpr double kEyeCells = kEyeHeight;
constexpr double kPullBack = 4.0;
/// The highest offset within a chunk the camera takes.
constexpr float kHighestOffset = 15.999999f;
/// Field of view added at sprint speed (0.84 cells a tick), radians; how fast it eases.
constexpr float kSprintWidening = 0.209f;
constexpr float kSprintSpeed = 0.84f;
constexpr float kWidenRate = -9.0f;
constexpr float kNarrowRate = -5.0f;
/// The player's body height, cells.
constexpr float kBodyHeight = 5.4f;
/// Flickering lights the renderer takes, and the reach of each, in blocks.
constexpr float kFlickerRadius = 8.0f;
/// Blob shadows: caster radius (blocks), cells scanned down, fade height (cells per 1/4).
constexpr float kCasterRadius = 0.8f;
constexpr int kShadowScan = 13;
constexpr float kBlobHalf = 0.16666667f;
constexpr float kBlobAlpha = 0.45f;
/// Precipitation spawns only while fewer particles than this live, leaving the rest of
/// the 8,192 slots to bursts.
constexpr std::size_t kPrecipitationRoom = 6144;
constexpr float kLeastLight = 0.12f;
/// Badges: the height of an entity without a box, in blocks.
constexpr float kDefaultBadgeHeight = 1.7999998f;

double scene_seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

/// Where a position in cells within `chunk` lies, in world blocks.
WorldPoint world_point(const ChunkPos& chunk, const std::array<float, 3>& cells) {
  return {static_cast<double>(chunk.x) * kSceneChunkBlocks + cells[0] / kSceneCellsPerBlock,
          static_cast<double>(chunk.y) * kSceneChunkBlocks + cells[1] / kSceneCellsPerBlock,
          static_cast<double>(chunk.z) * kSceneChunkBlocks + cells[2] / kSceneCellsPerBlock};
}

/// The block holding world point `p` (each axis saturated to the i32 range).
BlockPos block_holding(const WorldPoint& p) {
  return {world::block_row(p[0]), world::block_row(p[1]), world::block_row(p[2])};
}

/// The camera for one frame: where it is, in world blocks, and which way it looks.
struct SceneView {
  WorldPoint world;  // without the debug far shift
  float yaw = 0;

  render::Vec3 relative(const WorldPoint& p) const {
    return {static_cast<float>(p[0] - world[0]), static_cast<float>(p[1] - world[1]),
            static_cast<float>(p[2] - world[2])};
  }
  /// The camera's right vector, horizontal.
  render::Vec3 right() const { return {-std::cos(yaw), 0.0f, -std::sin(yaw)}; }
};

/// One hash step of the flicker noise, 0..1.
float flicker_hash(std::uint32_t k) {
  std::uint32_t a = k * 0x9E3779B1u;
  a = (a ^ (a >> 15)) * 0x85EBCA6Bu;
  a = a ^ (a >> 13);
  return static_cast<float>(a & 0xFFFFu) / 65535.0f;
}

/// The flicker noise at `x` (rate × clock + phase): a smooth step between hashed values.
float flicker_noise(float x) {
  const float n = std::floor(x);
  const float g = x - n;
  const auto k = static_cast<std::uint32_t>(world::block_row(n));
  const float a = flicker_hash(k);
  const float b = flicker_hash(k + 1u);
  return a + (b - a) * g * g * (3.0f - 2.0f * g);
}

/// The phase of a block's flicker, 0..99.9, from its world block coordinates.
float flicker_phase(const BlockPos& b) {
  const auto wrap = [](std::int32_t v, std::uint32_t k) {
    return static_cast<std::uint32_t>(v) * k;
  };
  const auto sum =
      static_cast<std::int32_t>(wrap(b.z, 83492791u) + wrap(b.y, 19349663u) + wrap(b.x, 73856093u));
  return static_cast<float>(orrvik_core::floor_mod(sum, 1000)) / 10.0f;
}

/// The world block of entry `e` of chunk `chunk` (wrapping).
BlockPos entry_block(const ChunkPos& chunk, const render::CellEntry& e) {
  const auto axis = [](std::int32_t c, std::uint8_t b) {
    return orrvik_core::wrapping_add(static_cast<std::int32_t>(static_cast<std::uint32_t>(c) * 16u),
                                     b);
  };
  return {axis(chunk.x, e.x), axis(chunk.y, e.y), axis(chunk.z, e.z)};
}

WorldPoint block_point(const BlockPos& b, double dx, double dy, double dz) {
  return {static_cast<double>(b.x) + dx, static_cast<double>(b.y) + dy,
          static_cast<double>(b.z) + dz};
}

/// Reads cells for the shadow scans, remembering the last chunk it found: the cells of
/// one frame's scans mostly share a few chunks.
class CellReader {
 public:
  explicit CellReader(const world::ChunkStore& chunks) : chunks_(chunks) {}

  /// True when world cell `cell` lies in a held chunk and holds a material.
  bool holds_material(const SubNodePos& cell) {
    const ChunkPos pos = cell.chunk();
    if (!looked_up_ || pos != pos_) {
      pos_ = pos;
      chunk_ = chunks_.chunk(pos);
      looked_up_ = true;
    }
    if (chunk_ == nullptr) return false;
    const auto m = chunk_->get_subnode(cell);
    return m && *m != orrvik_core::material::kAir;
  }

 private:
  const world::ChunkStore& chunks_;
  ChunkPos pos_{};
  const orrvik_core::Chunk* chunk_ = nullptr;
  bool looked_up_ = false;
};

/// Scans the column of world cells (x, z) down from y, at most 13 cells, for the first
/// that holds a material.
std::optional<std::int64_t> ground_below(CellReader& cells, std::int64_t x, std::int64_t y,
                                         std::int64_t z) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (x < lo || x > hi || z < lo || z > hi) return std::nullopt;
  for (std::int64_t c = y; c > y - kShadowScan; --c) {
    if (c < lo || c > hi) continue;
    if (cells.holds_material({static_cast<std::int32_t>(x), static_cast<std::int32_t>(c),
                              static_cast<std::int32_t>(z)})) {
      return c;
    }
  }
  return std::nullopt;
}

/// The soft shadow tiles of one caster at `p`, cells relative to chunk `origin`.
void blob_tiles(CellReader& cells, const SceneView& view, const ChunkPos& origin,
                const std::array<double, 3>& p, std::vector<render::BlobTile>& out) {
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return;
  // World cells, in i64 so that a caster far off never overflows.
  const std::array<double, 3> cell{static_cast<double>(origin.x) * 48 + p[0],
                                   static_cast<double>(origin.y) * 48 + p[1],
                                   static_cast<double>(origin.z) * 48 + p[2]};
  constexpr double kFar = 1e15;
  if (std::fabs(cell[0]) > kFar || std::fabs(cell[1]) > kFar || std::fabs(cell[2]) > kFar) return;
  const auto floor64 = [](double v) { return static_cast<std::int64_t>(std::floor(v)); };
  const std::int64_t top_y = floor64(cell[1]);
  const auto ground = ground_below(cells, floor64(cell[0]), top_y, floor64(cell[2]));
  if (!ground) return;
  const double height = cell[1] - static_cast<double>(*ground + 1);
  const float fade = 1.0f - std::clamp(static_cast<float>(height / 3.0) * 0.25f, 0.0f, 1.0f);
  if (fade <= 0.0f) return;
  const float r = kCasterRadius * (0.6f + 0.4f * fade) * 3.0f;
  const float reach = (r + 0.5f) * (r + 0.5f);
  for (int dz = -2; dz <= 2; ++dz) {
    for (int dx = -2; dx <= 2; ++dx) {
      if (static_cast<float>(dx * dx + dz * dz) > reach) continue;
      const double x = cell[0] + dx;
      const double z = cell[2] + dz;
      const auto c = ground_below(cells, floor64(x), top_y, floor64(z));
      if (!c) continue;
      const WorldPoint at{x / kSceneCellsPerBlock,
                          static_cast<double>(*c + 1) / kSceneCellsPerBlock + 0.02,
                          z / kSceneCellsPerBlock};
      out.push_back({{static_cast<float>(dx) / r, static_cast<float>(dz) / r},
                     view.relative(at),
                     kBlobHalf,
                     fade * kBlobAlpha,
                     0.5f / r});
    }
  }
}

/// The atlas rectangle of `material`'s tile: the 16 texels in the middle of its 32-texel
/// cell. A material beyond the tile list takes tile 0; without tiles, the whole atlas.
render::Rect tile_rect(const texture::TileMap& map, std::uint16_t material) {
  if (map.tiles.empty()) return {0, 0, 1, 1};
  const std::uint32_t t = material < map.tiles.size() ? map.tiles[material] : 0;
  const std::uint32_t n = std::max<std::uint32_t>(map.per_row, 1);
  const float side = 32.0f * static_cast<float>(n);
  const float left = static_cast<float>((t % n) * 32 + 8) / side;
  const float top = static_cast<float>((t / n) * 32 + 8) / side;
  return {left, top, left + 16.0f / side, top + 16.0f / side};
}

/// How a stack looks as boxes: its tile, a cut stack's cells, its mask and silhouette.
render::ItemLook look_of(const App& app, const StackDef& stack) {
  render::ItemLook look;
  look.tile = tile_rect(app.tile_map, stack.material);
  look.cell_tiles = app.cell_tiles(stack.cells);
  const bool cut = look.cell_tiles.has_value();
  if (cut) {
    orrvik_core::CellMaterials cells{};
    std::copy(stack.cells.begin(), stack.cells.end(), cells.begin());
    look.occupancy = orrvik_core::inventory::cut::occupancy_of(cells);
  } else {
    look.occupancy = stack.shape;
  }
  look.item = !cut && app.icon_art.items.contains(stack.material);
  if (stack.material < app.tile_map.tiles.size()) {
    const std::uint32_t tile = app.tile_map.tiles[stack.material];
    if (tile < app.tile_map.masks.size()) look.mask = app.tile_map.masks[tile];
  }
  return look;
}

/// A body's gait from its horizontal speed squared (cells a tick): still, walking, running.
std::uint8_t gait_of(float squared_speed) {
  if (!(squared_speed >= 0.0025f)) return 0;
  return squared_speed > 0.3025f ? 2 : 1;
}

}  // namespace scenery
}  // namespace

std::optional<orrvik_core::proto::StackDef> App::offhand() const {
  const auto view = views.find("player:main");
  if (view == views.end() || view->second.slots.size() < 28) return std::nullopt;
  return view->second.slots[27];
}

std::optional<std::array<std::array<float, 4>, 27>> App::cell_tiles(
    std::span<const std::uint16_t> cells) const {
  using namespace scenery;
  if (cells.size() != 27) return std::nullopt;
  std::array<std::array<float, 4>, 27> out{};
  for (std::size_t i = 0; i < 27; ++i) out[i] = tile_rect(tile_map, cells[i]);
  return out;
}

render::viewmodel::HandView App::place_hands(
    const std::optional<orrvik_core::proto::StackDef>& stack, float swing) const {
  using namespace scenery;
  if (!stack) return {.present = false, .look = {}, .swing = swing};
  return {.present = true, .look = look_of(*this, *stack), .swing = swing};
}

std::vector<render::PropBox> App::hand_props(
    const render::skinned::Figure& figure,
    const std::optional<orrvik_core::proto::StackDef>& main_hand,
    const std::optional<orrvik_core::proto::StackDef>& off_hand) const {
  using namespace scenery;
  std::vector<render::PropBox> out;
  const std::pair<std::string_view, const std::optional<StackDef>*> hands[] = {
      {"hand.r", &main_hand}, {"hand.l", &off_hand}};
  for (const auto& [joint_name, stack] : hands) {
    if (!*stack) continue;
    const std::optional<render::Mat4> joint = renderer->attachment(figure, joint_name);
    if (!joint) continue;
    const auto boxes = render::held_boxes(figure, *joint, look_of(*this, **stack));
    out.insert(out.end(), boxes.begin(), boxes.end());
  }
  return out;
}

void App::follow_body(float fraction, float dt) {
  using namespace scenery;
  if (!predictor || !renderer) return;
  predict::Predictor& body = *predictor;
  const float step_dt = dt > 0.0f ? dt : 0.0f;  // a negative or NaN frame moves nothing

  // 1. The vertical step the camera still lags glides away.
  if (body.step_offset != 0.0f) {
    if (body.step_rate <= 0.0f) body.step_rate = std::fabs(body.step_offset) / 0.1f;
    const float step = body.step_rate * step_dt;
    if (std::fabs(body.step_offset) <= step) {
      body.step_offset = 0.0f;
      body.step_rate = 0.0f;
    } else {
      body.step_offset -= std::copysign(step, body.step_offset);
    }
  }

  // 2-3. The drawn body point, cells relative to the body's chunk.
  const float f = 1.0f - (fraction >= 0.0f ? std::min(fraction, 1.0f) : 0.0f);  // NaN: 0
  std::array<float, 3> point{};
  for (std::size_t a = 0; a < 3; ++a) {
    point[a] = body.position[a] - body.displacement[a] * f + body.correction[a];
  }
  point[1] -= body.step_offset;
  const std::array<float, 3> unseated = point;  // where a ridden mount is drawn
  if (body.riding) {
    const auto seat = orrvik_core::ent::mount::seat_offset(
        {body.riding->seat[0], body.riding->seat[1], body.riding->seat[2]}, -yaw);
    for (std::size_t a = 0; a < 3; ++a) point[a] += seat[a];
  }

  // 4-5. The eye, pulled back in third person, and the camera on it.
  const ChunkPos shifted{orrvik_core::wrapping_add(body.chunk.x, rebase_offset[0]),
                         orrvik_core::wrapping_add(body.chunk.y, rebase_offset[1]),
                         orrvik_core::wrapping_add(body.chunk.z, rebase_offset[2])};
  const WorldPoint feet = world_point(shifted, point);
  WorldPoint eye{feet[0], feet[1] + kEyeCells / kSceneCellsPerBlock, feet[2]};
  WorldPoint cam = eye;
  if (third_person) {
    const auto d = view_direction(yaw, pitch);
    for (std::size_t a = 0; a < 3; ++a) cam[a] -= kPullBack * d[a];
  }
  std::array<std::int32_t, 3> cam_chunk{};
  for (std::size_t a = 0; a < 3; ++a) {
    cam_chunk[a] = world::block_row(cam[a] / kSceneChunkBlocks);
    double offset = std::clamp(cam[a] - kSceneChunkBlocks * cam_chunk[a], 0.0, kSceneChunkBlocks);
    if (!(offset == offset)) offset = 0.0;  // a NaN body keeps the camera at a chunk corner
    camera.offset[a] = std::min(static_cast<float>(offset), kHighestOffset);
  }
  camera.chunk = {cam_chunk[0], cam_chunk[1], cam_chunk[2]};
  SceneView view{.world = {}, .yaw = yaw};
  for (std::size_t a = 0; a < 3; ++a) {
    view.world[a] = (static_cast<double>(cam_chunk[a]) - rebase_offset[a]) * kSceneChunkBlocks +
                    camera.offset[a];
  }
  const auto unshift = [&](const WorldPoint& p) {
    return WorldPoint{p[0] - rebase_offset[0] * kSceneChunkBlocks,
                      p[1] - rebase_offset[1] * kSceneChunkBlocks,
                      p[2] - rebase_offset[2] * kSceneChunkBlocks};
  };
  const WorldPoint body_world = unshift(feet);

  // 6. The viewer marker: the feet under the eye.
  const render::Vec3 marker = view.relative(body_world);
  renderer->look.viewer = marker;
  renderer->look.third_person = third_person;

  // 7. The field of view widens with speed.
  const float speed = std::hypot(body.velocity[0], body.velocity[2]);
  const float target =
      config.fov_degrees * 0.017453292f + kSprintWidening * std::min(speed / kSprintSpeed, 1.0f);
  const float k = target > fov ? kWidenRate : kNarrowRate;
  if (std::isfinite(target)) fov += (target - fov) * (1.0f - std::exp(k * step_dt));

  // 8. Session time.
  const Duration now = session_time();
  const auto t = static_cast<float>(scene_seconds(now));

  // The entities drawn this frame: within the view distance, the nearest up to the budget.
  // The walks below go over these alone, however many the server has spawned. A chunk the
  // granted radius holds reaches one chunk past it from a body at its own chunk's edge.
  constexpr float kChunkCells = static_cast<float>(kSceneChunkBlocks * kSceneCellsPerBlock);
  const std::vector<entities::Drawn> drawn = entities.in_sight(
      now, {.chunk = body.chunk,
            .position = point,
            .horizontal = static_cast<float>(view_distance + 1) * kChunkCells,
            .vertical = static_cast<float>(vertical_view_distance + 1) * kChunkCells});
  drawn_entities = drawn.size();

  // 9. Entity figures.
  render::Figures figures;
  const std::uint64_t* mount = body.riding ? &body.riding->mount : nullptr;
  const auto figure_of = [&](std::uint64_t id, const entities::Entity& entity,
                             const entities::Pose& pose, bool humanoid) {
    const float height = entity.size ? (*entity.size)[1] : 0.0f;
    const WorldPoint at = world_point(pose.chunk, pose.position);
    render::skinned::Figure figure{
        .light = chunks.light_on_body(at, height),
        .position = view.relative(at),
        .yaw = pose.yaw,
        .tilt = humanoid ? 0.0f : pose.pitch,
        .half_height = height / 2,
        .clock = static_cast<float>(id % 977) * 0.037f + t,
        .tint = pose.tint,
        .gait = pose.gait,
        .main_hand = entity.hands[0].has_value(),
        .off_hand = entity.hands[1].has_value(),
    };
    if (mount != nullptr && *mount == id) {
      figure.position = view.relative(world_point(body.chunk, unseated));
      figure.yaw = -yaw;
      figure.tilt = 0.0f;
    }
    return figure;
  };
  for (const entities::Drawn& d : drawn) {
    const entities::Entity& entity = *d.entity;
    if (!entity.model) continue;
    const bool humanoid = *entity.model == kHumanoidModel;
    if (!humanoid && !renderer->has_model(*entity.model)) continue;
    const auto figure = figure_of(d.id, entity, d.pose, humanoid);
    (humanoid ? figures.humanoids : figures.by_model[*entity.model]).push_back(figure);
  }

  // 10. Modelled blocks, their light breathing with the renderer's clock.
  const float clock = renderer->look.clock;
  if (!block_models.models.empty()) {
    for (const auto& [chunk, entries] : renderer->modelled_cells) {
      for (const render::CellEntry& e : entries) {
        const auto model = block_models.models.find(e.material);
        if (model == block_models.models.end() || !renderer->has_model(model->second)) continue;
        const BlockPos b = entry_block(chunk, e);
        std::array<float, 4> light = chunks.light_around_block(b);
        if (const auto flicker = block_models.flickers.find(e.material);
            flicker != block_models.flickers.end()) {
          const float depth = std::min(static_cast<float>(flicker->second.depth) / 255.0f, 1.0f);
          const float x = static_cast<float>(flicker->second.rate) * clock + flicker_phase(b);
          const float dim = 1.0f - depth * std::clamp(flicker_noise(x), 0.0f, 1.0f);
          for (std::size_t c = 1; c < 4; ++c) light[c] *= dim;
        }
        figures.by_model[model->second].push_back({
            .light = light,
            .position = view.relative(block_point(b, 0.5, 0.0, 0.5)),
            .tint = {1, 1, 1},
        });
      }
    }
  }

  // 11. The nearest flickering lights.
  renderer->flickering = {};
  if (!block_models.flickers.empty()) {
    struct Candidate {
      float distance;
      std::size_t order;
      render::FlickerSource source;
    };
    std::vector<Candidate> candidates;
    for (const auto& [chunk, entries] : renderer->flickering_cells) {
      for (const render::CellEntry& e : entries) {
        const auto flicker = block_models.flickers.find(e.material);
        if (flicker == block_models.flickers.end()) continue;
        const BlockPos b = entry_block(chunk, e);
        const render::Vec3 at = view.relative(block_point(b, 0.5, 0.5, 0.5));
        const float distance = at[0] * at[0] + at[1] * at[1] + at[2] * at[2];
        candidates.push_back(
            {distance,
             candidates.size(),
             {at, kFlickerRadius, static_cast<float>(flicker->second.depth) / 255.0f,
              static_cast<float>(flicker->second.rate), flicker_phase(b)}});
      }
    }
    // The first 16 of a stable sort by distance: ties keep their listing order, and a
    // NaN distance sorts last.
    const auto nearer = [](const Candidate& a, const Candidate& b) {
      const bool a_nan = !(a.distance == a.distance);
      const bool b_nan = !(b.distance == b.distance);
      if (a_nan != b_nan) return b_nan;
      if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
      return a.order < b.order;
    };
    const std::size_t n = std::min(candidates.size(), render::Flickering::kSlots);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n),
                      candidates.end(), nearer);
    for (std::size_t i = 0; i < n; ++i) renderer->flickering.slots[i] = candidates[i].source;
    renderer->flickering.count = n;
  }

  // 12-13. The figure lists, the player's own body last among the humanoids.
  const std::optional<StackDef> held =
      selected_slot < hotbar.size() ? hotbar[selected_slot] : std::nullopt;
  const std::optional<StackDef> off = offhand();
  const float squared_speed =
      body.velocity[0] * body.velocity[0] + body.velocity[2] * body.velocity[2];
  const render::skinned::Figure own{
      .light = chunks.light_on_body(body_world, kBodyHeight),
      .position = marker,
      .yaw = -yaw,
      .clock = t,
      .tint = {1, 1, 1},
      .gait = body.riding ? std::uint8_t{0} : gait_of(squared_speed),
      .main_hand = held.has_value(),
      .off_hand = off.has_value(),
  };
  figures.humanoids.push_back(own);
  renderer->look.own_figure_last = true;

  // 14. Blob shadows: the body (not interpolated), then every entity with a pose.
  std::vector<render::BlobTile> blobs;
  CellReader cells(chunks);
  blob_tiles(cells, view, body.chunk, {body.position[0], body.position[1], body.position[2]},
             blobs);
  for (const entities::Drawn& d : drawn) {
    const entities::Pose* pose = &d.pose;
    std::array<double, 3> p{};
    const std::array<std::int64_t, 3> delta{std::int64_t{pose->chunk.x} - body.chunk.x,
                                            std::int64_t{pose->chunk.y} - body.chunk.y,
                                            std::int64_t{pose->chunk.z} - body.chunk.z};
    for (std::size_t a = 0; a < 3; ++a) {
      p[a] = static_cast<double>(delta[a] * 48) + pose->position[a];
    }
    blob_tiles(cells, view, body.chunk, p, blobs);
  }
  renderer->set_blobs(blobs);

  // 15. The first-person hands.
  if (third_person) {
    renderer->set_viewmodel({});
  } else {
    float swing = 0.0f;
    if (swing_started)
      swing = std::min(1.0f, static_cast<float>(scene_seconds(now - *swing_started)) * 4.0f);
    std::vector<render::viewmodel::Piece> pieces =
        render::viewmodel::pieces(0, place_hands(held, swing));
    const auto second = render::viewmodel::pieces(1, place_hands(off, swing));
    pieces.insert(pieces.end(), second.begin(), second.end());
    renderer->set_viewmodel(pieces);
  }

  // 16. Props: items lying about, the player's own hands in third person, then the hands
  // of humanoid entities.
  std::vector<render::PropBox> props;
  for (const entities::Drawn& d : drawn) {
    const entities::Entity& entity = *d.entity;
    if (!entity.item) continue;
    const entities::Pose* pose = &d.pose;
    const std::uint64_t id = d.id;
    render::Vec3 at = view.relative(world_point(pose->chunk, pose->position));
    at[1] += 0.22f;
    const float angle = static_cast<float>(id % 977) * 0.0643f + 0.55f * t;
    const auto boxes =
        render::boxes_of(render::item_spin(at, angle), look_of(*this, *entity.item), 0.16f);
    props.insert(props.end(), boxes.begin(), boxes.end());
  }
  if (third_person) {
    const auto boxes = hand_props(own, held, off);
    props.insert(props.end(), boxes.begin(), boxes.end());
  }
  for (const entities::Drawn& d : drawn) {
    const entities::Entity& entity = *d.entity;
    if (entity.model != kHumanoidModel || (!entity.hands[0] && !entity.hands[1])) continue;
    const auto boxes =
        hand_props(figure_of(d.id, entity, d.pose, true), entity.hands[0], entity.hands[1]);
    props.insert(props.end(), boxes.begin(), boxes.end());
  }
  renderer->set_props(props);
  renderer->figures = std::move(figures);

  // 17. Precipitation, then the particles move.
  if (weather.precipitation.record) {
    const orrvik_core::atmosphere::Precipitation look = *weather.precipitation.record;
    const std::uint32_t due = weather.precipitation.advance(dt);
    const std::size_t live = particles.particles.size();
    const std::size_t room = live >= kPrecipitationRoom ? 0 : kPrecipitationRoom - live;
    const auto count = static_cast<std::uint16_t>(
        std::min<std::size_t>({due, std::numeric_limits<std::uint16_t>::max(), room}));
    if (count >= 1) {
      orrvik_core::particle::Burst burst = look.burst;
      burst.pos = {view.world[0], view.world[1] + look.above, view.world[2]};
      burst.count = count;
      const BlockPos b = block_holding(burst.pos);
      const orrvik_core::light::Light word = chunks.light_at(b);
      const float sky = static_cast<float>((word >> 12) & 15) / 15.0f * sky_light;
      std::array<float, 3> light{};
      for (std::size_t c = 0; c < 3; ++c) {
        const float channel = static_cast<float>((word >> (8 - 4 * c)) & 15) / 15.0f;
        light[c] = std::max(std::max(channel, sky), kLeastLight);
      }
      particles.spawn(burst, light, chunks.fog_sky_at(b));
    }
  }
  particles.advance(chunks, passable, std::clamp(dt, 0.0f, particles::kMaxStep));
  std::vector<render::particle::Sprite> sprites;
  sprites.reserve(particles.particles.size());
  for (const particles::Particle& p : particles.particles) {
    sprites.push_back({view.relative(p.position),
                       p.size,
                       {p.colour[0], p.colour[1], p.colour[2]},
                       particles::faded_alpha(p),
                       p.sky,
                       p.picture});
  }

  // 18. Badges over entities, fading out in the last fifth of their time.
  std::erase_if(badges, [&](const auto& entry) { return entry.second.expiry <= now; });
  const render::Vec3 right = view.right();
  for (const auto& [entity_id, live_badge] : badges) {
    const orrvik_core::particle::Badge& badge = live_badge.badge;
    const entities::Entity* entity = entities.find(badge.entity);
    if (entity == nullptr) continue;
    const std::optional<entities::Pose> pose = entity->pose(now);
    if (!pose) continue;
    const float height = entity->size ? (*entity->size)[1] / 3.0f : kDefaultBadgeHeight;
    const WorldPoint feet_at = world_point(pose->chunk, pose->position);
    const float spacing = badge.size * 1.05f;
    const float remaining = static_cast<float>(scene_seconds(live_badge.expiry - now));
    const float alpha = static_cast<float>(badge.colour[3]) / 255.0f *
                        std::min(1.0f, remaining / (std::max(badge.seconds, 0.001f) * 0.2f));
    for (std::uint8_t i = 0; i < badge.count; ++i) {
      const float along =
          static_cast<float>(i) * spacing - static_cast<float>(badge.count - 1) * 0.5f * spacing;
      const WorldPoint at{feet_at[0] + along * right[0], feet_at[1] + height + badge.size * 0.75f,
                          feet_at[2] + along * right[2]};
      sprites.push_back(
          {view.relative(at),
           badge.size,
           {badge.colour[0] / 255.0f, badge.colour[1] / 255.0f, badge.colour[2] / 255.0f},
           alpha,
           1.0f,
           badge.picture});
    }
  }
  renderer->particles().set(sprites);

  // 19. Lightning.
  std::vector<render::lightning::Stroke> strokes;
  for (const sky::Bolt& bolt : weather.bolts.live) {
    const render::Vec3 offset = view.relative(bolt.record.from);
    render::lightning::strokes(bolt.record, bolt.path, offset, bolt.age / 0.05f, strokes);
  }
  renderer->lightning().set(strokes);
}

}  // namespace client::app
