// Offscreen drawing for the GPU tests: a device on a surfaceless EGL context, small
// targets, and reading their texels back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/egl.h"
#include "client/render/gpu/gpu.h"

namespace gpu_test {

namespace gpu = client::render::gpu;
using client::render::Gpu;

/// One failure the error handler heard.
struct Heard {
  std::string operation;
  std::string message;
};

/// An IEEE half float's value (what a 16-bit float target reads back as).
inline float half_to_float(std::uint16_t h) {
  const int exponent = (h >> 10) & 31, mantissa = h & 1023;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (exponent == 0) return sign * std::ldexp(float(mantissa), -24);
  return sign * std::ldexp(float(mantissa + 1024), exponent - 25);
}

/// A device of its own per test, its failures collected.
class Offscreen : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu::EglInstance instance;
    auto opened = Gpu::open(instance, nullptr);
    ASSERT_TRUE(opened) << opened.error().message();
    gpu_ = std::move(*opened);
    gpu_.device->set_error_handler([this](std::string_view operation, std::string_view message) {
      heard_.push_back({std::string(operation), std::string(message)});
    });
  }

  /// A colour target of `width` × `height`.
  std::shared_ptr<gpu::Texture> target(
      std::uint32_t width, std::uint32_t height,
      gpu::TextureFormat format = gpu::TextureFormat::Rgba8UnormSrgb) {
    return gpu_.device->create_texture(
        {.label = "target",
         .width = width,
         .height = height,
         .format = format,
         .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding | gpu::kTextureCopySrc});
  }

  /// The texel at (x, y), row 0 on top.
  static std::array<std::uint8_t, 4> texel(const std::vector<std::uint8_t>& texels,
                                           std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return {texels[at], texels[at + 1], texels[at + 2], texels[at + 3]};
  }

  std::vector<std::uint8_t> read(const gpu::Texture& texture) {
    auto texels = gpu_.queue->read_texture(texture);
    EXPECT_TRUE(texels) << texels.error();
    return texels ? *texels : std::vector<std::uint8_t>{};
  }

  /// Clears `texture` to `rgba` in one pass.
  void clear(const std::shared_ptr<gpu::Texture>& texture, std::array<float, 4> rgba) {
    auto encoder = gpu_.device->create_command_encoder("clear");
    encoder.begin_render_pass(
        {.label = "clear", .colors = {{.view = gpu_.device->create_view(texture), .clear = rgba}}});
    gpu_.queue->submit(encoder.finish());
  }

  Gpu gpu_;
  std::vector<Heard> heard_;
};

}  // namespace gpu_test
