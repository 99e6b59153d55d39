// The sky's shared shader functions on llvmpipe: the probe shader (tests/gpu/sky_check.glsl)
// includes shaders/sky.glsl as the cloud deck and the post chain do, and each pixel of a small
// float target looks along one direction of a fan; its texels are compared with the same
// functions run on the CPU for the direction the GPU itself used.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/math.h"
#include "client/render/rainbow.h"
#include "client/render/shaders.h"
#include "client/render/stars.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace sky_shader_test {

namespace render = client::render;
namespace math = client::math;
namespace clouds = client::render::clouds;
using Vec3 = math::Vec3;
using Vec4 = std::array<float, 4>;

// Pixels along each side of the target; one draw compares 48 × 48 = 2304 directions.
constexpr std::uint32_t kSide = 48;

// The probe shader's uniform block.
struct Probe {
  // As the star test fills it: visibility, then the cosine and sine of the sky's turn. The zero
  // default gives no starlight.
  Vec4 stars{};
  Vec4 rainbow{0, 1, 0, 0};
  Vec4 rainbow_bands{};
  Vec4 rainbow_light{};
  // Once aim has run, xyz is the direction at the fan's corner, not its middle; w carries the
  // pixel angle for the star entry.
  Vec4 centre{0, 0, 1, 0};
  Vec4 right{};
  Vec4 up{};
};
// Seven vectors of 16 bytes. draw copies the struct into the uniform buffer byte for byte, so the
// order and size of its fields must match the shader's block.
static_assert(sizeof(Probe) == 112);

// A fan of directions round unit `centre`, `spacing` radians a pixel.
void aim(Probe& probe, const Vec3& centre, float spacing) {
  // The helper axis must not be nearly parallel to centre, or the cross product shrinks towards
  // zero and can't be normalised. Within about 26° of the y axis (acos 0.9) the x axis is used
  // instead.
  const Vec3 side = std::abs(centre[1]) < 0.9f ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  const Vec3 right = math::scale(math::normalise(math::cross(centre, side)), spacing);
  // right already has length spacing, so this product is normalised before it is scaled again.
  const Vec3 up = math::scale(math::normalise(math::cross(right, centre)), spacing);
  const float half = float(kSide) / 2;
  // Half a side back along both axes: 24 steps of right and 24 of up from the corner lead to
  // centre again.
  const Vec3 corner = math::sub(centre, math::add(math::scale(right, half), math::scale(up, half)));
  // w is kept, so a pixel angle set before aim survives it.
  probe.centre = {corner[0], corner[1], corner[2], probe.centre[3]};
  probe.right = {right[0], right[1], right[2], 0};
  probe.up = {up[0], up[1], up[2], 0};
}

Vec3 rgb(const std::vector<float>& texels, std::size_t pixel) {
  return {texels[pixel * 4], texels[pixel * 4 + 1], texels[pixel * 4 + 2]};
}

std::string probe_source() {
  // The probe is read from disk at run time, while its includes come from the shaders embedded in
  // the client.
  std::ifstream file(ORRVIK_GPU_TESTS "/sky_check.glsl");
  std::stringstream text;
  text << file.rdbuf();
  return render::splice_includes(text.str(), render::embedded_shader);
}

// Holds the bindings shared by the probe's entries. draw builds its pipeline and writes the
// uniforms anew on each call, so a test can change its Probe between draws.
class SkyShader : public Offscreen {
 protected:
  void SetUp() override {
    Offscreen::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function; without this check the
    // lines below would use a device that was never opened.
    if (HasFatalFailure()) return;
    // The binding numbers have a gap, and the bind group made in draw must repeat the same three.
    layout_ = gpu_.device->create_bind_group_layout(
        {.label = "sky-probe",
         .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer},
                     {.binding = 3, .type = gpu::BindingType::StorageBuffer},
                     {.binding = 4, .type = gpu::BindingType::StorageBuffer}}});
    uniforms_ = gpu_.device->create_buffer({.label = "probe",
                                            .size = sizeof(Probe),
                                            .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
    // The star buffers are bound in every draw because the layout names them, but only the star
    // test uploads anything to them.
    bins_ = gpu_.device->create_buffer(
        {.label = "star-bins", .size = 8192, .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
    list_ = gpu_.device->create_buffer(
        {.label = "star-list", .size = 393216, .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
  }

  // Hands a failure back as text instead of failing the test, since one test expects the error and
  // looks for a name in it.
  std::expected<std::shared_ptr<gpu::RenderPipeline>, std::string> pipeline(
      std::string text, const std::string& fragment) {
    return gpu_.device->create_render_pipeline(
        {.label = "sky-probe",
         .layout = gpu_.device->create_pipeline_layout("sky-probe", {layout_}),
         .module = gpu_.device->create_shader_module("sky_check.glsl", std::move(text)),
         .fragment_entry = fragment,
         .targets = {{.format = gpu::TextureFormat::Rgba32Float}}});
  }

  // The probe's `fragment` entry drawn over a kSide × kSide float target: its texels, four
  // floats each, row by row as stored.
  std::vector<float> draw(const Probe& probe, const std::string& fragment) {
    auto made = pipeline(probe_source(), fragment);
    // ASSERT can't be used in a function that returns a value, so a failure is recorded here and
    // an empty vector returned.
    EXPECT_TRUE(made) << made.error();
    if (!made) return {};
    gpu_.queue->write_buffer(*uniforms_, 0,
                             {reinterpret_cast<const std::uint8_t*>(&probe), sizeof probe});
    auto group = gpu_.device->create_bind_group({.label = "sky-probe",
                                                 .layout = layout_,
                                                 .entries = {{0, gpu::BufferBinding{uniforms_}},
                                                             {3, gpu::BufferBinding{bins_}},
                                                             {4, gpu::BufferBinding{list_}}}});
    auto colour = target(kSide, kSide, gpu::TextureFormat::Rgba32Float);
    auto encoder = gpu_.device->create_command_encoder("sky-probe");
    {
      auto pass = encoder.begin_render_pass(
          {.label = "sky-probe",
           .colors = {{.view = gpu_.device->create_view(colour), .clear = {0, 0, 0, 0}}}});
      pass.set_pipeline(*made);
      pass.set_bind_group(0, group);
      // No vertex buffer is set, so the vertex stage has to make the three positions itself.
      pass.draw(3);
    }
    gpu_.queue->submit(encoder.finish());
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list. Errors gather over the whole test, so one from an earlier draw fails the later
    // ones too.
    EXPECT_TRUE(heard_.empty()) << heard_.front().operation << ": " << heard_.front().message;
    const auto bytes = read(*colour);
    std::vector<float> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
    return texels;
  }

  std::shared_ptr<gpu::BindGroupLayout> layout_;
  std::shared_ptr<gpu::Buffer> uniforms_;
  std::shared_ptr<gpu::Buffer> bins_;
  std::shared_ptr<gpu::Buffer> list_;
};

TEST_F(SkyShader, TheIncludeIsSplicedAndEveryProbeEntryLinks) {
  const std::string text = probe_source();
  EXPECT_NE(text.find("vec3 stars_along(vec3 direction, float pixel)"), std::string::npos);
  EXPECT_NE(text.find("vec3 rainbow_along(vec3 direction)"), std::string::npos);
  for (const auto& entry : render::shader_entries(text)) {
    auto module = gpu_.device->create_shader_module("sky_check.glsl", text);
    auto checked = gpu_.device->check_entry(*module, entry.name, entry.stage);
    EXPECT_TRUE(checked) << entry.name << ": " << checked.error();
  }
}

TEST_F(SkyShader, AnUnknownIncludeFailsTheShaderWithALogThatNamesIt) {
  std::string text = probe_source();
  // Replacing zero characters inserts the line. The probe's own includes are already spliced in by
  // now, so the second splice below has this unknown name to deal with.
  text.replace(text.find("#line 1 1"), 0, "#include \"skies.glsl\"\n");
  auto made = pipeline(render::splice_includes(text, render::embedded_shader), "fragment_stars");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("unknown include skies.glsl"), std::string::npos) << made.error();
}

TEST_F(SkyShader, TheOctahedralMapMatchesTheClientsOnBothHalves) {
  // The fans look to positive z, to negative z and across zero: the third one's right axis runs
  // nearly along z, and 24 steps of 0.01 carry it about 0.24 to either side of 0.02.
  for (const Vec3 centre :
       {math::normalise({0.3f, 0.5f, 0.81f}), math::normalise({-0.4f, 0.2f, -0.89f}),
        math::normalise({0.7f, -0.7f, 0.02f})}) {
    Probe probe;
    aim(probe, centre, 0.01f);
    const auto directions = draw(probe, "fragment_direction");
    const auto mapped = draw(probe, "fragment_octahedral");
    // An empty result from a failed draw stops here, before the loop indexes it.
    ASSERT_EQ(mapped.size(), std::size_t{kSide} * kSide * 4);
    for (std::size_t p = 0; p < std::size_t{kSide} * kSide; ++p) {
      const auto want = clouds::octahedral_map(rgb(directions, p));
      ASSERT_NEAR(mapped[p * 4], want[0], 2e-6f) << p;
      ASSERT_NEAR(mapped[p * 4 + 1], want[1], 2e-6f) << p;
      ASSERT_NEAR(mapped[p * 4 + 2], 1.0f, 1e-5f) << "round trip, pixel " << p;
    }
  }
}

TEST_F(SkyShader, StarsAlongMatchesTheClientAndABorderStarShowsOnBothSides) {
  // Three stars round the border between bins u = 15 and 16 of row 10, seen with the sky
  // turned by 0.4 radians.
  const orrvik_core::sky::UniversalPos observer{-3, 70, 12'000};
  // Bins are 1/32 wide. The first star lies exactly on the border u = 0.5, the second at 0.5004 ×
  // 32 = 16.01 in bin 16, the third at 0.4995 × 32 = 15.98 in bin 15. A v near 10.5/32 keeps them
  // mid-row, so only the u border is in play.
  const struct {
    std::array<float, 2> uv;
    float magnitude;
    float warmth;
  } kStars[] = {{{16.0f / 32, 10.5f / 32}, 0.9f, 0.1f},
                {{16.0f / 32 + 0.0004f, 10.5f / 32 + 0.0003f}, 0.5f, 0.9f},
                {{16.0f / 32 - 0.0005f, 10.5f / 32 - 0.0002f}, 0.2f, 0.5f}};
  std::vector<orrvik_core::sky::StarRecord> stars;
  for (const auto& s : kStars) {
    const Vec3 d = clouds::octahedral_direction(s.uv);
    // Positions are whole numbers, so the unit direction is stretched to 1e14 before rounding,
    // which then costs next to nothing in angle. Adding the observer makes the offset from it
    // point along d.
    stars.push_back({.position = {observer.x + std::llround(d[0] * 1e14),
                                  observer.y + std::llround(d[1] * 1e14),
                                  observer.z + std::llround(d[2] * 1e14)},
                     .magnitude = s.magnitude,
                     .warmth = s.warmth});
  }
  const auto binned = clouds::bin_stars(stars, observer);
  clouds::upload_stars(*gpu_.queue, *bins_, *list_, binned);

  const float c = std::cos(0.4f), s = std::sin(0.4f);
  const Vec3 a = clouds::octahedral_direction(kStars[0].uv);
  // The inverse of the turn applied to d in the loop below: x·c − y·s of this gaze gives a[0]
  // back, so the fan is centred on the first star after turning.
  const Vec3 gaze{a[0] * c + a[1] * s, a[1] * c - a[0] * s, a[2]};  // turned back
  Probe probe;
  probe.stars = {0.8f, c, s, 0};
  // Must equal the 0.002 passed to the client's stars_along below. The fan's step of 0.0008 is
  // finer than this angle, and the whole fan spans 48 × 0.0008 = 0.038 radians.
  probe.centre[3] = 0.002f;  // the pixel angle
  aim(probe, gaze, 0.0008f);
  const auto directions = draw(probe, "fragment_direction");
  const auto light = draw(probe, "fragment_stars");
  ASSERT_EQ(light.size(), directions.size());
  int lit_left = 0, lit_right = 0;
  for (std::size_t p = 0; p < std::size_t{kSide} * kSide; ++p) {
    const Vec3 d = rgb(directions, p);
    const Vec3 want = clouds::stars_along(binned, d, 0.002f, {0.8f, c, s});
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(light[p * 4 + k], want[k], 1e-3f) << p;
    // Dark pixels are still compared above but don't count as lit on either side of the border.
    if (want[2] < 0.05f) continue;
    const auto uv = clouds::octahedral_map({d[0] * c - d[1] * s, d[1] * c + d[0] * s, d[2]});
    ++(uv[0] < 0.5f ? lit_left : lit_right);
  }
  // Guards against a match of two black images, or of a star cut off at its bin's edge.
  EXPECT_GT(lit_left, 10);
  EXPECT_GT(lit_right, 10);

  probe.stars[0] = 0;  // no visibility, no light
  for (const float v : draw(probe, "fragment_stars")) ASSERT_EQ(v, 0.0f);
}

TEST_F(SkyShader, RainbowAlongMatchesTheClient) {
  // The sun 20° up behind: both bows stand ahead between 20° and 33° up.
  const float up = 20.0f * 3.14159265f / 180;
  // The vector points away from the sun, 20° below the horizon ahead. The main bow, about 42°
  // round that point, therefore tops out near 42 − 20 = 22° up.
  const auto bow = render::rainbow::Uniform::new_({0, -std::sin(up), std::cos(up)}, 1.0f);
  Probe probe;
  probe.rainbow = bow.rainbow;
  probe.rainbow_bands = bow.rainbow_bands;
  probe.rainbow_light = bow.rainbow_light;
  // Midway between the two heights. The fan is 48 × 0.0045 = 0.216 radians tall, about 12.4°, so
  // it runs from roughly 20.3° to 32.7° up and takes in both bows.
  const float ahead = 26.5f * 3.14159265f / 180;
  aim(probe, {0.05f, std::sin(ahead), std::cos(ahead)}, 0.0045f);
  const auto directions = draw(probe, "fragment_direction");
  const auto light = draw(probe, "fragment_rainbow");
  ASSERT_EQ(light.size(), directions.size());
  float greenest = 0;
  for (std::size_t p = 0; p < std::size_t{kSide} * kSide; ++p) {
    const Vec3 want = render::rainbow::rainbow_along(bow, rgb(directions, p));
    // The driver's acos is a little coarser than the C library's: under 1/255 apart.
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(light[p * 4 + k], want[k], 1.0f / 255) << p;
    greenest = std::max(greenest, want[1]);
  }
  // Without a bright enough bow in view, the comparison would pass on darkness alone.
  EXPECT_GT(greenest, 0.2f);
}

}  // namespace sky_shader_test
}  // namespace gpu_test
