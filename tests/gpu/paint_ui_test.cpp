#include <gtest/gtest.h>
#include <imgui.h>

#include <map>
#include <string>

#include "client/dialog/dialog_host.h"
#include "client/gui/toolkit.h"
#include "client/render/paint_ui.h"
#include "client/screens/hud.h"
#include "core/hud/frame.h"
#include "core/ui/limits.h"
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

/// Pixels of `texels` in the box [x0, x1) × [y0, y1) that are mostly green.
std::size_t green_in(const std::vector<std::uint8_t>& texels, std::uint32_t width, std::uint32_t x0,
                     std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  std::size_t count = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint8_t* t = texels.data() + (std::size_t{y} * width + x) * 4;
      if (t[1] > 100 && t[1] > t[0] + 40 && t[1] > t[2] + 40) ++count;
    }
  }
  return count;
}

/// The vertices of every list of the frame's draw data.
std::size_t vertices_of(const ImDrawData& data) {
  std::size_t total = 0;
  for (int i = 0; i < data.CmdListsCount; ++i) total += data.CmdLists[i]->VtxBuffer.Size;
  return total;
}

// A full HUD frame of small texts passes the 65,536 vertices a 16-bit index reaches: the
// toolkit starts a new vertex offset and the painter draws every command, the last too.
TEST_F(Painting, AHudFramePastSixteenBitIndicesDrawsItsLastText) {
  namespace hf = orrvik_core::hud::frame;
  auto texture = target(960, 540);
  clear(texture, {0, 0, 0, 1});
  ImGui::SetCurrentContext(toolkit_.context());
  begin(960, 540);
  ImDrawList& list = *ImGui::GetBackgroundDrawList();
  const client::hud::Space space = client::hud::space_of(960, 540);
  const client::hud::Painter hud{.list = &list, .font = toolkit_.family(gui::kProportional)};
  for (int i = 0; i < 511; ++i) {
    client::hud::paint_command(
        hud,
        hf::Text{.anchor = hf::Anchor::TopLeft, .x = 0, .y = static_cast<std::int16_t>(i % 100 * 8),
                 .size = 8, .colour = hf::kOpaqueWhite, .text = std::string(128, 'M')},
        space);
  }
  client::hud::paint_command(hud,
                             hf::Text{.anchor = hf::Anchor::BottomRight, .x = 400, .y = 100,
                                      .size = 48, .colour = hf::Colour::of(0, 255, 0, 255),
                                      .text = std::string(8, 'M')},
                             space);
  render::UiTexturesDelta delta;
  delta.set.push_back(atlas_set());
  render::UiSurface surface{.gpu = gpu_, .context = context_, .painter = painter_.get(),
                            .width = 960, .height = 540};
  const ImDrawData& data = *toolkit_.end_frame();
  EXPECT_GT(vertices_of(data), 65536u * 3);
  render::paint_ui(surface, data, delta, gpu_.device->create_view(texture));
  const auto texels = read(*texture);
  // The last text: 200 units from the right edge and 100 above the bottom, at half scale.
  EXPECT_GT(green_in(texels, 960, 760, 490, 960, 540), 100u);
  EXPECT_EQ(green_in(texels, 960, 0, 0, 760, 490), 0u);
  EXPECT_TRUE(heard_.empty());
}

// A dialog of one row of 300 long labels, within the dialog caps, passes 65,536 vertices
// in its window's list; the last label (in green, over the others) is painted.
TEST_F(Painting, ADialogPastSixteenBitIndicesDrawsItsLastLabel) {
  namespace tree = orrvik_core::ui::tree;
  tree::Tree t;
  tree::Node root;
  root.widget.value = tree::Widget::Container{};
  root.children = {.first = 1, .count = 300};
  t.nodes.push_back(root);
  for (int i = 0; i < 300; ++i) {
    tree::Node label;
    label.widget.value = tree::Widget::Label{std::string(64, 'M')};
    label.size = 2;  // the row fits the window; each text runs on over the next ones
    // Blue under the last one, green: the glyphs' insides stay pure green over blue.
    label.style.text_colour = i == 299 ? tree::Rgba{0, 255, 0, 255} : tree::Rgba{0, 0, 255, 255};
    t.nodes.push_back(std::move(label));
  }
  ASSERT_TRUE(orrvik_core::ui::limits::check(t, orrvik_core::ui::limits::kDialogLimits));
  std::map<std::string, client::dialog::Screen> screens;
  screens["m:wide"] = client::dialog::Screen{.tree = std::move(t), .compact = true};
  client::dialog::Dialogs dialogs;
  client::dialog::Frame frame;
  frame.screens = &screens;
  frame.screen_width = 960;
  frame.screen_height = 540;
  // Windows settle their size over the first frames.
  for (int i = 0; i < 3; ++i) {
    begin(960, 540);
    (void)dialogs.draw(toolkit_, frame);
    toolkit_.end_frame();
  }
  auto texture = target(960, 540);
  clear(texture, {0, 0, 0, 1});
  begin(960, 540);
  (void)dialogs.draw(toolkit_, frame);
  render::UiTexturesDelta delta;
  delta.set.push_back(atlas_set());
  render::UiSurface surface{.gpu = gpu_, .context = context_, .painter = painter_.get(),
                            .width = 960, .height = 540};
  const ImDrawData& data = *toolkit_.end_frame();
  EXPECT_GT(vertices_of(data), 65536u);
  render::paint_ui(surface, data, delta, gpu_.device->create_view(texture));
  const auto texels = read(*texture);
  EXPECT_GT(green_in(texels, 960, 0, 0, 960, 540), 100u);
  EXPECT_TRUE(heard_.empty());
}

}  // namespace paint_ui_test
