// The chunk buffer pool's bookkeeping over a stand-in buffer that only has a size and a name.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "client/render/buffer_pool.h"

namespace client::render {
namespace pool_test {

// Checks how the pool rounds requests up to size classes, reuses idle buffers, limits the bytes it
// holds and takes back a whole mesh. Tests hand buffers in with give or give_mesh and draw them
// out through the fixture's take, which creates one only when the pool has none to offer.
// Hand-picked ids show which buffer came back, while the created, reused and held counters show
// how.
struct FakeBuffer {
  std::uint64_t size = 0;
  int id = 0;
};

struct Fixture {
  BasicBufferPool<FakeBuffer> pool;
  std::vector<std::uint64_t> creations;
  int next = 1;

  // The callback gets the rounded class, not the requested bytes, so creations lists class sizes
  // and grows only when nothing idle fits.
  FakeBuffer take(std::uint64_t bytes) {
    return pool.take(bytes, [&](std::uint64_t c) {
      creations.push_back(c);
      return FakeBuffer{c, next++};
    });
  }
};

TEST(BufferPool, SizeClasses) {
  // Classes are powers of two and the points halfway between, from 2048 up: 4097 passes 4096 and
  // lands on 6144, 6145 on 8192.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2048},    {1, 2048},    {2048, 2048}, {2049, 3072},   {3072, 3072},
      {3073, 4096}, {4097, 6144}, {6145, 8192}, {12289, 16384}, {kPoolIdleCap, kPoolIdleCap},
  };
  for (auto [bytes, cls] : cases) EXPECT_EQ(pool_size_class(bytes), cls) << bytes;
  Fixture f;
  EXPECT_EQ(f.take(2049).size, 3072u);
  EXPECT_EQ(f.pool.created(), 1u);
}

TEST(BufferPool, TakesTheFirstIdleKeyBelowTwiceTheClass) {
  Fixture f;
  f.pool.give({8192, 100});
  f.pool.give({12288, 101});
  EXPECT_EQ(f.pool.held(), 8192u + 12288u);
  auto got = f.take(5000);  // class 6144, range [6144, 12288)
  EXPECT_EQ(got.id, 100);
  EXPECT_EQ(f.pool.reused(), 1u);
  EXPECT_EQ(f.pool.held(), 12288u);
  auto fresh = f.take(3000);  // class 3072, range [3072, 6144): nothing idle there
  EXPECT_EQ(fresh.size, 3072u);
  EXPECT_EQ(f.creations, std::vector<std::uint64_t>{3072});
  EXPECT_EQ(f.pool.created(), 1u);
  // The emptied key stays but serves nothing.
  EXPECT_EQ(f.take(5000).size, 6144u);
  EXPECT_EQ(f.creations.size(), 2u);
}

TEST(BufferPool, LastGivenFirstTaken) {
  Fixture f;
  f.pool.give({4096, 1});
  f.pool.give({4096, 2});
  EXPECT_EQ(f.take(4000).id, 2);
  EXPECT_EQ(f.take(4000).id, 1);
  EXPECT_EQ(f.pool.held(), 0u);
}

TEST(BufferPool, IdleCapDropsWhatWouldPassIt) {
  Fixture f;
  f.pool.give({kPoolIdleCap - 4096, 1});
  // Holding this too would make the total the cap plus 4096.
  f.pool.give({8192, 2});  // would pass: dropped
  EXPECT_EQ(f.pool.held(), kPoolIdleCap - 4096);
  f.pool.give({4096, 3});  // exactly the cap: kept
  EXPECT_EQ(f.pool.held(), kPoolIdleCap);
  EXPECT_EQ(f.take(4096).id, 3);
  f.take(8192);  // nothing idle in [8192, 16384): created
  EXPECT_EQ(f.pool.created(), 1u);
}

struct PoolMesh {
  FakeBuffer opaque;
  std::optional<std::pair<FakeBuffer, std::uint32_t>> fluid, glass, sprites, cutout;
};

TEST(BufferPool, GiveMeshGivesOpaqueFluidGlassSpritesCutout) {
  Fixture f;
  f.pool.give_mesh(
      PoolMesh{{4096, 1}, {{{4096, 2}, 6}}, {{{4096, 3}, 6}}, {{{4096, 4}, 1}}, {{{4096, 5}, 6}}});
  std::vector<int> order;
  // Equal sizes come back last given first, so ids 5 to 1 prove the parts were given in the order
  // 1 to 5.
  for (int i = 0; i < 5; ++i) order.push_back(f.take(4096).id);
  EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 2, 1}));
  // Absent parts add nothing to the held bytes.
  f.pool.give_mesh(PoolMesh{{2048, 7}, {}, {}, {}, {}});
  EXPECT_EQ(f.pool.held(), 2048u);
}

TEST(BufferPool, SimilarReuploadCreatesNothing) {
  Fixture f;
  PoolMesh m{f.take(5000), {{f.take(3000), 6}}, {}, {{f.take(2000), 1}}, {{f.take(9000), 6}}};
  EXPECT_EQ(f.pool.created(), 4u);
  f.pool.give_mesh(std::move(m));
  // These round to 6144, 3072, 2048 and 12288, the same classes as the first four takes, so each
  // finds its buffer idle.
  for (std::uint64_t bytes : {5100, 2900, 1900, 9100}) f.take(bytes);
  EXPECT_EQ(f.pool.created(), 4u);
  EXPECT_EQ(f.pool.reused(), 4u);
  EXPECT_EQ(f.pool.held(), 0u);
}

}  // namespace pool_test
}  // namespace client::render
