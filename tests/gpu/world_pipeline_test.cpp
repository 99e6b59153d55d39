// The world shader and its pipelines on llvmpipe: every entry compiles and links, the
// pipelines carry the states the world pass needs, the wireframe fallback, and the lattice
// hash and value noise against a processor model of their formulas, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/render/shaders.h"
#include "client/render/shadows.h"
#include "client/render/uniforms.h"
#include "client/render/world_pipeline.h"
#include "core/base/log.h"
#include "tests/gpu/support.h"
#include "tests/gpu/world_model.h"

namespace gpu_test {
namespace world_pipeline_test {

namespace render = client::render;

// gpu_, heard_, target() and read() in the tests below come from Offscreen; this empty class only
// gives them a suite of their own.
class WorldPipelines : public Offscreen {};

// The entries are found by scanning the shader's own text, so a new one is checked without being
// added here; only the list at the end must then be extended.
TEST_F(WorldPipelines, EveryEntryCompilesAndLinks) {
  auto shader = render::world_shader(gpu_);
  ASSERT_NE(shader, nullptr);
  EXPECT_EQ(shader->label(), "world.wgsl");
  const auto entries = render::shader_entries(shader->source());
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    // Recorded before the check, so an entry that fails to compile still appears in the list
    // compared below.
    names.push_back(entry.name + ":" + entry.stage);
    auto checked = gpu_.device->check_entry(*shader, entry.name, entry.stage);
    EXPECT_TRUE(checked) << checked.error();
  }
  // Vector equality covers count and order too: an entry moved within the shader text fails here
  // even though it still compiles.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "vertex_main:vertex", "fluid_vertex:vertex", "sprite_vertex:vertex",
                "fragment_main:fragment", "fragment_glass:fragment", "fragment_cutout:fragment",
                "fragment_shadowed:fragment", "fragment_glass_shadowed:fragment",
                "fragment_cutout_shadowed:fragment", "fluid_fragment:fragment"}));
}

TEST_F(WorldPipelines, EveryPipelineBuildsWithItsState) {
  auto shader = render::world_shader(gpu_);
  const std::vector one{render::world_bind_layout(gpu_)};
  // A layout's position is its group number. The shadow layout therefore goes second, and group 0
  // is the very layout the unshadowed pipelines use.
  const std::vector two{one[0], render::shadow_sample_layout(gpu_)};
  EXPECT_EQ(one[0]->desc().label, "world-bind-layout");
  // The seven are bindings 0 to 6, which world_render_test.cpp fills with globals, atlas view and
  // sampler, tint rows, place fog, cloud shade and its sampler.
  EXPECT_EQ(one[0]->desc().entries.size(), 7u);
  const auto srgb = gpu::TextureFormat::Rgba8UnormSrgb;
  const auto half = gpu::TextureFormat::Rgba16Float;

  struct Case {
    std::string fragment;
    bool shadowed;
    bool blend;
    gpu::TextureFormat format;
    // The expected colour write mask. Opaque and cutout draws to the sRGB target lack the top bit
    // of 0xf; blended draws, and those to the half-float target, write all four channels. In the
    // half-float target the alpha carries the sky mark that world_render_test.cpp reads back.
    std::uint8_t mask;
  };
  const Case cases[] = {
      {"fragment_main", false, false, srgb, 0x7},
      {"fragment_glass", false, true, srgb, 0xf},
      {"fragment_cutout", false, false, srgb, 0x7},
      {"fragment_main", false, false, half, 0xf},
      {"fragment_shadowed", true, false, half, 0xf},
      {"fragment_glass_shadowed", true, true, half, 0xf},
      {"fragment_cutout_shadowed", true, false, half, 0xf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    auto pipeline = render::build_world_pipeline(gpu_, *shader, c.shadowed ? two : one, c.fragment,
                                                 render::kRenderTextured, c.format, c.blend);
    // Fatal, because the lines below dereference the pipeline; the same holds for the size and
    // depth assertions further down.
    ASSERT_NE(pipeline, nullptr);
    const auto& desc = pipeline->desc();
    EXPECT_EQ(desc.label, "world");
    EXPECT_EQ(desc.layout->label(), "world-pipeline-layout");
    EXPECT_EQ(desc.layout->groups().size(), c.shadowed ? 2u : 1u);
    EXPECT_EQ(desc.vertex_entry, "vertex_main");
    EXPECT_EQ(desc.fragment_entry, c.fragment);
    ASSERT_EQ(desc.buffers.size(), 2u);
    EXPECT_EQ(desc.buffers[0].stride, 8u);
    // One chunk record per instance: offset, origin and four corner tints, six 4-float attributes
    // of 16 bytes, 6 × 16 = 96.
    EXPECT_EQ(desc.buffers[1].stride, 96u);
    EXPECT_EQ(desc.buffers[1].attributes.size(), 6u);
    EXPECT_EQ(desc.primitive.cull, gpu::CullMode::Back);
    EXPECT_EQ(desc.primitive.polygon, gpu::PolygonMode::Fill);
    ASSERT_TRUE(desc.depth);
    // A blended pipeline still tests depth but leaves none behind, so a surface drawn later and
    // further away is not rejected by the glass in front of it.
    EXPECT_EQ(desc.depth->write, !c.blend);
    EXPECT_EQ(desc.depth->compare, gpu::CompareFunction::Less);
    ASSERT_EQ(desc.targets.size(), 1u);
    EXPECT_EQ(desc.targets[0].blend.has_value(), c.blend);
    EXPECT_EQ(desc.targets[0].write_mask, c.mask);
  }

  // The caller chooses whether fluid writes depth. Both choices are built, and nothing else in the
  // state may change with them.
  for (const bool write : {false, true}) {
    auto fluid = render::build_fluid_pipeline(gpu_, *shader, one, srgb, write);
    ASSERT_NE(fluid, nullptr);
    const auto& desc = fluid->desc();
    EXPECT_EQ(desc.label, "fluid");
    EXPECT_EQ(desc.layout->label(), "fluid-pipeline-layout");
    EXPECT_EQ(desc.vertex_entry, "fluid_vertex");
    EXPECT_EQ(desc.fragment_entry, "fluid_fragment");
    ASSERT_EQ(desc.buffers.size(), 2u);
    // Four bytes more than the world vertex's 8: the fluid vertex also carries its drop.
    EXPECT_EQ(desc.buffers[0].stride, 12u);
    // The offset and the four corner tints; no absolute origin.
    std::vector<std::uint32_t> locations;
    // Locations tie the attributes to the vertex entry's inputs, so the numbers are compared and
    // not just how many there are.
    for (const auto& a : desc.buffers[1].attributes) locations.push_back(a.location);
    EXPECT_EQ(locations, (std::vector<std::uint32_t>{2, 5, 6, 7, 8}));
    // Without culling the surface is drawn from below as well as from above.
    EXPECT_EQ(desc.primitive.cull, gpu::CullMode::None);
    EXPECT_EQ(desc.depth->write, write);
    EXPECT_EQ(desc.targets[0].blend, gpu::kAlphaBlending);
    EXPECT_EQ(desc.targets[0].write_mask, 0xf);
  }

  auto sprites = render::build_sprite_pipeline(gpu_, *shader, one, "fragment_cutout", srgb);
  ASSERT_NE(sprites, nullptr);
  const auto& desc = sprites->desc();
  EXPECT_EQ(desc.label, "sprites");
  EXPECT_EQ(desc.layout->label(), "sprite-pipeline-layout");
  EXPECT_EQ(desc.vertex_entry, "sprite_vertex");
  EXPECT_EQ(desc.fragment_entry, "fragment_cutout");
  ASSERT_EQ(desc.buffers.size(), 2u);
  // Buffer 0 steps per card here, not per vertex: a card is one 48-byte instance, drawn as a strip
  // of four vertices.
  EXPECT_EQ(desc.buffers[0].stride, 48u);
  // A zero stride keeps all the cards of a draw on the same chunk record. The instances are cards,
  // so a stride of 96 would read past the single record after the first one.
  EXPECT_EQ(desc.buffers[1].stride, 0u);
  EXPECT_EQ(desc.buffers[1].attributes.size(), 5u);  // the offset and the four corner tints
  EXPECT_EQ(desc.primitive.topology, gpu::Topology::TriangleStrip);
  EXPECT_EQ(desc.primitive.cull, gpu::CullMode::None);
  EXPECT_TRUE(desc.depth->write);
  EXPECT_FALSE(desc.targets[0].blend);
  EXPECT_EQ(desc.targets[0].write_mask, 0xf);

  // Looked at once, after the last build, so it covers all the pipelines above. The streamed
  // front() is evaluated only on failure, when heard_ is not empty.
  EXPECT_TRUE(heard_.empty()) << heard_.front().message;
}

TEST_F(WorldPipelines, WireframeDrawsLinesWhereTheDeviceCan) {
  // A device without line mode would get the filled fallback, and the checks below would then be
  // about the wrong path.
  ASSERT_TRUE(gpu_.wireframe_capable);
  auto shader = render::world_shader(gpu_);
  const std::vector one{render::world_bind_layout(gpu_)};
  // The capture must exist before the build, since the build is what would log the fallback.
  orrvik_core::log::Capture log;
  auto lines =
      render::build_world_pipeline(gpu_, *shader, one, "fragment_main", render::kRenderWireframe,
                                   gpu::TextureFormat::Rgba8UnormSrgb, false);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->desc().primitive.polygon, gpu::PolygonMode::Line);
  // Wireframe also turns culling off, so the edges of faces turned away show through.
  EXPECT_EQ(lines->desc().primitive.cull, gpu::CullMode::None);
  EXPECT_FALSE(log.contains("wireframe"));
}

// A default-made Gpu has no device. The shader object and its text still exist, while the three
// pipeline builders answer null instead of failing. No fixture is needed, as nothing is opened.
TEST(WorldPipelinesWithoutDevice, BuildNothingAndDoNotFail) {
  const Gpu none;  // the stand-in renderer's
  auto shader = render::world_shader(none);
  ASSERT_NE(shader, nullptr);
  EXPECT_FALSE(shader->source().empty());
  const std::vector one{render::world_bind_layout(none)};
  EXPECT_EQ(
      render::build_world_pipeline(none, *shader, one, "fragment_main", render::kRenderTextured,
                                   gpu::TextureFormat::Rgba8UnormSrgb, false),
      nullptr);
  EXPECT_EQ(
      render::build_fluid_pipeline(none, *shader, one, gpu::TextureFormat::Rgba8UnormSrgb, false),
      nullptr);
  EXPECT_EQ(render::build_sprite_pipeline(none, *shader, one, "fragment_cutout",
                                          gpu::TextureFormat::Rgba8UnormSrgb),
            nullptr);
}

// A device opened as on an adapter without line polygon mode.
class NoLineMode : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the body can rely on gpu_ being
  // open.
  void SetUp() override {
    gpu::EglInstance instance;
    auto opened = Gpu::open(instance, nullptr, {.no_line_polygon_mode = true});
    ASSERT_TRUE(opened) << opened.error().message();
    gpu_ = std::move(*opened);
  }
  Gpu gpu_;
};

// Asking for wireframe on such a device must give the textured state in full, back-face culling
// included, and say so once in the log.
TEST_F(NoLineMode, WireframeFallsBackToFilledWithItsMessage) {
  ASSERT_FALSE(gpu_.wireframe_capable);
  auto shader = render::world_shader(gpu_);
  const std::vector one{render::world_bind_layout(gpu_)};
  orrvik_core::log::Capture log;
  auto filled =
      render::build_world_pipeline(gpu_, *shader, one, "fragment_main", render::kRenderWireframe,
                                   gpu::TextureFormat::Rgba8UnormSrgb, false);
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(filled->desc().primitive.polygon, gpu::PolygonMode::Fill);
  EXPECT_EQ(filled->desc().primitive.cull, gpu::CullMode::Back);
  EXPECT_EQ(log.count("this adapter cannot draw in wireframe (no POLYGON_MODE_LINE); falling "
                      "back to textured"),
            1u);
  // The textured and flat modes never mention it.
  render::build_world_pipeline(gpu_, *shader, one, "fragment_main", render::kRenderFlat,
                               gpu::TextureFormat::Rgba8UnormSrgb, false);
  // Still the one message from the first build: the capture has been listening since before it,
  // and the flat build added nothing.
  EXPECT_EQ(log.count("wireframe"), 1u);
}

// Probe entries appended to the world shader's own text: each pixel reads its inputs from
// the tint rows (a noise point in `params`, lattice coordinates as integer bits in `low`)
// and writes the shader's hash and noise of them.
constexpr std::string_view kProbe = R"(
#ifdef vertex_probe
void main() {
  gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1), 0.0, 1.0);
}
#endif
#ifdef fragment_probe
layout(location = 0) out vec4 probe_out;
void main() {
  ivec2 px = ivec2(gl_FragCoord.xy);
  MaterialTint row = tints.rows[px.y * 32 + px.x];
  probe_out = vec4(lattice_hash(floatBitsToInt(row.low.xyz)), value_noise(row.params.xyz),
                   0.0, 1.0);
}
#endif
)";

// Draws one pixel per input row into a 32 × 32 float target, where the probe writes the hash to
// red and the noise to green, then compares both with world_model's results for the same row.
TEST_F(WorldPipelines, HashAndNoiseMatchTheirFormulasBitForBit) {
  // Must equal the 32 written out in kProbe, which finds its row as y * 32 + x.
  constexpr std::uint32_t kSide = 32;
  // Laid out as the shader's tint row, three 4-float vectors. The lattice coordinates are stored
  // as integers; the shader sees floats and takes the bits back with floatBitsToInt.
  struct Row {
    float params[4];
    std::int32_t low[4];
    float high[4];
  };
  static_assert(sizeof(Row) == 48);
  std::vector<Row> rows(kSide * kSide);
  std::mt19937 random(71);
  // The full range makes the hash's multiplications wrap; the narrow one below stays around zero,
  // with both signs.
  std::uniform_int_distribution<std::int32_t> any_int(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<std::int32_t> near_int(-40, 40);
  std::uniform_real_distribution<float> small(-8.0f, 8.0f);
  std::uniform_real_distribution<float> wide(-5000.0f, 5000.0f);
  // The two choices run at different periods, so the ranges mix: row 0 has full-range integers and
  // wide points, row 1 near and small, row 2 full-range and small, row 3 near and wide.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& d = i % 2 ? near_int : any_int;
    auto& r = i % 3 ? small : wide;
    rows[i] = {{r(random), r(random), r(random), 0}, {d(random), d(random), d(random), 0}, {}};
  }
  // On x and y the point lies on the lattice, so those fade weights are 0. On z the fraction is
  // 0.5, whose weight is 0.125 × (0.5 × (3 − 15) + 10) = 0.5.
  rows[0].params[0] = 0.0f;  // lattice points themselves and exact halves
  rows[0].params[1] = -1.0f;
  rows[0].params[2] = 2.5f;
  // The origin hashes to exactly 0: each multiply, xor and shift leaves a zero word zero.
  rows[1].low[0] = rows[1].low[1] = rows[1].low[2] = 0;

  auto buffer = gpu_.device->create_buffer({.label = "probe-rows",
                                            .size = rows.size() * sizeof(Row),
                                            .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
  gpu_.queue->write_buffer(
      *buffer, 0, {reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size() * sizeof(Row)});
  auto group_layout = gpu_.device->create_bind_group_layout(
      {.label = "probe", .entries = {{.binding = 0, .type = gpu::BindingType::StorageBuffer}}});
  auto group = gpu_.device->create_bind_group(
      {.label = "probe", .layout = group_layout, .entries = {{0, gpu::BufferBinding{buffer}}}});

  auto world = render::world_shader(gpu_);
  // Appending to the world's source makes the probe call the very functions the world is drawn
  // with, not a copy that could drift.
  auto module = gpu_.device->create_shader_module("probe", world->source() + std::string(kProbe));
  auto pipeline = gpu_.device->create_render_pipeline(
      {.label = "probe",
       .layout = gpu_.device->create_pipeline_layout("probe", {group_layout}),
       .module = module,
       .vertex_entry = "vertex_probe",
       .fragment_entry = "fragment_probe",
       .targets = {{.format = gpu::TextureFormat::Rgba32Float}}});
  ASSERT_TRUE(pipeline) << pipeline.error();

  // 32-bit float channels, as the pipeline's target declares: a narrower format would round the
  // results and spoil a comparison of bits.
  auto texture = target(kSide, kSide, gpu::TextureFormat::Rgba32Float);
  auto encoder = gpu_.device->create_command_encoder("probe");
  {
    // The braces end the pass before the encoder is finished below.
    auto pass = encoder.begin_render_pass(
        {.label = "probe", .colors = {{.view = gpu_.device->create_view(texture)}}});
    pass.set_pipeline(*pipeline);
    pass.set_bind_group(0, group);
    // Vertex numbers 0, 1 and 2 become (−1, −1), (3, −1) and (−1, 3): one triangle covering the
    // whole target, with no vertex buffer.
    pass.draw(3);
  }
  gpu_.queue->submit(encoder.finish());
  const auto bytes = read(*texture);
  ASSERT_EQ(bytes.size(), kSide * kSide * 16);
  // Fatal, since after a device error the texels would say nothing about the formulas.
  ASSERT_TRUE(heard_.empty()) << heard_.front().message;

  // gl_FragCoord counts rows from the top here, as the read-back does.
  int mismatches = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const Row& row = rows[y * kSide + x];
      float got[2];
      std::memcpy(got, bytes.data() + (y * kSide + x) * 16, sizeof got);
      const float hash = world_model::lattice_hash(row.low[0], row.low[1], row.low[2]);
      const float noise = world_model::value_noise(row.params[0], row.params[1], row.params[2]);
      // Comparing bits is stricter than ==, which would take −0 for 0.
      if (std::bit_cast<std::uint32_t>(got[0]) != std::bit_cast<std::uint32_t>(hash) ||
          std::bit_cast<std::uint32_t>(got[1]) != std::bit_cast<std::uint32_t>(noise)) {
        // Every mismatch is counted but only the first five are printed, so a wrong formula does
        // not flood the log with 1024 failures.
        if (++mismatches <= 5) {
          ADD_FAILURE() << "at (" << x << ", " << y << "): hash " << got[0] << " want " << hash
                        << ", noise " << got[1] << " want " << noise;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace world_pipeline_test
}  // namespace gpu_test
