// Whole chunks from a fixed terrain generator: pinned hashes that every build must give,
// the same bytes from several threads, and the density bound held against evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "core/detgen/buffer.h"
#include "core/detgen/density.h"
#include "core/detgen/map.h"
#include "core/base/rng.h"
#include "tests/core/support/terrain.h"

namespace orrvik_core::detgen {
namespace {

using testing::chunk_bytes;
using testing::fnv1a;
using testing::Terrain;

struct Pinned {
  std::uint64_t seed;
  ChunkPos pos;
  std::uint64_t hash;
};

// Chunks across the surface, under it, in the sky and at the sea, for two seeds. The hashes
// were printed by this code: they guard against any change of a single bit, in any build
// (optimised, sanitised Debug, native instruction sets). The rules themselves are held by
// the independently derived values of the noise, density and fill tests.
const Pinned kPinned[] = {
    {1, {0, 3, 0}, 0x3e5549f44b120302ull},
    {1, {1, 4, -2}, 0x442e23abd7a5c2dbull},
    {1, {-3, 3, 5}, 0xf175202627b45c14ull},
    {1, {2, 1, 1}, 0x997303aec14bb89eull},
    {1, {0, 6, 0}, 0x07efe103deeb03ccull},
    {1, {5, 3, -7}, 0xa490b2ed3a219710ull},
    {0xDEADBEEFull, {0, 3, 0}, 0x792e6364e81c19e9ull},
    {0xDEADBEEFull, {-1, 3, -1}, 0x711a9b8bda6ebed4ull},
    {0xDEADBEEFull, {7, 2, 3}, 0x609a0dad5bca8992ull},
    {0xDEADBEEFull, {-6, 4, 2}, 0xe40086cd59df0297ull},
};

TEST(Terrain, PinnedChunksHoldInEveryBuild) {
  const Terrain terrain;
  bool any_wet = false, any_expanded = false, any_mixed = false;
  for (const Pinned& p : kPinned) {
    auto buffer = terrain.generate(p.seed, p.pos);
    any_wet = any_wet || !buffer.fluid().is_dry();
    any_expanded = any_expanded || buffer.is_expanded();
    const Chunk chunk = buffer.to_chunk();
    any_mixed = any_mixed || chunk.palette().size() > 3;
    const std::uint64_t hash = fnv1a(chunk_bytes(chunk, buffer.fluid()));
    EXPECT_EQ(hash, p.hash) << "seed " << p.seed << " chunk (" << p.pos.x << ", " << p.pos.y << ", "
                            << p.pos.z << "): 0x" << std::hex << hash;
  }
  // The set exercises what it is meant to: sea, cell resolution, many contents.
  EXPECT_TRUE(any_wet);
  EXPECT_TRUE(any_expanded);
  EXPECT_TRUE(any_mixed);
}

TEST(Terrain, FourThreadsMakeTheSameBytes) {
  const Terrain terrain;
  const std::span<const Pinned> chunks = std::span(kPinned).first(5);
  std::vector<std::vector<std::uint8_t>> alone;
  for (const Pinned& p : chunks) {
    auto b = terrain.generate(p.seed, p.pos);
    alone.push_back(chunk_bytes(b.to_chunk(), b.fluid()));
  }
  std::vector<std::vector<std::vector<std::uint8_t>>> made(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the list from another start, so the threads overlap on chunks.
      made[t].resize(chunks.size());
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        const std::size_t i = (k + t) % chunks.size();
        auto b = terrain.generate(chunks[i].seed, chunks[i].pos);
        made[t][i] = chunk_bytes(b.to_chunk(), b.fluid());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(made[t], alone) << "thread " << t;
}

// Random programs (finite constants and parameters, so that no bound is NaN by
// construction) bounded over random chunk-sized grids: no sample may fall outside its bound.
class ProgramMaker {
 public:
  explicit ProgramMaker(std::uint64_t seed) : rng_(seed, 0, 0, 0, "programs") {
    auto m = map::Map::create(16, 4, -40, -40).value();
    for (float& s : m.samples) s = rng_.next_f32() * 40.0f - 20.0f;
    map_ = std::make_shared<const map::Map>(std::move(m));
  }

  std::vector<density::Op> make() {
    std::vector<density::Op> ops;
    node(ops, 0);
    return ops;
  }

 private:
  float between(float lo, float hi) { return lo + rng_.next_f32() * (hi - lo); }
  noise::NoiseParams params() {
    return {static_cast<std::uint32_t>(rng_.below(5)), between(0.001f, 0.3f), between(1.5f, 3.0f),
            between(-0.8f, 0.9f)};
  }

  void node(std::vector<density::Op>& ops, int depth) {
    using density::Op;
    const std::uint64_t pick = depth >= 5 ? rng_.below(6) : rng_.below(16);
    switch (pick) {
      case 0:
        ops.push_back(Op::Const{between(-50.0f, 50.0f)});
        return;
      case 1:
        ops.push_back(Op::Coord{static_cast<std::uint8_t>(rng_.below(3))});
        return;
      case 2:
        ops.push_back(Op::Noise{between(-30.0f, 30.0f),
                                {between(0.2f, 4.0f), between(0.2f, 4.0f), between(0.2f, 4.0f)},
                                params(),
                                rng_.below(4)});
        return;
      case 3:
        ops.push_back(Op::Noise2{between(-30.0f, 30.0f), params(), rng_.below(4)});
        return;
      case 4:
        ops.push_back(Op::Contour{rng_.next_bool(), params(), rng_.below(4)});
        return;
      case 5:
        ops.push_back(Op::Map{map_});
        return;
      case 6:
        node(ops, depth + 1);
        ops.push_back(Op::Abs{});
        return;
      case 7: {
        node(ops, depth + 1);
        const float a = between(-20.0f, 20.0f);
        const float b = between(-20.0f, 20.0f);
        ops.push_back(Op::Clamp{std::min(a, b), std::max(a, b)});
        return;
      }
      default: {
        node(ops, depth + 1);
        node(ops, depth + 1);
        const Op binary[] = {Op::Add{}, Op::Sub{}, Op::Mul{}, Op::Div{}, Op::Min{}, Op::Max{}};
        ops.push_back(binary[rng_.below(6)]);
        return;
      }
    }
  }

  StreamRng rng_;
  std::shared_ptr<const map::Map> map_;
};

/// The first operation of the subtree that ends at operation `end` (postfix order).
std::size_t subtree_start(std::span<const density::Op> ops, std::size_t end) {
  std::size_t needed = 1;
  std::size_t i = end + 1;
  while (needed > 0) {
    --i;
    --needed;
    needed += ops[i].operands();
  }
  return i;
}

/// Whether some operand of a min or max is NaN at some sample: min and max ignore a NaN
/// operand, so such a program is not NaN-free even when its result is.
bool hides_a_nan(const density::Density& program, std::uint64_t seed, const density::Grid3& grid) {
  const auto ops = program.ops();
  std::vector<float> values(grid.count());
  density::Scratch scratch;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const bool min_max = std::holds_alternative<density::Op::Min>(ops[i].kind) ||
                         std::holds_alternative<density::Op::Max>(ops[i].kind);
    if (!min_max) continue;
    const std::size_t b_start = subtree_start(ops, i - 1);
    const std::size_t a_start = subtree_start(ops, b_start - 1);
    for (const auto& [from, to] : {std::pair{a_start, b_start}, std::pair{b_start, i}}) {
      auto part =
          density::Density::compile(std::vector<density::Op>(ops.begin() + from, ops.begin() + to));
      if (!part || !part->evaluate_with(seed, grid, values, scratch)) return true;
      if (std::any_of(values.begin(), values.end(), [](float v) { return std::isnan(v); }))
        return true;
    }
  }
  return false;
}

TEST(DensityBounds, NeverNarrowerThanEvaluation) {
  ProgramMaker maker(5);
  StreamRng rng(6, 0, 0, 0, "grids");
  density::Scratch scratch;
  int decided = 0;
  for (int round = 0; round < 500; ++round) {
    auto program = density::Density::compile(maker.make());
    ASSERT_TRUE(program.has_value()) << program.error().message();
    const std::uint64_t seed = rng.next_u64();
    const ChunkPos pos{static_cast<std::int32_t>(rng.below(20)) - 10,
                       static_cast<std::int32_t>(rng.below(20)) - 10,
                       static_cast<std::int32_t>(rng.below(20)) - 10};
    // Mostly small grids of any step (the bound is over the box, not the samples), now and
    // then a chunk's own block or corner grid.
    density::Grid3 grid{1 + rng.below(9),
                        1 + rng.below(9),
                        1 + rng.below(9),
                        static_cast<float>(pos.x) * 16.0f,
                        static_cast<float>(pos.y) * 16.0f,
                        static_cast<float>(pos.z) * 16.0f,
                        0.1f + rng.next_f32() * 3.0f};
    if (round % 10 == 0)
      grid = rng.next_bool() ? buffer::corner_grid(pos) : buffer::block_grid(pos);
    const density::Interval bound = program->bounds(seed, grid);
    std::vector<float> values(grid.count());
    ASSERT_TRUE(program->evaluate_with(seed, grid, values, scratch).has_value());
    if (hides_a_nan(*program, seed, grid)) continue;
    decided += bound.high <= 0.0f || bound.low > 0.0f;
    // A NaN end claims nothing (the fills then evaluate); a NaN sample is outside the test.
    for (const float v : values) {
      if (std::isnan(v)) continue;
      if (!std::isnan(bound.low)) {
        ASSERT_GE(v, bound.low) << "round " << round;
      }
      if (!std::isnan(bound.high)) {
        ASSERT_LE(v, bound.high) << "round " << round;
      }
    }
  }
  EXPECT_GT(decided, 40);  // plenty of chunks are decided by the bound alone
}

}  // namespace
}  // namespace orrvik_core::detgen

namespace orrvik_core::detgen {
namespace {

TEST(Terrain, TreesStandOnDryGroundInAnyGenerationOrder) {
  const testing::Terrain trees(true);
  const testing::Terrain bare;
  std::vector<ChunkPos> region;
  for (std::int32_t z = -1; z <= 1; ++z)
    for (std::int32_t x = -1; x <= 1; ++x)
      for (std::int32_t y = 3; y <= 5; ++y) region.push_back({x, y, z});
  std::map<std::tuple<int, int, int>, std::vector<std::uint8_t>> forward, backward;
  std::size_t logs = 0, leaves = 0;
  for (const ChunkPos& p : region) {
    auto b = trees.generate(1, p);
    const Chunk chunk = b.to_chunk();
    forward[{p.x, p.y, p.z}] = testing::chunk_bytes(chunk, b.fluid());
    for (std::int32_t z = 0; z < 16; ++z)
      for (std::int32_t y = 0; y < 16; ++y)
        for (std::int32_t x = 0; x < 16; ++x)
          for (const MaterialId m : chunk.block_cells({x, y, z})) {
            if (m == testing::terrain::kLog) {
              ++logs;
              EXPECT_GE(16 * p.y + y, testing::terrain::kSeaLevel) << "a log under the sea";
            }
            leaves += m == testing::terrain::kLeaves;
          }
  }
  EXPECT_GT(logs, 100u);
  EXPECT_GT(leaves, 1000u);
  for (auto it = region.rbegin(); it != region.rend(); ++it) {
    auto b = trees.generate(1, *it);
    backward[{it->x, it->y, it->z}] = testing::chunk_bytes(b.to_chunk(), b.fluid());
  }
  EXPECT_EQ(forward, backward);
  // Trees add to the bare terrain; they do not change the pinned chunks without them.
  auto b = bare.generate(1, {0, 3, 0});
  EXPECT_EQ(fnv1a(testing::chunk_bytes(b.to_chunk(), b.fluid())), kPinned[0].hash);
}

}  // namespace
}  // namespace orrvik_core::detgen
