// The block atlas upload on llvmpipe: the sRGB world texture holds the bled atlas levels,
// the interface view shows the same bytes as plain RGBA, and the two-texture path matches.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/render/atlas_upload.h"
#include "client/render/tint_table.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "core/proto/records.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace atlas_upload_test {

using client::texture::Atlas;
using client::texture::Image;

// The third tile keeps a colour under zero alpha, so the byte comparisons below cover fully
// transparent texels as well as opaque ones.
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
  // Each atlas cell is 32 texels wide, and halving it down to one texel gives 32, 16, 8, 4, 2, 1:
  // six levels.
  ASSERT_EQ(mips.size(), 6u);

  // The one-texture expectations below hold only with this capability, so the test stops here
  // without it.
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
  // Level 0 alone would not show that the smaller levels arrived, so one of them is read back too.
  auto level2 = gpu_.queue->read_texture(*one.world_texture, 2);
  ASSERT_TRUE(level2);
  EXPECT_EQ(*level2, mips[2].pixels);

  // Clearing the flag on a copy selects the two-texture path and leaves the fixture's own gpu_ as
  // it was.
  Gpu forced = gpu_;
  forced.view_formats_capable = false;
  const auto two = client::render::upload_atlas(forced, atlas);
  ASSERT_NE(two.interface_texture, two.world_texture);
  EXPECT_EQ(two.interface_texture->format(), gpu::TextureFormat::Rgba8Unorm);
  EXPECT_EQ(two.interface_view->label(), "atlas-interface");
  // The formats differ but the stored bytes must not: sRGB decoding happens when a shader samples,
  // not in a copy.
  EXPECT_EQ(read(*two.interface_texture), read(*two.world_texture));
  EXPECT_EQ(read(*two.interface_texture), mips[0].pixels);
  EXPECT_TRUE(heard_.empty());
}

}  // namespace atlas_upload_test
}  // namespace gpu_test

namespace gpu_test {
namespace tint_table_test {

class TintTableOnGpu : public Offscreen {};

TEST_F(TintTableOnGpu, RowsBufferFollowsTheTables) {
  client::render::TintTable table(gpu_);
  // With no tables set there is still one row of 48 bytes, so the buffer is never empty here.
  EXPECT_EQ(table.rows().size(), 1u);
  EXPECT_EQ(table.buffer()->size(), 48u);
  EXPECT_EQ(table.buffer()->label(), "material-tints");

  // A fluid table before the material table is remembered and applied to it.
  const std::vector<std::pair<std::uint16_t, float>> fluids{{7, 0.0f}};
  // Rows are indexed by id, so fluid 7 needs rows 0 to 7: 8 × 48 = 384 bytes.
  table.set_fluid_opacity(gpu_, fluids);
  EXPECT_EQ(table.rows().size(), 8u);
  EXPECT_EQ(table.rows()[7].params[3], 1.0f);
  EXPECT_EQ(table.buffer()->size(), 8u * 48);

  orrvik_core::proto::MaterialDef grass;
  grass.id = 3;
  grass.sway = true;
  const std::vector<orrvik_core::proto::MaterialDef> materials{grass};
  // Grass alone would need only rows 0 to 3; the remembered fluid 7 keeps the length at eight.
  table.set_tints(gpu_, materials);
  EXPECT_TRUE(table.sway_any());
  EXPECT_FALSE(table.tint_any());
  EXPECT_EQ(table.rows().size(), 8u);
  EXPECT_EQ(table.rows()[7].params[3], 1.0f);
  EXPECT_EQ(table.fluid_opacities().size(), 1u);

  table.set_fluid_opacity(gpu_, {});  // clears the opacities; the rows keep their length
  EXPECT_EQ(table.rows().size(), 8u);
  EXPECT_EQ(table.rows()[7].params[3], 0.0f);
  // The table shrinks to one row only because the fluids were cleared first.
  table.set_tints(gpu_, {});
  EXPECT_EQ(table.rows().size(), 1u);
  EXPECT_EQ(table.buffer()->size(), 48u);
  EXPECT_TRUE(heard_.empty());
}

}  // namespace tint_table_test
}  // namespace gpu_test
