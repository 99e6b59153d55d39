#include <gtest/gtest.h>
#include <imgui.h>

#include "client/gui/toolkit.h"
#include "client/render/paint_ui.h"
#include "support.h"

namespace paint_ui_test {

using namespace gpu_test;
namespace render = client::render;
namespace gui = client::gui;

// A toolkit frame of `width` × `height` points whose foreground list the test fills.
class Painting : public Offscreen {
 protected:
  void SetUp() override {
    Offscreen::SetUp();
    auto made = render::UiPainter::create(gpu_, gpu::TextureFormat::Rgba8UnormSrgb);
    ASSERT_TRUE(made) << made.error();
    painter_ = std::move(*made);
    context_ = std::make_shared<render::UiContext>();
  }

  ImDrawList& begin(float width, float height) {
    toolkit_.begin_frame(width, height, 1.0f / 60);
    return *ImGui::GetForegroundDrawList();
  }

  /// The atlas texture as a set entry: the toolkit's flat shapes sample its white texel.
  render::UiTextureSet atlas_set() {
    render::UiTextureSet set;
    toolkit_.textures().with(toolkit_.atlas_texture(), [&](const gui::Texture& texture) {
      set = {.id = toolkit_.atlas_texture(),
             .width = texture.width,
             .height = texture.height,
             .pixels = texture.pixels,
             .options = texture.options};
    });
    return set;
  }

  void paint(const std::shared_ptr<gpu::Texture>& texture, const render::UiTexturesDelta& delta,
             float scale) {
    render::UiSurface surface{.gpu = gpu_,
                              .scale_factor = scale,
                              .context = context_,
                              .painter = painter_.get(),
                              .width = texture->width(),
                              .height = texture->height()};
    render::paint_ui(surface, *toolkit_.end_frame(), delta, gpu_.device->create_view(texture));
  }

  gui::Toolkit toolkit_;
  std::unique_ptr<render::UiPainter> painter_;
  std::shared_ptr<render::UiContext> context_;
};

TEST_F(Painting, NoShapesStillSubmitsAnEmptyHudPass) {
  auto texture = target(16, 16);
  clear(texture, {0.42f, 0.6f, 0.83f, 1});
  begin(16, 16);
  paint(texture, {}, 1.0f);
  EXPECT_EQ(gpu_.queue->last_submitted(), (std::vector<std::string>{"hud", "hud"}));
  const auto texels = read(*texture);
  for (std::uint32_t y = 0; y < 16; y += 5) {
    for (std::uint32_t x = 0; x < 16; x += 5) {
      EXPECT_EQ(texel(texels, 16, x, y), (std::array<std::uint8_t, 4>{173, 203, 235, 255}));
    }
  }
  EXPECT_TRUE(heard_.empty());
}

TEST_F(Painting, ATextureSetAndFreedInOneFrameDrawsThenGoes) {
  auto texture = target(16, 16);
  clear(texture, {0, 0, 0, 1});
  constexpr gui::TextureId kRed = 7;
  ImDrawList& list = begin(16, 16);
  list.AddImage(reinterpret_cast<ImTextureID>(kRed), {0, 0}, {16, 16});
  render::UiTexturesDelta delta;
  delta.set.push_back({.id = kRed,
                       .width = 2,
                       .height = 2,
                       .pixels = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}});
  delta.free.push_back(kRed);
  paint(texture, delta, 1.0f);
  EXPECT_EQ(texel(read(*texture), 16, 8, 8), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_FALSE(painter_->has_texture(kRed));
  EXPECT_EQ(painter_->texture_count(), 0u);
  EXPECT_TRUE(heard_.empty());
}

TEST_F(Painting, ZoomTimesScaleIsThePixelsPerPoint) {
  // Zoom 1.25 on a window of scale 2: 2.5 pixels per point, so points 4..8 are pixels 10..20.
  context_->set_zoom(1.25f);
  auto texture = target(40, 40);
  clear(texture, {0, 0, 0, 1});
  ImDrawList& list = begin(16, 16);
  list.AddRectFilled({4, 4}, {8, 8}, IM_COL32_WHITE);
  render::UiTexturesDelta delta;
  delta.set.push_back(atlas_set());
  paint(texture, delta, 2.0f);
  EXPECT_FLOAT_EQ(painter_->last_pixels_per_point(), 2.5f);
  const auto texels = read(*texture);
  const std::array<std::uint8_t, 4> white{255, 255, 255, 255};
  const std::array<std::uint8_t, 4> black{0, 0, 0, 255};
  EXPECT_EQ(texel(texels, 40, 10, 10), white);
  EXPECT_EQ(texel(texels, 40, 19, 19), white);
  EXPECT_EQ(texel(texels, 40, 9, 9), black);
  EXPECT_EQ(texel(texels, 40, 20, 20), black);
  EXPECT_EQ(texel(texels, 40, 20, 10), black);
  EXPECT_TRUE(painter_->has_texture(toolkit_.atlas_texture()));
  EXPECT_TRUE(heard_.empty());
}

}  // namespace paint_ui_test
