#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <fstream>

#include "client/gui/toolkit.h"
#include "client/platform/sdl.h"
#include "client/render/gpu/gpu.h"
#include "client/texture/image.h"

namespace gpu_window_test {

namespace platform = client::platform;
namespace render = client::render;

// Under a real X server (xvfb-run): frames drawn into the surface texture and presented.
class GpuWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    // Held to the end of the process: SDL then never unloads the X libraries it loaded, so
    // the leak checker can name them (and its suppressions match) at exit.
    static const bool video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    ASSERT_TRUE(video) << SDL_GetError();
  }
};

// The window's image as presenting `frame` leaves it (the present blit, read before the swap
// that would make the back buffer undefined), rows top first.
std::vector<std::uint8_t> shown(const render::Gpu& gpu, const render::gpu::TextureView& frame,
                                platform::Size size) {
  gpu.queue->present(*frame.texture(), size.width, size.height);
  std::vector<std::uint8_t> rows(std::size_t{size.width} * size.height * 4);
  std::vector<std::uint8_t> bottom_up(rows.size());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), GL_RGBA,
               GL_UNSIGNED_BYTE, bottom_up.data());
  const std::size_t stride = std::size_t{size.width} * 4;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::copy_n(bottom_up.begin() + static_cast<std::ptrdiff_t>((size.height - 1 - y) * stride),
                stride, rows.begin() + static_cast<std::ptrdiff_t>(y * stride));
  }
  return rows;
}

TEST_F(GpuWindow, FrontPassAndPanelShowAndTheWindowEqualsTheSurface) {
  platform::SdlPlatform sdl;
  auto window =
      sdl.create_window({.title = "gpu", .logical_size = {320, 180}, .icon = std::nullopt});
  ASSERT_TRUE(window) << window.error();
  auto surface = sdl.create_surface(*window);
  ASSERT_TRUE(surface) << surface.error();
  auto gpu = sdl.open_gpu(**surface);
  ASSERT_TRUE(gpu) << gpu.error();
  EXPECT_EQ(gpu->backend, "Gl");
  EXPECT_EQ(gpu->surface_format, render::gpu::TextureFormat::Rgba8UnormSrgb);
  auto painter = sdl.create_painter(**surface);
  ASSERT_NE(painter, nullptr);

  platform::Size size = (*window)->inner_size();
  ASSERT_EQ(size, (platform::Size{320, 180}));
  (*surface)->configure({.size = size, .vsync = false});
  ASSERT_EQ((*surface)->acquire(), platform::Acquired{platform::acquire::Frame{}});
  (*surface)->clear("front", {0.05f, 0.06f, 0.08f, 1.0f});
  // A panel: a filled rectangle at points (20, 20)..(120, 80), drawn by the painter.
  client::gui::Toolkit toolkit;
  toolkit.begin_frame(320, 180, 1.0f / 60);
  ImGui::GetForegroundDrawList()->AddRectFilled({20, 20}, {120, 80}, IM_COL32(107, 153, 212, 255));
  painter->paint(*toolkit.end_frame(), toolkit.textures(), size);

  auto frame = (*surface)->frame_view();
  ASSERT_NE(frame, nullptr);
  auto texels = render::read_back(*gpu, *frame->texture());
  ASSERT_TRUE(texels) << texels.error().message();
  (*surface)->present();
  const auto window_rows = shown(*gpu, *frame, size);
  ASSERT_EQ(window_rows.size(), texels->pixels.size());
  EXPECT_TRUE(window_rows == texels->pixels);
  auto at = [&](const std::vector<std::uint8_t>& rows, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * size.width + x) * 4;
    return std::array<int, 3>{rows[i], rows[i + 1], rows[i + 2]};
  };
  EXPECT_EQ(at(window_rows, 5, 5), (std::array<int, 3>{63, 69, 80}));  // the front clear
  EXPECT_EQ(at(window_rows, 300, 170), (std::array<int, 3>{63, 69, 80}));
  EXPECT_EQ(at(window_rows, 60, 40), (std::array<int, 3>{107, 153, 212}));  // the panel, on top
  if (const char* shot = std::getenv("ORRVIK_GPU_WINDOW_SHOT")) {
    std::ofstream out(shot, std::ios::binary);
    out << "P6\n" << size.width << " " << size.height << "\n255\n";
    for (std::size_t i = 0; i < window_rows.size(); i += 4) {
      out.write(reinterpret_cast<const char*>(&window_rows[i]), 3);
    }
  }

  // A resize makes the surface outdated; configured again, the next frame has the new size.
  SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), 200, 100);
  SDL_PumpEvents();
  const platform::Size smaller = (*window)->inner_size();
  ASSERT_EQ(smaller, (platform::Size{200, 100}));
  EXPECT_EQ((*surface)->acquire(), platform::Acquired{platform::acquire::Outdated{}});
  (*surface)->configure({.size = smaller, .vsync = true});
  ASSERT_EQ((*surface)->acquire(), platform::Acquired{platform::acquire::Frame{}});
  EXPECT_EQ((*surface)->frame_view()->size(), (std::array<std::uint32_t, 2>{200, 100}));
  (*surface)->clear("front", {0.42f, 0.6f, 0.83f, 1.0f});
  (*surface)->present();
  EXPECT_EQ(at(shown(*gpu, *(*surface)->frame_view(), smaller), 100, 50),
            (std::array<int, 3>{173, 203, 235}));
}

}  // namespace gpu_window_test
