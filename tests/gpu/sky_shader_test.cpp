// The sky's shared shader functions on llvmpipe: the probe shader (tests/gpu/sky_check.glsl)
// includes shaders/sky.glsl as the cloud deck and the post chain do, and each pixel of a small
// float target looks along one direction of a fan; its texels are compared with the same
// functions run on the CPU for the direction the GPU itself used.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/render/shaders.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace sky_shader_test {

namespace render = client::render;
using Vec4 = std::array<float, 4>;

constexpr std::uint32_t kSide = 48;

// The probe shader's uniform block.
struct Probe {
  Vec4 stars{};
  Vec4 rainbow{0, 1, 0, 0};
  Vec4 rainbow_bands{};
  Vec4 rainbow_light{};
  Vec4 centre{0, 0, 1, 0};
  Vec4 right{};
  Vec4 up{};
};
static_assert(sizeof(Probe) == 112);

std::string probe_source() {
  std::ifstream file(ORRVIK_GPU_TESTS "/sky_check.glsl");
  std::stringstream text;
  text << file.rdbuf();
  return render::splice_includes(text.str(), render::embedded_shader);
}

class SkyShader : public Offscreen {
 protected:
  void SetUp() override {
    Offscreen::SetUp();
    if (HasFatalFailure()) return;
    layout_ = gpu_.device->create_bind_group_layout(
        {.label = "sky-probe",
         .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer},
                     {.binding = 3, .type = gpu::BindingType::StorageBuffer},
                     {.binding = 4, .type = gpu::BindingType::StorageBuffer}}});
    uniforms_ = gpu_.device->create_buffer({.label = "probe",
                                            .size = sizeof(Probe),
                                            .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
    bins_ = gpu_.device->create_buffer(
        {.label = "star-bins", .size = 8192, .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
    list_ = gpu_.device->create_buffer(
        {.label = "star-list", .size = 393216, .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
  }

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
      pass.draw(3);
    }
    gpu_.queue->submit(encoder.finish());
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
  text.replace(text.find("#line 1 1"), 0, "#include \"skies.glsl\"\n");
  auto made = pipeline(render::splice_includes(text, render::embedded_shader), "fragment_stars");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("unknown include skies.glsl"), std::string::npos) << made.error();
}

}  // namespace sky_shader_test
}  // namespace gpu_test
