// The blob, line, lightning and particle passes of the GPU renderer: their fixed caps, what
// an empty list leaves, the order sprites are grouped in, and the pictures they draw with.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/texture/image.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace fx_passes_test {

using client::render::GpuRenderer;
namespace render = client::render;
using render::Vec3;

// Drives the effect passes of the renderer through their public setters and reads back counts,
// CPU-side records, write counters and textures. Lists longer than a pass's cap keep their first
// entries, and an empty list sets the count to zero without touching the buffer. Inputs carry
// their index in a size, width or position, so that a record shows which entry it came from. Tests
// end by reporting whatever the device was heard to complain about.
class FxPasses : public Offscreen {
 protected:
  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
  }
};

// The buffer sizes follow from the caps: 4096 blobs of 32 bytes, 3072 strokes of 48 and 8192
// sprites of 36. Line vertices take 12 bytes and a box takes 24 of them, two for each of its 12
// edges, so 32 selected cells need 9216 bytes and 512 chunk borders need 147456.
TEST_F(FxPasses, FreshBuffersHaveTheirFixedSizesAndNothingToDraw) {
  GpuRenderer r(gpu_, 0, 16, 16);
  expect_quiet();
  EXPECT_EQ(r.blobs().buffer()->label(), "blob-shadows");
  EXPECT_EQ(r.blobs().buffer()->size(), 131'072u);
  EXPECT_EQ(r.blobs().capacity(), 4096u);
  EXPECT_EQ(r.lines().selection_buffer()->size(), 9'216u);
  EXPECT_EQ(r.lines().border_buffer()->label(), "chunk-borders");
  EXPECT_EQ(r.lines().border_buffer()->size(), 147'456u);
  EXPECT_EQ(r.lines().shader()->label(), "selection.wgsl");
  EXPECT_EQ(r.lightning_pass().instances()->size(), 147'456u);
  EXPECT_EQ(r.particle_pass().instances()->size(), 294'912u);
  for (int variant : {0, 1}) {
    EXPECT_NE(r.blobs().pipeline(variant), nullptr);
    EXPECT_NE(r.lightning_pass().pipeline(variant), nullptr);
  }
  EXPECT_EQ(r.blobs().pipeline(1)->desc().targets[0].format, gpu::TextureFormat::Rgba16Float);
  // Lines are tested against the scene's depth but leave it unchanged. LessEqual also lets through
  // a line lying at exactly the depth of the surface behind it.
  EXPECT_EQ(r.lines().pipeline()->desc().depth->compare, gpu::CompareFunction::LessEqual);
  EXPECT_FALSE(r.lines().pipeline()->desc().depth->write);
  EXPECT_EQ(r.blobs().count() + r.lines().selection_count() + r.lightning_pass().count() +
                r.particle_pass().count(),
            0u);
}

// Each pass's cap, then an empty list: the count drops to 0 and nothing is written.
TEST_F(FxPasses, ListsPastTheirCapsAreCutAndAnEmptyListWritesNothing) {
  GpuRenderer r(gpu_, 0, 16, 16);

  std::vector<render::BlobTile> tiles(5000);
  // The index goes into x, so the last instance can be matched to tile 4095, the last one under
  // the cap.
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i].position = {float(i), 0, 0};
  r.set_blobs(tiles);
  EXPECT_EQ(r.blobs().count(), 4096u);
  EXPECT_EQ(r.blobs().instances().back(), render::blob_instance(tiles[4095]));
  // Taken after the full list was set, so any write made for the empty list would show as a higher
  // number.
  const auto blob_writes = r.blobs().writes();
  r.set_blobs({});
  EXPECT_EQ(r.blobs().count(), 0u);
  EXPECT_EQ(r.blobs().writes(), blob_writes);

  std::vector<render::lightning::Stroke> strokes(5000);
  // The width ends up in start[3]. With 3072 strokes kept from the front, the last record must
  // read 3071.
  for (std::size_t i = 0; i < strokes.size(); ++i) strokes[i].width = float(i);
  r.lightning().set(strokes);
  EXPECT_EQ(r.lightning_pass().count(), 3072u);
  EXPECT_EQ(r.lightning_pass().records().back().start[3], 3071.0f);
  const auto bolt_writes = r.lightning_pass().writes();
  r.lightning().set({});
  EXPECT_EQ(r.lightning_pass().count(), 0u);
  EXPECT_EQ(r.lightning_pass().writes(), bolt_writes);

  std::vector<render::particle::Sprite> sprites(10'000);
  // No sprite has a picture, so all fall in one group and keep their order. The last record is
  // then sprite 8191, its size held in centre[3].
  for (std::size_t i = 0; i < sprites.size(); ++i) sprites[i].size = float(i);
  r.particles().set(sprites);
  EXPECT_EQ(r.particle_pass().count(), 8192u);
  EXPECT_EQ(r.particle_pass().records().back().centre[3], 8191.0f);
  const auto sprite_writes = r.particle_pass().writes();
  r.particles().set({});
  EXPECT_EQ(r.particle_pass().count(), 0u);
  EXPECT_TRUE(r.particle_pass().batches().empty());
  EXPECT_EQ(r.particle_pass().writes(), sprite_writes);

  std::vector<Vec3> cells;
  // Cells sit at x = 0, 2, 4 and so on, with gaps between them so that no two touch. The 32nd
  // spans 62 to 63, which makes 63 the largest x allowed once the 33rd is cut.
  for (int i = 0; i < 33; ++i) cells.push_back({float(i) * 2, 0, 0});
  // Exactly at the cap: 32 cells of 24 vertices give 768. One more cell must leave that count as
  // it is.
  r.set_selection(std::span(cells).first(32));
  EXPECT_EQ(r.lines().selection_count(), 768u);
  r.set_selection(cells);
  EXPECT_EQ(r.lines().selection_count(), 768u);
  // The 33rd cell (x 64 … 65) has no vertex.
  for (const Vec3& v : r.lines().selection_vertices()) EXPECT_LE(v[0], 63.0f);
  const auto line_writes = r.lines().writes();
  r.set_selection({});
  EXPECT_EQ(r.lines().selection_count(), 0u);
  EXPECT_EQ(r.lines().writes(), line_writes);

  // A frame with nothing to draw prepares nothing either.
  auto frame = target(16, 16);
  r.render_into(gpu_.device->create_view(frame), {.fov_y = 1.2f}, 16, 16);
  EXPECT_EQ(r.lines().writes(), line_writes);
  EXPECT_EQ(r.particle_pass().writes(), sprite_writes);
  EXPECT_EQ(r.lightning_pass().writes(), bolt_writes);
  expect_quiet();
}

TEST_F(FxPasses, SevenHundredVisibleChunksGiveFiveHundredAndTwelveBorderBoxes) {
  // A separate Lines object lets the test hand in a visible list of its own, far longer than a
  // small scene would produce.
  render::Lines lines(gpu_, {}, gpu::TextureFormat::Rgba8UnormSrgb);
  std::vector<render::VisibilityEntry> visible;
  // Chunks are laid out in rows of 30, so each of the 700 has its own position.
  for (int i = 0; i < 700; ++i) visible.push_back({{i % 30, i / 30, 0}, std::uint32_t(i)});
  EXPECT_EQ(lines.set_borders(true, visible, {0, 0, 0}, {0, 0, 0}), 12'288u);
  // The last box drawn is the 512th chunk's, from its lowest corner in cells.
  const render::VisibilityEntry& last = visible[511];
  // Entry 511 is chunk (1, 17, 0), as 511 = 17 * 30 + 1. At 48 cells a chunk its lowest corner is
  // (48, 816, 0), expected 24 vertices before the end of the list.
  const Vec3 lo{float(last.chunk[0]) * 48, float(last.chunk[1]) * 48, 0};
  EXPECT_EQ(lines.border_vertices()[12'288 - 24], lo);
  EXPECT_EQ(lines.set_borders(false, visible, {0, 0, 0}, {0, 0, 0}), 0u);

  // In a frame: one box a visible chunk, relative to the camera.
  GpuRenderer r(gpu_, 0, 16, 16);
  client::mesher::Mesh floor;
  // The chunk needs some geometry to count as visible, so it gets a single floor quad, seen from
  // above by a camera looking almost straight down.
  floor.opaque.resize(1);
  floor.opaque[0].axis = 1;
  floor.opaque[0].positive = 1;
  floor.opaque[0].u_size = 48;
  floor.opaque[0].v_size = 48;
  r.set_chunk({0, 0, 0}, floor);
  r.look.chunk_borders = true;
  auto frame = target(16, 16);
  const render::Camera down{
      .chunk = {0, 0, 0}, .offset = {8, 6, 8}, .pitch = -1.5f, .fov_y = 1.2f};
  r.render_into(gpu_.device->create_view(frame), down, 16, 16);
  EXPECT_EQ(r.chunk_border_count(), 24u);
  // The camera is 8, 6 and 8 blocks into the chunk. At three cells a block, the chunk's lowest
  // corner lies at (-24, -18, -24) from it.
  EXPECT_EQ(r.lines().border_vertices()[0], (Vec3{-24, -18, -24}));
  r.look.chunk_borders = false;
  // Border boxes are worked out during the frame, so switching them off shows in the count only
  // after another render.
  r.render_into(gpu_.device->create_view(frame), down, 16, 16);
  EXPECT_EQ(r.chunk_border_count(), 0u);
  expect_quiet();
}

TEST_F(FxPasses, SpritesAreGroupedByPictureNoneFirst) {
  GpuRenderer r(gpu_, 0, 16, 16);
  render::Hash a{}, b{};
  a[0] = 1;
  b[0] = 2;
  std::vector<render::particle::Sprite> sprites(4);
  sprites[0].picture = a;
  sprites[2].picture = a;
  sprites[3].picture = b;
  for (std::size_t i = 0; i < sprites.size(); ++i) sprites[i].size = float(i);
  r.particles().set(sprites);
  using render::particle::Batch;
  // A batch is a picture, its first record and its number of records. Sprite 1 has no picture and
  // comes first, then 0 and 2 share a batch in the order they were given, then 3.
  const std::vector<Batch> want{{std::nullopt, 0, 1}, {a, 1, 2}, {b, 3, 1}};
  EXPECT_EQ(std::vector<Batch>(r.particle_pass().batches().begin(),
                               r.particle_pass().batches().end()),
            want);
  std::vector<float> order;
  for (const auto& record : r.particle_pass().records()) order.push_back(record.centre[3]);
  EXPECT_EQ(order, (std::vector<float>{1, 0, 2, 3}));
  expect_quiet();
}

TEST_F(FxPasses, APictureIsUploadedAtLeastOneByOneReplacedByItsHashAndDropped) {
  GpuRenderer r(gpu_, 0, 16, 16);
  render::Hash h{};
  h[31] = 9;
  EXPECT_FALSE(r.particle_pass().has_picture(h));
  // An image without pixels still gets a texture of 1 by 1, so the pass has something to bind for
  // that hash.
  r.particles().set_picture(gpu_, h, client::texture::Image{});
  // Holding on to the first texture keeps it alive, so the replacement cannot reuse its address
  // and the comparison of pointers below means something.
  auto first = r.particle_pass().picture(h);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 1u);
  EXPECT_EQ(first->height(), 1u);
  r.particles().set_picture(gpu_, h, client::texture::Image::solid(3, 2, {1, 2, 3, 4}));
  const auto second = r.particle_pass().picture(h);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->width(), 3u);
  EXPECT_EQ(second->format(), gpu::TextureFormat::Rgba8UnormSrgb);
  const auto texels = read(*second);
  // Pixel (2, 1) is the last of the 3 by 2 image. Its bytes come back as given, since a copy to or
  // from an sRGB texture converts nothing.
  EXPECT_EQ(texel(texels, 3, 2, 1), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  // Dropped, the pass holds its texture no longer: only this test does.
  r.particles().drop_picture(h);
  EXPECT_FALSE(r.particle_pass().has_picture(h));
  EXPECT_EQ(second.use_count(), 1);
  expect_quiet();
}

}  // namespace fx_passes_test
}  // namespace gpu_test
