#include "core/rules/lod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "core/base/frame.h"
#include "core/fluid/registry.h"

namespace orrvik_core::lod {
namespace {

using Bytes = std::vector<std::uint8_t>;

Summary summary_of(std::uint8_t level, std::vector<MaterialId> samples) {
  auto s = Summary::from_parts(level, std::move(samples));
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

TEST(Summary, FromPartsChecksLevelAndCount) {
  for (std::uint8_t level = 1; level <= 5; ++level) {
    EXPECT_TRUE(Summary::from_parts(level, std::vector<MaterialId>(cells_of(level))));
  }
  EXPECT_EQ(cells_of(1), 4096u);
  EXPECT_EQ(cells_of(5), 1u);

  const auto zero = Summary::from_parts(0, {});
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is<summary_error::LevelOutOfRange>());
  EXPECT_EQ(zero.error().message(), "level 0 is not a summary level (1 to 5)");
  EXPECT_EQ(Summary::from_parts(6, {1}).error().message(),
            "level 6 is not a summary level (1 to 5)");
  const auto count = Summary::from_parts(4, std::vector<MaterialId>(7));
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().is<summary_error::WrongCellCount>());
  EXPECT_EQ(count.error().message(), "a level 4 summary holds 8 cells, not 7");
}

// The level-2 sample at (0, 0, 0) from the eight level-1 samples of its cube.
MaterialId coarse_corner(std::array<MaterialId, 8> group) {
  std::vector<MaterialId> samples(4096, 0);
  std::size_t k = 0;
  for (std::size_t z = 0; z < 2; ++z)
    for (std::size_t y = 0; y < 2; ++y)
      for (std::size_t x = 0; x < 2; ++x) samples[x + 16 * y + 256 * z] = group[k++];
  return summary_of(1, samples).coarser()->samples()[0];
}

TEST(Summary, CoarserTakesTheCommonestOfHalfFilledGroups) {
  struct Case {
    std::array<MaterialId, 8> group;
    MaterialId sample;
  };
  const Case cases[] = {
      {{5, 5, 5, 0, 0, 0, 0, 0}, 0},  // three filled: empty
      {{6, 6, 8, 8, 0, 0, 0, 0}, 6},  // tie: smaller id
      {{8, 8, 0, 6, 0, 8, 0, 0}, 8},  // commonest wins over the smaller id
      {{0, 0, 0, 0, 9, 3, 9, 1}, 9}, {{2, 2, 2, 2, 2, 2, 2, 2}, 2}, {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(coarse_corner(c.group), c.sample);
}

TEST(Summary, CoarserHalvesEachAxisDownToOneSample) {
  // A summary whose lower half in z is material 4 and upper half air.
  std::vector<MaterialId> samples(4096, 0);
  for (std::size_t i = 0; i < 2048; ++i) samples[i] = 4;
  std::optional<Summary> s = summary_of(1, samples);
  for (std::uint8_t level = 2; level <= 4; ++level) {
    s = s->coarser();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->level(), level);
    const std::size_t n = side_of(level);
    ASSERT_EQ(s->samples().size(), n * n * n);
    for (std::size_t i = 0; i < s->samples().size(); ++i) {
      EXPECT_EQ(s->samples()[i], i < n * n * n / 2 ? 4 : 0) << int{level} << " " << i;
    }
  }
  s = s->coarser();
  EXPECT_EQ(s->samples()[0], 4);  // four of eight filled is enough
  EXPECT_EQ(s->coarser(), std::nullopt);
}

// A coarser sample by the rule, counted in full: the commonest non-air value (smallest id on
// a tie) of a group with 4 or more non-air values, else air.
MaterialId rule_sample(std::span<const MaterialId> group) {
  std::map<MaterialId, int> counts;
  int filled = 0;
  for (const MaterialId m : group) {
    if (m == 0) continue;
    ++counts[m];
    ++filled;
  }
  if (filled < 4) return 0;
  MaterialId best = 0;
  int most = 0;
  for (const auto& [m, count] : counts) {
    if (count > most) {
      best = m;
      most = count;
    }
  }
  return best;
}

// Every sample of every coarser level, at every position, as the rule gives it: over samples
// drawn at random, over rows that alternate two values (a pair of neighbours then repeats
// from row to row, though the group holds two values), and over cubes of one value with a
// sample changed here and there.
TEST(Summary, CoarserFollowsTheRuleAtEveryPosition) {
  std::mt19937 rng(11);
  const MaterialId values[] = {0, 0, 3, 7, 9};
  const auto draw = [&] { return values[rng() % 5]; };
  using Make = std::function<MaterialId(std::size_t x, std::size_t y, std::size_t z)>;
  MaterialId a = 3;
  MaterialId b = 7;
  const std::pair<const char*, Make> patterns[] = {
      {"random", [&](std::size_t, std::size_t, std::size_t) { return draw(); }},
      {"alternating rows", [&](std::size_t x, std::size_t, std::size_t) { return x % 2 ? a : b; }},
      {"alternating rows with air",
       [&](std::size_t x, std::size_t, std::size_t) { return x % 2 ? MaterialId{0} : a; }},
      {"cubes with changes",
       [&](std::size_t x, std::size_t y, std::size_t z) {
         return rng() % 9 == 0 ? draw() : values[(x / 2 + y / 2 + z / 2) % 5];
       }},
  };
  for (std::uint8_t level = 1; level < 5; ++level) {
    const std::size_t n = side_of(level);
    for (const auto& [name, make] : patterns) {
      for (int round = 0; round < 4; ++round) {
        a = draw();
        b = draw();
        std::vector<MaterialId> samples(n * n * n);
        for (std::size_t z = 0; z < n; ++z)
          for (std::size_t y = 0; y < n; ++y)
            for (std::size_t x = 0; x < n; ++x) samples[x + n * y + n * n * z] = make(x, y, z);
        const auto coarse = summary_of(level, samples).coarser();
        ASSERT_TRUE(coarse);
        const std::size_t h = n / 2;
        for (std::size_t i = 0; i < h * h * h; ++i) {
          const std::size_t x = i % h;
          const std::size_t y = i / h % h;
          const std::size_t z = i / (h * h);
          std::array<MaterialId, 8> group;
          for (std::size_t k = 0; k < 8; ++k) {
            group[k] = samples[(2 * x + k % 2) + n * (2 * y + k / 2 % 2) + n * n * (2 * z + k / 4)];
          }
          ASSERT_EQ(coarse->samples()[i], rule_sample(group))
              << name << " level " << +level << " at " << i;
        }
      }
    }
  }
}

// A chunk, its fluid and a registry of two fluids drawn as materials 9 and 12.
class WetSummaryTest : public ::testing::Test {
 protected:
  WetSummaryTest() {
    fluid::Registered water;
    water.name = "mod:water";
    water.material = 9;
    fluids.register_fluid(water).value();
    fluid::Registered oil;
    oil.name = "mod:oil";
    oil.material = 12;
    fluids.register_fluid(oil).value();
  }

  MaterialId sample_at(const BlockPos& local) {
    return Summary::of_wet(chunk, wet, fluids).samples()[local.local_index()];
  }
  void pour(const BlockPos& local, fluid::FluidId id, std::uint32_t cells) {
    wet.set(static_cast<std::uint32_t>(local.x), static_cast<std::uint32_t>(local.y),
            static_cast<std::uint32_t>(local.z), fluid::make_word(id, cells));
  }

  Chunk chunk = Chunk::filled({0, 0, 0}, material::kAir);
  fluid::layer::FluidLayer wet;
  fluid::Fluids fluids;
};

TEST_F(WetSummaryTest, AWholeChunkKeepsItsMaterialAtEveryLevel) {
  const auto chain = Summary::chain_wet(Chunk::filled({0, 0, 0}, 3), wet, fluids);
  ASSERT_EQ(chain.size(), 5u);
  for (std::uint8_t level = 1; level <= 5; ++level) {
    const Summary& s = chain[level - 1];
    EXPECT_EQ(s.level(), level);
    ASSERT_EQ(s.samples().size(), cells_of(level));
    for (const MaterialId m : s.samples()) ASSERT_EQ(m, 3);
  }
  for (const auto& s : Summary::chain_wet(chunk, wet, fluids)) {
    for (const MaterialId m : s.samples()) ASSERT_EQ(m, 0);
  }
}

TEST_F(WetSummaryTest, PartialAndMixedBlocksCountFromAThirdFull) {
  CellMaterials mixed{};
  for (std::size_t i = 0; i < 5; ++i) mixed[i] = 4;
  for (std::size_t i = 5; i < 10; ++i) mixed[i] = 2;
  CellMaterials sparse{};
  sparse[0] = 4;
  sparse[26] = 2;
  struct Case {
    const char* name;
    BlockValue block;
    MaterialId sample;
  };
  const Case cases[] = {
      {"whole", block::Full{6}, 6},
      {"partial of 9 cells", block::Partial{7, 0x1FF}, 7},
      {"partial of 8 cells", block::Partial{7, 0xFF}, 0},
      {"mixed tie 5 to 5 takes the smaller id", block::MixedCells{mixed}, 2},
      {"mixed of 2 cells", block::MixedCells{sparse}, 0},
  };
  std::int32_t x = 0;
  for (const auto& c : cases) {
    chunk.set_block_local({x, 2, 3}, c.block);
    EXPECT_EQ(sample_at({x, 2, 3}), c.sample) << c.name;
    ++x;
  }
}

TEST_F(WetSummaryTest, FluidShowsInBlocksOtherwiseEmpty) {
  chunk.set_block_local({5, 0, 0}, block::Partial{7, 0xFF});  // too sparse to count
  chunk.set_block_local({6, 0, 0}, block::Full{3});
  pour({0, 0, 0}, 1, 14);
  pour({1, 0, 0}, 1, 13);
  pour({2, 0, 0}, 2, 27);
  pour({3, 0, 0}, 3, 27);  // id 3 is not registered
  pour({5, 0, 0}, 1, 20);
  pour({6, 0, 0}, 2, 27);  // solid blocks keep their material
  const auto s = Summary::of_wet(chunk, wet, fluids);
  const MaterialId expected[] = {9, 0, 12, 0, 0, 9, 3};
  for (std::int32_t x = 0; x < 7; ++x) {
    EXPECT_EQ(s.samples()[(BlockPos{x, 0, 0}).local_index()], expected[x]) << x;
  }
}

TEST_F(WetSummaryTest, ChainSamplesHoldEachLevelOfTheChain) {
  // Whole, partial and mixed blocks of a few materials over water here and there: each
  // level of the samples side by side is level 1 of `of_wet` made coarser level by level.
  std::mt19937 rng(5);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos p = BlockPos::from_local_index(i);
    switch (rng() % 6) {
      case 0:
        chunk.set_block_local(p, block::Full{static_cast<MaterialId>(2 + rng() % 3)});
        break;
      case 1:
        chunk.set_block_local(p, block::Partial{4, static_cast<std::uint32_t>(rng() & 0x7FFFFFF)});
        break;
      case 2: {
        CellMaterials cells{};
        for (auto& c : cells) c = static_cast<MaterialId>(rng() % 4);
        chunk.set_block_local(p, block::MixedCells{cells});
        break;
      }
      case 3:
        pour(p, static_cast<fluid::FluidId>(1 + rng() % 2), 10 + rng() % 18);
        break;
      default:
        break;
    }
  }
  ChainSamples side_by_side;
  side_by_side.samples.fill(0xFFFF);
  Summary::chain_wet_into(chunk, wet, fluids, side_by_side);
  const auto chain = Summary::chain_wet(chunk, wet, fluids);
  std::optional<Summary> expected = Summary::of_wet(chunk, wet, fluids);
  for (std::uint8_t level = kMinLevel; level <= kMaxLevel; ++level) {
    ASSERT_TRUE(expected);
    const auto got = side_by_side.level(level);
    EXPECT_TRUE(std::ranges::equal(got, expected->samples())) << +level;
    EXPECT_EQ(chain[level - 1], *expected) << +level;
    expected = expected->coarser();
  }
  EXPECT_FALSE(expected);
  EXPECT_THROW((void)side_by_side.level(6), std::logic_error);
}

TEST_F(WetSummaryTest, FluidReachesCoarserLevelsOnlyThroughLevelOne) {
  // Four of the eight blocks of the first level-2 cube hold water: the cube is water.
  for (const BlockPos p :
       {BlockPos{0, 0, 0}, BlockPos{1, 0, 0}, BlockPos{0, 1, 0}, BlockPos{1, 1, 0}}) {
    pour(p, 1, 27);
  }
  const auto chain = Summary::chain_wet(chunk, wet, fluids);
  EXPECT_EQ(chain[1].samples()[0], 9);
  EXPECT_EQ(chain[2].samples()[0], 0);  // one solid sample of eight
}

TEST_F(WetSummaryTest, UniformChunksAreKnownWithoutSampling) {
  // Each case against the chain sampled in full: an answer only when every level-1 sample
  // is the same, and then every level that sample alone.
  const auto flood = [&](fluid::FluidId id, std::uint32_t cells) {
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) pour(BlockPos::from_local_index(i), id, cells);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<MaterialId> uniform;
  };
  const Case cases[] = {
      {"dry air", [] {}, 0},
      {"stone", [&] { chunk = Chunk::filled({0, 0, 0}, 3); }, 3},
      {"stone with a third-full stone block",
       [&] {
         chunk = Chunk::filled({0, 0, 0}, 3);
         chunk.set_block_local({4, 5, 6}, block::Partial{3, 0x1FF});
       },
       3},
      {"stone with a sparse block",
       [&] {
         chunk = Chunk::filled({0, 0, 0}, 3);
         chunk.set_block_local({4, 5, 6}, block::Partial{3, 0xFF});
       },
       std::nullopt},
      {"stone under water", [&] { chunk = Chunk::filled({0, 0, 0}, 3); flood(1, 27); }, 3},
      {"open water", [&] { flood(1, 27); }, 9},
      {"water of two depths", [&] { flood(1, 27); pour({1, 2, 3}, 1, 14); }, 9},
      {"water with a shallow block", [&] { flood(1, 27); pour({1, 2, 3}, 1, 13); }, std::nullopt},
      {"water with a block of oil", [&] { flood(1, 27); pour({1, 2, 3}, 2, 27); }, std::nullopt},
      {"water with a stone block",
       [&] { flood(1, 27); chunk.set_block_local({0, 0, 0}, block::Full{3}); }, std::nullopt},
  };
  for (const auto& c : cases) {
    chunk = Chunk::filled({0, 0, 0}, material::kAir);
    wet = fluid::layer::FluidLayer();
    c.make();
    const auto chain = Summary::chain_wet(chunk, wet, fluids);
    const auto samples = chain[0].samples();
    const bool all_same =
        std::ranges::all_of(samples, [&](MaterialId m) { return m == samples[0]; });
    EXPECT_EQ(all_same, c.uniform.has_value()) << c.name;
    const auto found = Summary::uniform_wet(chunk, wet, fluids);
    ASSERT_EQ(found, c.uniform) << c.name;
    if (!found) continue;
    for (std::uint8_t level = kMinLevel; level <= kMaxLevel; ++level) {
      EXPECT_EQ(chain[level - 1], Summary::uniform(level, *found)) << c.name << " " << +level;
    }
  }
}

TEST(SummaryCodec, EveryLevelRoundTripsWithinThePayloadLimit) {
  std::mt19937 rng(7);
  for (std::uint8_t level = 1; level <= 5; ++level) {
    // Random ids compress worst; the limit must hold even for them.
    std::vector<MaterialId> samples(cells_of(level));
    for (auto& m : samples) m = static_cast<MaterialId>(rng());
    const auto s = summary_of(level, samples);
    const Bytes bytes = codec::encode(s);
    EXPECT_LE(bytes.size(), kMaxPayloadBytes);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], level);
    const auto back = codec::decode(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  const auto uniform = summary_of(1, std::vector<MaterialId>(4096, 3));
  EXPECT_LT(codec::encode(uniform).size(), 64u);
}

// A payload compressed afresh: the header, then zstd at level 3 of the samples.
Bytes fresh_payload(std::uint8_t level, std::span<const MaterialId> samples) {
  Bytes raw;
  for (const MaterialId m : samples) {
    raw.push_back(static_cast<std::uint8_t>(m));
    raw.push_back(static_cast<std::uint8_t>(m >> 8));
  }
  Bytes out{1, level};
  const auto frame = persist::compress_frame(raw).value();
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// A thread keeps the payloads of one-value levels and of level-4 samples: whatever it kept
// before, each payload is the one compressing its own samples gives. The same sample at
// two levels, and more distinct payloads than it keeps, come round twice.
TEST(SummaryCodec, KeptPayloadsAreThoseOfTheirOwnSamples) {
  std::vector<std::pair<std::uint8_t, std::vector<MaterialId>>> cases;
  for (MaterialId m = 0; m < 40; ++m) {
    for (std::uint8_t level = 1; level <= 5; ++level) {
      cases.emplace_back(level, std::vector<MaterialId>(cells_of(level), m * 997));
    }
  }
  for (std::uint32_t code = 0; code < 6561; code += 7) {  // eight digits in base 3
    std::vector<MaterialId> eight(8);
    std::uint32_t rest = code;
    for (auto& m : eight) {
      m = static_cast<MaterialId>(std::array{0, 3, 300}[rest % 3]);
      rest /= 3;
    }
    cases.emplace_back(4, eight);
  }
  std::vector<MaterialId> varied(64);
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<MaterialId>(i % 5);
  cases.emplace_back(3, varied);
  for (int round = 0; round < 2; ++round) {
    for (const auto& [level, samples] : cases) {
      const Bytes payload = codec::encode(summary_of(level, samples));
      ASSERT_EQ(payload, fresh_payload(level, samples)) << +level << " " << samples[0];
      ASSERT_EQ(codec::encode_samples(level, samples), payload);
    }
  }
  EXPECT_THROW((void)codec::encode_samples(4, std::vector<MaterialId>(7)), std::logic_error);
  EXPECT_THROW((void)codec::encode_samples(0, {}), std::logic_error);
}

TEST(SummaryCodec, RefusesMalformedPayloads) {
  Bytes short_frame = codec::encode(summary_of(3, std::vector<MaterialId>(64, 1)));
  short_frame[1] = 2;  // a level-3 frame under a level-2 header decompresses short
  Bytes big_level = codec::encode(summary_of(1, std::vector<MaterialId>(4096, 1)));
  big_level[1] = 2;  // a level-1 frame does not fit a level-2 buffer
  Bytes garbage{1, 5, 0xDE, 0xAD, 0xBE, 0xEF};

  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {Bytes(8451, 0), "a level 0 summary holds 8450 cells, not 8451"},
      {{}, "level 0 is not a summary level (1 to 5)"},
      {{1}, "level 0 is not a summary level (1 to 5)"},
      {{2, 1}, "summary format version 2 is not one this build can read"},
      {{1, 6}, "level 6 is not a summary level (1 to 5)"},
      {{1, 0}, "level 0 is not a summary level (1 to 5)"},
      {{1, 5}, "a level 5 summary holds 2 cells, not 0"},
      {short_frame, "a level 2 summary holds 1024 cells, not 128"},
      {big_level,
       "a level 2 summary holds 1024 cells, not " + std::to_string(big_level.size() - 2)},
      {garbage, "a level 5 summary holds 2 cells, not 4"},
  };
  for (const auto& c : cases) {
    const auto decoded = codec::decode(c.bytes);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.text);
  }
  EXPECT_TRUE(codec::decode(Bytes{2, 1}).error().is<summary_error::UnreadableVersion>());
  EXPECT_TRUE(codec::decode(Bytes(9000, 0)).error().is<summary_error::WrongCellCount>());
}

TEST(Rings, LevelsDoubleWithDistance) {
  const Rings rings{4, 1};
  struct Case {
    std::uint32_t d;
    Level level;
  };
  const Case cases[] = {{0, std::nullopt}, {4, std::nullopt}, {5, 1},  {7, 1},  {8, 2},
                        {15, 2},           {16, 3},           {32, 4}, {63, 4}, {64, 5},
                        {UINT32_MAX, 5}};
  for (const auto& c : cases) EXPECT_EQ(rings.level(c.d), c.level) << c.d;

  const Rings narrow{1, 0};
  EXPECT_EQ(narrow.level(1), std::nullopt);
  EXPECT_EQ(narrow.level(2), 2);  // level 1 never occurs with width 1
  EXPECT_EQ(narrow.level(3), 2);
}

TEST(Rings, WidthZeroCountsAsOne) {
  const Rings zero{0, 2};
  const Rings one{1, 2};
  for (const std::uint32_t d : {0u, 1u, 2u, 5u, 100u, UINT32_MAX}) {
    EXPECT_EQ(zero.level(d), one.level(d)) << d;
    EXPECT_EQ(zero.stable_level(Level{3}, d), one.stable_level(Level{3}, d)) << d;
  }
}

TEST(Rings, StableLevelChangesOnlyWellInsideTheNewBand) {
  const Rings rings{4, 1};
  struct Case {
    std::optional<Level> previous;
    std::uint32_t d;
    Level chosen;
  };
  const Case cases[] = {
      {std::nullopt, 4, std::nullopt},
      {std::nullopt, 5, 1},
      {std::nullopt, 8, 2},
      {std::nullopt, 64, 5},
      {Level{1}, 8, 1},                        // level(7) = 1 differs from raw 2
      {Level{1}, 9, 2},                        // level(8) = level(9) = level(10) = 2
      {Level{1}, 5, 1},                        // raw equals previous
      {Level{std::nullopt}, 5, std::nullopt},  // level(4) is none
      {Level{std::nullopt}, 6, 1},
      {Level{2}, 4, 2},  // raw none, but level(5) is 1: keep 2
      {Level{2}, 3, std::nullopt},
      {Level{5}, UINT32_MAX, 5},
      {Level{4}, UINT32_MAX, 5},  // the far side saturates
  };
  for (const auto& c : cases) EXPECT_EQ(rings.stable_level(c.previous, c.d), c.chosen) << c.d;
}

}  // namespace
}  // namespace orrvik_core::lod
