// A hostile server's floods of session state through the real pump: views under ever fresh
// names, entities spawned by the hundred thousand, more events than a frame applies. Each
// store keeps its cap and tells the player once; a frame's work is counted, not timed on
// the wall: what the scene walks, and the frame thread's processor time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/entities/entities.h"
#include "client/net/events.h"
#include "client/render/place_fog.h"
#include "client/render/tints.h"
#include "client/world/chunk_store.h"
#include "client/world/mesh_budget.h"
#include "core/script/budget.h"
#include "tests/client/app/event_session.h"
#include "tests/client/support/resident.h"
#include "tests/core/support/thread_clock.h"

namespace client::app {
namespace server_flood_test {

using event_test::EventSession;
using orrvik_core::script::budget::kSanitizedSlack;
using Event = net::Event;
namespace proto = orrvik_core::proto;

/// The sanitized build runs the same floods a tenth as long (their caps are reached long
/// before either end) and skips the resident-memory bound: its allocator keeps freed
/// memory in quarantine.
constexpr bool kSanitized = kSanitizedSlack > 1;
constexpr std::size_t scaled(std::size_t n) {
  return kSanitized ? n / 10 : n;
}
/// What the floods may add to the resident set.
constexpr std::uint64_t kMostGrowthKib = 256 * 1024;

/// The notices that contain `text`.
std::size_t notices_with(const App& app, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      app.notices.begin(), app.notices.end(),
      [&](const std::string& notice) { return notice.find(text) != std::string::npos; }));
}

/// The resident growth since `start_kib`, checked against the bound where it means something.
void expect_bounded_memory(std::uint64_t start_kib, std::uint64_t most_kib = kMostGrowthKib) {
  if (kSanitized) return;
  const std::uint64_t peak = testing::peak_kib();
  const std::uint64_t growth = peak > start_kib ? peak - start_kib : 0;
  EXPECT_LT(growth, most_kib);
  ::testing::Test::RecordProperty("peak_growth_kib", std::to_string(growth));
}

TEST(ServerFlood, FreshViewsStopAtTheCapAndTheFirstRefusedIsNamedOnce) {
  EventSession s;
  testing::reset_peak();
  const std::uint64_t start = testing::current_kib();
  const std::vector<std::optional<proto::StackDef>> empty(1024);
  for (std::size_t i = 0; i < scaled(15'000); ++i) {
    ASSERT_TRUE(s.pump(Event::ViewContents{"flood:" + std::to_string(i), empty, std::nullopt}));
  }
  EXPECT_EQ(s.app->views.size(), kMaxViews);
  EXPECT_TRUE(s.app->views.contains("flood:63"));
  EXPECT_FALSE(s.app->views.contains("flood:64"));
  EXPECT_EQ(notices_with(*s.app, "inventory views"), 1u);
  EXPECT_EQ(notices_with(*s.app, "\"flood:64\""), 1u);
  // A view held already is still updated, the main view's hotbar with it.
  std::vector<std::optional<proto::StackDef>> slots(1024);
  slots[0] = proto::StackDef{};
  ASSERT_TRUE(s.pump(Event::ViewContents{"flood:5", slots, std::nullopt}));
  EXPECT_TRUE(s.app->views.at("flood:5").slots[0].has_value());
  expect_bounded_memory(start);
}

/// A batch of `count` humanoids from id `first` standing about the body's cell in its
/// chunk, each with a name and a held stack.
Event::EntitiesSpawned batch(std::uint64_t first, std::size_t count) {
  Event::EntitiesSpawned e;
  e.entities.reserve(count);
  for (std::uint64_t id = first; id < first + count; ++id) {
    proto::EntityDef def;
    def.id = id;
    def.chunk = {0, 0, 0};
    def.local = {static_cast<float>(id % 48), 9.0f, static_cast<float>(id / 48 % 48)};
    def.model = "engine:humanoid";
    def.collider = std::array<float, 2>{1.8f, 5.4f};
    def.nametag = "flood";
    e.entities.push_back(std::move(def));
  }
  return e;
}

TEST(ServerFlood, SpawnedEntitiesStopAtTheCapAndAFrameWalksAtMostTheBudget) {
  EventSession s;
  s.app->predictor.emplace();
  s.app->predictor->chunk = {0, 0, 0};
  s.app->predictor->position = {24.5f, 9.0f, 24.5f};
  testing::reset_peak();
  const std::uint64_t start = testing::current_kib();
  constexpr std::size_t kBatch = 4096;  // the most records one message carries
  const std::size_t total = scaled(500'000);
  for (std::size_t first = 0; first < total; first += kBatch) {
    ASSERT_TRUE(s.pump(batch(first, std::min(kBatch, total - first))));
  }
  EXPECT_EQ(s.app->entities.all().size(), entities::kMaxEntities);
  EXPECT_EQ(notices_with(*s.app, "entities; further ones are dropped, the first being entity " +
                                     std::to_string(entities::kMaxEntities)),
            1u);

  // Frames after the flood: each draws the budget's nearest, however many are held.
  std::chrono::nanoseconds worst{};
  for (int frame = 0; frame < 3; ++frame) {
    const auto began = orrvik_core::testing::ThreadClock::now();
    s.app->follow_body(0.0f, 1.0f / 60);
    const auto spent = orrvik_core::testing::ThreadClock::now() - began;
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(spent));
    EXPECT_EQ(s.app->drawn_entities, entities::kMaxDrawnEntities);
    // The drawn humanoids and the player's own body.
    EXPECT_EQ(s.renderer->figures.humanoids.size(), entities::kMaxDrawnEntities + 1);
    EXPECT_LT(spent, std::chrono::milliseconds(50) * kSanitizedSlack) << frame;
  }
  RecordProperty("worst_frame_us", std::to_string(worst.count() / 1000));
  expect_bounded_memory(start);
}

TEST(ServerFlood, ColumnsFarAndWideLeaveTheCopiesOfTintsAndFogBounded) {
  EventSession s;
  s.renderer->log_tints = false;
  testing::reset_peak();
  const std::uint64_t start = testing::current_kib();
  auto& fog = s.renderer->place_fog();
  const auto frame = [&] {
    // What the renderer's frame does with the camera at the origin's column.
    s.renderer->column_tints.keep_near({0, 0});
    fog.prepare({0, 0, 0}, {8, 8, 8}, 1);
  };
  proto::ChunkFog thick;
  thick.visibility = 8;
  // Tint and fog alone, no blocks: the cheapest message that leaves a column behind.
  std::uint32_t x = 7;
  const std::size_t total = scaled(200'000);  // six times the copies' bound
  for (std::size_t i = 0; i < total; ++i) {
    x = x * 1664525u + 1013904223u;
    const orrvik_core::ChunkPos far{static_cast<std::int32_t>(x), static_cast<std::int32_t>(i % 64),
                                    static_cast<std::int32_t>(x * 2654435761u)};
    s.queue(Event::Chunk{far, nullptr, {9, 9, 9}, thick});
    if (i % kPumpWorkUnits == kPumpWorkUnits - 1) {
      ASSERT_TRUE(s.app->pump_network());
      frame();
    }
  }
  ASSERT_TRUE(s.pump(Event::Chunk{{2, 0, -3}, nullptr, {1, 2, 3}, thick}));
  frame();
  EXPECT_LE(s.renderer->column_tints.tints.size(), 1u);
  EXPECT_LE(fog.fogs().size(), 1u);
  EXPECT_TRUE(fog.fogs().contains({2, -3}));
  EXPECT_TRUE(s.renderer->column_tints.tints.contains({2, -3}));
  EXPECT_LE(s.app->chunks.tint_count(), world::kMaxHeldPositions);
  // The chunk store's own tints (up to its positions' bound) and the two bounded copies.
  expect_bounded_memory(start, 64 * 1024);
}

/// A dense chunk: 4,096 blocks of 2,048 materials (about 80 KiB held with its light).
orrvik_core::Chunk dense_chunk() {
  auto chunk = orrvik_core::Chunk::filled({0, 0, 0}, 0);
  std::uint16_t n = 0;
  for (std::int32_t x = 0; x < 16; ++x) {
    for (std::int32_t y = 0; y < 16; ++y) {
      for (std::int32_t z = 0; z < 16; ++z) {
        chunk.set_block_local({x, y, z}, orrvik_core::BlockValue::Full{
                                             static_cast<orrvik_core::MaterialId>(1 + n++ % 2048)});
      }
    }
  }
  return chunk;
}

/// Queues a dense chunk and its light, one word a block, at `pos`.
void queue_dense(EventSession& s, const orrvik_core::Chunk& dense, orrvik_core::ChunkPos pos) {
  using orrvik_core::light::layer::LightLayer;
  s.queue(Event::Chunk{pos, std::make_unique<orrvik_core::Chunk>(dense), {1, 2, 3}, std::nullopt});
  s.queue(Event::ChunkLight{
      pos, std::make_unique<LightLayer>(LightLayer::Full{std::vector<orrvik_core::light::Light>(
               orrvik_core::kChunkBlocks, 0xF000)})});
}

/// The positions of the cylinder `view` chunks around `centre` on the ground and `vertical`
/// layers up and down: what a server streams in full.
std::vector<orrvik_core::ChunkPos> view_cylinder(orrvik_core::ChunkPos centre, std::int32_t view,
                                                 std::int32_t vertical) {
  std::vector<orrvik_core::ChunkPos> out;
  for (std::int32_t x = -view; x <= view; ++x) {
    for (std::int32_t z = -view; z <= view; ++z) {
      if (x * x + z * z > view * view) continue;
      for (std::int32_t y = -vertical; y <= vertical; ++y) {
        out.push_back({centre.x + x, centre.y + y, centre.z + z});
      }
    }
  }
  return out;
}

TEST(ServerFlood, DenseChunksFarAndWideStopAtTheViewsReachAndNearOnesTakeTheirRoom) {
  EventSession s;
  s.app->camera.chunk = {0, 0, 0};
  ASSERT_TRUE(s.pump(Event::ViewDistance{1, 1}));
  const std::size_t limit = world::held_limit(1, 1);
  const orrvik_core::Chunk dense = dense_chunk();
  testing::reset_peak();
  const std::uint64_t start = testing::current_kib();

  // Far and wide: each message a new place thousands of chunks from the player.
  std::uint32_t x = 11;
  std::vector<orrvik_core::ChunkPos> far;
  const std::size_t total = 2 * limit;
  for (std::size_t i = 0; i < total; ++i) {
    x = x * 1664525u + 1013904223u;
    far.push_back({static_cast<std::int32_t>(x | 0x10000), static_cast<std::int32_t>(i % 8),
                   static_cast<std::int32_t>(x * 2654435761u)});
    queue_dense(s, dense, far.back());
    if (i % (kPumpWorkUnits / 2) == kPumpWorkUnits / 2 - 1) {
      ASSERT_TRUE(s.app->pump_network());
    }
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.app->pump_network());
  const std::size_t held = s.app->chunks.chunks().size();
  RecordProperty("held_far_chunks", std::to_string(held));
  EXPECT_EQ(held, limit);
  EXPECT_EQ(notices_with(*s.app, "beyond it are dropped, the first being chunk " +
                                     std::to_string(far[limit].x) + " " +
                                     std::to_string(far[limit].y) + " " +
                                     std::to_string(far[limit].z)),
            1u);
  // Frames after the flood mesh a frame's share, however much is held.
  std::chrono::nanoseconds worst{};
  for (int frame = 0; frame < 3; ++frame) {
    const auto began = orrvik_core::testing::ThreadClock::now();
    s.app->remesh();
    const auto spent = orrvik_core::testing::ThreadClock::now() - began;
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(spent));
    EXPECT_LT(spent, std::chrono::milliseconds(50) * kSanitizedSlack) << frame;
  }
  RecordProperty("worst_frame_us", std::to_string(worst.count() / 1000));
  expect_bounded_memory(start);

  // The honest chunks around the player take the room of those far away, which go with
  // their meshes; the player is not told again.
  s.renderer->removed.clear();
  const auto near = view_cylinder({0, 0, 0}, 1, 1);
  for (const auto& pos : near) queue_dense(s, dense, pos);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.app->pump_network());
  EXPECT_EQ(s.app->chunks.chunks().size(), near.size());
  for (const auto& pos : near) EXPECT_NE(s.app->chunks.light_layer(pos), nullptr);
  EXPECT_GE(s.renderer->removed.size(), held);
  EXPECT_LE(notices_with(*s.app, "beyond it are dropped"), 1u);
}

TEST(ServerFlood, HonestStreamingAndATeleportKeepEveryPlaceSent) {
  EventSession s;
  s.app->camera.chunk = {0, 0, 0};
  ASSERT_TRUE(s.pump(Event::ViewDistance{3, 4}));
  const orrvik_core::Chunk dense = dense_chunk();
  const auto summary = [] {
    return std::make_unique<orrvik_core::lod::Summary>(orrvik_core::lod::Summary::uniform(5, 1));
  };
  // A server streams full chunks within the view and summaries out to the horizon (4 × 3
  // chunks, four layers each way), the player's chunk at the centre.
  const auto stream = [&](orrvik_core::ChunkPos centre) {
    const auto full = view_cylinder(centre, 3, 4);
    for (const auto& pos : full) queue_dense(s, dense, pos);
    std::vector<orrvik_core::ChunkPos> summaries;
    for (const auto& pos : view_cylinder(centre, 12, 4)) {
      if (std::find(full.begin(), full.end(), pos) != full.end()) continue;
      s.queue(Event::ChunkSummary{pos, summary()});
      summaries.push_back(pos);
    }
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(s.app->pump_network());
    return std::pair{full, summaries};
  };
  const auto [here, here_summaries] = stream({0, 0, 0});
  EXPECT_EQ(s.app->chunks.chunks().size(), here.size());
  EXPECT_EQ(s.app->chunks.summaries().size(), here_summaries.size());

  // A teleport a million chunks away: the new place's chunks come before the player moves,
  // and every one of them is kept beside the old place's.
  const orrvik_core::ChunkPos there{1'000'000, 3, -1'000'000};
  const auto [away, away_summaries] = stream(there);
  EXPECT_EQ(s.app->chunks.chunks().size(), here.size() + away.size());
  EXPECT_EQ(s.app->chunks.summaries().size(), here_summaries.size() + away_summaries.size());
  // The player arrives and the server forgets the old place; the new one streams on.
  s.app->camera.chunk = there;
  for (const auto& pos : here) s.queue(Event::ChunkGone{pos});
  for (const auto& pos : here_summaries) s.queue(Event::ChunkGone{pos});
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.app->pump_network());
  stream(there);
  EXPECT_EQ(s.app->chunks.chunks().size(), away.size());
  EXPECT_EQ(s.app->chunks.summaries().size(), away_summaries.size());
  for (const auto& pos : away) EXPECT_NE(s.app->chunks.chunk(pos), nullptr);
  EXPECT_EQ(notices_with(*s.app, "beyond it are dropped"), 0u);
}

/// The positions of `cylinder` (see `world::Reach`).
std::vector<orrvik_core::ChunkPos> positions_of(const world::Reach& cylinder) {
  return view_cylinder(cylinder.centre, cylinder.horizontal, cylinder.vertical);
}

TEST(ServerFlood, DenseChunksOverTheWholeReachKeepTheBytesBeyondTheViewWithinTheBudget) {
  EventSession s;
  s.app->camera.chunk = {0, 0, 0};
  ASSERT_TRUE(s.pump(Event::ViewDistance{1, 1}));
  const orrvik_core::Chunk dense = dense_chunk();
  queue_dense(s, dense, {0, 0, 0});
  ASSERT_TRUE(s.app->pump_network());
  const std::size_t each = s.app->chunks.held_bytes({0, 0, 0});
  // Forty dense places beyond the view; the view's 203 are not bounded by it.
  s.app->chunks.budgets.far = 40 * each;
  const world::Reach view = world::Reach::view_cylinder({0, 0, 0}, 1, 1);

  // Every place of the reach, beyond the view first, as a flood would come.
  std::vector<orrvik_core::ChunkPos> flood;
  for (const auto& pos : positions_of(world::Reach::of_view({0, 0, 0}, 1, 1))) {
    if (!view.contains(pos)) flood.push_back(pos);
  }
  const std::size_t beyond = flood.size();
  for (const auto& pos : positions_of(view)) flood.push_back(pos);
  std::size_t most_far = 0;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    queue_dense(s, dense, flood[i]);
    if (i % 256 == 255 || i + 1 == flood.size()) {
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(s.app->pump_network());
      most_far = std::max(most_far, s.app->chunks.far_bytes());
    }
  }
  RecordProperty("beyond_view_places", std::to_string(beyond));
  RecordProperty("most_far_bytes", std::to_string(most_far));
  EXPECT_LE(most_far, s.app->chunks.budgets.far);
  // The view holds every place sent to it; beyond it the last received stay.
  for (const auto& pos : positions_of(view)) EXPECT_NE(s.app->chunks.chunk(pos), nullptr);
  EXPECT_NE(s.app->chunks.chunk(flood[beyond - 1]), nullptr);
  EXPECT_EQ(s.app->chunks.chunk(flood[0]), nullptr);
  EXPECT_LT(s.app->chunks.chunks().size(), flood.size());
  EXPECT_GE(s.renderer->removed.size(), flood.size() - s.app->chunks.chunks().size());
  EXPECT_EQ(notices_with(*s.app, "chunk data than the client keeps"), 1u);
}

/// A server that streams as an honest one does: full chunks within the view, summaries on
/// the layers near the player out to the horizon (a full chunk turns into one a ring past
/// the view), and the places that leave the horizon's cylinder forgotten.
struct HonestServer {
  explicit HonestServer(EventSession& session) : s(session) {}

  EventSession& s;
  std::int32_t view = 2;
  std::int32_t vertical = 6;
  std::int32_t horizon = 8;
  const orrvik_core::Chunk chunk = dense_chunk();
  std::set<orrvik_core::ChunkPos> sent;
  std::set<orrvik_core::ChunkPos> summarised;

  void move_to(orrvik_core::ChunkPos centre) {
    s.app->camera.chunk = centre;
    const auto apart = [&](const orrvik_core::ChunkPos& p) {
      return std::array<std::int64_t, 3>{p.x - centre.x, p.y - centre.y, p.z - centre.z};
    };
    const auto within = [&](const orrvik_core::ChunkPos& p, std::int64_t r, std::int64_t v) {
      const auto [dx, dy, dz] = apart(p);
      return dx * dx + dz * dz <= r * r && dy <= v && -dy <= v;
    };
    for (auto* held : {&sent, &summarised}) {
      std::erase_if(*held, [&](const orrvik_core::ChunkPos& p) {
        if (within(p, horizon, vertical)) return false;
        s.queue(Event::ChunkGone{p});
        return true;
      });
    }
    for (const auto& p : view_cylinder(centre, view, vertical)) {
      if (sent.insert(p).second) {
        summarised.erase(p);
        queue_dense(s, chunk, p);
      }
    }
    for (const auto& p : view_cylinder(centre, horizon, 4)) {
      if (within(p, view, vertical)) continue;
      const auto [dx, dy, dz] = apart(p);
      const bool past_ring = dx * dx + dz * dz > (view + 1) * (view + 1);
      if ((sent.contains(p) && past_ring) || (!sent.contains(p) && !summarised.contains(p))) {
        sent.erase(p);
        summarised.insert(p);
        s.queue(Event::ChunkSummary{p, std::make_unique<orrvik_core::lod::Summary>(
                                           orrvik_core::lod::Summary::uniform(1, 7))});
      }
    }
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.app->pump_network());
  }

  /// Every place the server counts as held is held, and nothing else.
  void expect_held() const {
    for (const auto& p : sent) {
      EXPECT_NE(s.app->chunks.chunk(p), nullptr) << p.x << " " << p.y << " " << p.z;
      EXPECT_NE(s.app->chunks.light_layer(p), nullptr);
    }
    for (const auto& p : summarised) EXPECT_NE(s.app->chunks.summary(p), nullptr);
    EXPECT_EQ(s.app->chunks.chunks().size(), sent.size());
    EXPECT_EQ(s.app->chunks.summaries().size(), summarised.size());
  }
};

TEST(ServerFlood, HonestStreamingWalkingAwayDownAndBackLosesNothingWithinTheBudget) {
  EventSession s;
  ASSERT_TRUE(s.pump(Event::ViewDistance{2, 6}));
  HonestServer server(s);
  // Out, down into the ground, on past the horizon and back: the chunks more than four
  // layers above and below stay held beyond the view all the way.
  std::vector<orrvik_core::ChunkPos> path;
  for (std::int32_t x = 0; x <= 6; ++x) path.push_back({x, 0, 0});
  for (std::int32_t y = -1; y >= -3; --y) path.push_back({6, y, 0});
  for (std::int32_t x = 7; x <= 12; ++x) path.push_back({x, -3, x - 6});
  const std::size_t out = path.size();
  for (std::size_t i = out; i-- > 0;) path.push_back(path[i]);
  std::size_t most_far = 0;
  for (const auto& centre : path) {
    server.move_to(centre);
    server.expect_held();
    most_far = std::max(most_far, s.app->chunks.far_bytes());
  }
  RecordProperty("most_far_bytes", std::to_string(most_far));
  EXPECT_GT(most_far, 0u);
  EXPECT_FALSE(s.app->chunks.first_trim());
  EXPECT_EQ(notices_with(*s.app, "chunk data than the client keeps"), 0u);
}

/// A chunk of whole blocks and air in a checkerboard: every solid block shows six faces.
orrvik_core::Chunk checker_chunk() {
  auto chunk = orrvik_core::Chunk::filled({0, 0, 0}, 0);
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) {
    const auto local = orrvik_core::BlockPos::from_local_index(i);
    if ((local.x + local.y + local.z) % 2 == 0) {
      chunk.set_block_local(
          local, orrvik_core::BlockValue::Full{static_cast<orrvik_core::MaterialId>(1 + i % 64)});
    }
  }
  return chunk;
}

TEST(ServerFlood, CostlyMeshesStayWithinTheMeshBudgetNearestFirstAndComeBackNearer) {
  EventSession s;
  s.app->camera.chunk = {0, 0, 0};
  ASSERT_TRUE(s.pump(Event::ViewDistance{8, 2}));
  const orrvik_core::Chunk checker = checker_chunk();
  const auto mesh_all = [&] {
    for (int frame = 0; frame < 64; ++frame) {
      s.app->remesh();
      if (s.app->chunks.dirty().empty() && !s.app->mesh_job) return;
    }
    ADD_FAILURE() << "meshing did not settle";
  };
  s.pump(Event::Chunk{
      {0, 0, 0}, std::make_unique<orrvik_core::Chunk>(checker), {1, 2, 3}, std::nullopt});
  mesh_all();
  const std::size_t each = s.app->mesh_budget.held({0, 0, 0});
  ASSERT_GT(each, 100'000u);  // thousands of faces
  // Room for six and a half such meshes.
  const std::size_t most = 6 * each + each / 2;
  s.app->mesh_budget = world::MeshBudget(most, most - most / 8);

  // A row of twelve along x, each its own island: the six nearest are drawn.
  for (std::int32_t x = 0; x < 24; x += 2) {
    s.queue(Event::Chunk{
        {x, 0, 0}, std::make_unique<orrvik_core::Chunk>(checker), {1, 2, 3}, std::nullopt});
  }
  ASSERT_TRUE(s.app->pump_network());
  s.renderer->meshes.clear();
  mesh_all();
  // Once the budget is full the farther ones are not even meshed.
  EXPECT_EQ(s.renderer->meshes.size(), 6u);
  const auto drawn = [&] {
    std::vector<std::int32_t> xs;
    for (std::int32_t x = 0; x < 24; x += 2) {
      if (s.app->mesh_budget.held({x, 0, 0}) != 0) xs.push_back(x);
    }
    return xs;
  };
  EXPECT_LE(s.app->mesh_budget.bytes(), most);
  EXPECT_EQ(drawn(), (std::vector<std::int32_t>{0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(notices_with(*s.app, "MiB of meshes; the farthest are not drawn"), 1u);

  // The player walks to the far end: the meshes left out there are made again and drawn,
  // those now farthest go.
  s.renderer->removed.clear();
  s.app->camera.chunk = {22, 0, 0};
  mesh_all();
  EXPECT_LE(s.app->mesh_budget.bytes(), most);
  EXPECT_EQ(drawn(), (std::vector<std::int32_t>{12, 14, 16, 18, 20, 22}));
  for (std::int32_t x : {0, 2, 4, 6, 8, 10}) {
    EXPECT_NE(std::ranges::find(s.renderer->removed, orrvik_core::ChunkPos{x, 0, 0}),
              s.renderer->removed.end())
        << x;
  }
  EXPECT_EQ(notices_with(*s.app, "MiB of meshes"), 1u);
}

TEST(ServerFlood, APumpAppliesAFramesBudgetAndKeepsTheRestInOrder) {
  EventSession s;
  // Plain events cost one unit each: a frame applies the budget's worth, in order.
  const std::size_t queued = 2 * kPumpWorkUnits + 10;
  for (std::size_t i = 0; i < queued; ++i) {
    s.queue(Event::DigProgress{{0, 0, 0}, static_cast<float>(i)});
  }
  const auto applied_up_to = [&] { return static_cast<std::size_t>(s.app->dig_progress->second); };
  ASSERT_TRUE(s.app->pump_network());
  EXPECT_EQ(applied_up_to(), kPumpWorkUnits - 1);
  ASSERT_TRUE(s.app->pump_network());
  EXPECT_EQ(applied_up_to(), 2 * kPumpWorkUnits - 1);
  ASSERT_TRUE(s.app->pump_network());
  EXPECT_EQ(applied_up_to(), queued - 1);

  // A font's check costs a sixteenth of the budget: sixteen a frame, and what follows them
  // waits; the closing event keeps its place at the end.
  for (int i = 0; i < 17; ++i) s.queue(Event::FontReady{"font-" + std::to_string(i), {1, 2, 3}});
  s.queue(Event::DigProgress{{0, 0, 0}, -1.0f});
  s.queue(Event::Closed{"bye"});
  ASSERT_TRUE(s.app->pump_network());
  EXPECT_EQ(s.app->fonts.refused().size(), 16u);
  EXPECT_EQ(applied_up_to(), queued - 1);
  EXPECT_FALSE(s.app->pump_network());
  EXPECT_EQ(s.app->fonts.refused().size(), 17u);
  EXPECT_EQ(s.app->dig_progress->second, -1.0f);
  EXPECT_EQ(notices_with(*s.app, "disconnected: bye"), 1u);
}

}  // namespace server_flood_test
}  // namespace client::app
