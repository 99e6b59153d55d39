/*
 * Checks how a placement request becomes a Claim, and that a claim's kind matches only the carried
 * stack it names. Requests are written in world ids and expected claims in runtime ids, so the
 * helpers come in pairs for the two numberings. The first test runs a table of requests through
 * `claim` against two shared states, one with a renumbering material map and one with the identity
 * map; the second counts units in a small carried list.
 */
#include "server/tick/claim.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/inventory/stack.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::placing {
namespace {

using orrvik_core::CellMaterials;
using orrvik_core::kAllCells;
using transport::endpoint::PlacementRequest;

/// 27 cells of world id `id`, with the cells in `air` left air.
std::vector<MaterialId> cells_of(MaterialId id, std::uint32_t air = 0) {
  std::vector<MaterialId> cells(27, id);
  for (std::uint32_t i = 0; i < 27; ++i) {
    // Bit i of `air` stands for cell i, so 0b100001 clears cells 0 and 5.
    if (((air >> i) & 1u) != 0) cells[i] = 0;
  }
  return cells;
}

/// Cells 0..12 of world id 107 and the rest of 105, with the cells in `air` left air.
std::vector<MaterialId> two_materials(std::uint32_t air = 0) {
  auto cells = cells_of(105, air);
  for (std::uint32_t i = 0; i < 13; ++i) {
    // Air has to survive the repaint: with `air` = 1, cell 0 stays 0, cells 1..12 become 107 and
    // cells 13..26 stay 105.
    if (cells[i] != 0) cells[i] = 107;
  }
  return cells;
}

/// The runtime cells of `two_materials`.
CellMaterials runtime_two_materials(std::uint32_t air = 0) {
  CellMaterials cells{};
  const auto world = two_materials(air);
  // Air is 0 in both numberings, so it must skip the subtraction; 105 becomes 5 and 107 becomes 7.
  for (std::size_t i = 0; i < 27; ++i) cells[i] = world[i] == 0 ? 0 : world[i] - 100;
  return cells;
}

// A whole claim leaves the mask empty; a mask of all 27 bits would be a different value and fail
// the comparison.
Claim whole(MaterialId material) {
  return Claim{std::nullopt, std::nullopt, std::nullopt, material};
}
Claim cut(MaterialId material, std::uint32_t mask) {
  return Claim{std::nullopt, mask, std::nullopt, material};
}

// `mask` and `material` are set only to show that they have no effect when cells are given.
PlacementRequest by_cells(std::vector<MaterialId> cells, std::uint32_t mask = 0,
                          MaterialId material = 0) {
  PlacementRequest r;
  r.cells = std::move(cells);
  r.mask = mask;
  r.material = material;
  return r;
}
PlacementRequest by_material(MaterialId material, std::uint32_t mask) {
  PlacementRequest r;
  r.material = material;
  r.mask = mask;
  return r;
}

TEST(PlacingClaim, TranslatesTheRequestIntoItsCanonicalStack) {
  struct Case {
    std::string name;
    bool identity;  // the material map takes ids as they are
    PlacementRequest request;
    std::optional<Claim> want;
  };
  // Runtime ids 2..7 are world ids 102..107; 0 and 1 are themselves.
  auto with_detail = by_material(103, 0);
  // The length is given because the text starts with a zero byte; without it the string would end
  // there and be empty.
  with_detail.detail = std::string("\x00\xFFkey", 5);
  Claim detailed = whole(3);
  detailed.detail = std::vector<std::uint8_t>{0x00, 0xFF, 'k', 'e', 'y'};
  // Material 5 is the lower of 5 and 7, although 7 holds the earlier cells. Cell 0 is air, so the
  // mask is every cell but that one.
  auto mixed_cut = cut(5, kAllCells & ~1u);
  mixed_cut.cells = runtime_two_materials(1);
  auto mixed = whole(5);
  mixed.cells = runtime_two_materials();
  auto unknown_late = cells_of(103);
  unknown_late[26] = 999;
  auto unknown_early = cells_of(103);
  unknown_early[0] = 999;
  // In the mask cases, 0xF8000001 is bits 27..31 plus bit 0, which leaves a cut of cell 0.
  // 0xF8000000 leaves no cell bit at all and so counts as mask 0, which is whole.
  const std::vector<Case> cases = {
      {"one material fills the block", false, by_cells(cells_of(103)), whole(3)},
      {"one material with air is a cut of the rest", false,
       by_cells(cells_of(103, 0b100001), 0, 104), cut(3, kAllCells & ~0b100001u)},
      {"two materials keep their cells and the lower id", false, by_cells(two_materials()), mixed},
      {"two materials with air are also cut", false, by_cells(two_materials(1)), mixed_cut},
      {"cells ignore the request's mask and material", false, by_cells(cells_of(103), 1, 104),
       whole(3)},
      {"all air claims nothing", false, by_cells(cells_of(0)), std::nullopt},
      {"an unknown last cell claims nothing", false, by_cells(unknown_late), std::nullopt},
      {"an unknown first cell claims nothing", false, by_cells(unknown_early), std::nullopt},
      {"mask 0 is whole", false, by_material(103, 0), whole(3)},
      {"all 27 bits are whole", false, by_material(103, kAllCells), whole(3)},
      {"mask 1 is a cut of cell 0", false, by_material(103, 1), cut(3, 1)},
      {"bits above 26 are ignored", false, by_material(103, 0xF8000001u), cut(3, 1)},
      {"only bits above 26 are whole", false, by_material(103, 0xF8000000u), whole(3)},
      {"an unknown material claims nothing", false, by_material(300, 0), std::nullopt},
      {"the material is not checked for air", false, by_material(0, 0), whole(0)},
      {"the identity map takes ids as they are", true, by_material(300, 0), whole(300)},
      {"the identity map takes cells as they are", true, by_cells(cells_of(300)), whole(300)},
      {"the detail is copied", false, with_detail, detailed},
  };
  auto setup = testing::basic_setup();
  setup.material_map = testing::renumbering_map(7);
  const auto renumbered = testing::make_shared_state(std::move(setup));
  const auto identity = testing::make_shared_state();
  // The identity rows would prove nothing if the default state renumbered ids.
  ASSERT_TRUE(identity->material_map.is_identity());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claim(c.identity ? *identity : *renumbered, c.request), c.want);
  }
}

TEST(PlacingClaim, MatchesExactlyTheCarriedStackItNames) {
  using orrvik_core::inventory::Stack;
  using orrvik_core::inventory::StackShape;
  auto cells = runtime_two_materials(1);
  auto mixed = *Stack::of_cells(cells, 20);
  mixed.detail = std::vector<std::uint8_t>{1, 2};
  // The first two stacks share material 3 and differ only in shape, so the counts 40 and 5 show
  // that shape is part of the kind.
  const std::vector<Stack> carried = {Stack::of(3, 40), Stack::of(3, 5, StackShape::cut(1)), mixed};
  const auto count = [&](const Claim& c) {
    return orrvik_core::inventory::units_of_exactly(carried, c.kind());
  };
  EXPECT_EQ(count(whole(3)), 40u);
  EXPECT_EQ(count(cut(3, 1)), 5u);
  // Sharing cell 0 with the carried cut is not enough; the masks must be equal.
  EXPECT_EQ(count(cut(3, 3)), 0u);
  Claim claimed = cut(5, kAllCells & ~1u);
  claimed.cells = cells;
  EXPECT_EQ(count(claimed), 0u);  // without its detail
  claimed.detail = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(count(claimed), 20u);
  EXPECT_TRUE(claimed.stack(7).same_kind(mixed));
  // The units come from the argument, not from the 20 carried.
  EXPECT_EQ(claimed.stack(7).units, 7u);
}

}  // namespace
}  // namespace orrvik_server::placing
