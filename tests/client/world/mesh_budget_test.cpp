// The meshes' byte budget: past it the meshes nearest the player stay, the farthest are
// left undrawn and offered again once the player has moved.
#include "client/world/mesh_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace client::world {
namespace {

using orrvik_core::ChunkPos;

TEST(MeshBudget, PastTheBudgetTheFarthestGoAndAFartherNewcomerIsLeftOut) {
  // Room for 100 bytes, trimmed to 80.
  MeshBudget budget(100, 80);
  const ChunkPos centre{0, 0, 0};
  for (std::int32_t x = 1; x <= 5; ++x) {
    EXPECT_FALSE(budget.full_short_of({9, 0, 0}, centre));  // not past the trim yet
    const auto admitted = budget.admit({x, 0, 0}, 20, centre);
    EXPECT_TRUE(admitted.kept);
    EXPECT_TRUE(admitted.evicted.empty());
  }
  EXPECT_EQ(budget.bytes(), 100u);
  EXPECT_FALSE(budget.first_left_out());

  // Farther than every held mesh: not drawn, nothing evicted.
  const auto far = budget.admit({9, 0, 0}, 20, centre);
  EXPECT_FALSE(far.kept);
  EXPECT_TRUE(far.evicted.empty());
  EXPECT_EQ(budget.first_left_out(), (ChunkPos{9, 0, 0}));

  // A nearer one takes the room of the farthest, down to the trim.
  const auto near = budget.admit({0, 1, 0}, 20, centre);
  EXPECT_TRUE(near.kept);
  EXPECT_EQ(near.evicted, (std::vector<ChunkPos>{{5, 0, 0}, {4, 0, 0}}));
  EXPECT_EQ(budget.bytes(), 80u);
  // At the trim a farther place is not worth meshing; a nearer one still is.
  EXPECT_TRUE(budget.admit({3, 0, 0}, 25, centre).kept);
  EXPECT_EQ(budget.bytes(), 85u);
  EXPECT_TRUE(budget.full_short_of({7, 0, 0}, centre));
  EXPECT_FALSE(budget.full_short_of({2, 0, 0}, centre));

  // A mesh made again replaces its own bytes; an empty one forgets them.
  EXPECT_TRUE(budget.admit({1, 0, 0}, 5, centre).kept);
  EXPECT_EQ(budget.bytes(), 70u);
  EXPECT_TRUE(budget.admit({2, 0, 0}, 0, centre).kept);
  EXPECT_EQ(budget.bytes(), 50u);
  budget.forget({3, 0, 0});
  EXPECT_EQ(budget.bytes(), 25u);

  // Those left out wait, in position order, until taken once.
  EXPECT_EQ(budget.take_left_out(),
            (std::vector<ChunkPos>{{4, 0, 0}, {5, 0, 0}, {7, 0, 0}, {9, 0, 0}}));
  EXPECT_TRUE(budget.take_left_out().empty());
  EXPECT_EQ(budget.meshes(), 2u);
}

}  // namespace
}  // namespace client::world
