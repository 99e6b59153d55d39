// The beautiful mode's post chain on llvmpipe, small: its resources, the renderer's rebuild
// rules, and the steps' output against the arithmetic done here (the sky's stars and disc
// by depth and mark, bloom spreading, the composite's tonemap and table lookup).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/render/grading.h"
#include "client/render/post.h"
#include "client/render/rainbow.h"
#include "client/render/stars.h"
#include "client/render/uniforms.h"
#include "client/render/world_pipeline.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace post_render_test {

namespace render = client::render;
namespace graph = client::render::graph;
using render::Camera;
using render::GpuRenderer;
using Rgb = std::array<float, 3>;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr float kFar = std::numeric_limits<float>::max();
constexpr std::uint16_t kHalfQuarter = 0x3400;  // 0.25
constexpr std::uint16_t kHalfEight = 0x4800;    // 8.0

float srgb_byte(float linear) {
  const float c = std::clamp(linear, 0.0f, 1.0f);
  return 255.0f * (c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f);
}

/// Looking along +z, level.
Camera ahead() {
  return {.chunk = {0, 0, 0},
          .offset = {8, 8, 8},
          .yaw = 0,
          .pitch = 0,
          .fov_y = 1.0f,
          .near = 0.05f,
          .far = 1000};
}

/// A frame record of no fog anywhere, the sun far off to the side, no stars, no rainbow.
graph::FrameRecord plain_frame() {
  graph::FrameRecord f;
  const auto vp = render::view_projection(ahead(), kWidth, kHeight);
  f.inverse_view_projection = *client::math::inverse(vp);
  f.fog = render::place_fog::kNoFog;
  f.sky_colour = {0.42f, 0.6f, 0.83f};
  f.sun_colour = {1, 1, 1};
  f.sun_direction = {0, -1, 0};  // straight down: square to every level ray
  f.fog_far = kFar;
  f.fog_up = kFar;
  f.stars = {0, 1, 0, 1.0f / kHeight};
  return f;
}

class PostOnGpu : public Offscreen {
 protected:
  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
  }

  graph::WorldResources world() {
    return {.world_shader = render::world_shader(gpu_),
            .world_layout = render::world_bind_layout(gpu_),
            .skinned = {},
            .selection = {}};
  }

  /// A float source of the chain's size, every texel `rgba`.
  std::shared_ptr<gpu::Texture> source(std::array<float, 4> rgba) {
    auto t = gpu_.device->create_texture(
        {.label = "source",
         .width = kWidth,
         .height = kHeight,
         .format = graph::kPostFormat,
         .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding | gpu::kTextureCopyDst});
    clear(t, rgba);
    return t;
  }

  /// Clears the chain's depth to `depth`.
  void clear_depth(const graph::Post& post, float depth) {
    auto encoder = gpu_.device->create_command_encoder("depth");
    encoder.begin_render_pass(
        {.label = "depth",
         .depth = gpu::DepthAttachment{.view = post.depth(), .clear = depth}});
    gpu_.queue->submit(encoder.finish());
  }

  /// Runs `steps` and reads the last one's target.
  std::vector<std::uint8_t> run(const graph::Post& post, const std::vector<graph::Step>& steps,
                                const std::shared_ptr<gpu::Texture>& out) {
    auto encoder = gpu_.device->create_command_encoder("steps");
    for (const auto& s : steps) post.step(gpu_, encoder, s);
    gpu_.queue->submit(encoder.finish());
    return read(*out);
  }

  graph::Step step(const graph::Post& post, const char* label, std::uint32_t uniform,
                   std::shared_ptr<gpu::RenderPipeline> pipeline,
                   std::shared_ptr<gpu::TextureView> from, std::shared_ptr<gpu::TextureView> into,
                   std::shared_ptr<gpu::TextureView> bloom = nullptr) {
    (void)post;
    return {.label = label,
            .pipeline = std::move(pipeline),
            .source = std::move(from),
            .target = std::move(into),
            .fog_cells = fog_cells_,
            .star_bins = star_bins_,
            .star_list = star_list_,
            .uniform = uniform,
            .bloom = std::move(bloom)};
  }

  void SetUp() override {
    Offscreen::SetUp();
    ASSERT_NE(gpu_.device, nullptr);
    const auto storage = [&](const char* label, std::uint64_t size) {
      return gpu_.device->create_buffer(
          {.label = label, .size = size, .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
    };
    fog_cells_ = storage("fog-cells", 4096);
    star_bins_ = storage("star-bins", render::clouds::kStarBinsBytes);
    star_list_ = storage("star-list", render::clouds::kStarListBytes);
  }

  std::shared_ptr<gpu::Buffer> fog_cells_, star_bins_, star_list_;
};

TEST_F(PostOnGpu, BuildsEveryResourceAtItsSize) {
  for (const auto& [w, h, bw, bh] : {std::array<std::uint32_t, 4>{1001, 601, 500, 300},
                                     std::array<std::uint32_t, 4>{1, 1, 1, 1},
                                     std::array<std::uint32_t, 4>{0, 0, 1, 1}}) {
    SCOPED_TRACE(w);
    const auto post = graph::Post::new_(gpu_, world(), graph::request_for(0, w, h, 0));
    ASSERT_NE(post, nullptr);
    const std::uint32_t cw = std::max(w, 1u), ch = std::max(h, 1u);
    EXPECT_EQ(post->width(), cw);
    EXPECT_EQ(post->height(), ch);
    const struct {
      const graph::Target& target;
      const char* label;
      std::uint32_t width, height;
    } kTargets[] = {{post->scene(), "post-scene", cw, ch},
                    {post->fogged(), "post-fogged", cw, ch},
                    {post->bloom_a(), "post-bloom-a", bw, bh},
                    {post->bloom_b(), "post-bloom-b", bw, bh}};
    for (const auto& t : kTargets) {
      EXPECT_EQ(t.target.texture->label(), t.label);
      EXPECT_EQ(t.target.texture->width(), t.width) << t.label;
      EXPECT_EQ(t.target.texture->height(), t.height) << t.label;
      EXPECT_EQ(t.target.texture->format(), gpu::TextureFormat::Rgba16Float);
      EXPECT_EQ(t.target.texture->desc().usage,
                gpu::kTextureRenderAttachment | gpu::kTextureBinding);
      EXPECT_EQ(t.target.bytes, std::uint64_t{t.width} * t.height * 8);
    }
    EXPECT_EQ(post->depth_texture()->format(), gpu::TextureFormat::Depth32Float);
    EXPECT_EQ(post->depth_texture()->width(), cw);
    EXPECT_NE(post->depth_texture()->desc().usage & gpu::kTextureBinding, 0u);
    EXPECT_EQ(post->black_texture()->label(), "post-black");
    EXPECT_EQ(post->black_texture()->width(), 1u);
    EXPECT_EQ(post->black_texture()->format(), gpu::TextureFormat::Rgba16Float);
    const char* kUniformLabels[] = {"post-threshold-uniforms", "post-blur-h-uniforms",
                                    "post-blur-v-uniforms", "post-composite-uniforms",
                                    "post-fog-uniforms"};
    for (std::size_t i = 0; i < graph::kUniforms; ++i) {
      EXPECT_EQ(post->uniforms()[i]->label(), kUniformLabels[i]);
      EXPECT_EQ(post->uniforms()[i]->size(), 288u);
    }
    EXPECT_EQ(post->layout()->desc().label, "post-bind-layout");
    EXPECT_EQ(post->layout()->desc().entries.size(), 9u);
    EXPECT_EQ(post->sampler()->label(), "post-sampler");
    EXPECT_EQ(post->threshold()->label(), "post-threshold");
    EXPECT_EQ(post->blur()->label(), "post-blur");
    EXPECT_EQ(post->fog()->label(), "post-fog");
    EXPECT_EQ(post->composite()->label(), "post-composite");
    // Opened without a surface, the composite writes 8-bit sRGB.
    EXPECT_EQ(post->composite()->desc().targets.at(0).format, gpu::TextureFormat::Rgba8UnormSrgb);
    const auto& wp = post->world_pipelines();
    for (const auto& p : {wp.world, wp.fluid, wp.glass, wp.cutout, wp.sprite}) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->desc().targets.at(0).format, gpu::TextureFormat::Rgba16Float);
    }
    EXPECT_EQ(post->grading().texture()->label(), "grade-lut");
    EXPECT_EQ(post->grading().texture()->desc().dimension, gpu::TextureDimension::D3);
    EXPECT_EQ(post->grading().texture()->desc().depth_or_layers, 16u);
    EXPECT_FALSE(post->grading().baked());
    EXPECT_EQ(post->shadows(), nullptr);
    EXPECT_EQ(post->cascade_size(), 0u);
  }
  // With cascades the world pipelines sample them as group 1.
  const auto shadowed = graph::Post::new_(gpu_, world(), graph::request_for(1, 8, 8, 0));
  ASSERT_NE(shadowed->shadows(), nullptr);
  EXPECT_EQ(shadowed->cascade_size(), 1024u);
  EXPECT_EQ(shadowed->world_pipelines().world->desc().layout->groups().size(), 2u);
  EXPECT_EQ(shadowed->world_pipelines().fluid->desc().layout->groups().size(), 1u);
  expect_quiet();
}

TEST_F(PostOnGpu, AFailedTableWriteStillCountsAsBaked) {
  // A 2D texture of one texel cannot take the 16³ table.
  render::grade::Grading g(gpu_, gpu_.device->create_texture({.label = "too-small"}));
  EXPECT_TRUE(g.bake(gpu_, render::Grade{.tint = {1, 0.5f, 1}}));
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].operation, "Queue::write_texture");
  EXPECT_TRUE(g.baked());
  EXPECT_FALSE(g.bake(gpu_, render::Grade{.tint = {1, 0.5f, 1}}));
  EXPECT_EQ(heard_.size(), 1u);
}

// The fog step over a grey source whose mark and depth vary, then the composite: the disc,
// the stars and the rainbow show only where the depth is the clear value and the mark says
// sky.
TEST_F(PostOnGpu, OpenSkyAloneGetsTheSunsDiscTheStarsAndTheRainbow) {
  const auto post = graph::Post::new_(gpu_, world(), graph::request_for(0, kWidth, kHeight, 0));
  const auto out = target(kWidth, kHeight);
  const auto out_view = gpu_.device->create_view(out);
  const float grey = srgb_byte(0.25f);

  // A star straight ahead in every bin.
  render::clouds::BinnedStars binned;
  for (auto& b : binned.bins) b = {0, 1};
  binned.list.push_back({.direction = {0, 0, 1}, .light = 0xFFFF});
  render::clouds::upload_stars(*gpu_.queue, *star_bins_, *star_list_, binned);

  const struct {
    const char* name;
    float mark, depth;
    bool sky;
  } kPixels[] = {
      {"sky", 1, 1, true},           // open sky: the world pass drew nothing, full sky light
      {"cloud", 0, 1, false},        // the deck drew a cloud over the sky
      {"surface", 1, 0.5f, false},   // a lit surface
      {"cave sky", 1.6f, 1, true},   // a blended sky pixel raised past 1 is still sky
  };
  // The rainbow's primary band centred on pixel (64, 20), above the horizon: the antisolar
  // point lies the bow's radius below that pixel's ray.
  const auto inverse = *client::math::inverse(render::view_projection(ahead(), kWidth, kHeight));
  const auto ray_at = [&](std::uint32_t x, std::uint32_t y) {
    const float nx = (float(x) + 0.5f) / kWidth * 2 - 1;
    const float ny = 1 - (float(y) + 0.5f) / kHeight * 2;
    const auto far = client::math::mul(inverse, client::math::Vec4{nx, ny, 1, 1});
    return client::math::normalise(client::math::Vec3{far[0] / far[3], far[1] / far[3], far[2] / far[3]});
  };
  const auto d = ray_at(64, 20);
  const auto up = client::math::normalise(
      client::math::sub(client::math::Vec3{0, 1, 0}, client::math::scale(d, d[1])));
  const float radius = render::rainbow::kBands[0];
  const auto antisolar = client::math::sub(client::math::scale(d, std::cos(radius)),
                                           client::math::scale(up, std::sin(radius)));
  render::rainbow::Uniform bow;
  bow.rainbow = {antisolar[0], antisolar[1], antisolar[2], 0.25f};
  bow.rainbow_bands = render::rainbow::kBands;
  bow.rainbow_light = {0.1f, render::rainbow::kHorizonFade, 0, 0};
  const auto band = render::rainbow::rainbow_along(bow, d);
  ASSERT_GT(band[1], 0.1f);

  enum class Painted { kDisc, kStars, kRainbow };
  for (const Painted painted : {Painted::kDisc, Painted::kStars, Painted::kRainbow}) {
    graph::FrameRecord f = plain_frame();
    std::uint32_t x = kWidth / 2, y = kHeight / 2;
    if (painted == Painted::kDisc) {
      f.sun_direction = {0, 0, -1};  // the sun dead ahead
      f.disc = {1, 0, 0};
    } else if (painted == Painted::kStars) {
      f.stars = {1, 1, 0, 1.0f / kHeight};
    } else {
      f.rainbow = {bow.rainbow, bow.rainbow_bands, bow.rainbow_light};
      y = 20;
    }
    post->write_all(gpu_, f);
    for (const auto& p : kPixels) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(int(painted)));
      const auto src = source({0.25f, 0.25f, 0.25f, p.mark});
      clear_depth(*post, p.depth);
      const auto texels = run(
          *post,
          {step(*post, "post-fog", graph::kFog, post->fog(), gpu_.device->create_view(src),
                post->fogged().view),
           step(*post, "post-composite", graph::kComposite, post->composite(), post->fogged().view,
                out_view)},
          out);
      const auto at = texel(texels, kWidth, x, y);
      const auto corner = texel(texels, kWidth, 3, 3);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(corner[c], grey, 1.5f);
      if (!p.sky) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(at[c], grey, 1.5f);
      } else if (painted == Painted::kDisc) {
        // tonemap(1, 0, 0): the shoulder of 1 on red alone.
        EXPECT_NEAR(at[0], srgb_byte(render::graph::shoulder(1.0f)), 2.0f);
        EXPECT_LE(at[1], 2);
      } else if (painted == Painted::kStars) {
        EXPECT_GT(at[2], grey + 60);  // a bright blue-white star
        EXPECT_GT(at[2], at[0]);
      } else {
        const auto want = graph::tonemap({0.25f + band[0], 0.25f + band[1], 0.25f + band[2]});
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(at[c], srgb_byte(want[c]), 3.0f) << c;
      }
    }
  }
  expect_quiet();
}

// A bright square spreads through the threshold and both blurs into its neighbours; without
// the bloom input the neighbours stay black.
TEST_F(PostOnGpu, ABrightSquareBloomsIntoItsNeighbours) {
  const auto post = graph::Post::new_(gpu_, world(), graph::request_for(0, kWidth, kHeight, 0));
  post->write_all(gpu_, plain_frame());
  const auto src = source({0, 0, 0, 1});
  std::vector<std::uint16_t> spot(4 * 4 * 4, kHalfEight);
  gpu_.queue->write_texture(*src, 0, {62, 34, 0}, {4, 4, 1},
                            {reinterpret_cast<const std::uint8_t*>(spot.data()), spot.size() * 2},
                            4 * 8);
  const auto src_view = gpu_.device->create_view(src);
  const auto out = target(kWidth, kHeight);
  const auto out_view = gpu_.device->create_view(out);
  const auto composite = [&](std::shared_ptr<gpu::TextureView> bloom) {
    return step(*post, "post-composite", graph::kComposite, post->composite(), src_view, out_view,
                std::move(bloom));
  };
  const auto bloomed = run(
      *post,
      {step(*post, "post-threshold", graph::kThreshold, post->threshold(), src_view,
            post->bloom_a().view),
       step(*post, "post-blur-h", graph::kBlurH, post->blur(), post->bloom_a().view,
            post->bloom_b().view),
       step(*post, "post-blur-v", graph::kBlurV, post->blur(), post->bloom_b().view,
            post->bloom_a().view),
       composite(post->bloom_a().view)},
      out);
  const auto plain = run(*post, {composite(nullptr)}, out);
  const auto centre = texel(bloomed, kWidth, 63, 35);
  EXPECT_GE(centre[0], 250);
  for (const auto& [x, y] : {std::array<std::uint32_t, 2>{68, 35}, {63, 40}, {57, 35}}) {
    SCOPED_TRACE(x * 100 + y);
    EXPECT_GT(texel(bloomed, kWidth, x, y)[1], 20);
    EXPECT_EQ(texel(plain, kWidth, x, y)[1], 0);
  }
  EXPECT_EQ(texel(bloomed, kWidth, 10, 10)[1], 0);  // beyond the blur's reach
  expect_quiet();
}

// The composite on a uniform grey: the table of a grade that differs from the neutral one
// only in exposure is the identity, so the lookup leaves the tonemapped grey; a tint shows.
TEST_F(PostOnGpu, TheCompositeLooksTheTonemappedColourUpInTheTable) {
  const auto post = graph::Post::new_(gpu_, world(), graph::request_for(0, kWidth, kHeight, 0));
  const auto src = source({0.25f, 0.25f, 0.25f, 1});
  const auto out = target(kWidth, kHeight);
  const struct {
    render::Grade grade;
    Rgb want;
  } kCases[] = {
      {{.exposure = 2.0f}, {0.5f, 0.5f, 0.5f}},
      {{.exposure = 4.0f}, {graph::shoulder(1.0f), graph::shoulder(1.0f), graph::shoulder(1.0f)}},
      {{.exposure = 2.0f, .tint = {0.5f, 1, 1}}, {0.25f, 0.5f, 0.5f}},
      {{}, {0.25f, 0.25f, 0.25f}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.grade.exposure * 10 + c.grade.tint[0]);
    graph::FrameRecord f = plain_frame();
    f.grade = c.grade;
    post->grading().bake(gpu_, c.grade);
    post->write_all(gpu_, f);
    const auto texels =
        run(*post,
            {step(*post, "post-composite", graph::kComposite, post->composite(),
                  gpu_.device->create_view(src), gpu_.device->create_view(out))},
            out);
    const auto t = texel(texels, kWidth, 40, 20);
    // Within a few steps: the table's own rounding, then the trilinear sample's.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], srgb_byte(c.want[i]), 3.0f) << i;
  }
  expect_quiet();
}

class TextureFrame {
 public:
  TextureFrame(const Gpu& gpu, std::uint32_t width, std::uint32_t height)
      : texture(gpu.device->create_texture(
            {.label = "frame",
             .width = width,
             .height = height,
             .format = gpu::TextureFormat::Rgba8UnormSrgb,
             .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding |
                      gpu::kTextureCopySrc})),
        view(gpu.device->create_view(texture)) {}
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<gpu::TextureView> view;
};

// The frame keeps the chain while its size and cascades fit, and makes it again when not.
TEST_F(PostOnGpu, TheFrameRebuildsTheChainBySizeAndShadowQuality) {
  GpuRenderer r(gpu_, 0, 16, 16);
  r.look.lighting_mode = render::kLightingBeautiful;
  r.look.shadow_quality = 0;
  const TextureFrame small(gpu_, 16, 16), wide(gpu_, 32, 16);
  r.render_into(small.view, ahead(), 16, 16);
  ASSERT_TRUE(r.has_post());
  // Holding the last chain's scene keeps its texture alive: a new chain's is another object.
  auto held = r.post()->scene().texture;
  const auto rebuilt = [&]() {
    const bool changed = r.post() != nullptr && r.post()->scene().texture != held;
    if (r.post() != nullptr) held = r.post()->scene().texture;
    return changed;
  };
  r.render_into(small.view, ahead(), 16, 16);
  EXPECT_FALSE(rebuilt());
  EXPECT_TRUE(r.post()->grading().baked());

  r.render_into(wide.view, ahead(), 32, 16);
  EXPECT_TRUE(rebuilt());
  EXPECT_EQ(r.post()->width(), 32u);

  const struct {
    std::uint8_t quality;
    std::uint32_t size;  // of the cascades, 0 for none
  } kQualities[] = {{1, 1024}, {2, 2048}, {2, 2048}, {0, 0}, {0, 0}};
  std::uint32_t last = 0;
  for (const auto& q : kQualities) {
    SCOPED_TRACE(int(q.quality));
    r.look.shadow_quality = q.quality;
    r.render_into(wide.view, ahead(), 32, 16);
    EXPECT_EQ(rebuilt(), q.size != last);
    EXPECT_EQ(r.post()->cascade_size(), q.size);
    EXPECT_EQ(r.post()->shadows() != nullptr, q.size != 0);
    last = q.size;
  }

  // An empty frame drops the chain and draws straight into the target.
  r.render_into(wide.view, ahead(), 0, 0);
  EXPECT_FALSE(r.has_post());
  EXPECT_EQ(r.depth_size(), (std::array<std::uint32_t, 2>{32, 16}));
  r.render_into(wide.view, ahead(), 32, 16);
  EXPECT_TRUE(r.has_post());
  // The overlay's figure: scene and fogged at 32 × 16 and the two bloom targets at 16 × 8,
  // 8 bytes a texel; the 16³ grading table at 4 bytes an entry; at low shadow quality the
  // three 1024² cascade layers at 4 bytes a texel.
  constexpr std::uint64_t kTargets = 2 * 32 * 16 * 8 + 2 * 16 * 8 * 8;
  EXPECT_EQ(r.vram().post, kTargets + 16384);
  r.look.shadow_quality = 1;
  r.render_into(wide.view, ahead(), 32, 16);
  EXPECT_EQ(r.vram().post, kTargets + 1024ull * 1024 * 12 + 16384);
  r.look.shadow_quality = 0;
  r.look.lighting_mode = render::kLightingClassic;
  r.render_into(wide.view, ahead(), 32, 16);
  EXPECT_FALSE(r.has_post());
  EXPECT_EQ(r.vram().post, 0u);
  r.look.lighting_mode = render::kLightingBeautiful;
  r.render_into(wide.view, ahead(), 32, 16);
  r.drop_post();
  EXPECT_FALSE(r.has_post());
  expect_quiet();
}

// Particles and lightning as the chain sees them.
class Air final : public graph::AirAfterFog {
 public:
  bool any = true;
  mutable int drawn = 0;
  bool air_any() const override { return any; }
  void air_draw(gpu::RenderPass& /*pass*/) const override { ++drawn; }
};

// A whole frame of an empty world in the beautiful mode: the sky comes out exposed and
// tonemapped, through the chain's passes in order.
TEST_F(PostOnGpu, AnEmptyWorldsSkyComesOutTonemappedInTheChainsOrder) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  r.look.lighting_mode = render::kLightingBeautiful;
  r.look.shadow_quality = 0;
  Air air;
  r.air_after_fog.push_back(&air);
  const TextureFrame frame(gpu_, kWidth, kHeight);
  for (const float exposure : {1.0f, 1.5f}) {
    SCOPED_TRACE(exposure);
    r.look.sky.grade = render::Grade{.exposure = exposure};
    r.render_into(frame.view, ahead(), kWidth, kHeight);
    const auto want = graph::tonemap({render::kClearColour[0] * exposure,
                                      render::kClearColour[1] * exposure,
                                      render::kClearColour[2] * exposure});
    const auto texels = read(*frame.texture);
    // Below the horizon: the deck paints the sky there in the horizon's colour, the clear
    // colour (above it, a gradient towards the zenith).
    for (const auto& [x, y] : {std::array<std::uint32_t, 2>{5, 40}, {64, 50}, {120, 70}}) {
      const auto t = texel(texels, kWidth, x, y);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(t[c], srgb_byte(want[c]), 3.0f) << x << " " << c;
    }
  }
  EXPECT_EQ(air.drawn, 2);
  const auto passes = gpu_.queue->last_submitted();
  // The first-person hands come last, after the chain.
  const std::vector<std::string> tail(passes.end() - 8, passes.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"world", "post-fog", "air-after-fog", "post-threshold",
                                            "post-blur-h", "post-blur-v", "post-composite",
                                            "viewmodel"}));
  // Nothing in the air: no pass for it.
  air.any = false;
  r.render_into(frame.view, ahead(), kWidth, kHeight);
  const auto without = gpu_.queue->last_submitted();
  EXPECT_EQ(std::count(without.begin(), without.end(), "air-after-fog"), 0);
  EXPECT_EQ(air.drawn, 2);

  // At 0 × 0 the world pass draws the clear colour straight into the frame, untonemapped.
  r.render_into(frame.view, ahead(), 0, 0);
  const auto direct = texel(read(*frame.texture), kWidth, 64, 36);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(direct[c], srgb_byte(render::kClearColour[c]), 1.5f);
  expect_quiet();
}


// A lake seen from above in the beautiful mode: the water writes its depth into the chain's
// depth, so the fog step fogs the water pixel at the surface's distance, not at the distance
// of the bed behind it (which lies past the fog's reach and would come out as sky).
TEST_F(PostOnGpu, WaterIsFoggedAtItsOwnDistanceNotAtTheBedsBehindIt) {
  namespace mesher = client::mesher;
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  const std::array<std::optional<client::texture::Image>, 2> slots{
      client::texture::Image::solid(16, 16, {200, 200, 200, 255}),
      client::texture::Image::solid(16, 16, {40, 90, 200, 255})};
  r.set_atlas(client::texture::Atlas::build(slots));
  const auto lit = [](mesher::Quad q) {
    q.light = {0xF000, 0xF000, 0xF000, 0xF000};
    q.occlusion = {3, 3, 3, 3};
    return q;
  };
  mesher::Mesh mesh;
  // The bed a third of a block up, the surface at 14 blocks (cell plane 42).
  mesh.opaque.push_back(lit({.axis = 1, .u_size = 48, .v_size = 48, .positive = 1}));
  const std::array surface{
      lit({.material = 1, .axis = 1, .slice = 41, .u_size = 48, .v_size = 48, .positive = 1})};
  for (const auto& v : mesher::Mesh::buffers_of(surface)) {
    mesh.fluid.push_back({v.packed & ~(1u << 31), v.material, 0});
  }
  r.set_chunk({0, 0, 0}, mesh);
  r.look.lighting_mode = render::kLightingBeautiful;
  r.look.shadow_quality = 0;
  r.look.sky.light_direction = {0, -1, 0};
  r.look.sky.sun_direction = {0, -1, 0};
  r.look.sky.intensity = 1;
  r.look.sky.sun_colour = {1, 1, 1};
  r.look.fog_colour = {0.42f, 0.6f, 0.83f};
  r.look.cave_fog_colour = r.look.fog_colour;  // one fog colour whatever the sky light
  r.look.fog = 2;
  r.look.fog_horizontal = 1000;
  r.look.fog_vertical = 8;  // the bed, 15 blocks down, lies past the fog's reach
  // 1.5 blocks over the surface, looking down.
  const Camera camera{.chunk = {0, 0, 0},
                      .offset = {8, 15.5f, 8},
                      .yaw = 0,
                      .pitch = -1.5f,
                      .fov_y = 1.0f,
                      .near = 0.05f,
                      .far = 1000};
  const TextureFrame frame(gpu_, kWidth, kHeight);
  r.render_into(frame.view, camera, kWidth, kHeight);
  expect_quiet();
  ASSERT_TRUE(r.has_post());
  EXPECT_TRUE(r.post()->world_pipelines().fluid->desc().depth->write);
  const auto half = [&](const graph::Target& t, std::uint32_t x, std::uint32_t y) {
    auto texels = gpu_.queue->read_texture(*t.texture);
    EXPECT_TRUE(texels) << texels.error();
    std::array<float, 4> out{};
    if (!texels) return out;
    const std::size_t at = (std::size_t{y} * kWidth + x) * 4;
    for (std::size_t c = 0; c < 4; ++c) {
      std::uint16_t h = 0;
      std::memcpy(&h, texels->data() + (at + c) * 2, 2);
      out[c] = half_to_float(h);
    }
    return out;
  };
  // Every probe looks at the water: the ray meets the surface 1.5 blocks below the eye, a
  // haze of (1.5 / 8)², and the sideways reach is nothing against 1000 blocks.
  const float haze = (1.5f / 8) * (1.5f / 8);
  for (const auto& [x, y] : {std::array<std::uint32_t, 2>{64, 36}, {20, 15}, {110, 60}}) {
    SCOPED_TRACE(x * 100 + y);
    const auto scene = half(r.post()->scene(), x, y);
    const auto fogged = half(r.post()->fogged(), x, y);
    ASSERT_GE(scene[3], 0.99f) << "the water pixel is marked as lit surface, not cloud";
    for (std::size_t c = 0; c < 3; ++c) {
      const float want = scene[c] + (r.look.fog_colour[c] - scene[c]) * haze;
      EXPECT_NEAR(fogged[c], want, 0.01f) << c;
      EXPECT_GT(std::abs(fogged[c] - r.look.fog_colour[c]), 0.1f) << c;
    }
  }
}

}  // namespace post_render_test
}  // namespace gpu_test
