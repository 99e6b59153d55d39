// Face culling per kind of face, greedy merging, and corner light and occlusion.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "client/mesher/cull.h"
#include "client/mesher/shade.h"
#include "tests/client/mesher/mesher_fixture.h"

namespace client::mesher {
namespace {

using fixture::MesherFixture;
namespace t = fixture;
using Cell = std::tuple<int, int, int>;

enum class Kind { Opaque, Fluid, SeeThrough, Cutout };

/// The cells whose face in direction `face` (0..5) is drawn as `kind`.
std::set<Cell> visible(const SubNodeGrid& g, int face, Kind kind) {
  Scratch scratch = Scratch::new_(g);
  cull_face(g, face / 2, (face & 1) != 0, scratch);
  const std::vector<std::uint64_t>& mask = kind == Kind::Opaque       ? scratch.opaque_faces
                                           : kind == Kind::Fluid      ? scratch.fluid_faces
                                           : kind == Kind::SeeThrough ? scratch.see_through_faces
                                                                      : scratch.cutout_faces;
  std::set<Cell> out;
  for (std::size_t w = 0; w < mask.size(); ++w) {
    for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
      const auto c = cell_on_axis(face / 2, static_cast<std::int32_t>(w / 48),
                                  static_cast<std::int32_t>(w % 48), std::countr_zero(bits));
      out.insert({c[0], c[1], c[2]});
    }
  }
  return out;
}

constexpr int kMinusX = 0, kPlusX = 1, kPlusY = 3;

TEST(FaceCulling, EachKindOfFaceShowsTowardWhatItCannotHideBehind) {
  struct Case {
    std::string name;
    std::function<void(MesherFixture&)> build;
    int face;
    Kind kind;
    std::set<Cell> cells;  // the drawn faces in that direction among `probe`
    std::set<Cell> probe;
  };
  const std::vector<Case> cases{
      {"stone beside stone: only the outer face",
       [](MesherFixture& f) {
         f.cell(10, 10, 10, t::kStone);
         f.cell(11, 10, 10, t::kStone);
       },
       kPlusX,
       Kind::Opaque,
       {{11, 10, 10}},
       {{10, 10, 10}, {11, 10, 10}}},
      {"stone toward water shows",
       [](MesherFixture& f) {
         f.block({3, 3, 3}, t::kStone);
         f.fluid({4, 3, 3}, 1, 27);
       },
       kPlusX,
       Kind::Opaque,
       {{11, 10, 10}},
       {{11, 10, 10}}},
      {"water toward stone does not",
       [](MesherFixture& f) {
         f.block({3, 3, 3}, t::kStone);
         f.fluid({4, 3, 3}, 1, 27);
       },
       kMinusX,
       Kind::Fluid,
       {},
       {{12, 10, 10}}},
      {"water toward air shows",
       [](MesherFixture& f) {
         f.fluid({4, 3, 3}, 1, 27);
       },
       kPlusY,
       Kind::Fluid,
       {{13, 11, 10}},
       {{13, 11, 10}, {13, 10, 10}}},
      {"water beside water in the next chunk: no wall",
       [](MesherFixture& f) {
         f.fluid({15, 4, 4}, 1, 27);
         f.fluid({16, 4, 4}, 1, 27);
       },
       kPlusX,
       Kind::Fluid,
       {},
       {{47, 13, 13}}},
      {"water beside a chunk not held: no wall",
       [](MesherFixture& f) {
         f.fluid({15, 4, 4}, 1, 27);
       },
       kPlusX,
       Kind::Fluid,
       {},
       {{47, 13, 13}}},
      {"stone beside a chunk not held: drawn",
       [](MesherFixture& f) {
         f.fluid({3, 3, 3}, 1, 27);
         f.block({15, 4, 4}, t::kStone);
       },
       kPlusX,
       Kind::Opaque,
       {{47, 13, 13}},
       {{47, 13, 13}}},
      {"glass beside glass: no face between",
       [](MesherFixture& f) {
         f.block({3, 3, 3}, t::kGlass);
         f.block({4, 3, 3}, t::kGlass);
       },
       kPlusX,
       Kind::SeeThrough,
       {{14, 10, 10}},
       {{11, 10, 10}, {14, 10, 10}}},
      {"glass toward stone keeps its face",
       [](MesherFixture& f) {
         f.block({3, 3, 3}, t::kGlass);
         f.block({4, 3, 3}, t::kStone);
       },
       kPlusX,
       Kind::SeeThrough,
       {{11, 10, 10}},
       {{11, 10, 10}}},
      {"stone toward glass keeps its face",
       [](MesherFixture& f) {
         f.block({3, 3, 3}, t::kGlass);
         f.block({4, 3, 3}, t::kStone);
       },
       kMinusX,
       Kind::Opaque,
       {{12, 10, 10}},
       {{12, 10, 10}}},
      {"leaves: no faces inside a block, faces toward the next block",
       [](MesherFixture& f) {
         f.block({3, 3, 3}, t::kLeaves);
         f.block({4, 3, 3}, t::kLeaves);
       },
       kPlusX,
       Kind::Cutout,
       {{11, 9, 9}, {14, 9, 9}},
       {{9, 9, 9}, {10, 9, 9}, {11, 9, 9}, {14, 9, 9}}},
      {"leaves toward stone keep their face",
       [](MesherFixture& f) {
         f.block({3, 3, 3}, t::kLeaves);
         f.block({4, 3, 3}, t::kStone);
       },
       kPlusX,
       Kind::Cutout,
       {{11, 10, 10}},
       {{11, 10, 10}}},
      {"a leaf cell inside leaves is opaque toward the shell",
       [](MesherFixture& f) {
         for (std::int32_t z = 2; z < 5; ++z) {
           for (std::int32_t y = 2; y < 5; ++y) {
             for (std::int32_t x = 2; x < 5; ++x) f.block({x, y, z}, t::kLeaves);
           }
         }
       },
       kMinusX,
       Kind::Opaque,
       {{7, 7, 7}},
       {{7, 7, 7}, {6, 7, 7}, {8, 7, 7}}},
      {"the shell does not face the inside",
       [](MesherFixture& f) {
         for (std::int32_t z = 2; z < 5; ++z) {
           for (std::int32_t y = 2; y < 5; ++y) {
             for (std::int32_t x = 2; x < 5; ++x) f.block({x, y, z}, t::kLeaves);
           }
         }
       },
       kPlusX,
       Kind::Cutout,
       {},
       {{6, 7, 7}, {8, 7, 7}}},
      {"billboards and models draw no faces",
       [](MesherFixture& f) {
         f.cell(10, 10, 10, t::kGrass);
         f.cell(20, 10, 10, t::kLantern);
         f.cell(30, 10, 10, t::kTorch);  // listed only: an opaque cell
       },
       kPlusY,
       Kind::Opaque,
       {{30, 10, 10}},
       {{10, 10, 10}, {20, 10, 10}, {30, 10, 10}}},
  };
  for (const Case& c : cases) {
    MesherFixture f;
    f.at({});
    c.build(f);
    const SubNodeGrid g = f.grid();
    std::set<Cell> drawn;
    for (const Cell& p : visible(g, c.face, c.kind)) {
      if (c.probe.contains(p)) drawn.insert(p);
    }
    EXPECT_EQ(drawn, c.cells) << c.name;
  }
}

TEST(GreedyMerge, EqualFacesMergeIntoRectanglesRowByRow) {
  MesherFixture f;
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t x = 0; x < 16; ++x) f.block({x, 0, z}, t::kStone);
  }
  f.block({5, 0, 5}, t::kDirt);
  const SubNodeGrid g = f.grid();
  Scratch scratch = Scratch::new_(g);
  cull_face(g, 1, true, scratch);
  std::vector<Quad> quads;
  shade_and_merge(g, t::EvenLight{}, std::span(scratch.opaque_faces).subspan(2 * 48, 48),
                  scratch.shades, 1, true, 2, nullptr, quads);
  // The dirt block splits the stone floor. Row 15 seeds the run left of it, which grows
  // down every later row; then the dirt; then the run right of it; then what is left below
  // the dirt.
  const std::vector<std::array<int, 4>> expected{
      {0, 0, 15, 48}, {15, 0, 33, 15}, {15, 15, 3, 3}, {15, 18, 33, 30}, {18, 15, 30, 3}};
  ASSERT_EQ(quads.size(), expected.size());
  for (std::size_t i = 0; i < quads.size(); ++i) {
    EXPECT_EQ(
        (std::array<int, 4>{quads[i].u_start, quads[i].v_start, quads[i].u_size, quads[i].v_size}),
        expected[i])
        << i;
    EXPECT_EQ(quads[i].material, i == 2 ? t::kDirt : t::kStone);
  }
  EXPECT_EQ(t::face_area(quads), 48u * 48u);
  for (const std::uint64_t w : scratch.opaque_faces) {
    if (&w >= &scratch.opaque_faces[2 * 48] && &w < &scratch.opaque_faces[3 * 48]) {
      EXPECT_EQ(w, 0u);  // the bits it used are cleared
    }
  }
}

TEST(GreedyMerge, FacesWithADifferentCornerDoNotMerge) {
  MesherFixture f;
  for (std::int32_t x = 0; x < 6; ++x) f.cell(x, 0, 0, t::kStone);
  f.cell(2, 1, 1, t::kStone);  // darkens corners of the top faces of cells 1 to 3
  const SubNodeGrid g = f.grid();
  Scratch scratch = Scratch::new_(g);
  cull_face(g, 1, true, scratch);
  std::vector<Quad> quads;
  shade_and_merge(g, t::EvenLight{}, std::span(scratch.opaque_faces).subspan(0, 48), scratch.shades,
                  1, true, 0, nullptr, quads);
  // Cells 0 and 4, 5 are open; 1, 2, 3 each have their own corners.
  ASSERT_EQ(quads.size(), 5u);
  EXPECT_EQ(quads[0].u_size, 1);
  EXPECT_EQ(quads[4].u_start, 4);
  EXPECT_EQ(quads[4].u_size, 2);
  EXPECT_EQ(quads[4].occlusion, (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
  EXPECT_EQ(quads[2].occlusion, (std::array<std::uint8_t, 4>{3, 3, 2, 2}));
}

/// Greedy merging as plainly as it can be written: row by row, each seed grown along v
/// while the next face looks the same, then down while a whole row under the run does.
void merge_by_rows(const std::vector<orrvik_core::MaterialId>& materials, const std::vector<Shade>& shades,
                   std::vector<std::uint64_t>& faces, int axis, bool positive, int slice,
                   const std::uint32_t* keys, std::vector<Quad>& quads) {
  const auto same = [&](int a, int b) {
    return materials[static_cast<std::size_t>(a)] == materials[static_cast<std::size_t>(b)] &&
           shades[static_cast<std::size_t>(a)] == shades[static_cast<std::size_t>(b)] &&
           (keys == nullptr || keys[a] == keys[b]);
  };
  const auto face = [&](int u, int v) { return ((faces[static_cast<std::size_t>(u)] >> v) & 1u) != 0; };
  for (int u = 0; u < 48; ++u) {
    for (int v = 0; v < 48; ++v) {
      if (!face(u, v)) continue;
      const int seed = u * 48 + v;
      int n = 1;
      while (v + n < 48 && face(u, v + n) && same(seed + n, seed)) ++n;
      int rows = 1;
      for (; u + rows < 48; ++rows) {
        bool all = true;
        for (int i = 0; i < n && all; ++i) {
          all = face(u + rows, v + i) && same((u + rows) * 48 + v + i, seed);
        }
        if (!all) break;
      }
      for (int r = 0; r < rows; ++r) {
        faces[static_cast<std::size_t>(u + r)] &= ~(((std::uint64_t{1} << n) - 1) << v);
      }
      Quad q;
      q.light = shades[static_cast<std::size_t>(seed)].light;
      q.fine = shades[static_cast<std::size_t>(seed)].fine;
      q.occlusion = shades[static_cast<std::size_t>(seed)].occlusion;
      q.material = materials[static_cast<std::size_t>(seed)];
      q.axis = static_cast<std::uint8_t>(axis);
      q.slice = static_cast<std::uint8_t>(slice);
      q.u_start = static_cast<std::uint8_t>(u);
      q.v_start = static_cast<std::uint8_t>(v);
      q.u_size = static_cast<std::uint8_t>(rows);
      q.v_size = static_cast<std::uint8_t>(n);
      q.positive = positive ? 1 : 0;
      quads.push_back(q);
    }
  }
}

// The faces of random chunks (every direction and slice, materials from the grid) under
// records and keys that come in patches of random sizes, so that runs and rectangles stop
// for every reason: a missing face, another material, record or key, a row below that
// differs only somewhere inside the run.
TEST(GreedyMerge, GivesTheRectanglesOfThePlainRowByRowMergeOverRandomChunks) {
  std::mt19937 random(6602);
  std::size_t compared = 0, merged = 0;
  for (int round = 0; round < 4; ++round) {
    MesherFixture f;
    const double density = round % 2 == 0 ? 0.3 : 0.7;
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t y = 0; y < 16; ++y) {
        for (std::int32_t x = 0; x < 16; ++x) {
          if (std::uniform_real_distribution<>(0, 1)(random) < density) {
            f.block({x, y, z}, random() % 4 == 0 ? t::kDirt : t::kStone);
          }
        }
      }
    }
    for (int i = 0; i < 300; ++i) {
      f.cell(static_cast<std::int32_t>(random() % 48), static_cast<std::int32_t>(random() % 48),
             static_cast<std::int32_t>(random() % 48), random() % 2 == 0 ? t::kDirt : 0);
    }
    const SubNodeGrid g = f.grid();
    Scratch scratch = Scratch::new_(g);
    for (int face = 0; face < 6; ++face) {
      const int axis = face / 2;
      const bool positive = (face & 1) != 0;
      cull_face(g, axis, positive, scratch);
      for (int slice = 0; slice < 48; ++slice) {
        std::vector<std::uint64_t> faces(scratch.opaque_faces.begin() + slice * 48,
                                         scratch.opaque_faces.begin() + slice * 48 + 48);
        // Patches: a record and key per rectangle of a random size, few distinct values.
        const int pu = 1 + static_cast<int>(random() % 12), pv = 1 + static_cast<int>(random() % 12);
        const std::uint32_t salt = random();
        std::vector<orrvik_core::MaterialId> materials(kColumns);
        std::vector<Shade> shades(kColumns);
        std::vector<std::uint32_t> keys(kColumns);
        for (int u = 0; u < 48; ++u) {
          for (int v = 0; v < 48; ++v) {
            const auto at = static_cast<std::size_t>(u * 48 + v);
            const auto c = cell_on_axis(axis, slice, u, v);
            materials[at] = g.cell(c[0], c[1], c[2]);
            const std::uint32_t patch = ((static_cast<std::uint32_t>(u / pu) * 7919u) ^
                                         (static_cast<std::uint32_t>(v / pv) * 104729u) ^ salt) %
                                        5u;
            shades[at].light[patch % 4] = static_cast<std::uint16_t>(patch < 3 ? 0xF000 : 0x3000);
            shades[at].occlusion[2] = static_cast<std::uint8_t>(patch == 4 ? 1 : 3);
            keys[at] = (patch * 31u + salt) % 3u;
          }
        }
        for (const bool keyed : {false, true}) {
          std::vector<std::uint64_t> fast = faces, plain = faces;
          std::vector<Quad> got, want;
          const std::uint32_t* k = keyed ? keys.data() : nullptr;
          greedy_merge(materials, shades, fast, axis, positive, slice, k, got);
          merge_by_rows(materials, shades, plain, axis, positive, slice, k, want);
          ASSERT_EQ(got, want) << "round " << round << " face " << face << " slice " << slice;
          EXPECT_EQ(fast, std::vector<std::uint64_t>(48, 0));
          compared += want.size();
          for (const Quad& q : want) merged += q.u_size > 1 && q.v_size > 1 ? 1 : 0;
        }
      }
    }
  }
  // The set must hold plenty of quads, and rectangles grown both ways among them.
  EXPECT_GT(compared, 40000u);
  EXPECT_GT(merged, 10000u);
}

TEST(CornerLight, WeighsTheFourBlocksAroundACornerInTwelfths) {
  struct Case {
    const char* name;
    std::array<std::uint16_t, 4> words;
    std::int32_t fu, fv;
    std::uint16_t light;
    std::uint8_t fine;
  };
  const Case cases[] = {
      {"uniform full sun", {0xF000, 0xF000, 0xF000, 0xF000}, 6, 6, 0xF000, 0},
      // s = 36 × 15 = 540, q = (2160 + 72) / 144 = 15: level 3 and three quarters.
      {"one sunlit block of four, midway", {0xF000, 0, 0, 0}, 6, 6, 0x3000, 0xC0},
      // Corner at cell 1 of block 0: block −1 (bu0) weighs 10/12, block 0 weighs 2/12.
      {"10/12 toward bu0", {0x0F00, 0x0F00, 0, 0}, 2, 6, 0x0C00, 0x20},
      {"2/12 toward bu0", {0x0F00, 0x0F00, 0, 0}, 10, 6, 0x0200, 0x20},
      // Blue 15 against 0 at fu = fv = 10: s = 4 × 15 = 60, q = 312 / 144 = 2: a half.
      {"blue corner", {0x000F, 0, 0, 0}, 10, 10, 0x0000, 0x02},
      {"halves go up", {0x0002, 0x0002, 0x0001, 0x0001}, 6, 6, 0x0001, 0x02},
  };
  for (const Case& c : cases) {
    const auto [light, fine] = corner_light(c.words, c.fu, c.fv);
    EXPECT_EQ(light, c.light) << c.name;
    EXPECT_EQ(fine, c.fine) << c.name;
  }
}

TEST(CornerLight, AGroupOfThreeCornersWeighsAsEachCornerAlone) {
  // Shading weighs the three corners between the same four blocks at once; every channel
  // at full strength checks that the lanes never carry into each other.
  const std::array<std::uint16_t, 4> sets[] = {
      {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
      {0xFFFF, 0, 0, 0},
      {0, 0, 0, 0xFFFF},
      {0xF0F0, 0x0F0F, 0x1234, 0xFEDC},
      {0x000F, 0x00F0, 0x0F00, 0xF000},
      {0x8421, 0, 0x7777, 1},
  };
  for (const auto& words : sets) {
    const std::array<std::uint64_t, 4> lanes{light_lanes(words[0]), light_lanes(words[1]),
                                             light_lanes(words[2]), light_lanes(words[3])};
    for (std::int32_t fu = 0; fu < 12; ++fu) {
      const std::array<std::uint32_t, 3> group = weighted_group(lanes, fu);
      for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(group[static_cast<std::size_t>(i)], weighted_corner(lanes, fu, 2 + 4 * i))
            << std::hex << words[0] << " " << words[1] << " " << words[2] << " " << words[3]
            << std::dec << " fu " << fu << " point " << i;
      }
    }
  }
}

TEST(CornerLight, CornersSitBetweenTheBlockCentresAroundThem) {
  // A face on the top of cell row 2 of block (1, 0, 0), lit only in block (0, 1, 0):
  // its corner at cell x = 3 (block edge) is halfway between blocks 0 and 1.
  struct Lamp {
    std::uint16_t light(std::int32_t x, std::int32_t y, std::int32_t z) const {
      return x == 0 && y == 1 && z == 0 ? 0xF000 : 0;
    }
  };
  MesherFixture f;
  f.cell(3, 2, 1, t::kStone);
  const SubNodeGrid g = f.grid();
  Scratch scratch = Scratch::new_(g);
  cull_face(g, 1, true, scratch);
  std::vector<Quad> quads;
  shade_and_merge(g, Lamp{}, std::span(scratch.opaque_faces).subspan(2 * 48, 48), scratch.shades, 1,
                  true, 2, nullptr, quads);
  ASSERT_EQ(quads.size(), 1u);
  // Corner 0 at (u, v) = (3, 1): fu = 6, fv = 10 (blocks z −1 and 0 weigh 2 and 10).
  // Block (0, 1, 0) weighs 6 · 10 = 60 of 144: q = (4 · 900 + 72) / 144 = 25.
  EXPECT_EQ(quads[0].light[0], 0x6000);
  EXPECT_EQ(quads[0].fine[0], 0x40);
  // Corner 1 at (4, 1): fu = 10 toward block 1: block 0 weighs 2 · 10 = 20: q = 8.
  EXPECT_EQ(quads[0].light[1], 0x2000);
  EXPECT_EQ(quads[0].fine[1], 0);
}

/// Per lattice coordinate cv: the group of points that lie between the same two blocks
/// bv and bv + 1 (cv = 3bv + 2 .. 3bv + 4, clipped to 0..48) as bits, the group's first
/// point 3bv + 2 (−1 for bv = −1) and bv + 1.
struct CornerGroup {
  std::uint64_t points;
  std::int32_t first;
  std::int32_t block;
};
inline constexpr std::array<CornerGroup, 49> kCornerGroups = [] {
  std::array<CornerGroup, 49> table{};
  for (std::size_t cv = 0; cv < 49; ++cv) {
    const std::int32_t bv = kCornerPlace[cv].first;
    const std::int32_t first = 3 * bv + 2;
    table[cv] = {first < 0 ? std::uint64_t{3} : std::uint64_t{7} << first, first, bv + 1};
  }
  return table;
}();

/// The lattice as shading filled it point group by point group before the rows were taken a
/// block row pair at a time: every group of three points of a row through the memo, four
/// equal words included.
void memo_corners_reference(LightMemo& m, const std::uint16_t* lights, std::int32_t light_u,
                            std::int32_t light_v, const std::array<std::uint64_t, 49>& need) {
  for (std::size_t cu = 0; cu < 49; ++cu) {
    const std::uint64_t missing = need[cu] & ~m.done[cu];
    if (missing == 0) continue;
    const auto [bu, fu] = kCornerPlace[cu];
    std::uint16_t* light_out =
        m.corner_light.data() + LightMemo::at(static_cast<std::int32_t>(cu), -1);
    std::uint8_t* fine_out =
        m.corner_fine.data() + LightMemo::at(static_cast<std::int32_t>(cu), -1);
    const std::uint16_t* near_blocks = lights + (bu + 1) * light_u;
    const std::uint16_t* far_blocks = near_blocks + light_u;
    std::uint64_t wrote = 0;
    for (std::uint64_t bits = missing; bits != 0;) {
      const CornerGroup& place = kCornerGroups[static_cast<std::size_t>(std::countr_zero(bits))];
      bits &= ~place.points;
      wrote |= place.points;
      const std::int32_t at_v = place.block * light_v;
      const std::array<std::uint16_t, 4> words{near_blocks[at_v], near_blocks[at_v + light_v],
                                               far_blocks[at_v], far_blocks[at_v + light_v]};
      const std::uint64_t key = std::uint64_t{words[0]} | std::uint64_t{words[1]} << 16 |
                                std::uint64_t{words[2]} << 32 | std::uint64_t{words[3]} << 48;
      LightMemo::Weighed& seen =
          m.weighed[((key * 0x9E3779B97F4A7C15u) >> 56 ^ static_cast<std::uint64_t>(fu)) &
                    (LightMemo::kWeighed - 1)];
      if (seen.words != key || seen.fu != static_cast<std::uint32_t>(fu)) {
        seen = weighed_entry(key, fu);
      }
      const auto at = static_cast<std::size_t>(place.first + 1);
      std::memcpy(light_out + at, &seen.light[0], 4);
      std::memcpy(light_out + at + 1, &seen.light[1], 4);
      std::memcpy(fine_out + at, &seen.fine[0], 2);
      std::memcpy(fine_out + at + 1, &seen.fine[1], 2);
    }
    m.done[cu] |= wrote;
  }
}

TEST(CornerLattice, RowsByBlockPairsHoldWhatTheMemoGaveAndTheWeighingGives) {
  // Random light windows, from all blocks alike (every group of four equal words) through a
  // few words (many equal, many not, memo hits) to every word its own (memo misses, every
  // fine value), shaded on every axis and layer with needs from single points to whole
  // rows, several slices in front of one layer so that points already done are skipped.
  std::mt19937_64 random(71);
  LightMemo rows, reference;
  std::size_t flat = 0, mixed = 0;
  constexpr std::uint64_t kPoints = (std::uint64_t{1} << 49) - 1;
  for (int round = 0; round < 240; ++round) {
    const std::size_t palette = std::array<std::size_t, 5>{1, 2, 3, 8, 65536}[round % 5];
    std::vector<std::uint16_t> words(palette);
    for (auto& w : words) w = static_cast<std::uint16_t>(random());
    if (palette == 65536) {
      for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i);
    }
    for (auto& w : rows.lights) w = words[random() % palette];
    reference.lights = rows.lights;
    const int axis = static_cast<int>(random() % 3);
    const auto layer = static_cast<std::int32_t>(random() % 18) - 1;
    // A new window is a new job: no layer memoised; the weighed groups stay, as they do.
    rows.axis = reference.axis = -1;
    rows.begin(axis, layer);
    reference.begin(axis, layer);
    const std::uint16_t* lights = &rows.lights[window_at(
        axis == 0 ? layer : -1, axis == 1 ? layer : -1, axis == 2 ? layer : -1)];
    const std::int32_t light_u = axis == 0 ? 18 : 1;
    const std::int32_t light_v = axis == 2 ? 18 : 324;
    const auto block = [&](std::int32_t bu, std::int32_t bv) {
      return lights[(bu + 1) * light_u + (bv + 1) * light_v];
    };
    for (int slice = 0; slice < 3; ++slice) {
      std::array<std::uint64_t, 49> need{};
      const int density = static_cast<int>(random() % 4);
      for (auto& n : need) {
        n = density == 0   ? std::uint64_t{1} << (random() % 49)
            : density == 1 ? random() & random() & random()
            : density == 2 ? random()
                           : ~std::uint64_t{0};
        if (random() % 4 == 0) n = 0;
        n &= kPoints;
      }
      fill_corners(rows, lights, light_u, light_v, need);
      memo_corners_reference(
          reference, &reference.lights[static_cast<std::size_t>(lights - rows.lights.data())],
          light_u, light_v, need);
      for (std::size_t cu = 0; cu < 49; ++cu) {
        // Every point needed is done, and every point done holds its weighed value.
        ASSERT_EQ(need[cu] & ~rows.done[cu], 0u) << "round " << round << " row " << cu;
        // Bit 49, point 49 of the row's padding, may be marked too; nothing reads it.
        for (std::uint64_t bits = rows.done[cu] & kPoints; bits != 0; bits &= bits - 1) {
          const auto cv = static_cast<std::size_t>(std::countr_zero(bits));
          const auto [bu, fu] = kCornerPlace[cu];
          const auto [bv, fv] = kCornerPlace[cv];
          const std::array<std::uint16_t, 4> four{block(bu, bv), block(bu, bv + 1),
                                                  block(bu + 1, bv), block(bu + 1, bv + 1)};
          const auto [light, fine] = corner_light(four, fu, fv);
          const std::size_t at =
              LightMemo::at(static_cast<std::int32_t>(cu), static_cast<std::int32_t>(cv));
          ASSERT_EQ(rows.corner_light[at], light)
              << "round " << round << " point " << cu << ", " << cv;
          ASSERT_EQ(rows.corner_fine[at], fine)
              << "round " << round << " point " << cu << ", " << cv;
          if (((need[cu] >> cv) & 1u) != 0) {
            ASSERT_EQ(reference.corner_light[at], light) << "round " << round;
            ASSERT_EQ(reference.corner_fine[at], fine) << "round " << round;
          }
          ++(four[0] == four[1] && four[0] == four[2] && four[0] == four[3] ? flat : mixed);
        }
      }
    }
  }
  // Both kinds of group turned up in number.
  EXPECT_GT(flat, 100000u);
  EXPECT_GT(mixed, 100000u);
}

TEST(Occlusion, CornersDarkenByTheCellsBesideThem) {
  struct Case {
    const char* name;
    std::vector<Cell> around;  // cells of the layer above the face of cell (10, 10, 10)
    orrvik_core::MaterialId material;
    std::array<std::uint8_t, 4> occlusion;
  };
  // The top face of (10, 10, 10): u = x, v = z; corner 0 is (−, −), 1 (+, −), 2 (+, +), 3 (−, +).
  const Case cases[] = {
      {"open", {}, t::kStone, {3, 3, 3, 3}},
      {"one side", {{9, 11, 10}}, t::kStone, {2, 3, 3, 2}},
      {"two walls, empty diagonal", {{9, 11, 10}, {10, 11, 9}}, t::kStone, {0, 2, 3, 2}},
      {"a diagonal alone", {{11, 11, 11}}, t::kStone, {3, 3, 2, 3}},
      {"grass darkens", {{9, 11, 10}}, t::kGrass, {2, 3, 3, 2}},
      {"a model does not", {{9, 11, 10}, {10, 11, 9}}, t::kLantern, {3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    MesherFixture f;
    f.cell(10, 10, 10, t::kStone);
    for (const auto& [x, y, z] : c.around) f.cell(x, y, z, c.material);
    const SubNodeGrid g = f.grid();
    EXPECT_EQ(occlusion_of(g, 1, 11, 10, 10), c.occlusion) << c.name;
  }
  // Water beside does not darken either.
  MesherFixture f;
  f.block({3, 3, 3}, t::kStone);
  f.fluid({3, 4, 3}, 1, 27);
  EXPECT_EQ(occlusion_of(f.grid(), 1, 12, 10, 10), (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
}

TEST(Occlusion, TheNeighbourChunkNeverDarkensFacesOnTheBoundary) {
  MesherFixture f;
  f.cell(47, 20, 20, t::kStone);
  for (std::int32_t y = 19; y <= 21; ++y) {
    for (std::int32_t z = 19; z <= 21; ++z) f.cell(48, y, z, t::kStone);  // the next chunk
  }
  f.cell(47, 21, 20, t::kStone);  // and one cell beside the face inside this chunk
  const SubNodeGrid g = f.grid();
  // The +x face of (47, 20, 20) is hidden by the neighbour; the top face of (47, 20, 20)
  // touches the boundary: its corners on the far side see only cells inside the chunk.
  EXPECT_EQ(occlusion_of(g, 0, 48, 20, 20), (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
  EXPECT_EQ(occlusion_of(g, 1, 21, 47, 20), (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
}

TEST(ShadeRow, EightAtATimeMatchesFaceByFace) {
  // Random lattice rows and occluder planes: every 3 × 3 neighbourhood of occluders turns up
  // many times, at every place of an eight-cell group, beside light words that differ from
  // corner to corner. Only the records of faces count; the others may hold anything.
  std::mt19937_64 random(66);
  std::vector<std::uint16_t> light(2 * LightMemo::kRow);
  std::vector<std::uint8_t> fine(2 * LightMemo::kRow);
  std::set<std::uint32_t> neighbourhoods;
  for (int round = 0; round < 2000; ++round) {
    for (auto& w : light) w = static_cast<std::uint16_t>(random());
    for (auto& b : fine) b = static_cast<std::uint8_t>(random());
    OccluderRows rows{};
    // Dense, sparse and even planes alike, the chunk's own cells only as shading makes them.
    const int density = round % 3;
    for (std::size_t u = 1; u <= 48; ++u) {
      std::uint64_t bits = random();
      if (density == 1) bits &= random();
      if (density == 2) bits |= random();
      rows[u] = (bits << 1) & (((std::uint64_t{1} << 48) - 1) << 1);
    }
    const auto u = static_cast<std::int32_t>(random() % 48);
    const std::uint64_t faces =
        (round % 5 == 0 ? ~std::uint64_t{0} : random() & random()) & ((std::uint64_t{1} << 48) - 1);
    std::array<Shade, 48> scalar{}, vector{};
    shade_row_scalar(light.data() + 1, fine.data() + 1, rows, u, faces, scalar.data());
    shade_row(light.data() + 1, fine.data() + 1, rows, u, faces, vector.data());
    for (std::uint64_t bits = faces; bits != 0; bits &= bits - 1) {
      const int v = std::countr_zero(bits);
      ASSERT_EQ(vector[static_cast<std::size_t>(v)], scalar[static_cast<std::size_t>(v)])
          << "round " << round << " u " << u << " v " << v;
      // The scalar records are the references' own values.
      ASSERT_EQ(scalar[static_cast<std::size_t>(v)].occlusion, occlusion_at(rows, u, v));
      std::uint32_t around = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        around |= static_cast<std::uint32_t>((rows[static_cast<std::size_t>(u) + k] >> v) & 7u)
                  << (3 * k);
      }
      neighbourhoods.insert(around & ~16u);  // the face's own cell does not count
    }
  }
  EXPECT_EQ(neighbourhoods.size(), 256u);
}

}  // namespace
}  // namespace client::mesher
