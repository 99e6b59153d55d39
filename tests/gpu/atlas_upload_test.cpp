// The block atlas upload on llvmpipe: the sRGB world texture holds the bled atlas levels,
// the interface view shows the same bytes as plain RGBA, and the two-texture path matches.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/render/atlas_upload.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace atlas_upload_test {

using client::texture::Atlas;
using client::texture::Image;

Atlas three_tiles() {
  std::vector<std::optional<Image>> slots{Image::missing(),
                                          Image::solid(16, 16, {200, 30, 90, 255}),
                                          Image::solid(16, 16, {10, 220, 40, 0})};
  return Atlas::build(slots);
}

class AtlasUpload : public Offscreen {};

TEST_F(AtlasUpload, BothPathsHoldTheAtlasLevels) {
  const Atlas atlas = three_tiles();
  const auto mips = atlas.mips();
  ASSERT_EQ(mips.size(), 6u);

  ASSERT_TRUE(gpu_.view_formats_capable);
  const auto one = client::render::upload_atlas(gpu_, atlas);
  EXPECT_EQ(one.grid, atlas.per_row);
  EXPECT_EQ(one.side, atlas.per_row * 32);
  EXPECT_EQ(one.world_texture->label(), "atlas");
  EXPECT_EQ(one.world_texture->format(), gpu::TextureFormat::Rgba8UnormSrgb);
  EXPECT_EQ(one.world_texture->desc().mip_levels, 6u);
  EXPECT_EQ(one.interface_texture, one.world_texture);  // one texture, two views
  EXPECT_EQ(one.interface_view->label(), "atlas-interface");
  EXPECT_EQ(one.interface_view->format(), gpu::TextureFormat::Rgba8Unorm);
  EXPECT_EQ(read(*one.world_texture), mips[0].pixels);
  auto level2 = gpu_.queue->read_texture(*one.world_texture, 2);
  ASSERT_TRUE(level2);
  EXPECT_EQ(*level2, mips[2].pixels);

  Gpu forced = gpu_;
  forced.view_formats_capable = false;
  const auto two = client::render::upload_atlas(forced, atlas);
  ASSERT_NE(two.interface_texture, two.world_texture);
  EXPECT_EQ(two.interface_texture->format(), gpu::TextureFormat::Rgba8Unorm);
  EXPECT_EQ(two.interface_view->label(), "atlas-interface");
  EXPECT_EQ(read(*two.interface_texture), read(*two.world_texture));
  EXPECT_EQ(read(*two.interface_texture), mips[0].pixels);
  EXPECT_TRUE(heard_.empty());
}

}  // namespace atlas_upload_test
}  // namespace gpu_test
