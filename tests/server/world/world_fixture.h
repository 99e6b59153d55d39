// Shared set-up of the resident world tests: a world database in a fresh directory with
// two registered materials, a chunk source that counts what it generates, and helpers
// that read the call log and the rows behind the World's back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "server/world/source.h"
#include "server/world/world.h"
#include "tests/core/persist/world_fixture.h"

namespace orrvik_server::world::testing {

/// A chunk source whose chunks are filled with `fill`, with the fluid layer `fluid`.
class CountingSource final : public ChunkSource {
 public:
  Chunk generate(std::string_view domain, ChunkPos pos, std::uint64_t seed) override {
    return generate_with_fluid(domain, pos, seed).chunk;
  }
  GeneratedChunk generate_with_fluid(std::string_view, ChunkPos pos, std::uint64_t seed) override {
    ++generated;
    last_seed = seed;
    return {Chunk::filled(pos, fill), fluid};
  }
  Tint tint(std::string_view, ChunkPos, std::uint64_t) override { return kGreyTint; }
  std::optional<ChunkFog> fog(std::string_view, ChunkPos, std::uint64_t) override {
    return std::nullopt;
  }
  void fault(std::string_view) override {}
  std::vector<std::string> faulted() override { return {}; }

  MaterialId fill = 0;  // what generated chunks are filled with
  FluidLayer fluid;     // the fluid they come with
  int generated = 0;    // calls so far
  std::uint64_t last_seed = 0;
};

class WorldTest : public orrvik_core::persist::testing::WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    stone_ = *registry_.register_name("t:stone");
    dirt_ = *registry_.register_name("t:dirt");
  }

  /// The resident world over the test's database.
  World open_resident(std::uint64_t seed = 7) {
    auto world = World::open(open_ok(), seed);
    EXPECT_TRUE(world.has_value()) << (world ? "" : format_error_chain(world.error()));
    return std::move(*world);
  }

  /// The names of the calls logged since the last take.
  static std::vector<std::string> calls(World& world) {
    std::vector<std::string> names;
    for (const auto& call : world.sql_calls.take()) names.emplace_back(call.name);
    return names;
  }

  /// Runs `sql` on the World's own connection (temporary triggers live there).
  static void on_world(World& world, const std::string& sql) {
    auto done = world.db().connection().execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  MaterialId stone_ = 0;
  MaterialId dirt_ = 0;
  CountingSource source_;
};

/// A World open over the test's database for the whole test, with helpers that make chunks
/// resident and write blocks into them.
class ResidentTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    world_.emplace(open_resident());
  }
  void TearDown() override {
    world_.reset();
    WorldTest::TearDown();
  }

  World& world() { return *world_; }

  /// Makes the chunk resident (and dirty), every block `fill`.
  void chunk(const ChunkPos& pos, MaterialId fill, std::string_view domain = "overworld") {
    ASSERT_TRUE(world().adopt_generated(domain, pos, Chunk::filled(pos, fill), FluidLayer{}));
  }
  /// Writes one block of a resident chunk.
  void put(const BlockPos& pos, const orrvik_core::BlockValue& value,
           std::string_view domain = "overworld") {
    Chunk* chunk = world().resident(domain, pos.chunk());
    ASSERT_NE(chunk, nullptr);
    chunk->set_block_local(pos.local(), value);
  }
  /// Air in chunk (0, 0, 0) over a stone chunk (0, -1, 0): a flat floor at y = -1.
  void flat_floor() {
    chunk({0, 0, 0}, 0);
    chunk({0, -1, 0}, stone_);
  }

  std::optional<World> world_;
};

}  // namespace orrvik_server::world::testing
