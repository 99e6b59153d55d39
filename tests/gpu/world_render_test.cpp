// The world pipelines drawing hand-made chunk quads on llvmpipe at 128 × 72, with a world
// bind group of their own (globals, a two-tile atlas, the tint rows, an empty place-fog grid,
// a white cloud shade map), against colours computed here from the shading rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <tuple>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/atlas_upload.h"
#include "client/render/chunk_meshes.h"
#include "client/render/tint_table.h"
#include "client/render/shadows.h"
#include "client/render/uniforms.h"
#include "client/render/world_pipeline.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "core/proto/records.h"
#include "tests/gpu/support.h"
#include "tests/gpu/world_model.h"

namespace gpu_test {
namespace world_render_test {

namespace render = client::render;
namespace mesher = client::mesher;
using client::texture::Atlas;
using client::texture::Image;
using Rgb = std::array<float, 3>;
using Bytes = std::array<std::uint8_t, 4>;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr float kFar = std::numeric_limits<float>::max();  // no distance fog
constexpr Rgb kSky{0.42f, 0.6f, 0.83f};
constexpr Rgb kCave{0.3f, 0.05f, 0.05f};
constexpr std::uint64_t kFogBytes = 524288;  // 128 × 128 columns, two 4-floats each
// The camera's place-fog record (here, frame, grid) when no place has fog.
constexpr std::array<std::array<float, 4>, 3> kNoPlaceFog{
    {{1, 1, 1, 0}, {0, 0, 8000, 0}, {128, 0, 1, -8000}}};
constexpr std::uint16_t kSun15 = 0xF000;  // a light word: sun 15, no block light

float linear_of(std::uint8_t srgb) {
  const float c = float(srgb) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
float srgb_of(float linear) {
  const float c = std::clamp(linear, 0.0f, 1.0f);
  return 255.0f * (c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f);
}
Rgb linear_rgb(Bytes b) {
  return {linear_of(b[0]), linear_of(b[1]), linear_of(b[2])};
}

// A quad on `axis` whose plane lies at `plane` cells, spanning the whole chunk face.
mesher::Quad quad(std::uint8_t axis, std::uint8_t plane, bool positive, std::uint16_t material,
                  std::uint16_t light) {
  mesher::Quad q;
  q.axis = axis;
  q.positive = positive ? 1 : 0;
  q.slice = std::uint8_t(plane - q.positive);
  q.u_size = 48;
  q.v_size = 48;
  q.material = material;
  q.light = {light, light, light, light};
  q.occlusion = {3, 3, 3, 3};
  return q;
}

// A top-down orthographic view: pixel column c looks at x = (c + 0.5) / 10 − 6.4 and row r
// at z = (r + 0.5) / 10 − 3.6 (a tenth of a block a pixel), depth growing downward over 256.
render::Mat4 top_down() {
  constexpr float hx = 6.4f, hz = 3.6f, range = 256.0f;
  return {1 / hx, 0, 0, 0, 0, 0, -1 / range, 0, 0, -1 / hz, 0, 0, 0, 0, 0, 1};
}

// The 96-byte chunk record: camera-relative offset with the open-sky flags, the absolute
// origin, and four corner tints.
struct Record {
  std::array<float, 4> offset{};
  std::array<float, 4> origin{};
  std::array<std::array<float, 4>, 4> tints{
      {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}}};
};
static_assert(sizeof(Record) == 96);

void expect_near(Bytes got, Rgb want_linear, int tolerance, std::string_view what) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(float(got[c]), srgb_of(want_linear[c]), float(tolerance) + 0.5f)
        << what << ", channel " << c;
  }
}

class WorldScene : public Offscreen {
 protected:
  // The atlas's two tiles: slot 0 and slot 1.
  void build(Bytes slot0, Bytes slot1) {
    build({Image::solid(16, 16, slot0), Image::solid(16, 16, slot1)});
  }
  void build(std::vector<std::optional<Image>> slots) {
    atlas_ = render::upload_atlas(gpu_, Atlas::build(slots));
    layout_ = render::world_bind_layout(gpu_);
    shader_ = render::world_shader(gpu_);
    globals_ = gpu_.device->create_buffer(
        {.label = "globals", .size = 1040, .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
    tints_.emplace(gpu_);
    fog_ = gpu_.device->create_buffer({.label = "place-fog",
                                       .size = kFogBytes,
                                       .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
    shade_ = gpu_.device->create_texture(
        {.label = "cloud-shade", .format = gpu::TextureFormat::Rgba8Unorm});
    const std::array<std::uint8_t, 4> white{255, 255, 255, 255};
    gpu_.queue->write_texture(*shade_, 0, {}, {}, white, 4);
    shade_sampler_ = gpu_.device->create_sampler({.label = "cloud-shade",
                                                  .mag_filter = gpu::FilterMode::Linear,
                                                  .min_filter = gpu::FilterMode::Linear});
    atlas_sampler_ = gpu_.device->create_sampler({.label = "atlas",
                                                  .address_u = gpu::AddressMode::Repeat,
                                                  .address_v = gpu::AddressMode::Repeat,
                                                  .address_w = gpu::AddressMode::Repeat,
                                                  .mag_filter = gpu::FilterMode::Nearest,
                                                  .min_filter = gpu::FilterMode::Linear,
                                                  .mipmap_filter = gpu::FilterMode::Linear});
    build_group();
    scene_.fog_far = kFar;
    scene_.fog_up = kFar;
    scene_.sky_colour = kSky;
    scene_.cave_fog = kCave;
    scene_.sun_colour = {1.0f, 0.9f, 0.8f, 1};
    scene_.sun_intensity = 0.8f;
    scene_.sun_direction = {0, -1, 0};
    camera_.fov_y = 1.2f;
  }

  // The world bind group "world" over the current resources.
  void build_group() {
    group_ = gpu_.device->create_bind_group({.label = "world",
                                             .layout = layout_,
                                             .entries = {{0, gpu::BufferBinding{globals_}},
                                                         {1, atlas_.world_view},
                                                         {2, atlas_sampler_},
                                                         {3, gpu::BufferBinding{tints_->buffer()}},
                                                         {4, gpu::BufferBinding{fog_}},
                                                         {5, gpu_.device->create_view(shade_)},
                                                         {6, shade_sampler_}}});
  }

  // The uniform block from the camera and scene; `view` replaces the camera's matrix.
  void write_globals(std::optional<render::Mat4> view = std::nullopt) {
    render::Globals g{};
    render::GlobalsInputs inputs;
    inputs.atlas_grid = atlas_.grid;
    inputs.atlas_side = atlas_.side;
    inputs.tint_any = tints_->tint_any();
    inputs.sway_any = tints_->sway_any();
    inputs.place_fog = place_fog_;
    inputs.cloud_shadow = cloud_shadow_;
    inputs.cascades = cascades_;
    inputs.cloud_shadow_light = cloud_light_;
    render::fill_globals(g, camera_, kWidth, kHeight, scene_, inputs);
    if (view) g.view_projection = *view;
    gpu_.queue->write_buffer(*globals_, 0, {reinterpret_cast<const std::uint8_t*>(&g), sizeof g});
  }

  std::shared_ptr<gpu::Buffer> upload(const void* data, std::size_t size, std::uint32_t usage) {
    auto buffer = gpu_.device->create_buffer({.label = "test",
                                              .size = std::max<std::size_t>(size, 4),
                                              .usage = usage | gpu::kBufferCopyDst});
    gpu_.queue->write_buffer(*buffer, 0, {static_cast<const std::uint8_t*>(data), size});
    return buffer;
  }

  // One draw of a pass: a pipeline, its vertices (four a quad) and the chunk's record.
  struct Draw {
    std::shared_ptr<gpu::RenderPipeline> pipeline;
    std::shared_ptr<gpu::Buffer> vertices;
    std::uint32_t quads = 0;  // or cards, for the sprite pipeline
    Record record;
    bool cards = false;
  };

  Draw opaque(std::span<const mesher::Quad> quads, const Record& record,
              std::string_view fragment = "fragment_main", bool blend = false) {
    const auto vertices = mesher::Mesh::buffers_of(quads);
    std::vector layouts{layout_};
    if (shadow_group_) layouts.push_back(shadow_group_->layout());
    return {render::build_world_pipeline(gpu_, *shader_, layouts, fragment, render::kRenderTextured,
                                         format_, blend),
            upload(vertices.data(), vertices.size() * 8, gpu::kBufferVertex),
            std::uint32_t(quads.size()), record};
  }

  // Fluid quads: the packed words of `quads` with every vertex's drop set to `drop`.
  Draw fluid(std::span<const mesher::Quad> quads, std::uint32_t drop, const Record& record) {
    std::vector<mesher::FluidVertex> vertices;
    for (const auto& v : mesher::Mesh::buffers_of(quads)) {
      vertices.push_back({v.packed & ~(1u << 31), v.material, drop});
    }
    return {render::build_fluid_pipeline(gpu_, *shader_, std::span(&layout_, 1), format_, false),
            upload(vertices.data(), vertices.size() * 12, gpu::kBufferVertex),
            std::uint32_t(quads.size()), record};
  }

  // Sprite cards of the chunk keyed (0, 0, 0).
  Draw sprites(std::span<const mesher::MeshSprite> cards, const Record& record) {
    const auto instances = render::sprite_instances({0, 0, 0}, cards);
    return {render::build_sprite_pipeline(gpu_, *shader_, std::span(&layout_, 1), "fragment_cutout",
                                          gpu::TextureFormat::Rgba8UnormSrgb),
            upload(instances.data(), instances.size() * sizeof(render::SpriteInstance),
                   gpu::kBufferVertex),
            std::uint32_t(instances.size()), record, true};
  }

  // Clears to `clear` and draws each in order; returns the texels.
  std::vector<std::uint8_t> render(std::span<const Draw> draws, Rgb clear) {
    auto colour = target(kWidth, kHeight, format_);
    auto depth = gpu_.device->create_texture({.label = "depth",
                                              .width = kWidth,
                                              .height = kHeight,
                                              .format = gpu::TextureFormat::Depth32Float,
                                              .usage = gpu::kTextureRenderAttachment});
    std::uint32_t most = 1;
    for (const Draw& d : draws) most = std::max(most, d.quads);
    const auto indices = mesher::quad_indices(most);
    auto index_buffer = upload(indices.data(), indices.size() * 4, gpu::kBufferIndex);
    std::vector<std::shared_ptr<gpu::Buffer>> records;
    for (const Draw& d : draws)
      records.push_back(upload(&d.record, sizeof d.record, gpu::kBufferVertex));
    auto encoder = gpu_.device->create_command_encoder("frame");
    {
      auto pass = encoder.begin_render_pass(
          {.label = "world",
           .colors = {{.view = gpu_.device->create_view(colour),
                       .clear = {clear[0], clear[1], clear[2], 1}}},
           .depth = gpu::DepthAttachment{.view = gpu_.device->create_view(depth)}});
      for (std::size_t i = 0; i < draws.size(); ++i) {
        pass.set_pipeline(draws[i].pipeline);
        pass.set_bind_group(0, group_);
        if (shadow_group_) pass.set_bind_group(1, shadow_group_);
        pass.set_vertex_buffer(0, draws[i].vertices);
        pass.set_vertex_buffer(1, records[i]);
        if (draws[i].cards) {
          pass.draw(4, draws[i].quads);
          continue;
        }
        pass.set_index_buffer(index_buffer, gpu::IndexFormat::Uint32);
        pass.draw_indexed(draws[i].quads * 6);
      }
    }
    gpu_.queue->submit(encoder.finish());
    EXPECT_TRUE(heard_.empty()) << heard_.front().operation << ": " << heard_.front().message;
    return read(*colour);
  }

  // Compares the probe pixels of a top-down render of a floor at `y` blocks (chunk offset
  // (−8, ·, −8)) with tile × the cell's variation × `light` (linear); pixels near a cell's edge
  // are left out. Returns how many were probed.
  static int probe_floor(const std::vector<std::uint8_t>& texels, float y, Rgb tile, Rgb light,
                         const std::function<Rgb(Rgb, float, float)>& over = {}) {
    int probed = 0;
    for (std::uint32_t row = 2; row < kHeight; row += 7) {
      for (std::uint32_t col = 3; col < kWidth; col += 11) {
        const float x = (float(col) + 0.5f) / 10 - 6.4f + 8;  // inside the chunk, blocks
        const float z = (float(row) + 0.5f) / 10 - 3.6f + 8;
        const float fx = x * 3 - std::floor(x * 3), fz = z * 3 - std::floor(z * 3);
        if (std::min({fx, 1 - fx, fz, 1 - fz}) < 0.2f) continue;
        // A top face belongs to the cell below it.
        const auto cell_y = std::int32_t(std::floor((y - 1.0f / 6) * 3));
        const float hash = world_model::lattice_hash(std::int32_t(std::floor(x * 3)), cell_y,
                                                     std::int32_t(std::floor(z * 3)));
        const float variation = 1 + (2 * hash - 1) * 0.05f;
        Rgb want{};
        for (int c = 0; c < 3; ++c) want[c] = tile[c] * variation * light[c];
        if (over) want = over(want, x - 8, z - 8);  // camera-relative
        expect_near(texel(texels, kWidth, col, row), want, 2, "floor");
        ++probed;
      }
    }
    return probed;
  }

  render::AtlasViews atlas_;
  std::shared_ptr<gpu::BindGroupLayout> layout_;
  std::shared_ptr<gpu::ShaderModule> shader_;
  std::shared_ptr<gpu::Buffer> globals_;
  std::optional<render::TintTable> tints_;
  std::shared_ptr<gpu::Buffer> fog_;
  std::shared_ptr<gpu::BindGroup> group_;
  std::shared_ptr<gpu::BindGroup> shadow_group_;  // the cascades, for `_shadowed` entries
  std::optional<render::CascadeValues> cascades_;
  std::shared_ptr<gpu::Sampler> atlas_sampler_;
  std::shared_ptr<gpu::Texture> shade_;
  std::shared_ptr<gpu::Sampler> shade_sampler_;
  render::FrameScene scene_;
  render::Camera camera_;
  gpu::TextureFormat format_ = gpu::TextureFormat::Rgba8UnormSrgb;  // of the target
  std::array<std::array<float, 4>, 3> place_fog_ = kNoPlaceFog;
  std::array<float, 4> cloud_shadow_{};
  float cloud_light_ = 0;
};

constexpr Bytes kGrass{120, 160, 90, 255};
constexpr Bytes kWater{40, 90, 200, 255};

// A sun-lit top face: shade 1, open corners, the sun straight above.
// Simple: max(sun × intensity, lamp, 1/12, ambient) = 0.8. Classic: the direct sun 0.8 ×
// (1, 0.9, 0.8) beats the skylight (0.8 × 0.3 × the normalised sky × 1.732), and the facing
// term is 1 straight up.
constexpr Rgb kSimpleLight{0.8f, 0.8f, 0.8f};
constexpr Rgb kClassicLight{0.8f, 0.72f, 0.64f};
const Record kUnderCamera{.offset = {-8, -4, -8, 0}, .origin = {0, 0, 0, 0}};

// The light of a top face with the sun straight above (intensity 0.8, colour (1, 0.9, 0.8)),
// the scene's sky, no light floor: `sun` and `block` 0..1, `occlusion` the corner factor.
Rgb top_face_light(std::uint8_t mode, float sun, Rgb block, float occlusion, float cloud = 1,
                   float flicker = 1) {
  const auto luma = [](Rgb c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; };
  if (mode == render::kLightingSimple) {
    const float lamp = std::max({block[0], block[1], block[2]});
    const float level = std::max({sun * 0.8f, lamp, 1.0f / 12, 0.03f});
    return {level * occlusion, level * occlusion, level * occlusion};
  }
  const float norm = std::sqrt((kSky[0] + 0.0001f) * (kSky[0] + 0.0001f) +
                               (kSky[1] + 0.0001f) * (kSky[1] + 0.0001f) +
                               (kSky[2] + 0.0001f) * (kSky[2] + 0.0001f));
  const Rgb sun_colour{1.0f, 0.9f, 0.8f};
  for (float& c : block) c *= flicker;
  const float peak = std::max({block[0], block[1], block[2]});
  const float steep = peak * peak * 1.35f;
  Rgb out{};
  Rgb hue{};
  Rgb lamps{};
  for (int c = 0; c < 3; ++c) {
    hue[c] = (kSky[c] + 0.0001f) / norm * 1.732f;
    const float steepened = peak > 0 ? block[c] * (steep / peak) : 0;
    lamps[c] = steep + (steepened - steep) * std::sqrt(peak);
  }
  if (mode == render::kLightingBeautiful) {
    const float grey = luma(lamps) * 1.2f;
    for (int c = 0; c < 3; ++c) lamps[c] = std::max(grey + (lamps[c] * 1.2f - grey) * 2.9f, 0.0f);
  }
  for (int c = 0; c < 3; ++c) {
    const float daylight = std::max(sun * 0.8f * sun_colour[c] * cloud, sun * 0.8f * hue[c] * 0.3f);
    const float lamp = lamps[c];
    const float cave = (mode == render::kLightingBeautiful ? 0.03f : 0.01f) * (1 - sun);
    out[c] = std::max(std::max(daylight, lamp), hue[c] * cave);
  }
  const float grey = luma(out) * 0.5f;
  for (int c = 0; c < 3; ++c) out[c] = hue[c] * grey + (out[c] - hue[c] * grey) * occlusion;
  return out;
}

TEST_F(WorldScene, FloorsLitByTheRulesOfEachLightingMode) {
  build(kGrass, kWater);
  struct Case {
    const char* what;
    std::uint8_t mode;
    std::uint16_t light;  // sun, red, green, blue nibbles
    std::uint8_t fine;    // quarter levels: sun in bits 6-7, then red, green, blue
    std::uint8_t occlusion;
    float sun;
    Rgb block;
  };
  const Case cases[] = {
      {"simple, sun", render::kLightingSimple, kSun15, 0, 3, 1, {0, 0, 0}},
      {"simple, sealed cave", render::kLightingSimple, 0, 0, 3, 0, {0, 0, 0}},
      {"simple, lamp", render::kLightingSimple, 0x0090, 0, 3, 0, {0, 9.0f / 15, 0}},
      {"simple, darkest corners", render::kLightingSimple, kSun15, 0, 0, 1, {0, 0, 0}},
      {"classic, sun", render::kLightingClassic, kSun15, 0, 3, 1, {0, 0, 0}},
      {"classic, sun and quarters",
       render::kLightingClassic,
       0xE000,
       0xC0,
       3,
       14.75f / 15,
       {0, 0, 0}},
      {"classic, sealed cave", render::kLightingClassic, 0, 0, 3, 0, {0, 0, 0}},
      {"classic, red lamp", render::kLightingClassic, 0x0800, 0x10, 3, 0, {8.25f / 15, 0, 0}},
      {"classic, occluded", render::kLightingClassic, kSun15, 0, 1, 1, {0, 0, 0}},
      {"beautiful, red lamp", render::kLightingBeautiful, 0x0800, 0x10, 3, 0, {8.25f / 15, 0, 0}},
      {"beautiful, sun and lamp",
       render::kLightingBeautiful,
       0x6444,
       0,
       2,
       0.4f,
       {4.0f / 15, 4.0f / 15, 4.0f / 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto floor = quad(1, 3, true, 0, c.light);
    floor.fine = {c.fine, c.fine, c.fine, c.fine};
    floor.occlusion = {c.occlusion, c.occlusion, c.occlusion, c.occlusion};
    scene_.lighting_mode = c.mode;
    write_globals(top_down());
    const Draw draws[] = {opaque(std::span(&floor, 1), kUnderCamera)};
    const float occlusion = 0.35f + 0.65f * float(c.occlusion) / 3;
    EXPECT_GT(probe_floor(render(draws, kSky), 1.0f, linear_rgb(kGrass),
                          top_face_light(c.mode, c.sun, c.block, occlusion)),
              20);
  }
  // The constants the other renders use are these rules' values.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(top_face_light(render::kLightingSimple, 1, {}, 1)[i], kSimpleLight[i]);
    EXPECT_FLOAT_EQ(top_face_light(render::kLightingClassic, 1, {}, 1)[i], kClassicLight[i]);
  }
}

// The flickering lights' value noise at t, from its formula.
float flicker_noise(float t) {
  const auto fh = [](std::int32_t n) {
    std::uint32_t u = std::uint32_t(n) * 0x9E3779B1u;
    u ^= u >> 15;
    u *= 0x85EBCA6Bu;
    u ^= u >> 13;
    return float(u & 0xFFFFu) / 65535.0f;
  };
  const float s = std::floor(t), f = t - s, e = f * f * (3 - 2 * f);
  const auto n = std::int32_t(s);
  return std::clamp(fh(n) + (fh(n + 1) - fh(n)) * e, 0.0f, 1.0f);
}

TEST_F(WorldScene, CloudShadeDimsTheSunAndFlickerDimsTheLamps) {
  build(kGrass, kWater);
  scene_.lighting_mode = render::kLightingClassic;
  // A deck 50 blocks up whose shade map (white) covers 200 blocks around the camera, taking
  // 60 % of the sun.
  cloud_shadow_ = {-100, -100, 1.0f / 200, 50};
  cloud_light_ = 0.6f;
  write_globals(top_down());
  const std::array sunlit{quad(1, 3, true, 0, kSun15)};
  const Draw day[] = {opaque(sunlit, kUnderCamera)};
  EXPECT_GT(probe_floor(render(day, kSky), 1.0f, linear_rgb(kGrass),
                        top_face_light(render::kLightingClassic, 1, {}, 1, 0.4f)),
            20);

  // One flickering source reaching everything, at a fixed point of its noise.
  cloud_light_ = 0;
  scene_.flicker_count = 1;
  scene_.flickers[0] = {0, 0, 0, 1e6f};
  scene_.flickers[1] = {0.6f, 0, 2.5f, 0};  // depth, rate, phase
  write_globals(top_down());
  const std::array lamplit{quad(1, 3, true, 0, 0x0F00)};
  const Draw night[] = {opaque(lamplit, kUnderCamera)};
  const float factor = 1 - 0.6f * flicker_noise(2.5f);
  EXPECT_LT(factor, 0.95f);
  EXPECT_GT(probe_floor(render(night, kSky), 1.0f, linear_rgb(kGrass),
                        top_face_light(render::kLightingClassic, 0, {1, 0, 0}, 1, 1, factor)),
            20);
}

TEST_F(WorldScene, TheCascadesShadowWhatTheirMapCovers) {
  build(kGrass, kWater);
  scene_.lighting_mode = render::kLightingBeautiful;
  // Three layers of one depth each; every cascade sees the floor from above at depth 0.5.
  auto map =
      gpu_.device->create_texture({.label = "shadow-cascades",
                                   .dimension = gpu::TextureDimension::D2Array,
                                   .width = 16,
                                   .height = 16,
                                   .depth_or_layers = 3,
                                   .format = gpu::TextureFormat::Depth32Float,
                                   .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding});
  const render::Mat4 above{1.0f / 20, 0, 0, 0, 0, 0, -0.01f, 0, 0, 1.0f / 20, 0, 0, 0, 0, 0.47f, 1};
  cascades_ = render::CascadeValues{{above, above, above}, {0.05f, 0.1f, 0.4f}, 16};
  shadow_group_ = gpu_.device->create_bind_group(
      {.label = "shadow-sample",
       .layout = render::shadow_sample_layout(gpu_),
       .entries = {{0, gpu_.device->create_view(map)},
                   {1, gpu_.device->create_sampler(
                           {.label = "shadow", .compare = gpu::CompareFunction::LessEqual})}}});
  const std::array floor{quad(1, 3, true, 0, kSun15)};
  for (const auto& [stored, lit] : {std::pair{1.0f, 1.0f}, std::pair{0.0f, 0.0f}}) {
    SCOPED_TRACE(stored);
    for (std::uint32_t layer = 0; layer < 3; ++layer) {
      auto encoder = gpu_.device->create_command_encoder("cascade");
      encoder.begin_render_pass(
          {.label = "cascade",
           .depth = gpu::DepthAttachment{
               .view = gpu_.device->create_view(
                   map,
                   {.dimension = gpu::TextureDimension::D2, .base_layer = layer, .layer_count = 1}),
               .clear = stored}});
      gpu_.queue->submit(encoder.finish());
    }
    write_globals(top_down());
    const Draw draws[] = {opaque(floor, kUnderCamera, "fragment_shadowed")};
    // In the shade only the skylight is left.
    EXPECT_GT(probe_floor(render(draws, kSky), 1.0f, linear_rgb(kGrass),
                          top_face_light(render::kLightingBeautiful, 1, {}, 1, lit)),
              20);
  }
  // Beyond the last cascade (160 blocks) a face towards the sun has its facing band only,
  // whatever the map holds.
  const Draw far[] = {opaque(floor, {.offset = {-8, -172, -8, 0}}, "fragment_shadowed")};
  EXPECT_GT(probe_floor(render(far, kSky), 1.0f, linear_rgb(kGrass),
                        top_face_light(render::kLightingBeautiful, 1, {}, 1, 1)),
            20);
}

TEST_F(WorldScene, GlassBlendsByItsAlphaAndWritesNoDepth) {
  build(kGrass, {kWater[0], kWater[1], kWater[2], 128});
  scene_.lighting_mode = render::kLightingClassic;
  write_globals(top_down());
  const std::array pane{quad(1, 6, true, 1, kSun15)};
  const std::array floor{quad(1, 3, true, 0, kSun15)};
  // Over the clear: the pane's colour at its texels' alpha.
  const Draw alone[] = {opaque(pane, kUnderCamera, "fragment_glass", true)};
  const float alpha = 128.0f / 255;
  const Rgb behind = linear_rgb({173, 203, 235, 255});
  EXPECT_GT(probe_floor(render(alone, kSky), 2.0f, linear_rgb(kWater), kClassicLight,
                        [&](Rgb pane_colour, float, float) {
                          Rgb out{};
                          for (int c = 0; c < 3; ++c) {
                            out[c] = pane_colour[c] * alpha + behind[c] * (1 - alpha);
                          }
                          return out;
                        }),
            20);
  // A floor drawn after it, further away, still shows: the pane kept no depth.
  const Draw both[] = {opaque(pane, kUnderCamera, "fragment_glass", true),
                       opaque(floor, kUnderCamera)};
  EXPECT_GT(probe_floor(render(both, kSky), 1.0f, linear_rgb(kGrass), kClassicLight), 20);
}

TEST_F(WorldScene, FlatModeShowsShadeAndOcclusionOnly) {
  build(kGrass, kWater);
  scene_.render_mode = render::kRenderFlat;
  auto floor = quad(1, 3, true, 0, kSun15);
  floor.occlusion = {1, 1, 1, 1};
  write_globals(top_down());
  const Draw draws[] = {opaque(std::span(&floor, 1), kUnderCamera)};
  const auto texels = render(draws, kSky);
  const float grey = 0.35f + 0.65f / 3;
  for (std::uint32_t i = 0; i < kWidth * kHeight; i += 101) {
    expect_near(texel(texels, kWidth, i % kWidth, i / kWidth), {grey, grey, grey}, 1, "flat");
  }
}

TEST_F(WorldScene, AWallAtTheFogDistanceTakesTheSkyColour) {
  build(kGrass, kWater);
  scene_.lighting_mode = render::kLightingClassic;
  scene_.fog_far = 10;
  scene_.fog_up = 10;
  write_globals();  // looking along +z
  // A wall 16 blocks wide facing the camera 12 blocks ahead: the middle of the view.
  const std::array wall{quad(2, 0, false, 0, kSun15)};
  const Draw draws[] = {opaque(wall, {.offset = {-8, -8, 12, 0}})};
  const auto texels = render(draws, {0, 0, 0});
  for (std::uint32_t row = 8; row < kHeight - 8; row += 8) {
    for (std::uint32_t col = 40; col <= 88; col += 8) {
      EXPECT_EQ(texel(texels, kWidth, col, row), (Bytes{173, 203, 235, 255})) << col << ", " << row;
    }
  }
}

TEST_F(WorldScene, CutoutDiscardsBelowHalfAlpha) {
  scene_.lighting_mode = render::kLightingClassic;
  const std::array floor{quad(1, 3, true, 1, kSun15)};
  for (const auto& [alpha, drawn] : {std::pair{0.49f, false}, std::pair{0.5f, true}}) {
    SCOPED_TRACE(alpha);
    const auto byte = std::uint8_t(std::lround(alpha * 255));
    build(kGrass, {kWater[0], kWater[1], kWater[2], byte});
    write_globals(top_down());
    const Draw draws[] = {opaque(floor, kUnderCamera, "fragment_cutout")};
    const auto texels = render(draws, {0, 0, 0});
    if (drawn) {
      EXPECT_GT(probe_floor(texels, 1.0f, linear_rgb(kWater), kClassicLight), 20);
    } else {
      for (std::uint32_t i = 0; i < kWidth * kHeight; i += 97) {
        EXPECT_EQ(texel(texels, kWidth, i % kWidth, i / kWidth), (Bytes{0, 0, 0, 255}));
      }
    }
  }
}

TEST_F(WorldScene, WaterBlendsOverWhatLiesBehindAt072OrItsDeclaredOpacity) {
  build(kGrass, kWater);
  scene_.lighting_mode = render::kLightingClassic;
  write_globals(top_down());
  const std::array surface{quad(1, 3, true, 1, kSun15)};
  const Rgb water = linear_rgb(kWater);
  const Rgb behind = linear_rgb({173, 203, 235, 255});  // the clear, as stored
  // No declared opacity, then 0 (invisible), then 0.5.
  for (const auto& [declared, opacity] :
       {std::pair{std::optional<float>{}, 0.72f}, std::pair{std::optional{0.0f}, 0.0f},
        std::pair{std::optional{0.5f}, 0.5f}}) {
    SCOPED_TRACE(opacity);
    std::vector<std::pair<std::uint16_t, float>> opacities;
    if (declared) opacities.push_back({1, *declared});
    tints_->set_fluid_opacity(gpu_, opacities);
    build_group();
    const Draw draws[] = {fluid(surface, 0, kUnderCamera)};
    const auto texels = render(draws, kSky);
    Rgb want{};
    for (int c = 0; c < 3; ++c) {
      want[c] = water[c] * kClassicLight[c] * opacity + behind[c] * (1 - opacity);
    }
    for (std::uint32_t row = 4; row < kHeight; row += 16) {
      for (std::uint32_t col = 4; col < kWidth; col += 16) {
        expect_near(texel(texels, kWidth, col, row), want, 2, "water");
      }
    }
  }
}

TEST_F(WorldScene, AFluidDropLowersTheSurfaceInSixteenthsOfACell) {
  build(kGrass, kWater);
  scene_.lighting_mode = render::kLightingClassic;
  write_globals(top_down());
  // A floor at 4 cells; the fluid surface at 6 cells, lowered by its drop. 48 sixteenths
  // are one block: the surface sinks under the floor; 30 leave it 1/8 cell above.
  const std::array floor{quad(1, 4, true, 0, kSun15)};
  const std::array surface{quad(1, 6, true, 1, kSun15)};
  const Draw alone[] = {opaque(floor, kUnderCamera)};
  const auto bare = render(alone, kSky);
  for (const auto& [drop, hidden] :
       {std::pair{48u, true}, std::pair{34u, true}, std::pair{30u, false}, std::pair{0u, false}}) {
    SCOPED_TRACE(drop);
    const Draw draws[] = {opaque(floor, kUnderCamera), fluid(surface, drop, kUnderCamera)};
    const auto texels = render(draws, kSky);
    if (hidden) {
      EXPECT_EQ(texels, bare);
      continue;
    }
    const Rgb water = linear_rgb(kWater);
    EXPECT_GT(probe_floor(texels, 4.0f / 3, linear_rgb(kGrass), kClassicLight,
                          [&](Rgb floor_colour, float, float) {
                            Rgb stored{};  // the floor as the target holds it
                            for (int c = 0; c < 3; ++c) {
                              stored[c] =
                                  linear_of(std::uint8_t(std::lround(srgb_of(floor_colour[c]))));
                            }
                            Rgb out{};
                            for (int c = 0; c < 3; ++c) {
                              out[c] = water[c] * kClassicLight[c] * 0.72f + stored[c] * 0.28f;
                            }
                            return out;
                          }),
              20);
  }
}

TEST_F(WorldScene, BoundaryVerticesOfAnOpenSideTakeTheSkysFog) {
  build(kGrass, kWater);
  scene_.lighting_mode = render::kLightingClassic;
  scene_.fog_far = 100;
  scene_.fog_up = 100;
  scene_.fog_curve = 0;  // all fog: the colour is the fog's, mixed by how much sky reaches
  camera_.yaw = std::numbers::pi_v<float> / 2;  // looking along −x
  write_globals();
  constexpr std::uint16_t kSun6 = 0x6000;  // sun 0.4
  struct Case {
    std::uint8_t plane;
    float flags;
    float sky;
  };
  const Case cases[] = {
      {48, 2, 1.0f},   // the +x side open, the vertex on its plane
      {47, 2, 0.4f},   // one cell inside keeps its sun
      {48, 0, 0.4f},   // no side open
      {48, 1, 0.4f},   // only the −x side open
      {48, 64, 1.0f},  // the whole mesh open
      {47, 64, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.plane) << " flags " << c.flags);
    // A face toward +x, four blocks (or a third more) ahead of the camera.
    const std::array face{quad(0, c.plane, true, 0, kSun6)};
    const Draw draws[] = {opaque(face, {.offset = {-20, -8, -8, c.flags}})};
    const auto texels = render(draws, {0, 0, 0});
    Rgb want{};
    for (int i = 0; i < 3; ++i) want[i] = kCave[i] + (kSky[i] - kCave[i]) * c.sky;
    for (std::uint32_t row = 12; row < kHeight; row += 24) {
      for (std::uint32_t col = 16; col < kWidth; col += 32) {
        expect_near(texel(texels, kWidth, col, row), want, 2, "fog");
      }
    }
  }
}

TEST_F(WorldScene, TintedSpritesAndFluidsTakeTheirChunksCornerTints) {
  build(kGrass, kWater);
  // Both materials tinted with a flat white tone: the tint is the biome colour alone.
  std::vector<orrvik_core::proto::MaterialDef> materials(2);
  for (std::uint16_t id = 0; id < 2; ++id) {
    materials[id].id = id;
    materials[id].tint = orrvik_core::proto::MaterialTint{
        .strength = 0, .scale = 4, .low = {128, 128, 128}, .high = {128, 128, 128}};
  }
  tints_->set_tints(gpu_, materials);
  // The bind group holds the tint buffer it was made with.
  build_group();
  scene_.lighting_mode = render::kLightingClassic;
  constexpr Rgb kBiome{0.5f, 1.0f, 0.25f};
  Record record{.offset = {-8, -2, -4, 0}};
  for (auto& corner : record.tints) corner = {kBiome[0], kBiome[1], kBiome[2], 0};

  // A card four blocks tall and wide, four blocks ahead, standing at the chunk's middle.
  write_globals();  // looking along +z
  const mesher::MeshSprite card{
      .material = 0, .light = kSun15, .x = 24, .y = 0, .z = 22, .height = 12, .flags = 0};
  const Draw card_draw[] = {sprites(std::span(&card, 1), record)};
  const auto texels = render(card_draw, {0, 0, 0});
  // The card's one cell: its base centre (8.1667, 0, 7.5) less a sixth of a block down.
  const float variation = 1 + (2 * world_model::lattice_hash(24, -1, 22) - 1) * 0.05f;
  const Rgb grass = linear_rgb(kGrass);
  Rgb want{};
  for (int c = 0; c < 3; ++c) want[c] = grass[c] * kBiome[c] * variation * kClassicLight[c];
  for (std::uint32_t row = 20; row <= 52; row += 8) {
    for (std::uint32_t col = 52; col <= 76; col += 8) {
      expect_near(texel(texels, kWidth, col, row), want, 2, "card");
    }
  }

  // A fluid surface under the camera: blended at 0.72, tinted by the same corners.
  write_globals(top_down());
  record.offset = {-8, -4, -8, 0};
  const std::array surface{quad(1, 3, true, 1, kSun15)};
  const Draw pool[] = {fluid(surface, 0, record)};
  const auto water_texels = render(pool, {0, 0, 0});
  const Rgb water = linear_rgb(kWater);
  for (int c = 0; c < 3; ++c) want[c] = water[c] * kBiome[c] * kClassicLight[c] * 0.72f;
  for (std::uint32_t row = 4; row < kHeight; row += 16) {
    for (std::uint32_t col = 4; col < kWidth; col += 16) {
      expect_near(texel(water_texels, kWidth, col, row), want, 2, "water");
    }
  }
}

TEST_F(WorldScene, BeautifulMarksHowMuchSkyReachesInTheAlpha) {
  build(kGrass, kWater);
  format_ = gpu::TextureFormat::Rgba16Float;
  scene_.lighting_mode = render::kLightingBeautiful;
  scene_.fog_far = 10;  // the post chain fogs in this mode, not the surface
  write_globals(top_down());
  for (const auto& [light, sun, mark] :
       {std::tuple{kSun15, 1.0f, 1.0f}, std::tuple{std::uint16_t(0x8000), 8.0f / 15, 1.4666667f},
        std::tuple{std::uint16_t(0), 0.0f, 2.0f}}) {
    SCOPED_TRACE(light);
    const std::array floor{quad(1, 3, true, 0, light)};
    const Draw draws[] = {opaque(floor, kUnderCamera)};
    const auto texels = render(draws, {0, 0, 0});
    ASSERT_EQ(texels.size(), std::size_t{kWidth} * kHeight * 8);
    const Rgb lit = top_face_light(render::kLightingBeautiful, sun, {}, 1);
    const Rgb tile = linear_rgb(kGrass);
    for (std::uint32_t i = 0; i < kWidth * kHeight; i += 89) {
      std::uint16_t h[4];
      std::memcpy(h, texels.data() + std::size_t{i} * 8, sizeof h);
      EXPECT_NEAR(half_to_float(h[3]), mark, 0.002f);
      for (int c = 0; c < 3; ++c) {  // within the cell variation's 5 %
        EXPECT_NEAR(half_to_float(h[c]), tile[c] * lit[c], tile[c] * lit[c] * 0.051f + 0.001f);
      }
    }
  }
}

TEST_F(WorldScene, AMergedQuadSamplesItsTileOnceABlockAtTheMipOfAOneBlockQuad) {
  build({Image::missing(), Image::missing()});
  scene_.lighting_mode = render::kLightingClassic;
  camera_.pitch = -0.35f;  // a floor running off into the distance: every mip level
  write_globals();
  const Record record{.offset = {-8, -1.5f, -1, 0}};
  const std::array merged{quad(1, 0, true, 0, kSun15)};
  std::vector<mesher::Quad> blocks;
  for (std::uint8_t u = 0; u < 48; u += 3) {
    for (std::uint8_t v = 0; v < 48; v += 3) {
      auto q = quad(1, 0, true, 0, kSun15);
      q.u_start = u;
      q.v_start = v;
      q.u_size = q.v_size = 3;
      blocks.push_back(q);
    }
  }
  const Draw one[] = {opaque(merged, record)};
  const auto whole = render(one, kSky);
  const Draw many[] = {opaque(blocks, record)};
  const auto apart = render(many, kSky);
  int floor_pixels = 0, worst = 0;
  for (std::size_t i = 0; i < whole.size(); i += 4) {
    if (whole[i] != 173) ++floor_pixels;  // not the clear's red
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(whole[i + c]) - apart[i + c]));
  }
  EXPECT_GT(floor_pixels, int(kWidth * kHeight / 3));
  EXPECT_LE(worst, 1);

  // Close to the eye every pixel magnifies level 0: each shows black or magenta, never a
  // blend of small levels along the block edges, where the wrapped coordinate jumps.
  camera_.pitch = -1.0f;
  write_globals();
  const Draw near[] = {opaque(merged, {.offset = {-8, -0.6f, -8, 0}})};
  const auto close = render(near, kSky);
  int blended = 0;
  for (std::size_t i = 0; i < close.size(); i += 4) {
    if (close[i] > 24 && close[i] < 200) ++blended;
  }
  EXPECT_EQ(blended, 0);
}

// A texture stands upright on every side face: its first row at the top of the block, whether
// the face looks along z or along x.
TEST_F(WorldScene, SideFacesShowTheirTileUpright) {
  Image tile = Image::solid(16, 16, {200, 30, 30, 255});  // red rows 0-7, blue rows 8-15
  for (std::size_t i = 16 * 8 * 4; i < tile.pixels.size(); i += 4) {
    tile.pixels[i] = 30;
    tile.pixels[i + 2] = 200;
  }
  build({tile, Image::missing()});
  scene_.lighting_mode = render::kLightingSimple;
  struct Case {
    const char* what;
    float yaw;  // the camera looks at the wall's face
    std::uint8_t axis;
    std::array<float, 4> offset;
  };
  // Walls 3 blocks ahead: the block from y 0 to 1 covers rows 18 to 36, its upper half rows
  // 19 to 26 and its lower half rows 28 to 35.
  for (const Case& c : {Case{"facing -z", 0.0f, 2, {-8, -8, 3, 0}},
                        Case{"facing -x", -std::numbers::pi_v<float> / 2, 0, {3, -8, -8, 0}}}) {
    SCOPED_TRACE(c.what);
    camera_.yaw = c.yaw;
    write_globals();
    const std::array wall{quad(c.axis, 0, false, 0, kSun15)};
    const Draw draws[] = {opaque(wall, {.offset = c.offset})};
    const auto texels = render(draws, {0, 0, 0});
    for (const std::uint32_t col : {50u, 70u, 90u}) {
      for (const std::uint32_t row : {21u, 24u}) {
        const Bytes top = texel(texels, kWidth, col, row);
        EXPECT_GT(top[0], top[2] + 40) << col << ", " << row << " should be red";
      }
      for (const std::uint32_t row : {30u, 33u}) {
        const Bytes bottom = texel(texels, kWidth, col, row);
        EXPECT_GT(bottom[2], bottom[0] + 40) << col << ", " << row << " should be blue";
      }
    }
  }
}

TEST_F(WorldScene, TheWindBendsMarkedVerticesOfSwayingMaterialsOnly) {
  build(kGrass, kWater);
  std::vector<orrvik_core::proto::MaterialDef> materials(1);
  materials[0].sway = true;
  tints_->set_tints(gpu_, materials);
  build_group();
  scene_.lighting_mode = render::kLightingClassic;
  scene_.animation_seconds = 70;
  // Looking along +z at a one-block wall two blocks ahead; a pixel is a fiftieth of a block,
  // screen right is −x.
  constexpr float hx = 1.28f, hy = 0.72f;
  const render::Mat4 front{-1 / hx, 0, 0, 0, 0, 1 / hy, 0, 0, 0, 0, 1.0f / 16, 0, 0, 0, 0, 1};
  auto wall = quad(2, 0, false, 0, kSun15);
  wall.u_size = wall.v_size = 3;
  const Record record{.offset = {-0.5f, -0.5f, 2, 0}, .origin = {32, 16, -48, 0}};
  // The wind's push at the top corners (x 0 and 1 block, y 1 block, z 0 of the chunk).
  const auto push = [&](float x) {
    const float t = 70;
    const float fx = (x + 32) * 0.05f + t * 0.08f, fy = (1 + 16) * 0.05f,
                fz = (0 - 48) * 0.05f + t * 0.08f * 0.6f;
    return (2 * world_model::value_noise(fx, fy, fz) - 1) / 12;
  };
  const float left = push(0), right = push(1);
  ASSERT_GT(std::min(std::abs(left), std::abs(right)), 0.06f);  // three pixels at least
  // The covered x range of a pixel row at height y (camera-relative blocks).
  const auto span = [&](const std::vector<std::uint8_t>& texels, float y) {
    const auto row = std::uint32_t(std::lround((1 - y / hy) * 36 - 0.5f));
    float lo = 1e9f, hi = -1e9f;
    for (std::uint32_t col = 0; col < kWidth; ++col) {
      if (texel(texels, kWidth, col, row)[0] == 0) continue;  // the clear
      const float x = -((float(col) + 0.5f) / 64 - 1) * hx;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    return std::pair{lo, hi};
  };
  for (const bool sway : {true, false}) {
    SCOPED_TRACE(sway);
    tints_->set_tints(gpu_, sway ? materials : std::vector<orrvik_core::proto::MaterialDef>{});
    build_group();
    write_globals(front);
    const Draw draws[] = {opaque(std::span(&wall, 1), record)};
    const auto texels = render(draws, {0, 0, 0});
    const float moved_left = sway ? left : 0, moved_right = sway ? right : 0;
    // Near the top the edges follow the pushed corners; near the base they stay.
    const auto [top_lo, top_hi] = span(texels, 0.46f);
    EXPECT_NEAR(top_lo, -0.5f + 0.96f * moved_left, 0.03f);
    EXPECT_NEAR(top_hi, 0.5f + 0.96f * moved_right, 0.03f);
    const auto [base_lo, base_hi] = span(texels, -0.46f);
    EXPECT_NEAR(base_lo, -0.5f + 0.04f * moved_left, 0.03f);
    EXPECT_NEAR(base_hi, 0.5f + 0.04f * moved_right, 0.03f);
  }
}

// The height profile's antiderivative: 1 between bottom and top, thinning by e every four
// blocks outside.
float fog_profile_integral(float y, float top, float bottom) {
  constexpr float k = 4;
  if (y > top) return k * (1 - std::exp(-(y - top) / k));
  if (y >= bottom) return y - top;
  return k * std::exp((y - bottom) / k) + (bottom - top) - k;
}

TEST_F(WorldScene, PlaceFogHidesByItsAmountAlongTheRay) {
  build(kGrass, kWater);
  scene_.lighting_mode = render::kLightingClassic;
  // One fog everywhere: colour, 3 / visibility per block, its top 2.5 blocks above the camera
  // chunk's bottom (under the eye at 4, over the floor at 1), its bottom far below.
  const Rgb colour{0.9f, 0.2f, 0.6f};
  const float density = 3.0f / 24, top = 2.5f, bottom = -50, daylight = 0.7f, eye = 4;
  std::vector<std::array<float, 4>> cells;
  for (int i = 0; i < 128 * 128; ++i) {
    cells.push_back({colour[0] * density, colour[1] * density, colour[2] * density, density});
    cells.push_back({top * density, bottom * density, 0, 0});
  }
  gpu_.queue->write_buffer(*fog_, 0,
                           {reinterpret_cast<const std::uint8_t*>(cells.data()), kFogBytes});
  place_fog_ = {{{colour[0], colour[1], colour[2], density},
                 {-1024 - 8, -1024 - 8, top, eye},
                 {128, 1, daylight, bottom}}};
  write_globals(top_down());
  const std::array floor{quad(1, 3, true, 0, kSun15)};
  const Draw draws[] = {opaque(floor, kUnderCamera)};
  const auto texels = render(draws, kSky);
  // The mean density along the ray from the eye down to the floor, from the antiderivative.
  const float point = eye - 3;
  const float profile =
      (fog_profile_integral(point, top, bottom) - fog_profile_integral(eye, top, bottom)) /
      (point - eye);
  EXPECT_GT(probe_floor(texels, 1.0f, linear_rgb(kGrass), kClassicLight,
                        [&](Rgb lit, float x, float z) {
                          // The fragment's own distance, not one blended from the quad's
                          // corners (all 11.7 blocks away here).
                          const float distance = std::sqrt(x * x + 9 + z * z);
                          const float hidden =
                              1 - std::exp(-0.5f * (2 * density) * distance * profile);
                          Rgb out{};
                          for (int c = 0; c < 3; ++c) {
                            out[c] = lit[c] + (colour[c] * daylight - lit[c]) * hidden;
                          }
                          return out;
                        }),
            20);
}

}  // namespace world_render_test
}  // namespace gpu_test
