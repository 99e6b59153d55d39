/*
 * Checks the GPU layer on a software driver, from opening a device and picking a surface format to
 * reading drawn texels back as exact bytes. The drawing tests share one path: create resources on
 * the device, record a pass in an encoder, submit it to the queue, then read the target. The pass
 * sits in a scope of its own so that it ends before the encoder is finished. Errors the layer
 * reports gather in heard_, which tests expect either to be empty or to hold particular entries in
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "client/render/shaders.h"
#include "client/texture/image.h"
#include "support.h"

namespace gpu_test {

using client::render::RenderError;
namespace render_error = client::render::render_error;

// A view, not a copy: the vector must outlive the span and must not grow while it is in use. The
// length is in bytes, so nine floats give 36.
template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T)};
}

// Position (x, y, z) per vertex, an offset per instance, one colour for all (stride 0), and
// two uniform colours added to it: group 0 binding 0 and group 1 binding 0.
constexpr const char* kProbe = R"(#version 450 core
layout(std140, binding = 0) uniform A { vec4 a; };
layout(std140, binding = 1) uniform B { vec4 b; };
#ifdef vertex_main
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 offset;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec4 v_colour;
void main() {
  gl_Position = vec4(position.xy + offset, position.z, 1.0);
  v_colour = colour;
}
#endif
#ifdef fragment_main
layout(location = 0) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = v_colour + a + b; }
#endif
)";

// The input of one draw. Offsets are read from first_instance on, so the list needs first_instance
// + instances pairs; the default single pair suits one instance starting at 0.
struct ProbeDraw {
  std::vector<float> positions;      // x, y, z per vertex
  std::vector<float> offsets{0, 0};  // x, y per instance
  std::array<float, 4> colour{1, 1, 1, 1};
  std::uint32_t instances = 1;
  std::uint32_t first_instance = 0;
};

// Offscreen with a pipeline layout of two uniform groups, both black and transparent at the start,
// so that the probe shader gives the vertex colour unchanged until a test replaces a_ or b_.
class Drawing : public Offscreen {
 protected:
  // The base runs first because everything below needs the device it puts in gpu_.
  void SetUp() override {
    Offscreen::SetUp();
    auto& device = *gpu_.device;
    // Its one uniform is binding 0 within its own group. The same layout serves both groups, and
    // the pipeline layout gives the second a different flat slot.
    uniform_layout_ = device.create_bind_group_layout(
        {.label = "probe-uniform",
         .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer}}});
    layout_ = device.create_pipeline_layout("probe-layout", {uniform_layout_, uniform_layout_});
    a_ = uniform({0, 0, 0, 0});
    b_ = uniform({0, 0, 0, 0});
  }

  // Makes a buffer of 16 bytes, the size of the single vec4 in a std140 block of the probe, fills
  // it through the queue and wraps it in a group that fits either group index.
  std::shared_ptr<gpu::BindGroup> uniform(std::array<float, 4> value) {
    auto buffer = gpu_.device->create_buffer(
        {.label = "probe-value", .size = 16, .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
    gpu_.queue->write_buffer(*buffer, 0, {reinterpret_cast<const std::uint8_t*>(value.data()), 16});
    return gpu_.device->create_bind_group({.label = "probe-value",
                                           .layout = uniform_layout_,
                                           .entries = {{0, gpu::BufferBinding{buffer}}}});
  }

  // Builds the probe pipeline with the given culling and, when one is passed, a depth state.
  // Without it the pipeline has no depth test.
  std::shared_ptr<gpu::RenderPipeline> pipeline(gpu::CullMode cull,
                                                std::optional<gpu::DepthState> depth = {}) {
    // The three buffers stand in the order in which draw() binds slots 0, 1 and 2, and the last
    // number of each attribute is the shader location. The target format is fixed at Rgba8Unorm,
    // so a test's texture must have that format for the pipeline to be accepted in its pass.
    auto made = gpu_.device->create_render_pipeline({
        .label = "probe",
        .layout = layout_,
        .module = gpu_.device->create_shader_module("probe", kProbe),
        .buffers = {{.stride = 12, .attributes = {{gpu::VertexFormat::Float32x3, 0, 0}}},
                    {.stride = 8,
                     .step_mode = gpu::VertexStepMode::Instance,
                     .attributes = {{gpu::VertexFormat::Float32x2, 0, 1}}},
                    {.stride = 0, .attributes = {{gpu::VertexFormat::Float32x4, 0, 2}}}},
        .primitive = {.cull = cull},
        .depth = depth,
        .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}},
    });
    // An EXPECT, since gtest's fatal ASSERT returns without a value and can't stand in a function
    // that returns one. After a failure the caller gets null.
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // A new buffer for each call: the depth tests record several draws before one submit, and each
  // draw needs vertices of its own.
  std::shared_ptr<gpu::Buffer> vertex_buffer(std::span<const std::uint8_t> bytes) {
    auto buffer = gpu_.device->create_buffer({.label = "probe-vertices",
                                              .size = bytes.size(),
                                              .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
    gpu_.queue->write_buffer(*buffer, 0, bytes);
    return buffer;
  }

  // Records one probe draw into a pass that is already open. It binds a_ and b_ as they are now,
  // so a test that wants other uniform colours must replace them before calling.
  void draw(gpu::RenderPass& pass, const std::shared_ptr<gpu::RenderPipeline>& pipe,
            const ProbeDraw& d) {
    // Copied into a vector because bytes_of takes one. The 16 bytes hold a single colour, which
    // stride 0 repeats for every vertex and instance.
    const std::vector<float> colour(d.colour.begin(), d.colour.end());
    pass.set_pipeline(pipe);
    pass.set_bind_group(0, a_);
    pass.set_bind_group(1, b_);
    pass.set_vertex_buffer(0, vertex_buffer(bytes_of(d.positions)));
    pass.set_vertex_buffer(1, vertex_buffer(bytes_of(d.offsets)));
    pass.set_vertex_buffer(2, vertex_buffer(bytes_of(colour)));
    // Three floats make a vertex, so 18 floats draw 6 vertices, two triangles. The 0 is the first
    // vertex.
    pass.draw(static_cast<std::uint32_t>(d.positions.size() / 3), d.instances, 0, d.first_instance);
  }

  // One uniform buffer at binding 0; used for both groups and by each call of uniform().
  std::shared_ptr<gpu::BindGroupLayout> uniform_layout_;
  std::shared_ptr<gpu::PipelineLayout> layout_;
  // Bound as group 0, the shader's block A.
  std::shared_ptr<gpu::BindGroup> a_;
  // Bound as group 1, the shader's block B.
  std::shared_ptr<gpu::BindGroup> b_;
};

TEST_F(Offscreen, OpensTheSoftwareAdapterWithGlAndBothCapabilities) {
  EXPECT_TRUE(gpu_.adapter_name.starts_with("llvmpipe")) << gpu_.adapter_name;
  // The exact adapter name is compared only where the environment gives one; elsewhere the prefix
  // check above has to do.
  if (const char* expected = std::getenv("ORRVIK_EXPECT_ADAPTER")) {
    EXPECT_EQ(gpu_.adapter_name, expected);
  }
  EXPECT_EQ(gpu_.backend, "Gl");
  EXPECT_TRUE(gpu_.wireframe_capable);
  EXPECT_TRUE(gpu_.view_formats_capable);
  // Nothing is presented here, so there is no surface format to choose.
  EXPECT_EQ(gpu_.surface_format, std::nullopt);
  EXPECT_EQ(gpu_.device->label(), "orrvik-client");
  EXPECT_TRUE(gpu_.device->line_polygon_mode());
  EXPECT_GE(gpu_.device->limits().max_texture_dimension_2d, 2048u);
  // A clone shares the device and queue.
  const Gpu copy = gpu_.clone();
  EXPECT_EQ(copy.device, gpu_.device);
  EXPECT_EQ(copy.queue, gpu_.queue);
  EXPECT_EQ(copy.adapter_name, gpu_.adapter_name);
}

// A surface whose capability list is given, or unreadable.
struct ListedSurface final : gpu::Surface {
  // Empty optional and empty vector differ: the first makes formats() fail, the second succeeds
  // with no formats.
  std::optional<std::vector<gpu::TextureFormat>> listed;
  std::expected<std::vector<gpu::TextureFormat>, std::string> formats() const override {
    if (!listed) return std::unexpected("unreadable");
    return *listed;
  }
};

// Runs the choice of format through Gpu::open itself, including a surface whose list can't be
// read, which the table test below can't express.
TEST(GpuOpen, SurfaceFormatAndSwitchesThatForceTheOtherPaths) {
  using F = gpu::TextureFormat;
  // An sRGB format wins over an earlier linear one, as Bgra8UnormSrgb does in the first row. With
  // none listed the first format is taken, and with an empty or unreadable list the result is
  // Rgba8UnormSrgb.
  const std::pair<std::optional<std::vector<F>>, F> cases[] = {
      {std::vector{F::Bgra8Unorm, F::Bgra8UnormSrgb, F::Rgba8UnormSrgb}, F::Bgra8UnormSrgb},
      {std::vector{F::Rgba16Float, F::Rgba8Unorm}, F::Rgba16Float},
      {std::vector<F>{}, F::Rgba8UnormSrgb},
      {std::nullopt, F::Rgba8UnormSrgb},
  };
  for (const auto& [listed, expected] : cases) {
    ListedSurface surface;
    surface.listed = listed;
    gpu::EglInstance instance;
    // Both switches turn off a capability that the test above finds present on this driver, so the
    // false values below come from the switches and not from the driver.
    auto opened =
        Gpu::open(instance, &surface, {.no_line_polygon_mode = true, .no_view_formats = true});
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->surface_format, expected);
    EXPECT_FALSE(opened->wireframe_capable);
    EXPECT_FALSE(opened->view_formats_capable);
    EXPECT_FALSE(opened->device->line_polygon_mode());
  }
}

// Calls the choice directly, without opening a device, and so can cover compressed formats too.
TEST(PickSurfaceFormat, FirstSrgbElseFirstElseRgba8Srgb) {
  using F = gpu::TextureFormat;
  // Order matters among several sRGB formats: rows three and four hold the same two in opposite
  // order, and each time the one listed first is chosen.
  const std::pair<std::vector<F>, F> table[] = {
      {{}, F::Rgba8UnormSrgb},
      {{F::Bgra8Unorm, F::Rgba8Unorm}, F::Bgra8Unorm},
      {{F::Rgba8Unorm, F::Bgra8UnormSrgb, F::Rgba8UnormSrgb}, F::Bgra8UnormSrgb},
      {{F::Rgba8UnormSrgb, F::Bgra8UnormSrgb}, F::Rgba8UnormSrgb},
      {{F::Rgba16Float, F::Bc7RgbaUnormSrgb}, F::Bc7RgbaUnormSrgb},
      {{F::Bc1RgbaUnorm, F::Etc2Rgb8UnormSrgb}, F::Etc2Rgb8UnormSrgb},
      {{F::Astc4x4Unorm, F::Astc12x12UnormSrgb}, F::Astc12x12UnormSrgb},
      {{F::Rgb10a2Unorm}, F::Rgb10a2Unorm},
  };
  for (const auto& [formats, expected] : table) {
    EXPECT_EQ(client::render::pick_surface_format(formats), expected) << gpu::format_name(expected);
  }
  // Every sRGB form has a linear one just before it.
  for (auto f = F::Bc1RgbaUnorm; f <= F::Astc12x12UnormSrgb;
       f = static_cast<F>(static_cast<int>(f) + 2)) {
    // The loop moves two enumerators at a time, so f should land on the linear form of each pair
    // and f + 1 on its sRGB form. An enumerator without a partner inside this range would shift
    // every later step and fail here.
    EXPECT_FALSE(gpu::is_srgb(f)) << gpu::format_name(f);
    EXPECT_TRUE(gpu::is_srgb(static_cast<F>(static_cast<int>(f) + 1)));
  }
}

// Pins both texts of each error word for word: message() is the sentence for people, debug() the
// form with the type's name and quoted fields. A change of wording must be made here as well.
TEST(RenderErrors, TextsAndDebugForms) {
  const RenderError no_adapter = render_error::NoAdapter{"no context"};
  EXPECT_EQ(no_adapter.message(),
            "no graphics adapter available: no context. This build needs Vulkan, Metal, DX12, or "
            "GL. On a headless machine, install a software Vulkan driver (Mesa's lavapipe) or run "
            "the server binary instead \u2014 it needs no GPU at all.");
  EXPECT_EQ(no_adapter.debug(), "NoAdapter(\"no context\")");
  const RenderError no_device = render_error::NoDevice{"llvmpipe", "too old"};
  EXPECT_EQ(no_device.message(),
            "the graphics adapter `llvmpipe` refused to create a device: too old");
  EXPECT_EQ(no_device.debug(), "NoDevice { adapter: \"llvmpipe\", reason: \"too old\" }");
  const RenderError readback = render_error::Readback{"lost"};
  EXPECT_EQ(readback.message(), "could not read the rendered frame back from the GPU: lost");
  EXPECT_EQ(readback.debug(), "Readback(\"lost\")");
}

// Only meaningful with MESA_GL_VERSION_OVERRIDE=3.3 (its own ctest entry).
TEST(OldGl, NoFourFiveContextIsNoAdapter) {
  // The pointer is tested for null before it becomes a string_view, which must not be built from
  // null. Any value but 3.3 skips the test, since a driver free to offer a newer context could
  // open normally.
  const char* override_version = std::getenv("MESA_GL_VERSION_OVERRIDE");
  if (override_version == nullptr || std::string_view(override_version) != "3.3") {
    GTEST_SKIP() << "needs MESA_GL_VERSION_OVERRIDE=3.3";
  }
  gpu::EglInstance instance;
  auto opened = Gpu::open(instance, nullptr);
  // Fatal, because the lines below read error(), which may be done only when opening failed.
  ASSERT_FALSE(opened);
  // get gives null when the error is of another kind; the debug text then tells which it was.
  const auto* kind = opened.error().get<render_error::NoAdapter>();
  ASSERT_NE(kind, nullptr) << opened.error().debug();
  // The reason comes from the opening and is not known beforehand, so the whole text is rebuilt
  // from it. The two checks below then hold the fixed beginning and end without depending on it.
  EXPECT_EQ(opened.error().message(), render_error::NoAdapter{kind->reason}.message());
  EXPECT_TRUE(opened.error().message().starts_with("no graphics adapter available: "));
  EXPECT_TRUE(opened.error().message().ends_with(
      "or run the server binary instead \u2014 it needs no GPU at all."));
  std::printf("%s\n", opened.error().message().c_str());
}

// Clear colours are linear and the target stores them sRGB-encoded: 0.05 becomes 1.055 ×
// 0.05^(1/2.4) − 0.055 ≈ 0.248, and × 255 that rounds to 63. Alpha isn't encoded, so 1 gives 255.
TEST_F(Offscreen, ClearsEncodeToSrgbAsMeasured) {
  const std::pair<std::array<float, 4>, std::array<std::uint8_t, 4>> cases[] = {
      {{0.05f, 0.06f, 0.08f, 1}, {63, 69, 80, 255}},
      {{0.42f, 0.6f, 0.83f, 1}, {173, 203, 235, 255}},
  };
  auto texture = target(8, 4);
  // Both colours go to the same texture in turn. The second stays in it, and the image check
  // further down relies on that.
  for (const auto& [rgba, expected] : cases) {
    clear(texture, rgba);
    const auto texels = read(*texture);
    EXPECT_EQ(texel(texels, 8, 0, 0), expected);
    // The corner opposite the first, so the clear is seen to reach the last column and the last
    // row.
    EXPECT_EQ(texel(texels, 8, 7, 3), expected);
  }
  // One name for each clear; the reads between them add none of their own.
  EXPECT_EQ(gpu_.queue->last_submitted(), (std::vector<std::string>{"clear", "clear"}));
  // The readback as an image, and its refusal of a texture that is not 8-bit RGBA.
  auto image = client::render::read_back(gpu_, *texture);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 8u);
  EXPECT_EQ(image->pixels[0], 173);
  auto depth =
      gpu_.device->create_texture({.label = "depth", .format = gpu::TextureFormat::Depth32Float});
  // Refused for its format, with an error that names the texture by its label. The caller gets a
  // Readback error and no image.
  auto refused = client::render::read_back(gpu_, *depth);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<render_error::Readback>());
  EXPECT_EQ(refused.error().message(),
            "could not read the rendered frame back from the GPU: 'depth' is Depth32Float, not "
            "8-bit RGBA");
}

TEST_F(Offscreen, TexturesStartZeroFilled) {
  // Memory a dropped texture held comes back as zero in the next one.
  {
    // The inner scope lets go of this texture before the next ones are made. It is filled with
    // ones and has the size and the 4 bytes per texel of those that follow, so reused memory would
    // show as bytes other than zero.
    auto first = target(16, 16, gpu::TextureFormat::Rgba8Unorm);
    clear(first, {1, 1, 1, 1});
  }
  for (auto format : {gpu::TextureFormat::Rgba8Unorm, gpu::TextureFormat::R32Float}) {
    auto texture = gpu_.device->create_texture(
        {.label = "fresh", .width = 16, .height = 16, .mip_levels = 2, .format = format});
    for (std::uint32_t mip : {0u, 1u}) {
      // Read before anything is written or drawn. Mip 1 is checked as well as mip 0, because
      // clearing the top level alone would leave the 8 × 8 one as it was.
      auto texels = gpu_.queue->read_texture(*texture, mip);
      ASSERT_TRUE(texels);
      EXPECT_TRUE(std::ranges::all_of(*texels, [](std::uint8_t b) { return b == 0; }));
    }
  }
  auto layers = gpu_.device->create_texture({.label = "layers",
                                             .dimension = gpu::TextureDimension::D2Array,
                                             .width = 4,
                                             .height = 4,
                                             .depth_or_layers = 3,
                                             .format = gpu::TextureFormat::Rgba8Unorm});
  // Mip 0 of layer 2, the last of three: zeroing must reach beyond the first layer.
  auto texels = gpu_.queue->read_texture(*layers, 0, 2);
  ASSERT_TRUE(texels);
  EXPECT_TRUE(std::ranges::all_of(*texels, [](std::uint8_t b) { return b == 0; }));
}

// Four writes that don't fit must each be reported and dropped, without stopping the valid write
// and the clear that come after them.
TEST_F(Offscreen, WritesPastTheEndAreReportedAndTheFrameGoesOn) {
  auto buffer = gpu_.device->create_buffer(
      {.label = "small", .size = 16, .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  const std::vector<std::uint8_t> bytes(32, 7);
  gpu_.queue->write_buffer(*buffer, 0, bytes);
  // Starts inside the buffer but ends at 8 + 12 = 20, past 16.
  gpu_.queue->write_buffer(*buffer, 8, std::span(bytes).first(12));
  // The offset is 2^64 − 4, so adding 8 wraps round to 4. A check that merely compared offset +
  // size with 16 would let this one through.
  gpu_.queue->write_buffer(*buffer, ~std::uint64_t{0} - 3, std::span(bytes).first(8));
  auto texture = target(4, 4, gpu::TextureFormat::Rgba8Unorm);
  // A 4 × 4 region from (2, 2) reaches 6 in a texture 4 texels wide and high.
  gpu_.queue->write_texture(*texture, 0, {2, 2, 0}, {4, 4, 1}, bytes, 16);
  // Fatal, since the entries are indexed below.
  ASSERT_EQ(heard_.size(), 4u);
  EXPECT_EQ(heard_[0].operation, "Queue::write_buffer");
  EXPECT_EQ(heard_[0].message, "small: 32 bytes at 0 run past its 16 bytes");
  EXPECT_EQ(heard_[1].operation, "Queue::write_buffer");
  EXPECT_EQ(heard_[2].operation, "Queue::write_buffer");
  EXPECT_EQ(heard_[3].operation, "Queue::write_texture");
  // A write that fits lands; the next frame draws.
  gpu_.queue->write_texture(*texture, 0, {1, 1, 0}, {2, 2, 1}, std::vector<std::uint8_t>(16, 200),
                            8);
  // The valid write covers texels (1, 1) to (2, 2), 8 bytes a row. Texel (0, 0) lies outside it
  // and keeps the zero the texture started with.
  auto texels = read(*texture);
  EXPECT_EQ(texel(texels, 4, 1, 1), (std::array<std::uint8_t, 4>{200, 200, 200, 200}));
  EXPECT_EQ(texel(texels, 4, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  clear(texture, {0, 1, 0, 1});
  EXPECT_EQ(texel(read(*texture), 4, 3, 3), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  // Still four: neither the write that fits nor the clear added a report.
  EXPECT_EQ(heard_.size(), 4u);
}

// Settles two conventions at once: which winding is the front, and that clip space's upper half
// lands in the first rows read back. A vertical flip would put the triangle at row 14 rather than
// row 1.
TEST_F(Drawing, CounterClockwiseInTheUpperLeftLandsOnTopAndClockwiseIsCulled) {
  auto texture = target(16, 16, gpu::TextureFormat::Rgba8Unorm);
  auto pipe = pipeline(gpu::CullMode::Back);
  // Counter-clockwise in clip space (y up): the upper-left quarter's triangle.
  const std::vector<float> ccw{-1, 1, 0, -1, 0, 0, 0, 1, 0};
  // The same three corners with the last two swapped, so winding is the one difference between the
  // cases.
  const std::vector<float> cw{-1, 1, 0, 0, 1, 0, -1, 0, 0};
  for (const auto& [positions, drawn] : {std::pair{ccw, true}, std::pair{cw, false}}) {
    auto encoder = gpu_.device->create_command_encoder("probe");
    {
      auto pass = encoder.begin_render_pass(
          {.label = "probe",
           .colors = {{.view = gpu_.device->create_view(texture), .clear = {0, 0, 0, 0}}}});
      draw(pass, pipe, {.positions = positions, .colour = {1, 0, 0, 1}});
    }
    gpu_.queue->submit(encoder.finish());
    const auto texels = read(*texture);
    const std::array<std::uint8_t, 4> red{255, 0, 0, 255};
    const std::array<std::uint8_t, 4> none{0, 0, 0, 0};
    // The middle of pixel (1, 1) is (−0.8125, 0.8125) in clip space, well inside the triangle,
    // whose slanted side is y = x + 1.
    EXPECT_EQ(texel(texels, 16, 1, 1), drawn ? red : none);  // top-left rows
    EXPECT_EQ(texel(texels, 16, 1, 14), none);               // bottom-left
    EXPECT_EQ(texel(texels, 16, 14, 1), none);               // top-right
  }
  EXPECT_TRUE(heard_.empty());
}

TEST_F(Drawing, DepthClearedToOneComparesLess) {
  auto colour = target(8, 8, gpu::TextureFormat::Rgba8Unorm);
  auto depth = gpu_.device->create_texture({.label = "depth",
                                            .width = 8,
                                            .height = 8,
                                            .format = gpu::TextureFormat::Depth32Float,
                                            .usage = gpu::kTextureRenderAttachment});
  // The default depth state: the draws below rely on it both comparing with less and writing
  // depth.
  auto pipe = pipeline(gpu::CullMode::None, gpu::DepthState{});
  // Two triangles over the whole target at a single depth. Culling is off, so their winding
  // doesn't matter.
  auto quad = [](float z) {
    return std::vector<float>{-1, -1, z, 1, -1, z, -1, 1, z, -1, 1, z, 1, -1, z, 1, 1, z};
  };
  auto encoder = gpu_.device->create_command_encoder("depth");
  {
    auto pass = encoder.begin_render_pass(
        {.label = "depth",
         .colors = {{.view = gpu_.device->create_view(colour), .clear = {0, 0, 0, 0}}},
         .depth = gpu::DepthAttachment{.view = gpu_.device->create_view(depth)}});
    // Stored depth goes from 1 to 0.5 at the green draw and stays there. With less-or-equal the
    // last, yellow draw would win; without depth writes the blue one would pass, and yellow after
    // it.
    draw(pass, pipe, {.positions = quad(1.0f), .colour = {1, 0, 0, 1}});   // equal to 1: fails
    draw(pass, pipe, {.positions = quad(0.5f), .colour = {0, 1, 0, 1}});   // nearer: drawn
    draw(pass, pipe, {.positions = quad(0.75f), .colour = {0, 0, 1, 1}});  // behind: fails
    draw(pass, pipe, {.positions = quad(0.5f), .colour = {1, 1, 0, 1}});   // equal: fails
  }
  gpu_.queue->submit(encoder.finish());
  EXPECT_EQ(texel(read(*colour), 8, 4, 4), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_TRUE(heard_.empty());
}

// One pipeline serves both passes, so what stops the writes in the second is read_only on the
// attachment and not the pipeline's state.
TEST_F(Drawing, ReadOnlyDepthIsTestedButNeverWritten) {
  auto colour = target(8, 8, gpu::TextureFormat::Rgba8Unorm);
  auto depth = gpu_.device->create_texture({.label = "depth",
                                            .width = 8,
                                            .height = 8,
                                            .format = gpu::TextureFormat::Depth32Float,
                                            .usage = gpu::kTextureRenderAttachment});
  auto pipe = pipeline(gpu::CullMode::None, gpu::DepthState{});
  auto quad = [](float z) {
    return std::vector<float>{-1, -1, z, 1, -1, z, -1, 1, z, -1, 1, z, 1, -1, z, 1, 1, z};
  };
  auto encoder = gpu_.device->create_command_encoder("depth");
  {
    auto pass = encoder.begin_render_pass(
        {.label = "writes",
         .colors = {{.view = gpu_.device->create_view(colour), .clear = {0, 0, 0, 0}}},
         .depth = gpu::DepthAttachment{.view = gpu_.device->create_view(depth)}});
    // Leaves 0.5 in the depth texture for the second pass to test against.
    draw(pass, pipe, {.positions = quad(0.5f), .colour = {1, 1, 1, 1}});
  }
  {
    // Colour and depth are both loaded, so this pass goes on from what the first one left.
    auto pass = encoder.begin_render_pass(
        {.label = "reads",
         .colors = {{.view = gpu_.device->create_view(colour), .load = gpu::LoadOp::Load}},
         .depth = gpu::DepthAttachment{.view = gpu_.device->create_view(depth),
                                       .load = gpu::LoadOp::Load,
                                       .read_only = true}});
    // Against the stored 0.5, 0.75 fails, then 0.25 and 0.4 both pass and blue ends on top. Had
    // 0.25 been written, 0.4 would fail and the pixel would stay red.
    draw(pass, pipe, {.positions = quad(0.75f), .colour = {0, 1, 0, 1}});  // behind: fails
    draw(pass, pipe, {.positions = quad(0.25f), .colour = {1, 0, 0, 1}});  // drawn, not written
    draw(pass, pipe, {.positions = quad(0.4f), .colour = {0, 0, 1, 1}});   // still before 0.5
  }
  gpu_.queue->submit(encoder.finish());
  EXPECT_EQ(texel(read(*colour), 8, 4, 4), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_TRUE(heard_.empty());
}

TEST_F(Drawing, InstanceSteppingStrideZeroFirstInstanceAndFlatSlots) {
  // Group 1's uniform follows group 0's in the flat uniform slots.
  EXPECT_EQ(layout_->base(1)[0], 1u);
  // Each group feeds a different channel, so a swap or a shared slot would show in the result.
  // They are set before draw(), which binds whatever these fields hold.
  a_ = uniform({0.5f, 0, 0, 0});
  b_ = uniform({0, 0.25f, 0, 0});
  auto texture = target(16, 16, gpu::TextureFormat::Rgba8Unorm);
  auto pipe = pipeline(gpu::CullMode::None);
  // A quad in the upper-left quarter, moved by each instance's offset: instance 0 would
  // stay there, 1 moves it right, 2 down-right.
  const std::vector<float> quad{-1, 0, 0, 0, 0, 0, -1, 1, 0, -1, 1, 0, 0, 0, 0, 0, 1, 0};
  auto encoder = gpu_.device->create_command_encoder("instances");
  {
    auto pass = encoder.begin_render_pass(
        {.label = "instances",
         .colors = {{.view = gpu_.device->create_view(texture), .clear = {0, 0, 0, 0}}}});
    // Three offsets but two instances from the second on: the pairs read are (1, 0) and (1, −1).
    // The vertex colour is opaque black, which leaves red and green to the uniforms.
    draw(pass, pipe,
         {.positions = quad,
          .offsets = {0, 0, 1, 0, 1, -1},
          .colour = {0, 0, 0, 1},
          .instances = 2,
          .first_instance = 1});
  }
  gpu_.queue->submit(encoder.finish());
  const auto texels = read(*texture);
  // 0.5 × 255 = 127.5 is stored as 128 and 0.25 × 255 = 63.75 as 64.
  const std::array<std::uint8_t, 4> drawn{128, 64, 0, 255};  // 0.5 from group 0, 0.25 from 1
  const std::array<std::uint8_t, 4> none{0, 0, 0, 0};
  EXPECT_EQ(texel(texels, 16, 2, 2), none);     // instance 0 skipped
  EXPECT_EQ(texel(texels, 16, 13, 2), drawn);   // instance 1
  EXPECT_EQ(texel(texels, 16, 13, 13), drawn);  // instance 2
  EXPECT_EQ(texel(texels, 16, 2, 13), none);
}

// A full-screen triangle whose red is a comparison sample of a depth texture with the
// reference 0.5.
constexpr const char* kCompare = R"(#version 450 core
#ifdef vertex_main
void main() {
  vec2 corner = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);
  gl_Position = vec4(corner, 0.0, 1.0);
}
#endif
#ifdef fragment_main
layout(binding = 0) uniform sampler2DShadow depths;
layout(location = 0) out vec4 colour;
void main() {
  vec2 uv = gl_FragCoord.xy / vec2(textureSize(depths, 0));
  colour = vec4(texture(depths, vec3(uv, 0.5)), 0.0, 0.0, 1.0);
}
#endif
)";

// Draws two pixels, each comparing its own depth texel with 0.5, to fix the order of the operands
// in a comparison sampler.
TEST_F(Offscreen, ComparisonSamplersCompareDepth) {
  auto& device = *gpu_.device;
  auto depths = device.create_texture(
      {.label = "depths", .width = 2, .height = 1, .format = gpu::TextureFormat::Depth32Float});
  const std::vector<float> stored{0.25f, 0.75f};  // left nearer, right farther than 0.5
  // Two floats in one row, so 8 bytes are both the whole data and the row's length.
  gpu_.queue->write_texture(*depths, 0, {}, {2, 1, 1},
                            {reinterpret_cast<const std::uint8_t*>(stored.data()), 8}, 8);
  // The shader has one combined sampler at binding 0. The texture entry's sampler_binding joins it
  // to the sampler at binding 1, which therefore has no declaration of its own in the GLSL.
  auto layout = device.create_bind_group_layout(
      {.label = "compare",
       .entries = {{.binding = 0, .type = gpu::BindingType::Texture, .sampler_binding = 1},
                   {.binding = 1, .type = gpu::BindingType::Sampler}}});
  auto group = device.create_bind_group(
      {.label = "compare",
       .layout = layout,
       .entries = {{0, device.create_view(depths)},
                   {1, device.create_sampler(
                           {.label = "compare", .compare = gpu::CompareFunction::Greater})}}});
  // No vertex buffers: the shader works out its corners from gl_VertexID.
  auto pipe = device.create_render_pipeline({
      .label = "compare",
      .layout = device.create_pipeline_layout("compare", {layout}),
      .module = device.create_shader_module("compare", kCompare),
      .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}},
  });
  ASSERT_TRUE(pipe) << pipe.error();
  auto texture = target(2, 1, gpu::TextureFormat::Rgba8Unorm);
  auto encoder = device.create_command_encoder("compare");
  {
    auto pass = encoder.begin_render_pass(
        {.label = "compare", .colors = {{.view = device.create_view(texture)}}});
    pass.set_pipeline(*pipe);
    pass.set_bind_group(0, group);
    // Vertices 0, 1 and 2 become (−1, −1), (3, −1) and (−1, 3), a triangle that covers the whole
    // target. The pixels sample at u = 0.5 / 2 = 0.25 and 1.5 / 2 = 0.75, the middles of the two
    // texels, so neither takes in its neighbour.
    pass.draw(3);
  }
  gpu_.queue->submit(encoder.finish());
  const auto texels = read(*texture);
  // The reference is compared against the stored value: 0.5 > 0.25 passes, 0.5 > 0.75 not.
  EXPECT_EQ(texel(texels, 2, 0, 0)[0], 255);
  EXPECT_EQ(texel(texels, 2, 1, 0)[0], 0);
  EXPECT_TRUE(heard_.empty());
}

// A command that doesn't fit is left out by itself; the pass around it still runs.
TEST_F(Drawing, PassCommandsThatDoNotFitAreReportedAndLeftOut) {
  auto texture = target(4, 4, gpu::TextureFormat::Rgba8UnormSrgb);  // the probe draws Rgba8Unorm
  auto pipe = pipeline(gpu::CullMode::None);
  auto encoder = gpu_.device->create_command_encoder("faults");
  {
    auto pass = encoder.begin_render_pass(
        {.label = "faults",
         .colors = {{.view = gpu_.device->create_view(texture), .clear = {0, 0, 1, 1}}}});
    pass.set_pipeline(pipe);
    // The probe's layout has groups 0 and 1 only.
    pass.set_bind_group(7, a_);
    // With set_pipeline left out, the pass has no pipeline to draw with, so this is reported as
    // well.
    pass.draw(3);
  }
  gpu_.queue->submit(encoder.finish());
  ASSERT_EQ(heard_.size(), 3u);
  EXPECT_EQ(heard_[0].operation, "RenderPass::set_pipeline");
  EXPECT_EQ(heard_[1].operation, "RenderPass::set_bind_group");
  EXPECT_EQ(heard_[2].operation, "RenderPass::draw");
  // The clear to blue still happened. Its channels are 0 and 1, which sRGB encoding leaves
  // unchanged, so the target's format doesn't alter the expected bytes.
  EXPECT_EQ(texel(read(*texture), 4, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

// Takes each source in the client's list, finds the entry points in its text and has the driver
// check every one. Failures aren't fatal, so one run reports all the entries that are refused.
TEST_F(Offscreen, EveryShaderEntryCompilesAndLinksOnThisDriver) {
  std::size_t entries = 0;
  for (const auto& source : client::render::shader_sources()) {
    auto module =
        gpu_.device->create_shader_module(std::string(source.name), std::string(source.text));
    for (const auto& entry : client::render::shader_entries(source.text)) {
      auto checked = gpu_.device->check_entry(*module, entry.name, entry.stage);
      EXPECT_TRUE(checked) << checked.error();
      ++entries;
    }
  }
  // Without this the test would pass on an empty list of sources or when no entry was found in
  // them.
  EXPECT_GE(entries, 2u);
  // Mesa refuses what the offline validator lets through.
  auto module = gpu_.device->create_shader_module(
      "refused",
      "#version 450 core\n#ifdef vertex_main\nlayout(location = 0) in uint packed;\n"
      "void main() { gl_Position = vec4(float(packed)); }\n#endif\n");
  // Also shows that check_entry can fail at all, which gives the successes above their meaning.
  EXPECT_FALSE(gpu_.device->check_entry(*module, "vertex_main", "vertex"));
}

}  // namespace gpu_test
