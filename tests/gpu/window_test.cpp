#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/gui/toolkit.h"
#include "client/looks/panel.h"
#include "client/looks/pictures.h"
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

  // A window of `logical` size with its GL surface, GPU and interface painter.
  void open(std::string title, platform::Size logical) {
    auto made = sdl.create_window(
        {.title = std::move(title), .logical_size = logical, .icon = std::nullopt});
    ASSERT_TRUE(made) << made.error();
    window = *made;
    auto made_surface = sdl.create_surface(window);
    ASSERT_TRUE(made_surface) << made_surface.error();
    surface = std::move(*made_surface);
    auto opened = sdl.open_gpu(*surface);
    ASSERT_TRUE(opened) << opened.error();
    gpu.emplace(std::move(*opened));
    painter = sdl.create_painter(*surface);
    ASSERT_NE(painter, nullptr);
  }

  // Gone in reverse order: the painter first, the window last.
  platform::SdlPlatform sdl;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::GpuSurface> surface;
  std::optional<render::Gpu> gpu;
  std::unique_ptr<platform::Painter> painter;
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

// Rows as `shown` answers them, as a binary PPM at the path in `variable`, when it is set.
void save_shot(const char* variable, const std::vector<std::uint8_t>& rows, platform::Size size) {
  const char* shot = std::getenv(variable);
  if (shot == nullptr) return;
  std::ofstream out(shot, std::ios::binary);
  out << "P6\n" << size.width << " " << size.height << "\n255\n";
  for (std::size_t i = 0; i < rows.size(); i += 4) {
    out.write(reinterpret_cast<const char*>(&rows[i]), 3);
  }
}

using Rgb = std::array<int, 3>;

Rgb pixel(const std::vector<std::uint8_t>& rows, platform::Size size, std::uint32_t x,
          std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * size.width + x) * 4;
  return Rgb{rows[i], rows[i + 1], rows[i + 2]};
}

TEST_F(GpuWindow, FrontPassAndPanelShowAndTheWindowEqualsTheSurface) {
  ASSERT_NO_FATAL_FAILURE(open("gpu", {320, 180}));
  EXPECT_EQ(gpu->backend, "Gl");
  EXPECT_EQ(gpu->surface_format, render::gpu::TextureFormat::Rgba8UnormSrgb);

  platform::Size size = window->inner_size();
  ASSERT_EQ(size, (platform::Size{320, 180}));
  surface->configure({.size = size, .vsync = false});
  ASSERT_EQ(surface->acquire(), platform::Acquired{platform::acquire::Frame{}});
  surface->clear("front", {0.05f, 0.06f, 0.08f, 1.0f});
  // A panel: a filled rectangle at points (20, 20)..(120, 80), drawn by the painter.
  client::gui::Toolkit toolkit;
  toolkit.begin_frame(320, 180, 1.0f / 60);
  ImGui::GetForegroundDrawList()->AddRectFilled({20, 20}, {120, 80}, IM_COL32(107, 153, 212, 255));
  painter->paint(*toolkit.end_frame(), toolkit.textures(), size);

  auto frame = surface->frame_view();
  ASSERT_NE(frame, nullptr);
  auto texels = render::read_back(*gpu, *frame->texture());
  ASSERT_TRUE(texels) << texels.error().message();
  surface->present();
  const auto window_rows = shown(*gpu, *frame, size);
  ASSERT_EQ(window_rows.size(), texels->pixels.size());
  EXPECT_TRUE(window_rows == texels->pixels);
  auto at = [&](const std::vector<std::uint8_t>& rows, std::uint32_t x, std::uint32_t y) {
    return pixel(rows, size, x, y);
  };
  EXPECT_EQ(at(window_rows, 5, 5), (std::array<int, 3>{63, 69, 80}));  // the front clear
  EXPECT_EQ(at(window_rows, 300, 170), (std::array<int, 3>{63, 69, 80}));
  EXPECT_EQ(at(window_rows, 60, 40), (std::array<int, 3>{107, 153, 212}));  // the panel, on top
  save_shot("ORRVIK_GPU_WINDOW_SHOT", window_rows, size);

  // A resize makes the surface outdated; configured again, the next frame has the new size.
  SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), 200, 100);
  SDL_PumpEvents();
  const platform::Size smaller = window->inner_size();
  ASSERT_EQ(smaller, (platform::Size{200, 100}));
  EXPECT_EQ(surface->acquire(), platform::Acquired{platform::acquire::Outdated{}});
  surface->configure({.size = smaller, .vsync = true});
  ASSERT_EQ(surface->acquire(), platform::Acquired{platform::acquire::Frame{}});
  EXPECT_EQ(surface->frame_view()->size(), (std::array<std::uint32_t, 2>{200, 100}));
  surface->clear("front", {0.42f, 0.6f, 0.83f, 1.0f});
  surface->present();
  EXPECT_EQ(at(shown(*gpu, *surface->frame_view(), smaller), 100, 50),
            (std::array<int, 3>{173, 203, 235}));
}

// A themed sheet in a real window: a 6 × 6 art picture with a colour of its own in each 2 × 2
// corner, worn by a theme, painted as the sheet's nine-slice frame 18 points beyond the body.
TEST_F(GpuWindow, ThemedSheetShowsItsArtCornersAtTheFrameCorners) {
  ASSERT_NO_FATAL_FAILURE(open("sheet", {640, 360}));
  const platform::Size size = window->inner_size();
  ASSERT_EQ(size, (platform::Size{640, 360}));

  // Corners top-left, top-right, bottom-left, bottom-right; edges and middle grey.
  const std::array<Rgb, 4> corners{{{230, 40, 40}, {40, 200, 60}, {40, 70, 230}, {240, 220, 30}}};
  const std::uint8_t grey = 128;
  client::texture::Image art = client::texture::Image::solid(6, 6, {grey, grey, grey, 255});
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      if ((x == 2 || x == 3) || (y == 2 || y == 3)) continue;
      const Rgb& c = corners[(y < 2 ? 0 : 2) + (x < 2 ? 0 : 1)];
      std::uint8_t* p = &art.pixels[(std::size_t{y} * 6 + x) * 4];
      p[0] = static_cast<std::uint8_t>(c[0]);
      p[1] = static_cast<std::uint8_t>(c[1]);
      p[2] = static_cast<std::uint8_t>(c[2]);
    }
  }

  client::gui::Toolkit toolkit;
  client::pictures::Pictures pictures;  // after the toolkit: its textures go first
  client::theme::Theme theme;
  theme.mod_id = "framed";
  theme.sheet_art = client::pictures::Hash{0x5e, 0xe7};
  pictures.insert(*theme.sheet_art, art);
  const client::theme::ThemeArt worn = theme.dress(pictures.resolve_hashes(toolkit, theme.art()));
  ASSERT_TRUE(worn.sheet.has_value());

  surface->configure({.size = size, .vsync = false});
  ASSERT_EQ(surface->acquire(), platform::Acquired{platform::acquire::Frame{}});
  surface->clear("front", {0.05f, 0.06f, 0.08f, 1.0f});
  toolkit.begin_frame(static_cast<float>(size.width), static_cast<float>(size.height), 1.0f / 60);
  ImVec2 body_min, body_max;  // the body as the sheet's window has it, in points
  client::panel::sheet_with(toolkit,
                            {.title = "Framed",
                             .reserve = 0,
                             .art = &worn,
                             .back = "Back",
                             .heading = "Framed",
                             .fixed = true},
                            [&] {
                              const ImVec2 origin = ImGui::GetWindowPos();
                              const ImVec2 min = ImGui::GetWindowContentRegionMin();
                              const ImVec2 max = ImGui::GetWindowContentRegionMax();
                              body_min = {origin.x + min.x, origin.y + min.y};
                              body_max = {origin.x + max.x, origin.y + max.y};
                              ImGui::TextUnformatted("content");
                            });
  painter->paint(*toolkit.end_frame(), toolkit.textures(), size);
  ASSERT_LT(body_min.x, body_max.x);
  ASSERT_LT(body_min.y, body_max.y);
  surface->present();
  const auto rows = shown(*gpu, *surface->frame_view(), size);
  save_shot("ORRVIK_GPU_SHEET_SHOT", rows, size);

  // The frame: the body grown by 18 points each way, its corner squares 18 points high (a
  // third of the picture at that scale). Each square's middle samples only its corner's texels.
  const float margin = client::panel::kArtMargin;
  const std::array<float, 2> xs{body_min.x - margin, body_max.x + margin};
  const std::array<float, 2> ys{body_min.y - margin, body_max.y + margin};
  ASSERT_GE(xs[0], 4.0f);
  ASSERT_GE(ys[0], 4.0f);
  ASSERT_LE(xs[1], static_cast<float>(size.width) - 4);
  ASSERT_LE(ys[1], static_cast<float>(size.height) - 4);
  const Rgb clear{63, 69, 80};
  auto near = [](const Rgb& got, const Rgb& want) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > 1) return false;
    }
    return true;
  };
  for (std::size_t corner = 0; corner < 4; ++corner) {
    const bool right = corner % 2 == 1;
    const bool bottom = corner >= 2;
    const float x = right ? xs[1] - margin / 2 : xs[0] + margin / 2;
    const float y = bottom ? ys[1] - margin / 2 : ys[0] + margin / 2;
    const Rgb got = pixel(rows, size, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    EXPECT_TRUE(near(got, corners[corner])) << "corner " << corner << " at (" << x << ", " << y
                                            << "): " << got[0] << " " << got[1] << " " << got[2];
    // Just past the frame's corner, outwards, the art has ended.
    const float out_x = right ? xs[1] + 3 : xs[0] - 3;
    const float out_y = bottom ? ys[1] + 3 : ys[0] - 3;
    EXPECT_EQ(
        pixel(rows, size, static_cast<std::uint32_t>(out_x), static_cast<std::uint32_t>(out_y)),
        clear)
        << "outside corner " << corner;
  }
}

}  // namespace gpu_window_test
