#include "core/detgen/density.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/rng.h"
#include "core/detgen/map.h"
#include "core/detgen/noise.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen::density {
namespace {

using testing::bits;
using testing::kInf;
using testing::kNaN;
using testing::program;

Op noise_op(std::uint64_t stream, float amplitude = 1.0f, std::array<float, 3> stretch = {1, 1, 1},
            NoiseParams params = {2, 0.05f, 2.0f, 0.5f}) {
  return Op::Noise{amplitude, stretch, params, stream};
}

std::vector<float> evaluate(const Density& d, const Grid3& grid, std::uint64_t seed = 7) {
  std::vector<float> out(grid.count());
  Scratch scratch;
  const auto r = d.evaluate_with(seed, grid, out, scratch);
  if (!r) ADD_FAILURE() << r.error().message();
  return out;
}

std::string refusal(std::vector<Op> ops) {
  auto d = Density::compile(std::move(ops));
  return d ? std::string("compiled") : d.error().message();
}

TEST(DensityCompile, RefusalsAndTheirTexts) {
  std::vector<Op> longest(4096, Op::Abs{});
  longest[0] = Op::Const{1};
  EXPECT_EQ(refusal(longest), "compiled");
  longest.push_back(Op::Abs{});
  EXPECT_EQ(refusal(longest), "a density program may hold at most 4096 operations, not 4097");

  const auto pushes = [](std::size_t n) {
    std::vector<Op> ops(n, Op::Const{1});
    for (std::size_t i = 1; i < n; ++i) ops.push_back(Op::Add{});
    return ops;
  };
  EXPECT_EQ(refusal(pushes(16)), "compiled");
  EXPECT_EQ(refusal(pushes(17)), "a density program may use at most 16 buffers at once, not 17");

  EXPECT_EQ(refusal({}), "a density program must have at least one operation");
  EXPECT_EQ(refusal({Op::Const{1}, Op::Add{}}), "operation 1 wanted 2 values and the stack held 1");
  EXPECT_EQ(refusal({Op::Abs{}}), "operation 0 wanted 1 values and the stack held 0");
  EXPECT_EQ(refusal({Op::Const{1}, Op::Const{2}}),
            "a density program must leave exactly one value, not 2");
  // The final-depth check comes before the buffer check.
  std::vector<Op> deep_and_unfinished(17, Op::Const{1});
  EXPECT_EQ(refusal(deep_and_unfinished), "a density program must leave exactly one value, not 17");

  EXPECT_EQ(refusal({Op::Const{kInf}}),
            "a density program may not contain a constant, which is not a finite number");
  EXPECT_EQ(refusal({Op::Noise{kNaN, {1, 1, 1}, {1, 1.0f, 2.0f, kNaN}, 0}}),
            "a density program may not contain a noise amplitude, which is not a finite number");
  EXPECT_EQ(refusal({Op::Noise2{1.0f, {1, 1.0f, kInf, 0.5f}, 0}}),
            "a density program may not contain a noise lacunarity, which is not a finite number");
  EXPECT_EQ(refusal({noise_op(0, 1.0f, {1, kNaN, 1})}),
            "a density program may not contain a noise stretch, which is not a finite number");
  EXPECT_EQ(refusal({Op::Const{1}, Op::Clamp{0.0f, kNaN}}),
            "a density program may not contain a clamp bound, which is not a finite number");
  // Finiteness is tested before the stack.
  EXPECT_EQ(refusal({Op::Clamp{kInf, 1.0f}}),
            "a density program may not contain a clamp bound, which is not a finite number");

  // The y axis is tested before z; the value is the shortest decimal, without an exponent.
  EXPECT_EQ(refusal({noise_op(0, 1.0f, {1, 0, -1})}),
            "a noise stretch must be greater than zero, not 0");
  EXPECT_EQ(refusal({noise_op(0, 1.0f, {-0.0f, 1, 1})}),
            "a noise stretch must be greater than zero, not -0");
  EXPECT_EQ(refusal({noise_op(0, 1.0f, {1, 1, -1e-7f})}),
            "a noise stretch must be greater than zero, not -0.0000001");

  // A contour's parameters are not tested: its distances stay within the cap whatever the
  // noise gives.
  EXPECT_EQ(refusal({Op::Contour{true, {1, kNaN, kInf, kNaN}, 0}}), "compiled");
}

TEST(DensityCompile, RefusalsAreValuesOfTheirKind) {
  const auto d = Density::compile({Op::Const{1}, Op::Const{2}});
  ASSERT_FALSE(d.has_value());
  ASSERT_TRUE(d.error().is<density_error::NotOneValue>());
  EXPECT_EQ(d.error().get<density_error::NotOneValue>()->depth, 2u);
}

TEST(PlanMemo, IdenticalNoiseNodesAreComputedOnce) {
  using A = PlanEntry::Action;
  const auto plan_of = [](std::vector<Op> ops) { return plan_memo(ops); };
  const auto memo = plan_of({noise_op(1), noise_op(1), Op::Add{}, noise_op(1), Op::Add{}});
  EXPECT_EQ(memo.memo_slots, 1u);
  EXPECT_EQ(memo.plan,
            (std::vector<PlanEntry>{
                {A::Keep, 0}, {A::Reuse, 0}, {A::Compute, 0}, {A::Reuse, 0}, {A::Compute, 0}}));

  // Another stream or an amplitude of -1 makes another node.
  EXPECT_EQ(plan_of({noise_op(1), noise_op(2), Op::Add{}}).memo_slots, 0u);
  EXPECT_EQ(plan_of({noise_op(1), noise_op(1, -1.0f), Op::Add{}}).memo_slots, 0u);
  // The same fields under another case are another node.
  EXPECT_EQ(plan_of({Op::Noise2{1.0f, {}, 3}, Op::Contour{false, {}, 3}, Op::Add{}}).memo_slots,
            0u);

  const auto two = plan_of(
      {noise_op(1), noise_op(2), Op::Add{}, noise_op(2), Op::Add{}, noise_op(1), Op::Add{}});
  EXPECT_EQ(two.memo_slots, 2u);
  EXPECT_EQ(two.plan[0], (PlanEntry{A::Keep, 0}));
  EXPECT_EQ(two.plan[1], (PlanEntry{A::Keep, 1}));
  EXPECT_EQ(two.plan[3], (PlanEntry{A::Reuse, 1}));
  EXPECT_EQ(two.plan[5], (PlanEntry{A::Reuse, 0}));
}

TEST(DensityEvaluate, ReusedNoiseEqualsItsComputedValue) {
  const Grid3 grid{6, 5, 4, -10.5f, 3.0f, 40.25f, 0.75f};
  const auto once = evaluate(program({noise_op(9)}), grid);
  const Density twice = program({noise_op(9), noise_op(9), Op::Add{}});
  EXPECT_EQ(twice.memo_slots(), 1u);
  const auto sum = evaluate(twice, grid);
  for (std::size_t i = 0; i < once.size(); ++i) ASSERT_EQ(bits(sum[i]), bits(once[i] + once[i]));
}

// 3D noises of the same parameters and stretch and other streams are filled in one pass; a
// program holding them (twice over, one reused, another of other parameters between) gives
// the bits of each noise evaluated in a program of its own, in fresh scratch and in scratch
// that keeps noise, in one tile and in many.
TEST(DensityEvaluate, PairedNoisesGiveTheBitsOfEachAlone) {
  const std::array<float, 3> squashed{1, 0.7f, 1};
  const NoiseParams other{1, 0.02f, 2.0f, 0.5f};
  const Density d = program({noise_op(1, 1.0f, squashed, other), Op::Abs{},
                             noise_op(2, 1.0f, squashed, other), Op::Abs{}, Op::Max{},
                             noise_op(5, 3.0f), Op::Add{}, noise_op(3, 2.0f, squashed, other),
                             Op::Sub{}, noise_op(2, 1.0f, squashed, other), Op::Add{}});
  EXPECT_EQ(d.partner(0), 2u);
  EXPECT_EQ(d.partner(2), 0u);
  EXPECT_EQ(d.partner(5), Density::kNoPartner);  // other parameters, and no one else's
  EXPECT_EQ(d.partner(7), Density::kNoPartner);  // its match is reused, not computed
  EXPECT_EQ(d.partner(9), Density::kNoPartner);
  const Grid3 grids[] = {{6, 5, 4, -10.5f, 3.0f, 40.25f, 0.75f}, {18, 18, 18, -17, 47, 15, 1}};
  for (const Grid3& grid : grids) {
    for (const std::size_t tile : {kTileFloats, std::size_t{200}}) {
      for (const bool keep : {false, true}) {
        Scratch scratch;
        scratch.keep_noise = keep;
        scratch.tile_floats = tile;
        std::vector<float> got(grid.count());
        for (int twice = 0; twice < 2; ++twice) {  // the second from kept results
          ASSERT_TRUE(d.evaluate_with(7, grid, got, scratch));
        }
        const auto n1 = evaluate(program({noise_op(1, 1.0f, squashed, other)}), grid);
        const auto n2 = evaluate(program({noise_op(2, 1.0f, squashed, other)}), grid);
        const auto n5 = evaluate(program({noise_op(5, 3.0f)}), grid);
        const auto n3 = evaluate(program({noise_op(3, 2.0f, squashed, other)}), grid);
        for (std::size_t i = 0; i < got.size(); ++i) {
          const float a = std::fabs(n1[i]);
          const float b = std::fabs(n2[i]);
          const float m = (a > b || b != b) ? a : b;
          const float want = ((m + n5[i]) - n3[i]) + n2[i];
          ASSERT_EQ(bits(got[i]), bits(want)) << "sample " << i << " tile " << tile;
        }
      }
    }
  }
}

/// A program evaluated after others in a scratch that keeps results.
struct KeptCase {
  const char* what;
  Density density;
  const Grid3& grid;
  std::uint64_t seed;
};

/// Evaluates each case in turn in `kept`, each to the bits a fresh scratch gives.
void expect_fresh_bits(std::span<const KeptCase> cases, Scratch& kept) {
  for (const KeptCase& c : cases) {
    std::vector<float> got(c.grid.count());
    ASSERT_TRUE(c.density.evaluate_with(c.seed, c.grid, got, kept)) << c.what;
    const auto fresh = evaluate(c.density, c.grid, c.seed);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(bits(got[i]), bits(fresh[i])) << c.what << ", sample " << i;
    }
  }
}

/// A scratch that keeps noise results gives every evaluation the bits a fresh scratch
/// gives, whatever it evaluated before: the same node over the same grid is copied, and a
/// node that differs in any field, seed or grid is computed.
TEST(DensityEvaluate, KeptNoiseGivesTheBitsOfAFreshEvaluation) {
  const Grid3 grid{6, 5, 4, -10.5f, 3.0f, 40.25f, 0.75f};
  const Grid3 moved{6, 5, 4, -9.5f, 3.0f, 40.25f, 0.75f};
  const NoiseParams params{2, 0.05f, 2.0f, 0.5f};
  const Density ground =
      program({Op::Const{64}, Op::Noise2{18, params, 1}, Op::Add{}, noise_op(9), Op::Add{},
               Op::Contour{true, params, 4}, Op::Add{}, Op::Coord{1}, Op::Sub{}});
  const KeptCase cases[] = {
      {"the same program", program({ground.ops().begin(), ground.ops().end()}), grid, 7},
      {"a program sharing the noise nodes",
       program({noise_op(9), Op::Noise2{18, params, 1}, Op::Mul{}}), grid, 7},
      {"another amplitude", program({noise_op(9, 2.0f)}), grid, 7},
      {"another stretch", program({noise_op(9, 1.0f, {1, 2, 1})}), grid, 7},
      {"another stream", program({noise_op(10)}), grid, 7},
      {"unsigned contour", program({Op::Contour{false, params, 4}}), grid, 7},
      {"another seed", program({noise_op(9)}), grid, 8},
      {"another grid", program({noise_op(9)}), moved, 7},
  };
  Scratch kept;
  kept.keep_noise = true;
  std::vector<float> out(grid.count());
  ASSERT_TRUE(ground.evaluate_with(7, grid, out, kept));
  EXPECT_EQ(kept.kept.size(), 1u);  // the 3D noise
  expect_fresh_bits(cases, kept);
  EXPECT_EQ(kept.kept.size(), Scratch::kKeptNoise);  // the oldest results gave way
}

/// A scratch that keeps noise also keeps the value of a program's first operand when that
/// is a whole program (the ground's depth), and a later evaluation of an identical program
/// over the same grid and seed copies it; one that differs in any operation, its seed or its
/// grid is computed. Every value is the bits a fresh scratch gives.
TEST(DensityEvaluate, KeptPrefixGivesTheBitsOfAFreshEvaluation) {
  const Grid3 grid{6, 5, 4, -10.5f, 3.0f, 40.25f, 0.75f};
  const Grid3 moved{6, 5, 4, -10.5f, 4.0f, 40.25f, 0.75f};
  const NoiseParams params{2, 0.05f, 2.0f, 0.5f};
  const std::vector<Op> depth{
      Op::Const{64}, Op::Noise2{18, params, 1}, Op::Add{}, Op::Coord{1},
      Op::Sub{},     noise_op(9, 5.0f),         Op::Add{}, Op::Clamp{-20, 20}};
  // min(depth, max(|noise| - 0.08, 6 - depth))
  std::vector<Op> ground = depth;
  for (const Op& op :
       std::vector<Op>{noise_op(3), Op::Abs{}, Op::Const{0.08f}, Op::Sub{}, Op::Const{6}})
    ground.push_back(op);
  ground.insert(ground.end(), depth.begin(), depth.end());
  for (const Op& op : std::vector<Op>{Op::Sub{}, Op::Max{}, Op::Min{}}) ground.push_back(op);
  const Density g = program(ground);
  EXPECT_EQ(g.whole_prefix(), depth.size());

  const auto changed = [&](std::size_t at, Op op) {
    std::vector<Op> ops = depth;
    ops[at] = std::move(op);
    return program(ops);
  };
  const KeptCase cases[] = {
      {"the depth", program(depth), grid, 7},
      {"another constant", changed(0, Op::Const{64.5f}), grid, 7},
      {"another coordinate", changed(3, Op::Coord{2}), grid, 7},
      {"another ground noise", changed(1, Op::Noise2{18, params, 2}), grid, 7},
      {"another operator", changed(4, Op::Add{}), grid, 7},
      {"another clamp", changed(7, Op::Clamp{-20, 19}), grid, 7},
      {"another seed", program(depth), grid, 8},
      {"another grid", program(depth), moved, 7},
  };
  Scratch kept;
  kept.keep_noise = true;
  std::vector<float> out(grid.count());
  ASSERT_TRUE(g.evaluate_with(7, grid, out, kept));
  ASSERT_EQ(kept.prefixes.size(), 1u);
  expect_fresh_bits(cases, kept);
  // The depth is copied, not computed: what the scratch kept is what it gives.
  Scratch poisoned;
  poisoned.keep_noise = true;
  ASSERT_TRUE(g.evaluate_with(7, grid, out, poisoned));
  poisoned.prefixes.front().values.assign(out.size(), 0.25f);
  ASSERT_TRUE(program(depth).evaluate_with(7, grid, out, poisoned));
  EXPECT_EQ(out, std::vector<float>(out.size(), 0.25f));

  // Evaluated in several tiles, nothing is kept.
  Scratch tiled;
  tiled.keep_noise = true;
  tiled.tile_floats = 64;
  ASSERT_TRUE(g.evaluate_with(7, grid, out, tiled));
  EXPECT_TRUE(tiled.prefixes.empty());
  EXPECT_EQ(out, evaluate(g, grid));
}

/// Reused and kept values are read where they lie and never changed there: a program
/// that changes a reused noise after each use, holds more 3D noises than the scratch keeps
/// (one pair among them) and starts with a prefix that is one noise gives, evaluated twice
/// in one scratch, the bits of the same operations worked sample by sample on each noise
/// evaluated alone; and its prefix (all but the last noise and sum), read where the
/// evaluation kept it, gives the bits of a fresh evaluation.
TEST(DensityEvaluate, ValuesReadWhereTheyAreKeptStayAsTheyWere) {
  const std::array<float, 3> squashed{1, 0.7f, 1};
  const NoiseParams other{1, 0.02f, 2.0f, 0.5f};
  // n1 · 2, then |n1| + n1 (both reused), then n2 … n5 (n3 with n4 as a pair), then n1 again
  // and n2 again.
  const Density d = program({noise_op(1, 2.0f),
                             noise_op(1, 2.0f), Op::Abs{}, noise_op(1, 2.0f), Op::Add{},
                             Op::Add{},
                             noise_op(2), Op::Const{3}, Op::Mul{}, Op::Sub{},
                             noise_op(3, 1.0f, squashed, other), Op::Clamp{-0.25f, 0.25f},
                             Op::Add{},
                             noise_op(4, 1.0f, squashed, other), Op::Max{},
                             noise_op(5, 4.0f), Op::Min{},
                             noise_op(1, 2.0f), Op::Sub{},
                             noise_op(2), Op::Add{}});
  ASSERT_EQ(d.whole_prefix(), d.ops().size() - 2);
  EXPECT_EQ(d.partner(10), 13u);
  const Grid3 grid{18, 18, 18, -17, 47, 15, 1};
  const auto n1 = evaluate(program({noise_op(1, 2.0f)}), grid);
  const auto n2 = evaluate(program({noise_op(2)}), grid);
  const auto n3 = evaluate(program({noise_op(3, 1.0f, squashed, other)}), grid);
  const auto n4 = evaluate(program({noise_op(4, 1.0f, squashed, other)}), grid);
  const auto n5 = evaluate(program({noise_op(5, 4.0f)}), grid);
  Scratch scratch;
  scratch.keep_noise = true;
  std::vector<float> got(grid.count());
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(d.evaluate_with(7, grid, got, scratch));
    for (std::size_t i = 0; i < got.size(); ++i) {
      float v = n1[i] + (std::fabs(n1[i]) + n1[i]);
      v = v - n2[i] * 3.0f;
      const float c = 0.25f < (-0.25f > n3[i] ? -0.25f : n3[i]) ? 0.25f
                                                                  : (-0.25f > n3[i] ? -0.25f : n3[i]);
      v = v + c;
      v = (v > n4[i] || n4[i] != n4[i]) ? v : n4[i];
      v = (v < n5[i] || n5[i] != n5[i]) ? v : n5[i];
      v = (v - n1[i]) + n2[i];
      ASSERT_EQ(bits(got[i]), bits(v)) << "pass " << twice << ", sample " << i;
    }
  }
  const Density prefix = program({d.ops().begin(), d.ops().end() - 2});
  std::vector<float> kept(grid.count());
  ASSERT_TRUE(prefix.evaluate_with(7, grid, kept, scratch));
  const auto fresh = evaluate(prefix, grid);
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(bits(kept[i]), bits(fresh[i]));
}

TEST(DensityEvaluate, AmplitudeWithinOneUlpOfOneIsNotApplied) {
  const Grid3 grid{5, 5, 5, 1.5f, 2.5f, 3.5f, 1.0f};
  const auto plain = evaluate(program({noise_op(4)}), grid);
  const auto near = evaluate(program({noise_op(4, 1.0000001f)}), grid);
  const auto applied = evaluate(program({noise_op(4, 1.0000002f)}), grid);
  EXPECT_EQ(near, plain);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(bits(applied[i]), bits(plain[i] * 1.0000002f));
  }
}

TEST(DensityEvaluate, OperatorsOnEachSample) {
  const Grid3 grid{4, 3, 2, -1.5f, 0.5f, 10.0f, 0.5f};
  const auto xs = evaluate(program({Op::Coord{0}}), grid);
  const auto ys = evaluate(program({Op::Coord{1}}), grid);
  const auto zs = evaluate(program({Op::Coord{2}}), grid);
  std::size_t i = 0;
  for (std::uint64_t c = 0; c < 2; ++c) {
    for (std::uint64_t b = 0; b < 3; ++b) {
      for (std::uint64_t a = 0; a < 4; ++a, ++i) {
        EXPECT_EQ(xs[i], static_cast<float>(a) * 0.5f + -1.5f);
        EXPECT_EQ(ys[i], static_cast<float>(b) * 0.5f + 0.5f);
        EXPECT_EQ(zs[i], static_cast<float>(c) * 0.5f + 10.0f);
      }
    }
  }
  const Grid3 one{1, 1, 1, 0, 0, 0, 1};
  const auto value = [&](std::vector<Op> ops) { return evaluate(program(std::move(ops)), one)[0]; };
  EXPECT_EQ(value({Op::Const{3}, Op::Const{-5}, Op::Sub{}}), 8.0f);
  EXPECT_EQ(value({Op::Const{1}, Op::Const{0}, Op::Div{}}), kInf);
  EXPECT_EQ(bits(value({Op::Const{-0.0f}, Op::Abs{}})), 0u);
  EXPECT_EQ(value({Op::Const{7}, Op::Clamp{-1, 1}}), 1.0f);
  EXPECT_EQ(value({Op::Const{-7}, Op::Clamp{-1, 1}}), -1.0f);
  // A clamp whose low is above its high gives its high for every value.
  EXPECT_EQ(value({Op::Const{-7}, Op::Clamp{5, 2}}), 2.0f);
  EXPECT_EQ(value({Op::Const{9}, Op::Clamp{5, 2}}), 2.0f);
  // Min and max ignore a NaN operand; equal operands give b.
  const std::vector<Op> nan = {Op::Const{0}, Op::Const{0}, Op::Div{}};
  const auto with = [](std::vector<Op> a, std::vector<Op> b, Op op) {
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(std::move(op));
    return a;
  };
  EXPECT_EQ(value(with(nan, {Op::Const{4}}, Op::Min{})), 4.0f);
  EXPECT_EQ(value(with({Op::Const{4}}, nan, Op::Max{})), 4.0f);
  EXPECT_TRUE(std::isnan(value(with(nan, nan, Op::Min{}))));
  EXPECT_EQ(bits(value({Op::Const{0.0f}, Op::Const{-0.0f}, Op::Min{}})), bits(-0.0f));
  EXPECT_EQ(bits(value({Op::Const{-0.0f}, Op::Const{0.0f}, Op::Max{}})), bits(0.0f));
  EXPECT_TRUE(std::isnan(value(with(nan, {Op::Clamp{-1, 1}}, Op::Abs{}))));
}

// A constant or coordinate as the second operand goes straight into its operation: the
// bits are those of the operation over the two operands' own values, in whole grids and
// in tiles.
TEST(DensityEvaluate, ASecondOperandConstantOrCoordinateGivesTheBitsOfItsOperation) {
  const Grid3 grid{5, 4, 3, 0.25f, -1.5f, 2.0f, 0.75f};
  const auto both = [&](const std::vector<Op>& ops, const std::vector<float>& expected,
                        const std::string& name) {
    const Density d = program(ops);
    const auto whole = evaluate(d, grid);
    Scratch tiled;
    tiled.tile_floats = 2 * 5 * (d.max_depth() + d.memo_slots());  // two rows a tile
    std::vector<float> rows(grid.count());
    ASSERT_TRUE(d.evaluate_with(7, grid, rows, tiled).has_value());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(bits(whole[i]), bits(expected[i])) << name << " at " << i;
      ASSERT_EQ(bits(rows[i]), bits(expected[i])) << name << " tiled at " << i;
    }
  };
  const auto first = evaluate(program({noise_op(3)}), grid);
  const std::vector<std::pair<const char*, Op>> seconds = {
      {"2.5", Op::Const{2.5f}}, {"-0", Op::Const{-0.0f}}, {"0", Op::Const{0.0f}},
      {"x", Op::Coord{0}},      {"y", Op::Coord{1}},      {"z", Op::Coord{2}},
  };
  const std::vector<std::pair<const char*, Op>> operations = {
      {"add", Op::Add{}}, {"sub", Op::Sub{}}, {"mul", Op::Mul{}},
      {"div", Op::Div{}}, {"min", Op::Min{}}, {"max", Op::Max{}},
  };
  for (const auto& [second_name, second] : seconds) {
    const auto b = evaluate(program({second}), grid);
    for (const auto& [op_name, op] : operations) {
      std::vector<float> expected(first.size());
      for (std::size_t i = 0; i < first.size(); ++i) {
        const float a = first[i];
        const float v = b[i];
        const std::string_view o = op_name;
        expected[i] = o == "add"   ? a + v
                      : o == "sub" ? a - v
                      : o == "mul" ? a * v
                      : o == "div" ? a / v
                      : o == "min" ? ((a < v || v != v) ? a : v)
                                   : ((a > v || v != v) ? a : v);
      }
      both({noise_op(3), second, op}, expected, std::string(op_name) + " " + second_name);
    }
  }
}

// Over a grid long enough for every vector width, each sample as the scalar operation gives
// it: absolute value, clamp and a noise's amplitude.
TEST(DensityEvaluate, UnaryOperationsGiveTheBitsOfEachSample) {
  const Grid3 grid{37, 5, 3, -4.25f, 1.5f, -2.0f, 0.5f};
  const auto plain = evaluate(program({noise_op(5)}), grid);
  const auto loud = evaluate(program({noise_op(5, 3.5f)}), grid);
  const auto abs = evaluate(program({noise_op(5), Op::Abs{}}), grid);
  const auto clamped = evaluate(program({noise_op(5), Op::Clamp{-0.25f, 0.3f}}), grid);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const float v = plain[i];
    ASSERT_EQ(bits(loud[i]), bits(v * 3.5f)) << i;
    ASSERT_EQ(bits(abs[i]), bits(std::fabs(v))) << i;
    const float u = -0.25f > v ? -0.25f : v;
    ASSERT_EQ(bits(clamped[i]), bits(0.3f < u ? 0.3f : u)) << i;
  }
}

TEST(DensityEvaluate, AWrongOutputLengthWritesNothing) {
  const Density d = program({Op::Coord{0}});
  std::vector<float> out(4095, 5.0f);
  Scratch scratch;
  const auto r = d.evaluate_with(1, Grid3{16, 16, 16, 0, 0, 0, 1}, out, scratch);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<density_error::SizeMismatch>());
  EXPECT_EQ(r.error().message(), "buffer holds 4095 samples but the region needs 4096");
  for (const float v : out) ASSERT_EQ(v, 5.0f);
}

TEST(DensityEvaluate, GroundPlaneNoiseIgnoresHeight) {
  const Grid3 grid{5, 4, 3, 2.0f, -30.0f, 9.0f, 3.0f};
  const NoiseParams p{3, 0.04f, 2.0f, 0.5f};
  const auto values = evaluate(program({Op::Noise2{2.5f, p, 77}}), grid, 100);
  std::vector<float> plane(5 * 3);
  ASSERT_TRUE(noise::fill_3d(100 ^ 77, Grid3{5, 1, 3, 2.0f, 0.0f, 9.0f, 3.0f}, p, plane));
  for (std::uint64_t c = 0; c < 3; ++c) {
    for (std::uint64_t b = 0; b < 4; ++b) {
      for (std::uint64_t a = 0; a < 5; ++a) {
        ASSERT_EQ(bits(values[a + 5 * (b + 4 * c)]), bits(plane[a + 5 * c] * 2.5f));
      }
    }
  }
}

TEST(DensityEvaluate, ContourIsTheDistanceToTheZeroCrossing) {
  const NoiseParams p{1, 0.05f, 2.0f, 0.5f};
  const Grid3 grid{3, 2, 2, 7.0f, 0.0f, -4.0f, 1.0f};
  const auto d = evaluate(program({Op::Contour{true, p, 5}}), grid, 1);
  const auto n = [&](float x, float z) {
    std::vector<float> v(1);
    EXPECT_TRUE(noise::fill_3d(1 ^ 5, Grid3{1, 1, 1, x, 0.0f, z, 1.0f}, p, v).has_value());
    return v[0];
  };
  for (std::uint64_t c = 0; c < 2; ++c) {
    for (std::uint64_t a = 0; a < 3; ++a) {
      const float x = static_cast<float>(a) + 7.0f;
      const float z = static_cast<float>(c) + -4.0f;
      const float gx = n(x + 0.5f, z) - n(x - 0.5f, z);
      const float gz = n(x, z + 0.5f) - n(x, z - 0.5f);
      const float g = std::sqrt(gx * gx + gz * gz);
      float dist = g > 0x1p-23f ? std::min(std::fabs(n(x, z)) / g, 256.0f) : 256.0f;
      if (n(x, z) < 0) dist = -dist;
      for (std::uint64_t b = 0; b < 2; ++b) EXPECT_EQ(bits(d[a + 3 * (b + 2 * c)]), bits(dist));
    }
  }
}

TEST(DensityEvaluate, FlatNoiseIsTheContourCap) {
  // Beyond the coordinate clamp the noise is the same on every side: no gradient at all.
  const NoiseParams p{1, 1.0f, 2.0f, 0.5f};
  const Grid3 far{2, 1, 2, 1e8f, 0.0f, 1e8f, 1.0f};
  for (std::uint64_t seed = 0;; ++seed) {
    std::vector<float> n(1);
    ASSERT_TRUE(noise::fill_3d(seed ^ 5, Grid3{1, 1, 1, 1e8f, 0.0f, 1e8f, 1.0f}, p, n));
    if (!(n[0] < 0.0f)) continue;
    EXPECT_EQ(evaluate(program({Op::Contour{true, p, 5}}), far, seed),
              std::vector<float>(4, -256.0f));
    EXPECT_EQ(evaluate(program({Op::Contour{false, p, 5}}), far, seed),
              std::vector<float>(4, 256.0f));
    break;
  }
}

TEST(DensityEvaluate, MapOperationSamplesTheFloorOfXAndZ) {
  auto m = map::Map::create(4, 8, -16, 0).value();
  for (std::size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = static_cast<float>(i) * 1.5f;
  const auto shared = std::make_shared<const map::Map>(m);
  const Grid3 grid{5, 2, 3, -20.5f, 0.0f, 3.25f, 7.5f};
  const auto values = evaluate(program({Op::Map{shared}}), grid);
  std::size_t i = 0;
  for (std::uint64_t c = 0; c < 3; ++c) {
    for (std::uint64_t b = 0; b < 2; ++b) {
      for (std::uint64_t a = 0; a < 5; ++a, ++i) {
        const float x = static_cast<float>(a) * 7.5f + -20.5f;
        const float z = static_cast<float>(c) * 7.5f + 3.25f;
        ASSERT_EQ(bits(values[i]), bits(m.sample(static_cast<std::int32_t>(std::floor(x)),
                                                 static_cast<std::int32_t>(std::floor(z)))));
      }
    }
  }
  // The bound reads the map's range over the box's columns.
  const Interval b = program({Op::Map{shared}}).bounds(1, grid);
  EXPECT_LE(b.low, *std::min_element(values.begin(), values.end()));
  EXPECT_GE(b.high, *std::max_element(values.begin(), values.end()));
}

/// A small map whose samples all differ.
std::shared_ptr<const map::Map> ramp_map() {
  auto m = map::Map::create(4, 8, -16, 0).value();
  for (std::size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = static_cast<float>(i) * 1.5f - 7.0f;
  return std::make_shared<const map::Map>(std::move(m));
}

// The subtrees that do not depend on height and hold a ground-plane noise, contour or map,
// each as large as it gets: those are evaluated per column and kept across chunks.
TEST(FlatSubtrees, AreTheLargestHeightFreeSubtreesWithAPlaneNoiseContourOrMap) {
  const NoiseParams params{2, 0.05f, 2.0f, 0.5f};
  const auto map = ramp_map();
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> subtrees;  // first, last
  };
  const Case cases[] = {
      {"a plane noise alone", {Op::Noise2{1, params, 1}}, {{0, 0}}},
      {"constants and coordinates only", {Op::Const{1}, Op::Coord{0}, Op::Add{}}, {}},
      {"height ends it",
       {Op::Const{68}, Op::Noise2{40, params, 1}, Op::Add{}, Op::Coord{1}, Op::Sub{}},
       {{0, 2}}},
      {"a 3D noise ends it",
       {Op::Noise2{4, params, 1}, Op::Abs{}, noise_op(2), Op::Mul{}},
       {{0, 1}}},
      {"the axis past z reads z",
       {Op::Noise2{4, params, 1}, Op::Coord{7}, Op::Add{}, Op::Coord{1}, Op::Max{}},
       {{0, 2}}},
      {"each side of a height-dependent operator",
       {Op::Contour{true, params, 3}, Op::Coord{1}, Op::Sub{}, Op::Map{map}, Op::Const{2},
        Op::Clamp{0, 1}, Op::Mul{}, Op::Add{}},
       {{0, 0}, {3, 6}}},
      {"a whole program", {Op::Map{map}, Op::Coord{2}, Op::Min{}}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    const Density d = program(c.ops);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const FlatSubtree& s : d.flat_subtrees()) {
      got.emplace_back(s.first, s.last);
      EXPECT_EQ(d.flat_subtree_at(s.first), &s) << c.what;
      EXPECT_EQ(s.ops->size(), s.last - s.first + 1) << c.what;
    }
    EXPECT_EQ(got, c.subtrees) << c.what;
  }
}

/// Terrain-like programs whose height-free parts meet height in every way an operation can
/// (either operand, fused or not, a reused plane noise, a prefix that is height-free, a
/// whole height-free program), over grids and tiles where a plane row has several grid rows
/// or one: every value is the bits of its sample evaluated alone.
TEST(DensityEvaluate, HeightFreeValuesSpreadToTheBitsOfEachSampleAlone) {
  const NoiseParams params{3, 0.011f, 2.0f, 0.5f};
  const auto map = ramp_map();
  const std::vector<Op> height{Op::Const{68},
                               Op::Noise2{40, params, 1},
                               Op::Noise2{18, params, 2},
                               Op::Add{},
                               Op::Add{},
                               Op::Const{110},
                               Op::Noise2{1, params, 3},
                               Op::Const{0.1f},
                               Op::Sub{},
                               Op::Clamp{0, 1},
                               Op::Mul{},
                               Op::Add{}};
  const auto join = [](std::initializer_list<std::vector<Op>> parts) {
    std::vector<Op> ops;
    for (const auto& p : parts) ops.insert(ops.end(), p.begin(), p.end());
    return ops;
  };
  const std::vector<Op> depth =
      join({height, {Op::Coord{1}, Op::Sub{}, noise_op(5, 5.0f, {1, 1.5f, 1}), Op::Add{}}});
  const std::vector<Op> tunnels{noise_op(6, 1.0f, {1, 0.7f, 1}), Op::Abs{},
                                noise_op(7, 1.0f, {1, 0.7f, 1}), Op::Abs{}, Op::Max{}};
  struct Case {
    const char* what;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"the depth", depth},
      {"the ground, the depth twice",
       join({depth, tunnels,
             {Op::Const{0.08f}, Op::Sub{}, Op::Const{6}}, depth, {Op::Sub{}, Op::Max{}, Op::Min{}}})},
      {"height first, flat second, fused and not",
       join({{Op::Coord{1}}, height, {Op::Div{}, Op::Coord{1}}, height, {Op::Coord{0}, Op::Mul{},
                                                                         Op::Min{}, Op::Max{}}})},
      {"flat first, 3D second", join({height, {noise_op(5)}, {Op::Sub{}}})},
      {"3D first, flat second", join({{noise_op(5)}, height, {Op::Sub{}}})},
      {"a height-free prefix", join({height, {Op::Coord{1}, Op::Sub{}}})},
      {"a whole height-free program",
       {Op::Map{map}, Op::Contour{true, params, 4}, Op::Mul{}, Op::Coord{2}, Op::Add{},
        Op::Abs{}}},
      {"a reused plane noise on both sides of height",
       {Op::Noise2{3, params, 8}, Op::Coord{1}, Op::Mul{}, Op::Noise2{3, params, 8},
        Op::Const{1}, Op::Add{}, Op::Add{}}},
  };
  const Grid3 grids[] = {
      {18, 18, 18, -1.0f, 63.0f, -33.0f, 1.0f},
      {5, 7, 3, -10.5f, 3.0f, 40.25f, 0.75f},
      {4, 1, 6, 2.0f, 70.0f, 9.0f, 1.0f},
  };
  for (const Case& c : cases) {
    const Density d = program(c.ops);
    for (const Grid3& grid : grids) {
      for (const std::size_t tile_floats : {kTileFloats, std::size_t{90}, std::size_t{1}}) {
        for (const bool keep : {false, true}) {
          Scratch scratch;
          scratch.tile_floats = tile_floats;
          scratch.keep_noise = keep;
          std::vector<float> out(grid.count());
          // Twice: the second time reads what the first kept.
          for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(d.evaluate_with(7, grid, out, scratch)) << c.what;
            std::size_t i = 0;
            for (std::uint64_t z = 0; z < grid.nz; ++z) {
              for (std::uint64_t y = 0; y < grid.ny; ++y) {
                for (std::uint64_t x = 0; x < grid.nx; ++x, ++i) {
                  const Grid3 one{1,
                                  1,
                                  1,
                                  static_cast<float>(x) * grid.step + grid.origin_x,
                                  static_cast<float>(y) * grid.step + grid.origin_y,
                                  static_cast<float>(z) * grid.step + grid.origin_z,
                                  grid.step};
                  ASSERT_EQ(bits(evaluate(d, one)[0]), bits(out[i]))
                      << c.what << ", grid " << grid.nx << "x" << grid.ny << "x" << grid.nz
                      << ", tile budget " << tile_floats << ", keep " << keep << ", pass "
                      << pass << ", sample " << x << "," << y << "," << z;
                }
              }
            }
          }
        }
      }
    }
  }
}

/// A scratch that keeps planes gives every evaluation the bits a fresh scratch gives: the
/// same height-free subtree over the same plane is read again (at any height), and one
/// that differs in any operation, the seed, the plane's origin, step or size, or the tile's
/// plane rows is computed; so is one whose operations another program shares and whose
/// plane noise that program kept for a later reuse.
TEST(DensityEvaluate, KeptPlanesGiveTheBitsOfAFreshEvaluation) {
  const NoiseParams params{2, 0.05f, 2.0f, 0.5f};
  const std::vector<Op> height{Op::Const{64}, Op::Noise2{18, params, 1}, Op::Add{},
                               Op::Noise2{4, params, 2}, Op::Mul{}};
  std::vector<Op> depth = height;
  depth.push_back(Op::Coord{1});
  depth.push_back(Op::Sub{});
  const auto changed = [&](std::size_t at, Op op) {
    std::vector<Op> ops = depth;
    ops[at] = std::move(op);
    return program(ops);
  };
  const Grid3 grid{6, 5, 4, -10.5f, 3.0f, 40.25f, 0.75f};
  const auto with = [&](auto change) {
    Grid3 g = grid;
    change(g);
    return g;
  };
  const Grid3 above = with([](Grid3& g) { g.origin_y = 6.75f; });
  const Grid3 taller = with([](Grid3& g) { g.ny = 9; });
  const Grid3 moved_x = with([](Grid3& g) { g.origin_x = -9.5f; });
  const Grid3 moved_z = with([](Grid3& g) { g.origin_z = 41.0f; });
  const Grid3 finer = with([](Grid3& g) { g.step = 0.5f; });
  const Grid3 wider = with([](Grid3& g) { g.nx = 7; });
  const Grid3 longer = with([](Grid3& g) { g.nz = 5; });
  // The second noise kept for its reuse in the program's other height-free subtree.
  const Density reusing =
      program({Op::Const{64}, Op::Noise2{18, params, 1}, Op::Add{}, Op::Noise2{4, params, 2},
               Op::Mul{}, Op::Coord{1}, Op::Sub{}, Op::Noise2{4, params, 2}, Op::Add{}});
  const KeptCase cases[] = {
      {"the same program", program(depth), grid, 7},
      {"the same program higher up", program(depth), above, 7},
      {"the same program taller", program(depth), taller, 7},
      {"another constant", changed(0, Op::Const{64.5f}), grid, 7},
      {"another amplitude", changed(1, Op::Noise2{18.5f, params, 1}), grid, 7},
      {"another stream", changed(3, Op::Noise2{4, params, 3}), grid, 7},
      {"another operator", changed(2, Op::Sub{}), grid, 7},
      {"x for a constant", changed(0, Op::Coord{0}), grid, 7},
      {"z for x", changed(0, Op::Coord{2}), moved_x, 7},
      {"another seed", program(depth), grid, 8},
      {"another x origin", program(depth), moved_x, 7},
      {"another z origin", program(depth), moved_z, 7},
      {"another step", program(depth), finer, 7},
      {"another width", program(depth), wider, 7},
      {"another length", program(depth), longer, 7},
      {"a program whose subtree was kept, its noise not", reusing, above, 7},
  };
  Scratch kept;
  kept.keep_noise = true;
  std::vector<float> out(grid.count());
  ASSERT_TRUE(program(height).evaluate_with(7, taller, out = std::vector<float>(taller.count()),
                                           kept));
  expect_fresh_bits(cases, kept);
  // Tiles of a few rows keep the planes of their own rows.
  Scratch tiled;
  tiled.keep_noise = true;
  tiled.tile_floats = 40;
  expect_fresh_bits(cases, tiled);
  expect_fresh_bits(cases, tiled);
}

/// A plane kept is a plane read: over a column of grids one above the other, one value is
/// kept per height-free subtree and read by the rest; what the scratch holds is what they
/// get (the subtree is not evaluated again). So it is for a program that is height-free
/// whole, whose first operand (a lone constant, or a whole program of its own) would
/// otherwise be kept as a prefix in the plane's stead: the sea floor, 62 - height.
TEST(DensityEvaluate, KeptPlanesAreReadByTheGridsAboveAndBelow) {
  const NoiseParams params{2, 0.05f, 2.0f, 0.5f};
  struct Case {
    const char* what;
    Density density;
    bool spread;  // the value is the kept plane itself, not the plane minus y
  };
  const Case cases[] = {
      {"a plane minus y",
       program({Op::Noise2{18, params, 1}, Op::Const{64}, Op::Add{}, Op::Coord{1}, Op::Sub{}}),
       false},
      {"a constant minus a plane", program({Op::Const{62}, Op::Noise2{18, params, 1}, Op::Sub{}}),
       true},
      {"a plane prefix plus a plane",
       program({Op::Noise2{18, params, 1}, Op::Const{3}, Op::Mul{}, Op::Noise2{4, params, 2},
                Op::Add{}}),
       true},
  };
  for (const Case& c : cases) {
    Scratch kept;
    kept.keep_noise = true;
    for (int y = -3; y < 4; ++y) {
      const Grid3 grid{3, 4, 2, 5.0f, static_cast<float>(y) * 4.0f, 7.0f, 1.0f};
      std::vector<float> out(grid.count());
      ASSERT_TRUE(c.density.evaluate_with(7, grid, out, kept)) << c.what;
      ASSERT_EQ(out, evaluate(c.density, grid)) << c.what << ", y " << y;
    }
    ASSERT_EQ(kept.kept_planes.size(), 1u) << c.what;
    kept.kept_planes[0].values.assign(6, 100.0f);
    const Grid3 grid{3, 4, 2, 5.0f, 50.0f, 7.0f, 1.0f};
    std::vector<float> out(grid.count());
    ASSERT_TRUE(c.density.evaluate_with(7, grid, out, kept)) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float want = c.spread ? 100.0f : 100.0f - (50.0f + static_cast<float>(i / 3 % 4));
      EXPECT_EQ(out[i], want) << c.what << ", sample " << i;
    }
  }
}

/// Past `kKeptPlanes` values the oldest give way: the scratch holds no more, every value it
/// still holds is found (the index stays whole as entries leave it) and read, and one that
/// gave way is computed again, to the bits of a fresh evaluation.
TEST(DensityEvaluate, KeptPlanesGiveWayOldestFirst) {
  const NoiseParams params{2, 0.05f, 2.0f, 0.5f};
  const Density d = program({Op::Noise2{18, params, 1}, Op::Coord{1}, Op::Add{}});
  const auto column = [](std::size_t k) {
    // Columns in a ring of rings, so that many homes of the index lie close together.
    return Grid3{2, 2, 1, static_cast<float>(k % 97) * 2.0f, 0.0f,
                 static_cast<float>(k / 97) * 3.0f, 1.0f};
  };
  constexpr std::size_t kMore = Scratch::kKeptPlanes + 700;
  Scratch kept;
  kept.keep_noise = true;
  std::vector<float> out(4);
  for (std::size_t k = 0; k < kMore; ++k) ASSERT_TRUE(d.evaluate_with(7, column(k), out, kept));
  EXPECT_EQ(kept.kept_planes.size(), Scratch::kKeptPlanes);
  // Each still held is read: nothing is replaced.
  const std::size_t next = kept.kept_plane_next;
  for (std::size_t k = kMore - Scratch::kKeptPlanes; k < kMore; ++k) {
    ASSERT_TRUE(d.evaluate_with(7, column(k), out, kept));
    ASSERT_EQ(kept.kept_plane_next, next) << k;
    ASSERT_EQ(out, evaluate(d, column(k))) << k;
  }
  // One that gave way is computed again, in place of the oldest.
  for (std::size_t k = 0; k < 5; ++k) {
    ASSERT_TRUE(d.evaluate_with(7, column(k), out, kept));
    EXPECT_EQ(kept.kept_plane_next, (next + k + 1) % Scratch::kKeptPlanes);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(bits(out[i]), bits(evaluate(d, column(k))[i])) << k;
    }
  }
}

/// The first arrays grow to the length and never shrink: a scratch going back and forth
/// between a chunk's grid and a plane neither loses nor zeroes what it holds.
TEST(ScratchGrow, GrowsTheFirstArraysToTheLengthAndNeverShrinks) {
  std::vector<std::vector<float>> list;
  auto first = Scratch::grow(list, 2, 3);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size(), 3u);
  list[0][1] = 4.0f;
  list.emplace_back(9, 1.0f);
  first = Scratch::grow(list, 2, 5);
  EXPECT_EQ(list[0], (std::vector<float>{0, 4, 0, 0, 0}));
  EXPECT_EQ(list[2].size(), 9u);  // beyond count: untouched
  list[0][4] = 2.0f;
  const float* held = list[0].data();
  first = Scratch::grow(list, 1, 2);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(list[0], (std::vector<float>{0, 4, 0, 0, 2}));
  EXPECT_EQ(list[0].data(), held);
  Scratch::grow(list, 3, 5);
  EXPECT_EQ(list[0], (std::vector<float>{0, 4, 0, 0, 2}));
  EXPECT_EQ(list[2].size(), 9u);
}

// A side-1024 map filled from a program with many kept noise results would need one full
// array per memo slot; evaluation works in tiles of whole rows instead, within the scratch's
// budget, and every value stays what the sample alone gives. (A small budget shows it here at
// little cost; the default one is 1 MiB.)
TEST(DensityEvaluate, LargeGridsAreEvaluatedInBoundedTiles) {
  std::vector<Op> ops;
  constexpr std::uint64_t kSlots = 10;
  for (std::uint64_t s = 0; s < kSlots; ++s) {
    ops.push_back(Op::Noise2{1.0f, {1, 0.01f, 2.0f, 0.5f}, s});
    if (s > 0) ops.push_back(Op::Add{});
  }
  for (std::uint64_t s = 0; s < kSlots; ++s) {
    ops.push_back(Op::Noise2{1.0f, {1, 0.01f, 2.0f, 0.5f}, s});
    ops.push_back(Op::Sub{});
  }
  ops.push_back(Op::Coord{0});
  ops.push_back(Op::Add{});
  const Density d = program(ops);
  ASSERT_EQ(d.memo_slots(), kSlots);
  const Grid3 grid{1024, 1, 9, -512.0f, 3.0f, 100.0f, 2.0f};
  std::vector<float> out(grid.count());
  Scratch scratch;
  scratch.tile_floats = 3 * 1024 * (kSlots + 2);  // three rows a tile
  ASSERT_TRUE(d.evaluate_with(11, grid, out, scratch).has_value());
  std::size_t held = 0;
  for (const auto& a : scratch.stack) held += a.size();
  for (const auto& a : scratch.memo) held += a.size();
  EXPECT_EQ(held, scratch.tile_floats);
  // Row by row, each row its own grid at the same positions, the values are the same.
  for (std::uint64_t c = 0; c < grid.nz; ++c) {
    const Grid3 row{1024, 1, 1, -512.0f, 3.0f, static_cast<float>(c) * 2.0f + 100.0f, 2.0f};
    const auto alone = evaluate(d, row, 11);
    for (std::size_t a = 0; a < 1024; ++a) ASSERT_EQ(bits(alone[a]), bits(out[c * 1024 + a]));
  }
  // A budget below one row still evaluates a row at a time.
  Scratch tiny;
  tiny.tile_floats = 1;
  std::vector<float> again(grid.count());
  ASSERT_TRUE(d.evaluate_with(11, grid, again, tiny).has_value());
  EXPECT_EQ(again, out);
  EXPECT_EQ(tiny.memo[0].size(), 1024u);
}

// A cache of noise bounds changes no bound: over many boxes, two seeds and more boxes than
// it holds, programs repeating and sharing noises bound bit for bit as without it.
TEST(DensityBounds, CachedNoiseBoundsAreTheBoundsThemselves) {
  const Density a = program({noise_op(1), Op::Noise2{3.0f, {3, 0.01f, 2.0f, 0.5f}, 2}, Op::Add{},
                             noise_op(1), Op::Sub{}, Op::Coord{1}, Op::Mul{}});
  const Density b = program(
      {Op::Noise2{3.0f, {3, 0.01f, 2.0f, 0.5f}, 2}, noise_op(1, 2.0f, {1, 0.5f, 1}), Op::Max{}});
  BoundsCache cache;
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t seed : {7ull, 8ull}) {
      for (int i = 0; i < 40; ++i) {
        const Grid3 grid{18,
                         18,
                         18,
                         -17.0f + 16.0f * static_cast<float>(i),
                         15.0f * static_cast<float>(i % 5),
                         -33.0f,
                         1.0f};
        for (const Density* d : {&a, &b}) {
          const Interval plain = d->bounds(seed, grid);
          const Interval cached = d->bounds(seed, grid, &cache);
          ASSERT_EQ(bits(plain.low), bits(cached.low)) << i;
          ASSERT_EQ(bits(plain.high), bits(cached.high)) << i;
        }
      }
    }
  }
  EXPECT_EQ(cache.entries.size(), BoundsCache::kEntries);
}

// Chunks asked for layer by layer, as a generation worker makes a region: the ground-plane
// bounds of a whole layer of columns come round again on the next layer, and a chunk's own
// bounds (more than their table holds over a layer) are asked for again by a second program
// over the same chunk. Looked up, replaced and found again, every bound is bit for bit the
// bound worked out without a cache.
TEST(DensityBounds, CachedBoundsHoldOverLayersOfChunks) {
  const NoiseParams flat{3, 0.004f, 2.0f, 0.5f};
  const Density ground = program({Op::Noise2{40.0f, flat, 3}, Op::Noise2{18.0f, flat, 4}, Op::Add{},
                                  noise_op(5), Op::Add{}, Op::Coord{1}, Op::Sub{}});
  const Density depth = program({Op::Noise2{40.0f, flat, 3}, noise_op(5), Op::Add{}});
  BoundsCache cache;
  for (std::int32_t y = 0; y < 3; ++y) {
    for (std::int32_t z = 0; z < 24; ++z) {
      for (std::int32_t x = 0; x < 24; ++x) {
        const Grid3 grid{18,
                         18,
                         18,
                         16.0f * static_cast<float>(x) - 1.0f,
                         16.0f * static_cast<float>(y) - 1.0f,
                         16.0f * static_cast<float>(z) - 1.0f,
                         1.0f};
        for (const Density* d : {&ground, &depth}) {
          const Interval plain = d->bounds(9, grid);
          const Interval cached = d->bounds(9, grid, &cache);
          ASSERT_EQ(bits(plain.low), bits(cached.low)) << x << " " << y << " " << z;
          ASSERT_EQ(bits(plain.high), bits(cached.high)) << x << " " << y << " " << z;
        }
      }
    }
  }
  EXPECT_EQ(cache.entries.size(), BoundsCache::kEntries);
  EXPECT_EQ(cache.chunk_entries.size(), BoundsCache::kChunkEntries);
}

TEST(DensityBounds, ConstantsAndMargins) {
  const Grid3 grid{16, 16, 16, 32, -64, 0, 1};
  const Interval zero = program({Op::Const{0}}).bounds(1, grid);
  EXPECT_EQ(zero.low, -1e-6f);
  EXPECT_EQ(zero.high, 1e-6f);
  const Interval two = program({Op::Const{2}}).bounds(1, grid);
  EXPECT_EQ(two.low, 1.9995108f);
  EXPECT_EQ(two.high, 2.0004892f);
  EXPECT_GT(two.low, 0.0f);  // all solid
  // Division by a range holding 0 is unbounded, and the margin keeps it so.
  const Interval div =
      program({Op::Const{1}, Op::Coord{1}, Op::Div{}}).bounds(1, Grid3{1, 3, 1, 0, -1, 0, 1});
  EXPECT_EQ(div.low, -kInf);
  EXPECT_EQ(div.high, kInf);
  // Coordinates give the box; a NaN end falls back to the origin.
  const Interval y = program({Op::Coord{1}}).bounds(1, grid);
  EXPECT_EQ(y.low, -64.0f - (64.0f * 0x1p-12f + 1e-6f));
  const Interval nan_step = program({Op::Coord{0}}).bounds(1, Grid3{4, 1, 1, 5, 0, 0, kNaN});
  EXPECT_EQ(nan_step.low, 5.0f - (5.0f * 0x1p-12f + 1e-6f));
}

TEST(DensityBounds, HeightIsReadByYAndThreeDimensionalNoise) {
  EXPECT_TRUE(program({Op::Coord{1}}).reads_height());
  EXPECT_TRUE(program({noise_op(1)}).reads_height());
  EXPECT_FALSE(program({Op::Coord{0}, Op::Noise2{1, {}, 1}, Op::Add{}}).reads_height());
  EXPECT_FALSE(program({Op::Contour{false, {}, 1}}).reads_height());
}

/// The operations of each part in turn: the postfix of an operation is its operands' then it.
std::vector<Op> join(std::initializer_list<std::vector<Op>> parts) {
  std::vector<Op> ops;
  for (const auto& part : parts) ops.insert(ops.end(), part.begin(), part.end());
  return ops;
}

/// 40 + ground-plane noise - y + 3D noise: above 0 below a surface near y = 40.
std::vector<Op> surface_depth() {
  return {Op::Const{40}, Op::Noise2{6, {2, 0.05f, 2.0f, 0.5f}, 1}, Op::Add{}, Op::Coord{1},
          Op::Sub{},     noise_op(9, 5.0f, {1, 1.5f, 1}),          Op::Add{}};
}

/// A program over grids below, across and above that surface, evaluated with and without
/// deciding operands by bounds.
struct PruneCase {
  const char* what;
  std::vector<Op> ops;
  bool prunes;  // whether some tile passes over operations
};

std::vector<PruneCase> prune_cases() {
  const std::vector<Op> depth = surface_depth();
  const std::array<float, 3> squashed{1, 0.7f, 1};
  const NoiseParams sheet{1, 0.02f, 2.0f, 0.5f};
  const std::vector<Op> tunnels = {noise_op(3, 1.0f, squashed, sheet), Op::Abs{},
                                   noise_op(4, 1.0f, squashed, sheet), Op::Abs{}, Op::Max{}};
  const std::vector<Op> y_zero = {Op::Coord{1}, Op::Const{0}, Op::Mul{}};  // 0, bound [0, 0]
  return {
      // min(depth, max(tunnels - 0.08, 6 - depth)): the depth loses deep down, the tunnels
      // (a pair) above.
      {"the ground",
       join({depth,
             tunnels,
             {Op::Const{0.08f}, Op::Sub{}, Op::Const{6}},
             depth,
             {Op::Sub{}, Op::Max{}, Op::Min{}}}),
       true},
      // One of a pair loses: its partner is filled alone.
      {"a pair's first loses",
       join({{noise_op(3, 1.0f, squashed, sheet), Op::Abs{}},
             {noise_op(4, 1.0f, squashed, sheet), Op::Const{50}, Op::Add{}, Op::Max{}}}),
       true},
      {"a pair's second loses",
       join({{noise_op(3, 1.0f, squashed, sheet), Op::Const{50}, Op::Add{}},
             {noise_op(4, 1.0f, squashed, sheet), Op::Abs{}, Op::Max{}}}),
       true},
      {"max where the second wins",
       join({{noise_op(1)},
             {Op::Const{50}, Op::Noise2{2, {1, 0.01f, 2.0f, 0.5f}, 5}, Op::Add{}},
             {Op::Max{}}}),
       true},
      // Operands whose bounds touch or are equal, and ±0 on either side, are evaluated.
      {"touching bounds",
       join({{Op::Const{1}, Op::Const{1}, noise_op(2), Op::Abs{}, Op::Add{}, Op::Min{}}}), false},
      {"equal bounds",
       join({{noise_op(5), noise_op(5), Op::Min{}, Op::Const{3}, Op::Const{3}, Op::Max{},
              Op::Add{}}}),
       false},
      {"signed zeros",
       join({{Op::Const{-0.0f}, Op::Const{0.0f}, Op::Max{}, Op::Const{0.0f}, Op::Const{-0.0f},
              Op::Min{}, Op::Sub{}}}),
       false},
      // Wholly above 0 the clamp is +0, wholly below -0.
      {"a clamp to ±0", join({depth, {Op::Clamp{-0.0f, 0.0f}}}), true},
      {"a clamp past its range", join({depth, {Op::Clamp{-2, 3}}}), true},
      {"a clamp whose low is above its high", join({depth, {Op::Clamp{3, -2}}}), true},
      {"a clamp wholly inside", join({{noise_op(2, 0.5f), Op::Clamp{-10, 10}}}), true},
      // Nested: decided inside an operand that is itself decided or not.
      {"nested",
       join({depth,
             {noise_op(2), Op::Const{20}, Op::Add{}, Op::Min{}},
             {noise_op(3), Op::Clamp{-0.5f, 0.5f}, Op::Const{30}, Op::Sub{}, Op::Max{}},
             {Op::Coord{1}, Op::Const{-1000}, Op::Max{}, Op::Add{}}}),
       true},
      // y + min(depth, 5): the constant that wins is pushed, not fused into the min.
      {"a constant that wins", join({{Op::Coord{1}}, depth, {Op::Const{5}, Op::Min{}, Op::Add{}}}),
       true},
      // 0 / 0 is NaN under a clamp's finite bound: min ignores it, so it must not be taken.
      {"NaN under a clamp",
       join({y_zero, y_zero, {Op::Div{}, Op::Clamp{0, 1}, Op::Const{100}, Op::Min{}}}), false},
      // A height-free subtree (kept per plane) holding a clamp, under a min.
      {"a flat subtree",
       join({{Op::Const{30}, Op::Noise2{1, {2, 0.01f, 2.0f, 0.5f}, 6}, Op::Const{0.1f}, Op::Sub{},
              Op::Clamp{0, 1}, Op::Const{20}, Op::Mul{}, Op::Add{}, Op::Coord{1}, Op::Sub{}},
             {noise_op(7, 3.0f), Op::Min{}}}),
       true},
      // min(depth, |a|) + |b|, a and b a pair: rows above the ground spare a, whose partner
      // outside the min is still needed everywhere.
      {"a pair split by a row test",
       join({depth,
             {noise_op(3, 1.0f, squashed, sheet), Op::Abs{}, Op::Min{}},
             {noise_op(4, 1.0f, squashed, sheet), Op::Abs{}, Op::Add{}}}),
       true},
      // max(-depth, 2 + noise): the rows high above the ground, where -depth is above every
      // value of 2 + noise, spare the noise.
      {"a max decided by rows",
       join({{Op::Const{0}}, depth, {Op::Sub{}, Op::Const{2}, noise_op(5), Op::Add{}, Op::Max{}}}),
       true},
  };
}

// Deciding operands by bounds changes no value: every program of the table, over grids
// below, across and above its surface, of several sizes and in one tile or many (so that
// only some tiles decide), in fresh scratch and in scratch that keeps results (evaluated
// twice, then the depth, which may no longer be kept as a prefix), gives the bits of an
// evaluation that decides nothing.
TEST(DensityPrune, DecidedOperandsGiveTheBitsOfAFullEvaluation) {
  const Grid3 grids[] = {
      {18, 18, 18, -17, -100, 15, 1},         // deep down
      {16, 18, 16, -15, 30, 15, 1},           // across the surface
      {18, 18, 2, -17, 80, 15, 1},            // above it
      {40, 60, 9, -20.5f, -60, 5.25f, 2.0f},  // a tall column through it all
      {7, 5, 3, 3.5f, -40, -2, 0.5f},         // a few samples
  };
  const Density depth = program(surface_depth());
  for (const PruneCase& c : prune_cases()) {
    const Density d = program(c.ops);
    std::uint64_t pruned = 0;
    for (const Grid3& grid : grids) {
      for (const std::size_t tile : {kTileFloats, std::size_t{1500}}) {
        for (const bool keep : {false, true}) {
          Scratch full;
          full.prune = false;
          full.tile_floats = tile;
          std::vector<float> want(grid.count());
          ASSERT_TRUE(d.evaluate_with(7, grid, want, full));
          ASSERT_EQ(full.pruned_ops, 0u);
          Scratch scratch;
          scratch.prune_from = 1;
          scratch.tile_floats = tile;
          scratch.keep_noise = keep;
          std::vector<float> got(grid.count());
          for (int twice = 0; twice < 2; ++twice) {
            ASSERT_TRUE(d.evaluate_with(7, grid, got, scratch));
            for (std::size_t i = 0; i < got.size(); ++i) {
              ASSERT_EQ(bits(got[i]), bits(want[i]))
                  << c.what << ", sample " << i << ", tile " << tile << ", keep " << keep;
            }
          }
          pruned += scratch.pruned_ops;
          ASSERT_TRUE(depth.evaluate_with(7, grid, got, scratch));
          EXPECT_EQ(got, evaluate(depth, grid)) << c.what;
        }
      }
    }
    EXPECT_EQ(pruned > 0, c.prunes) << c.what;
  }
}

// Across the ground's surface the tunnels' pair is computed only in the rows under it, and
// what is computed so is never kept for an evaluation that needs every row: each noise of the
// pair, evaluated alone in the same scratch afterwards, gives its own full values.
TEST(DensityPrune, RowsThatCannotChangeTheResultSpareTheirNoise) {
  const std::array<float, 3> squashed{1, 0.7f, 1};
  const NoiseParams sheet{1, 0.02f, 2.0f, 0.5f};
  const auto case_of = [](const std::vector<PruneCase>& cases, std::string_view what) {
    for (const PruneCase& c : cases) {
      if (what == c.what) return program(c.ops);
    }
    throw std::logic_error("no such case");
  };
  const auto cases = prune_cases();
  const Density ground = case_of(cases, "the ground");
  const Density split = case_of(cases, "a pair split by a row test");
  const Density a = program({noise_op(3, 1.0f, squashed, sheet)});
  const Density b = program({noise_op(4, 1.0f, squashed, sheet)});
  // The surface lies near y = 40 (give or take the ground-plane noise's 6 and the 3D
  // noise's 5 times its two octaves' reach).
  const Grid3 across{16, 18, 16, -15, 35, 15, 1};
  for (const Density* d : {&ground, &split}) {
    for (const bool prune : {true, false}) {
      Scratch scratch;
      scratch.keep_noise = true;
      scratch.prune = prune;
      std::vector<float> got(across.count());
      ASSERT_TRUE(d->evaluate_with(7, across, got, scratch));
      Scratch full;
      full.prune = false;
      std::vector<float> want(across.count());
      ASSERT_TRUE(d->evaluate_with(7, across, want, full));
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << i;
      if (prune) {
        EXPECT_GT(scratch.row_pruned, 0u);
      } else {
        EXPECT_EQ(scratch.row_pruned, 0u);
      }
      for (const Density* alone : {&a, &b}) {
        ASSERT_TRUE(alone->evaluate_with(7, across, got, scratch));
        EXPECT_EQ(got, evaluate(*alone, across));
      }
    }
  }
}

// The losing operand is not evaluated: its operations are passed over, its noise neither
// computed nor kept; with pruning off both noises are.
TEST(DensityPrune, TheLosingNoiseIsNotEvaluated) {
  const Grid3 grid{18, 18, 18, -17, 47, 15, 1};
  // min(100 + noise 1, noise 2): the first lies wholly above the second.
  const Density d = program({Op::Const{100}, noise_op(1), Op::Add{}, noise_op(2), Op::Min{}});
  for (const bool prune : {true, false}) {
    Scratch scratch;
    scratch.keep_noise = true;
    scratch.prune = prune;
    std::vector<float> out(grid.count());
    ASSERT_TRUE(d.evaluate_with(7, grid, out, scratch));
    EXPECT_EQ(out, evaluate(program({noise_op(2)}), grid));
    // Three operations of the first operand and the min.
    EXPECT_EQ(scratch.pruned_ops, prune ? 4u : 0u);
    EXPECT_EQ(scratch.kept.size(), prune ? 1u : 2u);
  }
  // A grid below the threshold is not bounded.
  Scratch small;
  std::vector<float> few(8 * 8 * 7);
  ASSERT_TRUE(d.evaluate_with(7, Grid3{8, 8, 7, 0, 0, 0, 1}, few, small));
  EXPECT_EQ(small.pruned_ops, 0u);
}

}  // namespace
}  // namespace orrvik_core::detgen::density
