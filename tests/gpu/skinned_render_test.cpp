// Skinned figures on llvmpipe: the buffers growing with the frame's figures, skins set before
// or after their model, the instanced draw's count, hostile models, and the humanoid drawn
// where projecting its mesh on the processor puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/render/skinned.h"
#include "client/render/uniforms.h"
#include "client/texture/atlas.h"
#include "core/model/humanoid.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace skinned_render_test {

namespace render = client::render;
namespace skinned = client::render::skinned;
namespace model = orrvik_core::model;
using client::render::Camera;
using client::render::GpuRenderer;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;

/// `n` root joints, each one cell above the last.
model::Model chain(std::size_t n) {
  // Joint 0 is the root and each later joint hangs from the one before, so the offsets add up:
  // joint 4 rests 5 cells high. The parent index is a byte, which limits n to 256. There are no
  // vertices, as only the number of joints matters to the buffer sizes.
  model::Model m;
  for (std::size_t i = 0; i < n; ++i) {
    model::Joint j;
    j.name = std::to_string(i);
    j.rest.translation = {0, 1, 0};
    if (i > 0) j.parent = static_cast<std::uint8_t>(i - 1);
    m.skin.joints.push_back(j);
  }
  return m;
}

/// One triangle facing +z.
model::Model triangle() {
  model::Model m;
  // Seen from +z the corners run counter-clockwise. The corner at x = 1 also shows the scale given
  // to a model, since it moves to x = 2 at scale 2.
  m.vertices = {{.position = {0, 0, 0}}, {.position = {1, 0, 0}}, {.position = {0, 1, 0}}};
  m.indices = {0, 1, 2};
  return m;
}

// Yaw 0 looks along +z, so figures with a positive z are in front of this camera and those with a
// negative z behind it.
Camera ahead() {
  return {.chunk = {0, 0, 0},
          .offset = {8, 8, 8},
          .yaw = 0,
          .pitch = 0,
          .fov_y = 1.2f,
          .near = 0.05f,
          .far = 1000};
}

class SkinnedOnGpu : public Offscreen {
 protected:
  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
    // Clearing after the report makes each call answer only for what was heard since the last one.
    heard_.clear();
  }

  /// The draws a pass with `draw` records, as (index count, instances).
  std::vector<std::array<std::uint32_t, 2>> draws_of(GpuRenderer& r, auto draw) {
    auto colour = target(kWidth, kHeight);
    auto depth = gpu_.device->create_texture({.label = "depth",
                                              .width = kWidth,
                                              .height = kHeight,
                                              .format = gpu::TextureFormat::Depth32Float,
                                              .usage = gpu::kTextureRenderAttachment});
    auto encoder = gpu_.device->create_command_encoder("draws");
    {
      auto pass = encoder.begin_render_pass(
          {.label = "draws",
           .colors = {{.view = gpu_.device->create_view(colour)}},
           .depth = gpu::DepthAttachment{.view = gpu_.device->create_view(depth)}});
      // The bodies' pipeline and the world's bind group are set here because a Skinned does not
      // own them; the callback adds only its own draw.
      pass.set_pipeline(r.bodies().pipeline());
      pass.set_bind_group(0, r.world_bind_group());
      draw(pass);
    }
    auto buffer = encoder.finish();
    std::vector<std::array<std::uint32_t, 2>> out;
    // The commands are read before the buffer is moved into the queue. It is still submitted
    // afterwards, so the recorded draw is also run by the device and not merely counted.
    for (const auto& c : buffer.commands) {
      if (const auto* d = std::get_if<gpu::command::DrawIndexed>(&c)) {
        out.push_back({d->count, d->instances});
      }
    }
    gpu_.queue->submit(std::move(buffer));
    return out;
  }

  /// The smallest box holding every texel that differs from the world pass's clear.
  static std::array<int, 4> drawn_box(const std::vector<std::uint8_t>& texels,
                                      const std::vector<std::uint8_t>& clear) {
    // The box starts inside out, with the minimum at the frame's size and the maximum at −1. If no
    // texel differs it stays so, and the tests read a right edge of −1 as nothing drawn.
    std::array<int, 4> box{int(kWidth), int(kHeight), -1, -1};
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const auto a = texel(texels, kWidth, x, y);
        const auto b = texel(clear, kWidth, x, y);
        bool differs = false;
        // Alpha is ignored, and a channel must differ by more than 2 so that rounding does not
        // count as drawing. The bytes are promoted to int before the subtraction, so the
        // difference can go negative without wrapping.
        for (int c = 0; c < 3; ++c) differs = differs || std::abs(a[c] - b[c]) > 2;
        if (!differs) continue;
        box = {std::min(box[0], int(x)), std::min(box[1], int(y)), std::max(box[2], int(x)),
               std::max(box[3], int(y))};
      }
    }
    return box;
  }

  std::vector<std::uint8_t> frame_of(GpuRenderer& r, const Camera& camera) {
    auto frame = target(kWidth, kHeight);
    r.render_into(gpu_.device->create_view(frame), camera, kWidth, kHeight);
    return read(*frame);
  }
};

TEST_F(SkinnedOnGpu, TheRendererBuildsTheHumanoidAndItsPipeline) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  expect_quiet();
  const auto& h = r.bodies().humanoid();
  EXPECT_NE(r.bodies().pipeline(), nullptr);
  // There is no shadow pipeline yet, since no frame has asked for cascades.
  EXPECT_EQ(r.bodies().shadow(), nullptr);
  EXPECT_EQ(h.index_count(), model::humanoid::humanoid().indices.size());
  EXPECT_EQ(h.instance_capacity(), 256u);
  EXPECT_EQ(h.palette_capacity(), 6'144u);
  EXPECT_EQ(h.instances()->label(), "skinned-instances");
  // An instance is four groups of four floats (offset, placement, light and tint), which makes 64
  // bytes. A palette matrix also takes 64.
  EXPECT_EQ(h.instances()->size(), 256u * 64);
  EXPECT_EQ(h.palette()->size(), 6'144u * 64);
  EXPECT_EQ(h.prepared(), 0u);
  EXPECT_FALSE(r.any_figure());
}

TEST_F(SkinnedOnGpu, BuffersGrowToThePowerOfTwoAndThePaletteIsRebound) {
  skinned::Skinned one(gpu_, chain(1));
  // One figure more than the initial 256 is the smallest crowd that forces growth, and the
  // capacity goes to the next power of two, 512.
  const std::vector<skinned::Figure> crowd(257);
  one.prepare(gpu_, crowd);
  EXPECT_EQ(one.instance_capacity(), 512u);
  EXPECT_EQ(one.instances()->size(), 512u * 64);
  EXPECT_EQ(one.palette_capacity(), 6'144u);  // 257 matrices fit
  EXPECT_EQ(one.prepared(), 257u);
  // Fewer figures later keep the grown buffer.
  one.prepare(gpu_, std::span(crowd).first(3));
  EXPECT_EQ(one.instance_capacity(), 512u);
  EXPECT_EQ(one.prepared(), 3u);

  // 1,229 figures of five joints need 6,145 matrices.
  skinned::Skinned five(gpu_, chain(5));
  // Both handles are taken before the growth. A bind group names a particular buffer, so when the
  // palette's buffer is replaced the group has to be replaced with it, or draws would go on
  // reading the old matrices.
  const auto group = five.palette_group();
  const auto buffer = five.palette();
  // 1,229 × 5 = 6,145 is one past the palette's 6,144, so it grows to 8,192. The instances grow
  // separately, from 256 to 2,048.
  five.prepare(gpu_, std::vector<skinned::Figure>(1'229));
  EXPECT_EQ(five.palette_capacity(), 8'192u);
  EXPECT_EQ(five.palette()->size(), 8'192u * 64);
  EXPECT_NE(five.palette(), buffer);
  EXPECT_NE(five.palette_group(), group);
  EXPECT_EQ(five.instance_capacity(), 2'048u);
  // Each figure's first matrix follows the last figure's five.
  const auto staged = five.last_instances();
  ASSERT_EQ(staged.size(), 1'229u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(staged[0].placement[1]), 0u);
  // The index of the first matrix travels as raw bits in a float lane, so it must be read back
  // with a bit cast and not a conversion. The last figure starts at 1,228 × 5 = 6,140.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(staged[1'228].placement[1]), 6'140u);
  expect_quiet();
}

TEST_F(SkinnedOnGpu, InstancesCarryTheFigure) {
  skinned::Skinned h(gpu_, model::humanoid::humanoid());
  const skinned::Figure a{.light = {1, 0.5f, 0.25f, 0},
                          .position = {1, 2, 3},
                          .yaw = 0.5f,
                          .tilt = -0.25f,
                          .half_height = 2.7f,
                          .tint = {0.5f, 0.75f, 1}};
  // The figure is passed twice because the first one's matrices start at 0, which a lane never
  // written could also hold. The second starts at 11, the humanoid's number of joints.
  h.prepare(gpu_, std::vector{a, a});
  const auto staged = h.last_instances();
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[1].offset, (std::array<float, 4>{1, 2, 3, 0}));
  EXPECT_EQ(staged[1].placement[0], 0.5f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(staged[1].placement[1]), 11u);
  EXPECT_EQ(staged[1].placement[2], -0.25f);
  EXPECT_EQ(staged[1].placement[3], 2.7f);
  EXPECT_EQ(staged[1].light, a.light);
  // The figure's tint has three components; the fourth is filled with 1.
  EXPECT_EQ(staged[1].tint, (std::array<float, 4>{0.5f, 0.75f, 1, 1}));
}

TEST_F(SkinnedOnGpu, DrawFirstClampsToThePreparedCount) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  skinned::Skinned h(gpu_, model::humanoid::humanoid());
  h.prepare(gpu_, std::vector<skinned::Figure>(3));
  const std::uint32_t indices = h.index_count();
  // The number asked for is only an upper limit: 100 asked with 3 prepared draws 3, and 2 asked
  // draws 2.
  EXPECT_EQ(draws_of(r, [&](gpu::RenderPass& pass) { h.draw_first(pass, 100); }),
            (std::vector<std::array<std::uint32_t, 2>>{{indices, 3}}));
  EXPECT_EQ(draws_of(r, [&](gpu::RenderPass& pass) { h.draw_first(pass, 2); }),
            (std::vector<std::array<std::uint32_t, 2>>{{indices, 2}}));
  // A count of zero records no command at all, rather than a draw with no instances. Preparing an
  // empty crowd resets the count, so the following draw is left out as well.
  EXPECT_TRUE(draws_of(r, [&](gpu::RenderPass& pass) { h.draw_first(pass, 0); }).empty());
  h.prepare(gpu_, {});
  EXPECT_TRUE(draws_of(r, [&](gpu::RenderPass& pass) { h.draw_first(pass, 5); }).empty());
  expect_quiet();
}

TEST_F(SkinnedOnGpu, ModelsComeAndGoWithTheirTexturesInEitherOrder) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  const auto red = std::make_shared<const client::texture::Image>(
      client::texture::Image::solid(2, 2, {255, 0, 0, 255}));
  // The texture arrives before any model of that name, so the renderer has to remember it and
  // apply it when the model is added.
  r.set_model_texture("mod:early", red);
  r.add_model("mod:early", std::make_shared<const model::Model>(triangle()), 1);
  r.add_model("mod:late", std::make_shared<const model::Model>(triangle()), 2);
  ASSERT_TRUE(r.has_model("mod:early"));
  ASSERT_TRUE(r.has_model("mod:late"));
  EXPECT_FALSE(r.has_model("mod:none"));
  // This reference is used to the end of the test, through replacing and clearing, so it relies on
  // the bodies keeping the same map object. Entries are looked up afresh each time because they do
  // not outlive a replacement.
  const auto& models = r.bodies().models();
  // The stored texture came with the model; the late one still has the 1 × 1 white skin.
  const auto early_skin = models.at("mod:early").texture_group();
  EXPECT_EQ(models.at("mod:late").model().vertices[1].position, (std::array<float, 3>{2, 0, 0}));

  // Returns the id held by the group's first entry of kind 2, or 0 if there is none. A changed id
  // shows that the group was rebuilt around another resource, even where the sizes alone would not
  // tell.
  const auto skin_side = [&](const std::string& name) {
    const auto& ops = models.at(name).texture_group()->ops();
    for (const auto& op : ops) {
      if (op.kind == 2) return op.id;
    }
    return 0u;
  };
  using Side = std::array<std::uint32_t, 2>;
  EXPECT_EQ(models.at("mod:early").skin()->size(), (Side{2, 2}));
  EXPECT_EQ(models.at("mod:late").skin()->size(), (Side{1, 1}));
  EXPECT_EQ(models.at("mod:early").skin()->texture()->label(), "skinned-skin");
  EXPECT_NE(skin_side("mod:early"), 0u);
  const auto late_before = skin_side("mod:late");
  r.set_model_texture("mod:late", red);
  EXPECT_NE(skin_side("mod:late"), late_before);
  // One image named by two models is uploaded once.
  EXPECT_EQ(models.at("mod:late").skin(), models.at("mod:early").skin());
  EXPECT_EQ(models.at("mod:late").skin()->size(), (Side{2, 2}));
  // Giving the late model its texture must leave the early model's group alone, which the handle
  // taken before the change proves.
  EXPECT_EQ(models.at("mod:early").texture_group(), early_skin);

  // A model replaced under its name keeps the stored texture.
  r.add_model("mod:late", std::make_shared<const model::Model>(triangle()), 1);
  EXPECT_EQ(models.at("mod:late").skin()->size(), (Side{2, 2}));
  EXPECT_EQ(models.at("mod:late").model().vertices[1].position, (std::array<float, 3>{1, 0, 0}));

  r.clear_models();
  EXPECT_FALSE(r.has_model("mod:early"));
  EXPECT_TRUE(r.bodies().models().empty());
  // The textures went too: a model pushed again starts white.
  r.add_model("mod:early", std::make_shared<const model::Model>(triangle()), 1);
  EXPECT_TRUE(r.has_model("mod:early"));
  EXPECT_EQ(models.at("mod:early").skin()->size(), (Side{1, 1}));
  expect_quiet();
}

TEST_F(SkinnedOnGpu, HostileModelsDrawLessAndNeverFault) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  model::Model broken = triangle();
  // Only the first triangle survives. The second names vertex 7 of 3, and the last two indices do
  // not make a triangle, so 3 of the 8 remain.
  broken.indices = {0, 1, 2, 0, 7, 2, 1, 2};   // a corner past the vertices, a loose pair
  broken.vertices[0].joints = {200, 9, 0, 0};  // joints the model lacks
  broken.vertices[0].weights = {0.5f, 0.5f, 0, 0};
  r.add_model("mod:broken", std::make_shared<const model::Model>(broken), 1);
  EXPECT_EQ(r.bodies().models().at("mod:broken").index_count(), 3u);
  r.add_model("mod:empty", std::make_shared<const model::Model>(model::Model{}), 1);
  EXPECT_EQ(r.bodies().models().at("mod:empty").index_count(), 0u);
  // A texture whose pixels fall short is refused by the upload, not read past.
  client::texture::Image short_image{.width = 4, .height = 4, .pixels = {1, 2, 3}};
  r.set_model_texture("mod:broken", std::make_shared<const client::texture::Image>(short_image));
  client::texture::Image empty_image{};
  r.set_model_texture("mod:empty", std::make_shared<const client::texture::Image>(empty_image));
  // Messages from the uploads above are expected and dropped here, so the check at the end speaks
  // only for drawing the models.
  heard_.clear();

  for (const char* name : {"mod:broken", "mod:empty"}) {
    r.figures.by_model[name] = {{.position = {0, -1, 4}, .tint = {1, 1, 1}, .gait = 3}};
  }
  // Figures may name a model that was never added; the frame has to pass over them without a
  // message.
  r.figures.by_model["mod:unknown"] = {{.position = {0, -1, 4}}};
  const auto texels = frame_of(r, ahead());
  EXPECT_EQ(texels.size(), std::size_t{kWidth} * kHeight * 4);
  EXPECT_EQ(r.bodies().models().at("mod:broken").prepared(), 1u);
  EXPECT_TRUE(r.any_figure());
  expect_quiet();
}

// The humanoid's bind mesh placed as the shader places it (pitch about the pivot, cells to
// blocks, yaw, offset) and projected: the screen box it covers, in texel columns and rows.
std::array<int, 4> projected_box(const model::Model& m, const skinned::Figure& f,
                                 const render::Mat4& vp) {
  // The limits start reversed so that the first vertex sets all four. Each vertex must lie in
  // front of the camera, because the division by w below would mirror a point behind it.
  double lo_x = 1e9, lo_y = 1e9, hi_x = -1e9, hi_y = -1e9;
  const double pc = std::cos(f.tilt), ps = std::sin(f.tilt);
  const double yc = std::cos(f.yaw), ys = std::sin(f.yaw);
  for (const auto& v : m.vertices) {
    // The height is measured from the pivot before the pitch and put back after it, still in
    // cells, and only then divided by 3. A vertex on the pivot at 2.7 cells thus ends at 0.9
    // blocks whatever the tilt. No joint is applied, so this matches the drawing only for a figure
    // at rest.
    double x = v.position[0], y = v.position[1] - f.half_height, z = v.position[2];
    const double y1 = y * pc + z * ps, z1 = -y * ps + z * pc;
    y = (y1 + f.half_height) / 3, z = z1 / 3, x /= 3;
    // The figure's position is already relative to the camera, as the view projection expects, so
    // no camera offset is subtracted here.
    const double wx = x * yc + z * ys + f.position[0], wy = y + f.position[1];
    const double wz = -x * ys + z * yc + f.position[2];
    std::array<double, 4> clip{};
    // The matrix is stored by columns: x, y and z take elements r, 4 + r and 8 + r, and the
    // translation is at 12 + r.
    for (int r = 0; r < 4; ++r) clip[r] = vp[r] * wx + vp[4 + r] * wy + vp[8 + r] * wz + vp[12 + r];
    const double sx = (clip[0] / clip[3] * 0.5 + 0.5) * kWidth;
    const double sy = (0.5 - clip[1] / clip[3] * 0.5) * kHeight;
    lo_x = std::min(lo_x, sx), hi_x = std::max(hi_x, sx);
    lo_y = std::min(lo_y, sy), hi_y = std::max(hi_y, sy);
  }
  return {int(std::floor(lo_x)), int(std::floor(lo_y)), int(std::floor(hi_x)),
          int(std::floor(hi_y))};
}

TEST_F(SkinnedOnGpu, TheHumanoidAtRestCoversItsProjectedMesh) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  // The last humanoid would otherwise count as the viewer's own body, which first person leaves
  // out of the picture, and this figure is the only one.
  r.look.own_figure_last = false;
  const Camera camera = ahead();
  const auto clear = frame_of(r, camera);
  const skinned::Figure figure{.light = {1, 0, 0, 0},
                               .position = {0.3f, -1.2f, 4.5f},
                               .yaw = 0.6f,
                               .tilt = 0.3f,
                               .half_height = 2.7f,
                               .tint = {1, 1, 1}};
  r.figures.humanoids = {figure};
  const auto texels = frame_of(r, camera);
  expect_quiet();
  EXPECT_EQ(r.bodies().humanoid().prepared(), 1u);
  const auto drawn = drawn_box(texels, clear);
  const auto want = projected_box(model::humanoid::humanoid(), figure,
                                  render::view_projection(camera, kWidth, kHeight));
  ASSERT_GE(drawn[2], 0) << "nothing drawn";
  // One texel of slack on each edge allows for the rasteriser, which covers a texel by its centre
  // while the projected box is taken from the vertices themselves.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(drawn[i], want[i], 1) << "edge " << i;
}

TEST_F(SkinnedOnGpu, FiguresOutOfViewAreCulledButTheOwnBodyIsKept) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  const skinned::Figure behind{.position = {0, -1, -40}, .tint = {1, 1, 1}};
  const skinned::Figure ahead_of{.position = {0, -1, 6}, .tint = {1, 1, 1}};
  // Two figures are out of view but only the last can be the own body. With the flag set, the one
  // ahead and the last are prepared; without it, only the one ahead is.
  r.figures.humanoids = {behind, ahead_of, behind};
  r.look.own_figure_last = true;
  frame_of(r, ahead());
  EXPECT_EQ(r.bodies().humanoid().prepared(), 2u);  // the own body is never culled
  r.look.own_figure_last = false;
  frame_of(r, ahead());
  EXPECT_EQ(r.bodies().humanoid().prepared(), 1u);
  // A model's figures are culled by its own radius.
  r.add_model("mod:tall", std::make_shared<const model::Model>(triangle()),
              30);  // 30 cells: a radius of 16 blocks
  r.figures.humanoids.clear();
  // Both figures stand behind the camera. With a radius of 16 the one 12 blocks back still reaches
  // past the camera and is kept, while the one 40 blocks back ends 24 blocks short of it and is
  // culled.
  r.figures.by_model["mod:tall"] = {{.position = {0, 0, -12}}, {.position = {0, 0, -40}}};
  frame_of(r, ahead());
  EXPECT_EQ(r.bodies().models().at("mod:tall").prepared(), 1u);
  EXPECT_FLOAT_EQ(r.bodies().models().at("mod:tall").radius(), 16.0f);
  expect_quiet();
}

TEST_F(SkinnedOnGpu, FirstPersonLeavesTheOwnBodyOutOfTheWorldPass) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  const Camera camera = ahead();
  const auto clear = frame_of(r, camera);
  r.figures.humanoids = {{.light = {1, 0, 0, 0}, .position = {0, -1.5f, 4}, .tint = {1, 1, 1}}};
  r.look.own_figure_last = true;
  r.look.third_person = false;
  EXPECT_EQ(drawn_box(frame_of(r, camera), clear)[2], -1);
  // The own body still counts as a figure although the world pass leaves it out.
  EXPECT_TRUE(r.any_figure());
  r.look.third_person = true;
  EXPECT_GE(drawn_box(frame_of(r, camera), clear)[2], 0);
  // Another humanoid before it is drawn in first person too.
  r.look.third_person = false;
  // It is inserted at the front so that the own body stays last; appended, it would itself be
  // taken for the own body and left out.
  r.figures.humanoids.insert(r.figures.humanoids.begin(),
                             {.light = {1, 0, 0, 0}, .position = {0, -1.5f, 4}, .tint = {1, 1, 1}});
  EXPECT_GE(drawn_box(frame_of(r, camera), clear)[2], 0);
  expect_quiet();
}

// The pixel where a point (blocks, chunk 0) lands, row 0 on top.
std::array<std::uint32_t, 2> pixel_of(const Camera& camera, render::Vec3 at) {
  const auto vp = render::view_projection(camera, kWidth, kHeight);
  std::array<float, 4> clip{};
  for (int r = 0; r < 4; ++r) {
    // The camera's offset is subtracted inside the product because the view projection is relative
    // to it. As the result is truncated to unsigned, the point must be in front of the camera and
    // inside the frame.
    clip[r] = vp[r] * (at[0] - camera.offset[0]) + vp[4 + r] * (at[1] - camera.offset[1]) +
              vp[8 + r] * (at[2] - camera.offset[2]) + vp[12 + r];
  }
  return {std::uint32_t((clip[0] / clip[3] * 0.5f + 0.5f) * kWidth),
          std::uint32_t((0.5f - clip[1] / clip[3] * 0.5f) * kHeight)};
}

float luma(std::array<std::uint8_t, 4> t) {
  return 0.2126f * t[0] + 0.7152f * t[1] + 0.0722f * t[2];
}

TEST_F(SkinnedOnGpu, InFirstPersonTheOwnBodyCastsItsShadowButIsNotDrawn) {
  // A sunlit floor over chunk 0, the sun straight overhead, the beautiful mode with cascades;
  // the body stands at (8, 8) and is seen from behind and above.
  constexpr float kFloor = 1.0f / 3;
  client::mesher::Mesh floor;
  floor.opaque.push_back({.light = {0xF000, 0xF000, 0xF000, 0xF000},
                          .occlusion = {3, 3, 3, 3},
                          .axis = 1,
                          .u_size = 48,
                          .v_size = 48,
                          .positive = 1});
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  const std::array<std::optional<client::texture::Image>, 1> slots{
      client::texture::Image::solid(16, 16, {200, 200, 200, 255})};
  r.set_atlas(client::texture::Atlas::build(slots));
  r.set_chunk({0, 0, 0}, floor);
  r.look.lighting_mode = render::kLightingBeautiful;
  r.look.shadow_quality = 1;
  r.look.sky.light_direction = {0, -1, 0};
  r.look.sky.sun_direction = {0, -1, 0};
  const Camera camera{.offset = {8, 7, 0.1f}, .yaw = 0, .pitch = -0.7f, .fov_y = 1.2f};
  const render::Vec3 feet{8, kFloor, 8};
  const auto under = pixel_of(camera, feet);
  // With the body absent, this pixel shows the floor behind it: the sight line through a point 1.1
  // blocks above the feet meets the floor near z = 9.6. That is well past the shadow at z = 8, so
  // the pixel should match the empty scene.
  const auto chest = pixel_of(camera, {8, kFloor + 1.1f, 8});

  // The reference frame already has cascades on, so what differs later comes from the body and not
  // from the mode.
  const auto empty = frame_of(r, camera);
  expect_quiet();
  ASSERT_NE(r.cascades(), nullptr);
  // The figures' shadow pipeline comes with the cascades, even in a frame that has no figure to
  // cast a shadow.
  EXPECT_NE(r.bodies().shadow(), nullptr);
  // Figures are placed relative to the camera and not to the chunk, so the feet go in as about (0,
  // −6.67, 7.9).
  r.figures.humanoids = {{.light = {1, 0, 0, 0},
                          .position = {feet[0] - camera.offset[0], feet[1] - camera.offset[1],
                                       feet[2] - camera.offset[2]},
                          .tint = {1, 1, 1}}};
  r.look.own_figure_last = true;
  r.look.third_person = false;
  const auto first = frame_of(r, camera);
  r.look.third_person = true;
  const auto third = frame_of(r, camera);
  expect_quiet();

  const float lit = luma(texel(empty, kWidth, under[0], under[1]));
  EXPECT_GT(lit, 60);
  EXPECT_LT(luma(texel(first, kWidth, under[0], under[1])), 0.7f * lit)
      << "the body's shadow lies under it";
  EXPECT_NEAR(luma(texel(first, kWidth, chest[0], chest[1])),
              luma(texel(empty, kWidth, chest[0], chest[1])), 2)
      << "the body itself is not drawn";
  // The absolute difference is taken because the body may be lighter or darker than the floor it
  // hides.
  EXPECT_GT(std::abs(luma(texel(third, kWidth, chest[0], chest[1])) -
                     luma(texel(empty, kWidth, chest[0], chest[1]))),
            10)
      << "in third person it is";

  // Dropping the cascades drops the figures' shadow pipeline.
  r.look.shadow_quality = 0;
  frame_of(r, camera);
  EXPECT_EQ(r.cascades(), nullptr);
  EXPECT_EQ(r.bodies().shadow(), nullptr);
  // The classic mode is checked with the quality already at 0, so this shows that the change of
  // mode does not bring the pipeline back.
  r.look.lighting_mode = render::kLightingClassic;
  frame_of(r, camera);
  EXPECT_EQ(r.bodies().shadow(), nullptr);
  expect_quiet();
}

TEST_F(SkinnedOnGpu, TheBeautifulModeDrawsFiguresWithTheFloatVariant) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  r.look.lighting_mode = render::kLightingBeautiful;
  // Shadows are off, so the figure is drawn through the chain without any cascades being involved.
  r.look.shadow_quality = 0;
  const Camera camera = ahead();
  const auto clear = frame_of(r, camera);
  ASSERT_NE(r.post(), nullptr);
  ASSERT_NE(r.post()->world_pipelines().skinned, nullptr);
  // A pipeline's target format must match the attachment it draws to. The world goes into the
  // chain's scene texture in this mode, so the figures need a variant built for that format.
  EXPECT_EQ(r.post()->world_pipelines().skinned->desc().targets[0].format,
            client::render::graph::kPostFormat);
  r.figures.humanoids = {{.light = {1, 0, 0, 0}, .position = {0, -1.5f, 4}, .tint = {1, 1, 1}}};
  r.look.own_figure_last = false;
  EXPECT_GE(drawn_box(frame_of(r, camera), clear)[2], 0);
  expect_quiet();
}

}  // namespace skinned_render_test
}  // namespace gpu_test
