/*
 * Drives a player predictor through numbered inputs on small hand-built chunk maps and checks what
 * it holds after hand-written server states are applied to it. A test fills a Motion, steps its
 * predictor with inputs 1 to n, then hands reconcile a State whose tick names the input the server
 * had reached. Matching throws away history up to that tick, replays the later inputs from the
 * server's body and moves the input counter toward tick + 4. Positions are local to a chunk of 48
 * cells a side, so a place is known from position and chunk together.
 */
#include "client/predict/predictor.h"

#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <vector>

#include "core/base/log.h"
#include "core/fluid/fluid.h"
#include "tests/core/support/chunk_map.h"

namespace client::predict {
namespace {

using orrvik_core::testing::ChunkMap;
using orrvik_core::testing::kIce;
using orrvik_core::testing::kPlant;
using orrvik_core::testing::kRestOnFloor;
using orrvik_core::testing::kStone;
namespace block = orrvik_core::block;
namespace fluid = orrvik_core::fluid;
using State = proto::server_message::PlayerState;

// The agreement test hands these same two tables to its own server-side voxels. Both bodies must
// step under equal rules, or their results could not match bit for bit.
constexpr orrvik_core::MaterialId kPassable[] = {kPlant};
constexpr phys::Friction kFrictions[] = {{kIce, 0.0f}};

/// Air chunks −1 … 1 on each axis with a stone floor (cells 0 to 2) under chunk (0, 0, 0).
ChunkMap open_floor() {
  // Fill counts in blocks of 3 cells, so 0 to 15 spans the chunk's 48 cells and block layer 0 puts
  // the floor's top at y = 3.
  ChunkMap world;
  world.add_air({-1, -1, -1}, {1, 1, 1});
  world.fill({0, 0, 0}, {15, 0, 15}, block::Full{kStone});
  return world;
}

// The World keeps a pointer to `chunks`, so the map must be a named object that outlives it; a
// temporary would leave the pointer dangling.
World world_of(const ChunkMap& chunks) {
  return World{&chunks, kPassable, kFrictions, {}};
}

/// A predictor standing at rest on the floor of `open_floor`.
Predictor standing() {
  // The chunk stays at its default (0, 0, 0), the one that has the floor, and 24 is the middle of
  // its 48 cells.
  Predictor p;
  p.position = {24.0f, kRestOnFloor, 24.0f};
  p.on_ground = true;
  return p;
}

// The input numbers in stored order, oldest first, so that a comparison with `range` checks order
// and gaps as well as the count.
std::vector<std::uint64_t> pending_numbers(const Predictor& p) {
  std::vector<std::uint64_t> out;
  for (const auto& entry : p.pending) out.push_back(entry.first);
  return out;
}
std::vector<std::uint64_t> remembered_numbers(const Predictor& p) {
  std::vector<std::uint64_t> out;
  for (const auto& entry : p.remembered) out.push_back(entry.input);
  return out;
}
// Both ends are included. With `first` above `last` the result is empty.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

/// Predicts inputs `first` … `last` with no movement wished.
void predict_resting(Motion& motion, const World& world, std::uint64_t first, std::uint64_t last) {
  // Leaves the counter at `last`, in step with the predictor's last_input. The view is built anew
  // for each input because a step can carry the body into another chunk. With `first` 1 and `last`
  // 0 nothing runs, which the counter test uses for its case without earlier inputs. The motion
  // must already hold a predictor.
  for (std::uint64_t n = first; n <= last; ++n) {
    phys::Voxels view = view_of(world, motion.predictor->chunk);
    motion.predictor->predict(view, n, phys::kRestingIntent, Tuning::scaled(1, 1));
    motion.input_seq = n;
  }
}

// After 200 inputs the newest 64 start at 200 - 64 + 1 = 137 and the newest 128 at 200 - 128 + 1 =
// 73.
TEST(Predictor, KeepsTheNewest64PendingAnd128Remembered) {
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  Motion motion;
  motion.predictor = standing();
  predict_resting(motion, world, 1, 200);
  EXPECT_EQ(pending_numbers(*motion.predictor), range(137, 200));
  EXPECT_EQ(remembered_numbers(*motion.predictor), range(73, 200));
  EXPECT_EQ(motion.predictor->last_input, 200u);
}

// The target is tick + 4. With 10 inputs and tick 8 it is 12, so inputs 11 and 12 are predicted
// and everything up to 8 is dropped. At most four inputs are caught up in one call: from 0 toward
// 104 the counter reaches only 4, so it restarts at 104 with both lists empty. Being 46 beyond the
// target, as with 100 against 54, restarts it too.
TEST(Reconcile, KeepsTheInputCounterFourAhead) {
  struct Case {
    std::uint64_t input_seq;  // inputs predicted before the state (1 … input_seq)
    std::uint64_t tick;
    std::uint64_t after;  // input_seq afterwards
    std::vector<std::uint64_t> pending;
    std::vector<std::uint64_t> remembered;
  };
  const Case cases[] = {
      {100, 50, 54, {}, {}},                    // far ahead: reset
      {10, 8, 12, range(9, 12), range(9, 12)},  // behind by two: two predicted
      {0, 100, 104, {}, {}},                    // four predicted, then the reset
  };
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.input_seq << " vs " << c.tick);
    Motion motion;
    motion.predictor = standing();
    predict_resting(motion, world, 1, c.input_seq);
    State state;
    state.tick = c.tick;
    state.pos = {24.0f, kRestOnFloor, 24.0f};
    state.on_ground = true;
    reconcile(motion, world, state);
    EXPECT_EQ(motion.input_seq, c.after);
    EXPECT_EQ(motion.predictor->last_input, c.after);
    EXPECT_EQ(pending_numbers(*motion.predictor), c.pending);
    EXPECT_EQ(remembered_numbers(*motion.predictor), c.remembered);
  }
}

// Inputs made up by the catch-up repeat the last controls, but a sprint or flight the abilities
// forbid must be taken out first. The expected intent therefore has the walk direction and
// defaults for the rest.
TEST(Reconcile, CatchUpUsesTheLastControlsWithinTheAbilities) {
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  Motion motion;
  motion.predictor = standing();
  predict_resting(motion, world, 1, 10);
  motion.last_controls.walk = {1.0f, 0.0f};
  motion.last_controls.gait = phys::Gait::Sprint;
  motion.last_controls.fly = true;
  motion.abilities.sprint = false;
  motion.abilities.fly = false;
  State state;
  state.tick = 8;
  state.pos = {24.0f, kRestOnFloor, 24.0f};
  state.on_ground = true;
  reconcile(motion, world, state);
  ASSERT_EQ(pending_numbers(*motion.predictor), range(9, 12));
  phys::Intent expected;
  expected.walk = {1.0f, 0.0f};
  // The list holds 9 to 12, so indexes 2 and 3 are inputs 11 and 12, the two the catch-up added; 9
  // and 10 were predicted at rest.
  EXPECT_EQ(motion.predictor->pending[2].second, expected);
  EXPECT_EQ(motion.predictor->pending[3].second, expected);
  EXPECT_GT(motion.predictor->position[0], 24.0f);  // the replay walked them
}

// A chunk is 16 blocks of 3 cells a side. Block x -1 is block 15 of chunk -1, and its middle is 15
// * 3 + 1.5 = 46.5. Block y 17 is block 1 of chunk 1, with its bottom at 3. Block z 35 is block 3
// of chunk 2, with its middle at 3 * 3 + 1.5 = 10.5. Rounding -1 toward zero would give the wrong
// chunk.
TEST(Predictor, JoinsOnTheSpawnBlockAndForgetsOnADomainChange) {
  Predictor p = Predictor::joining(orrvik_core::BlockPos{-1, 17, 35}, 500);
  EXPECT_EQ(p.chunk, (ChunkPos{-1, 1, 2}));
  EXPECT_EQ(p.position, (phys::Vec3{46.5f, 3.0f, 10.5f}));
  EXPECT_EQ(p.last_input, 500u);
  EXPECT_EQ(p.server_ground, 2);
  EXPECT_FALSE(p.on_ground);

  // Each field that the change must clear first gets a value other than its cleared one, so a
  // field that was left alone shows up below. Position and chunk have to survive.
  p.velocity = {1.0f, 2.0f, 3.0f};
  p.on_ground = true;
  p.pending.emplace_back(501, phys::Intent{});
  p.remembered.push_back(Remembered{501, p.chunk, p.position, p.velocity, true});
  p.correction = {0.5f, 0.0f, 0.0f};
  p.step_offset = 1.0f;
  p.step_rate = 10.0f;
  p.server_ground = 1;
  p.change_domain();
  EXPECT_FALSE(p.on_ground);
  EXPECT_EQ(p.velocity, (phys::Vec3{}));
  EXPECT_TRUE(p.pending.empty());
  EXPECT_TRUE(p.remembered.empty());
  EXPECT_EQ(p.correction, (phys::Vec3{}));
  EXPECT_EQ(p.step_offset, 0.0f);
  EXPECT_EQ(p.step_rate, 0.0f);
  EXPECT_EQ(p.server_ground, 2);
  EXPECT_EQ(p.position, (phys::Vec3{46.5f, 3.0f, 10.5f}));
  EXPECT_EQ(p.chunk, (ChunkPos{-1, 1, 2}));
}

// The target is 7 + 4 = 11, eight past the counter, so the limit of four catch-up inputs is passed
// and the counter restarts there. This has to work with an empty predictor.
TEST(Reconcile, WithoutPredictorMovesOnlyTheCounter) {
  const ChunkMap chunks = open_floor();
  Motion motion;
  motion.input_seq = 3;
  State state;
  state.tick = 7;
  reconcile(motion, world_of(chunks), state);
  EXPECT_EQ(motion.input_seq, 11u);  // four caught up, then restarted at tick + 4
  EXPECT_FALSE(motion.predictor.has_value());
}

// A nonzero rebase_offset keeps the state from being matched: its position is ignored and nothing
// is replayed from it. The catch-up still adds inputs 7 and 8, and the remembered list keeps 1 to
// 8, where a match at tick 4 would have dropped the first four.
TEST(Reconcile, DebugTeleportChangesOnlyTheCounter) {
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  Motion motion;
  motion.predictor = standing();
  predict_resting(motion, world, 1, 6);
  motion.rebase_offset = {0.0f, 48.0f, 0.0f};
  State state;
  state.tick = 4;
  state.pos = {1.0f, 40.0f, 1.0f};
  reconcile(motion, world, state);
  EXPECT_EQ(motion.input_seq, 8u);
  EXPECT_EQ(motion.predictor->position, (phys::Vec3{24.0f, kRestOnFloor, 24.0f}));
  EXPECT_EQ(remembered_numbers(*motion.predictor), range(1, 8));
}

TEST(Reconcile, WritesTheMatchAndCountsTerrainConflicts) {
  // `line` is the exact trace text, so a change to its wording, signs or four decimals breaks the
  // test.
  struct Case {
    const char* what;
    phys::Vec3 pos;
    phys::Vec3 vel;
    bool on_ground;
    std::string line;
    std::uint32_t conflicts;
  };
  // `d` is the server's position minus the one remembered for tick 8. The first case gives 0.5 and
  // -0.25, and a distance of sqrt(0.3125) = 0.5590. In the second, 20 less the resting height
  // 3.001 is 16.999. A conflict is counted there because the server reports ground where the
  // loaded chunk has none; the falling body inside the floor disagrees about footing but is no
  // conflict.
  const Case cases[] = {
      {"beside the prediction",
       {24.5f, kRestOnFloor, 23.75f},
       {0.0f, 0.0f, 0.0f},
       true,
       "tick 8 client_tick 12 d +0.5000 +0.0000 -0.2500 dist 0.5590 dv +0.0000 +0.0000 +0.0000 "
       "footing_agreed true server_ground true there loaded true ground true inside false\n",
       0},
      {"standing on air here",
       {24.0f, 20.0f, 24.0f},
       {0.25f, -0.5f, 0.0f},
       true,
       "tick 8 client_tick 12 d +0.0000 +16.9990 +0.0000 dist 16.9990 dv +0.2500 -0.5000 +0.0000 "
       "footing_agreed true server_ground true there loaded true ground false inside false\n",
       1},
      {"inside the floor, falling",
       {24.0f, 1.0f, 24.0f},
       {0.0f, -1.0f, 0.0f},
       false,
       "tick 8 client_tick 12 d +0.0000 -2.0010 +0.0000 dist 2.0010 dv +0.0000 -1.0000 +0.0000 "
       "footing_agreed false server_ground false there loaded true ground true inside true\n",
       0},
  };
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream trace;
    Motion motion;
    motion.trace = &trace;
    motion.predictor = standing();
    predict_resting(motion, world, 1, 10);
    State state;
    state.tick = 8;
    state.pos = c.pos;
    state.vel = c.vel;
    state.on_ground = c.on_ground;
    reconcile(motion, world, state);
    EXPECT_EQ(trace.str(), c.line);
    EXPECT_EQ(motion.second.terrain_conflicts, c.conflicts);
    // The total equals the count of the current second because each case starts with a fresh
    // Motion.
    EXPECT_EQ(motion.terrain_conflicts, c.conflicts);
    EXPECT_EQ(motion.predictor->confirmed, 8u);
    EXPECT_FLOAT_EQ(motion.second.worst_divergence, motion.predictor->divergence_length);
  }
}

TEST(Reconcile, SmallCorrectionsGlideAndLargeOnesSnap) {
  struct Case {
    float moved;
    float correction;
  };
  const Case cases[] = {{5.9f, 5.9f}, {6.1f, 0.0f}};
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    Motion motion;
    motion.predictor = standing();
    predict_resting(motion, world, 1, 12);
    // The server had the body elsewhere; replaying inputs 9 … 12 from there keeps it at rest.
    State state;
    state.tick = 8;
    state.pos = {24.0f - c.moved, kRestOnFloor, 24.0f};
    state.on_ground = true;
    reconcile(motion, world, state);
    EXPECT_EQ(pending_numbers(*motion.predictor), range(9, 12));
    // Near rather than equal, since 24 - 5.9 is rounded in float.
    EXPECT_NEAR(motion.predictor->correction[0], c.correction, 1e-5);
    EXPECT_EQ(motion.predictor->correction[1], 0.0f);
    EXPECT_NEAR(motion.predictor->position[0], 24.0f - c.moved, 1e-5);
  }
}

// States remembered on foot can't be compared with those of a rider, so mounting drops them along
// with the step and correction offsets. The pending inputs 6 to 9 stay.
TEST(Reconcile, MountingForgetsTheRememberedStates) {
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  std::ostringstream trace;
  Motion motion;
  motion.trace = &trace;
  motion.predictor = standing();
  predict_resting(motion, world, 1, 9);
  // Set by hand so that the zeros checked after mounting come from a reset and not from the
  // defaults.
  motion.predictor->step_offset = 2.0f;
  motion.predictor->step_rate = 20.0f;
  State state;
  state.tick = 5;
  state.pos = {24.0f, kRestOnFloor, 24.0f};
  state.on_ground = true;
  state.riding = proto::Riding{};
  state.riding->mount = 77;
  state.riding->shape = {3.0f, 4.5f};
  state.riding->speed = 2.0f;
  reconcile(motion, world, state);
  EXPECT_TRUE(motion.predictor->remembered.empty());
  EXPECT_EQ(pending_numbers(*motion.predictor), range(6, 9));
  EXPECT_EQ(motion.predictor->server_ground, 2);
  EXPECT_EQ(motion.predictor->step_offset, 0.0f);
  EXPECT_EQ(motion.predictor->step_rate, 0.0f);
  EXPECT_EQ(motion.predictor->correction, (phys::Vec3{}));
  ASSERT_TRUE(motion.predictor->riding.has_value());
  EXPECT_EQ(motion.predictor->riding->mount, 77u);

  // Empties the trace of the first call's text, so the comparison sees the second state alone.
  // Tick 6 was remembered before mounting and forgotten with it, so this state finds no match and
  // adds no divergence.
  trace.str("");
  state.tick = 6;
  reconcile(motion, world, state);
  EXPECT_EQ(trace.str(), "tick 6 client_tick 10 unmatched \xE2\x80\x94 no memory of this tick\n");
  EXPECT_EQ(motion.second.worst_divergence, 0.0f);
}

// Climbing lifts the body by a whole cell at once. The step offset and its rate record that lift
// for the camera, and a replay must leave them alone, or a climb already shown would be added
// again.
TEST(Predictor, StepUpMovesTheCameraOffsetOnlyWhenNotReplaying) {
  ChunkMap chunks = open_floor();
  // A one-cell ledge from cell x 27 on.
  for (std::int32_t x = 27; x < 48; ++x) {
    // The ledge fills cell layer 3 on top of the floor, which raises the surface from 3 to 4.
    for (std::int32_t z = 0; z < 48; ++z) chunks.set_cell({x, 3, z}, kStone);
  }
  const World world = world_of(chunks);
  for (const bool replaying : {false, true}) {
    SCOPED_TRACE(replaying);
    Predictor p = standing();
    phys::Intent walk;
    walk.walk = {1.0f, 0.0f};
    bool climbed = false;
    // Stops at the step that climbs, so the offset and rate are read before a further step can
    // change them.
    for (int i = 0; i < 20 && !climbed; ++i) {
      const float y = p.position[1];
      phys::Voxels view = view_of(world, p.chunk);
      p.step(view, walk, Tuning::scaled(1, 1), replaying);
      if (p.position[1] != y) {
        climbed = true;
        EXPECT_EQ(p.position[1] - y, 1.0f);
        // The lift is kept out of the displacement, although the position did change by 1.
        EXPECT_EQ(p.displacement[1], 0.0f);
        EXPECT_EQ(p.step_offset, replaying ? 0.0f : 1.0f);
        EXPECT_EQ(p.step_rate, replaying ? 0.0f : 10.0f);
      }
    }
    EXPECT_TRUE(climbed);
  }
}

// From 47.9 a move of 0.3 reaches 48.2, which is 0.2 in the next chunk. The displacement must stay
// 0.3 and not become the -47.7 between the two local numbers. Flying keeps gravity out of it.
TEST(Predictor, CrossesIntoTheNextChunk) {
  const ChunkMap chunks = open_floor();
  const World world = world_of(chunks);
  Predictor p;
  p.position = {47.9f, 20.0f, 24.0f};
  p.velocity = {0.3f, 0.0f, 0.0f};
  phys::Intent fly;
  fly.fly = true;
  phys::Voxels view = view_of(world, p.chunk);
  // Flying with nothing wished keeps `ground_keep` of the velocity: keep all of it.
  phys::MoveTuning tuning = Tuning::scaled(1.0f, 1.0f);
  tuning.ground_keep = 1.0f;
  p.step(view, fly, tuning, false);
  EXPECT_EQ(p.chunk, (ChunkPos{1, 0, 0}));
  EXPECT_NEAR(p.position[0], 0.2f, 1e-5);
  EXPECT_NEAR(p.displacement[0], 0.3f, 1e-5);
  EXPECT_GE(p.position[0], 0.0f);
  EXPECT_LT(p.position[0], 48.0f);
}

// The first factor scales speeds and accelerations alike, the second only gravity: a sprint speed
// of 0.84 doubles to 1.68, while a gravity of 0.24 halves to 0.12.
TEST(Tuning, ScalesPacesAndGravityOnly) {
  const phys::MoveTuning base{};
  EXPECT_EQ(Tuning::scaled(1, 1), base);
  const phys::MoveTuning t = Tuning::scaled(2.0f, 0.5f);
  EXPECT_EQ(t.gravity, 0.12f);
  EXPECT_EQ(t.walk_speed, base.walk_speed * 2.0f);
  EXPECT_EQ(t.sprint_speed, 1.68f);
  EXPECT_EQ(t.sneak_speed, 0.39f);
  EXPECT_EQ(t.walk_accel, base.walk_accel * 2.0f);
  EXPECT_EQ(t.sprint_accel, 0.72f);
  EXPECT_EQ(t.air_accel, 0.12f);
  // Puts the seven scaled fields back to their base values. What is left must equal the base, so a
  // further field touched by the scaling fails here.
  phys::MoveTuning rest = t;
  rest.gravity = base.gravity;
  rest.walk_speed = base.walk_speed;
  rest.sprint_speed = base.sprint_speed;
  rest.sneak_speed = base.sneak_speed;
  rest.walk_accel = base.walk_accel;
  rest.sprint_accel = base.sprint_accel;
  rest.air_accel = base.air_accel;
  EXPECT_EQ(rest, base);
}

// A call that may speak writes one warning for each missing chunk, here two. It does so at 5 and
// again at 10, and the call at 9 adds nothing because only four seconds have passed.
TEST(NoteAbsent, NotesAtMostOncePerFiveSecondsOfTheProcess) {
  const ChunkMap chunks = open_floor();
  World world = world_of(chunks);
  // Only the chunk at x = 5 is reported as held in summary, so the two warnings differ in their
  // `holds` text.
  world.holds_summary = [](const ChunkPos& pos) { return pos.x == 5; };
  const ChunkPos missing[] = {{5, 0, 0}, {6, 0, 0}};
  const std::string warning = "the prediction ran into a chunk this client does not hold";
  orrvik_core::log::Capture capture;
  AbsenceNotes notes;
  for (std::int64_t now : {0, 1, 2, 3, 4}) notes.note(now, missing, world);
  EXPECT_EQ(capture.count(warning), 0u);  // the first five seconds stay quiet
  notes.note(5, missing, world);
  EXPECT_EQ(capture.count(warning), 2u);
  EXPECT_EQ(capture.count("holds=\"a summary\""), 1u);
  EXPECT_EQ(capture.count("holds=nothing"), 1u);
  notes.note(9, missing, world);
  EXPECT_EQ(capture.count(warning), 2u);
  notes.note(10, missing, world);
  EXPECT_EQ(capture.count(warning), 4u);
}

// Both sessions share one AbsenceNotes, and its time runs on between them. If each session counted
// its time from zero, the second would fall behind the first one's last note and stay silent.
TEST(NoteAbsent, ALaterSessionIsNotSilencedByAnEarlierOne) {
  // A predictor next to a chunk this client lacks: the floor ends at x = 48.
  ChunkMap chunks;
  chunks.add_air({0, 0, 0}, {0, 0, 0});
  chunks.fill({0, 0, 0}, {15, 0, 15}, block::Full{kStone});
  const World world = world_of(chunks);
  const std::string warning = "the prediction ran into a chunk this client does not hold";
  AbsenceNotes notes;  // one process's limit, shared by both sessions
  std::int64_t now = 0;
  orrvik_core::log::Capture capture;
  for (int session = 0; session < 2; ++session) {
    Motion motion;
    motion.notes = &notes;
    // The clock reads `now` by reference, so raising the variable moves the time without waiting.
    // The notes and the variable must outlive the motion.
    motion.clock = [&now] { return now; };
    motion.predictor = standing();
    motion.predictor->position[0] = 47.5f;  // the box reaches into chunk (1, 0, 0)
    predict_resting(motion, world, 1, 4);
    State state;
    state.tick = 2;
    state.pos = {47.5f, kRestOnFloor, 24.0f};
    state.on_ground = true;
    now += 100;  // the session has run a while
    reconcile(motion, world, state);
    EXPECT_TRUE(motion.second.unloaded);
    EXPECT_GT(capture.count(warning), 0u);
    // Taken after the first state, so any growth comes from the second one. Six seconds pass
    // between them, more than the limit of five.
    const auto before = capture.count(warning);
    now += 6;
    // The match at tick 2 left inputs 3 to 6 remembered, so tick 4 still has an entry to match.
    state.tick = 4;  // matched again: the server's box is looked at here
    reconcile(motion, world, state);
    EXPECT_GT(capture.count(warning), before);
  }
}

TEST(NoteAbsent, NothingIsNotedBeforeTheChunkUnderThePlayerArrives) {
  const ChunkMap none;  // a join: the player state comes before any chunk
  const World world = world_of(none);
  const std::string warning = "the prediction ran into a chunk this client does not hold";
  AbsenceNotes notes;
  // Already past the quiet first five seconds; the session test gets its first warning at this
  // same time. The silence checked below thus comes from the absent chunk under the player and not
  // from the time limit.
  std::int64_t now = 100;
  orrvik_core::log::Capture capture;
  Motion motion;
  motion.notes = &notes;
  motion.clock = [&now] { return now; };
  motion.predictor = standing();
  predict_resting(motion, world, 1, 4);
  State state;
  state.tick = 2;
  state.pos = {24.0f, kRestOnFloor, 24.0f};
  reconcile(motion, world, state);
  EXPECT_TRUE(motion.second.unloaded);  // still a fact of the second
  EXPECT_EQ(capture.count(warning), 0u);
}

/// The server's player tuning for speed and gravity abilities, built as its tick builds it.
phys::MoveTuning server_tuning(float speed, float gravity) {
  // Built by its own steps and not through Tuning::scaled, so the agreement test also catches a
  // difference in how the two round.
  phys::MoveTuning tuning;
  tuning.gravity *= gravity;
  tuning.scale_pace(speed);
  return tuning;
}

/// A course along +x: a one-cell step, ice, a pool of water, and the end of the held
/// chunks at x = 48 (chunk (1, 0, 0) is missing).
ChunkMap course() {
  ChunkMap world;
  // Air goes up to chunk x = 0 only, which leaves the chunks at x = 1 missing and ends the course
  // at cell 48.
  world.add_air({-1, -1, -1}, {0, 1, 1});
  world.fill({0, 0, 0}, {15, 0, 15}, block::Full{kStone});
  // One layer of cells from x = 9 on makes the step up from the floor, from height 3 to 4.
  for (std::int32_t x = 9; x < 48; ++x) {
    for (std::int32_t z = 0; z < 48; ++z) world.set_cell({x, 3, z}, kStone);
  }
  // Blocks 6 to 8 are cells 18 to 26, the stretch the `slid` check looks for. The water in blocks
  // 10 to 13 starts at cell 30, where the `swam` check begins.
  world.fill({6, 1, 0}, {8, 1, 15}, block::Full{kIce});
  for (std::int32_t x = 10; x <= 13; ++x) {
    for (std::int32_t z = 0; z <= 15; ++z) {
      world.set_fluid({x, 2, z}, fluid::make_word(1, 27));
      world.set_fluid({x, 3, z}, fluid::make_word(1, 27));
    }
  }
  return world;
}

// A fixed pattern, so that each run is the same. The sideways part flips every 20 inputs, the gait
// repeats every 50, and jumps come at multiples of 17 and throughout 91 to 109. Input 45, for
// instance, leans +0.25, sneaks and does not jump.
std::vector<phys::Intent> course_inputs() {
  std::vector<phys::Intent> out;
  for (int i = 0; i < 160; ++i) {
    phys::Intent intent;
    intent.walk = {1.0f, (i % 40 < 20) ? 0.25f : -0.25f};
    intent.gait =
        i % 50 < 30 ? phys::Gait::Sprint : (i % 50 < 40 ? phys::Gait::Walk : phys::Gait::Sneak);
    intent.jump = i % 17 == 0 || (i > 90 && i < 110);
    out.push_back(intent);
  }
  return out;
}

// Comparing bit patterns is stricter than comparing floats: it tells 0.0 from -0.0, and it lets
// two equal NaN patterns match.
std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

// Two bodies get the same inputs, one through Predictor::predict and one through phys::step_shaped
// with the server's tuning, and must agree to the bit after each input. Then an earlier state is
// fed back through reconcile, and the replay must end on the same bits. A tolerance would hide
// small differences that grow over many steps.
TEST(Agreement, PredictionEndsWhereTheServerStepPutsTheBody) {
  const ChunkMap chunks = course();
  const World world = world_of(chunks);
  const std::vector<phys::Intent> inputs = course_inputs();
  // The second pair has no exact float form, so the order of the multiplications in the tuning can
  // show in the bits.
  for (const auto& [speed, gravity] : {std::pair{1.0f, 1.0f}, std::pair{1.3f, 0.7f}}) {
    SCOPED_TRACE(::testing::Message() << speed << " " << gravity);
    Predictor p;
    p.position = {4.5f, kRestOnFloor, 20.0f};
    p.on_ground = true;
    // The server's body, stepped as its tick steps a player.
    phys::Body server{p.position, {}, 0, true};
    ChunkPos server_chunk;
    bool touched_missing = false;
    bool swam = false;
    bool slid = false;
    std::uint64_t n = 0;
    // The leading 0 stands for the time before any input, so index n holds the cooldown after
    // input n.
    std::vector<std::uint8_t> cooldowns{0};  // the server's after each input
    for (const phys::Intent& intent : inputs) {
      phys::Voxels view = view_of(world, p.chunk);
      p.predict(view, ++n, intent, Tuning::scaled(speed, gravity));

      phys::Voxels voxels(&chunks, server_chunk);
      voxels.passable = kPassable;
      voxels.friction = kFrictions;
      voxels.fluids = &chunks;
      server = phys::step_shaped(voxels, server, intent, server_tuning(speed, gravity),
                                 phys::kPlayerShape.width, phys::kPlayerShape.height);
      std::array<std::int32_t*, 3> axes = {&server_chunk.x, &server_chunk.y, &server_chunk.z};
      for (std::size_t a = 0; a < 3; ++a) {
        // Moves the body back into the chunk's range of 0 to 48 after each step. At 48.2 the shift
        // is 1 and 0.2 remains; at -0.1 the floor gives -1 and 47.9 remains.
        const std::int32_t shift = phys::floor_cell(server.pos[a] / 48.0f);
        *axes[a] += shift;
        server.pos[a] -= static_cast<float>(shift) * 48.0f;
      }
      cooldowns.push_back(server.cooldown);
      // The voxels live for one input only, so what they touched has to be gathered here.
      touched_missing = touched_missing || voxels.touched_missing();
      swam = swam || (server.pos[0] > 30.0f && server.pos[0] < 39.0f && server.pos[1] < 12.0f);
      slid = slid || (server.pos[0] > 18.0f && server.pos[0] < 27.0f);

      // These assertions stop at the first input that differs, because the later ones would differ
      // only as a result of it.
      ASSERT_EQ(p.chunk, server_chunk) << n;
      for (std::size_t a = 0; a < 3; ++a) {
        ASSERT_EQ(bits(p.position[a]), bits(server.pos[a])) << n << " axis " << a;
        ASSERT_EQ(bits(p.velocity[a]), bits(server.vel[a])) << n << " axis " << a;
      }
      ASSERT_EQ(p.on_ground, server.on_ground) << n;
      ASSERT_EQ(p.jump_cooldown, server.cooldown) << n;
    }
    // The course was really run: over the ice, through the water, into the missing chunk.
    EXPECT_TRUE(slid);
    EXPECT_TRUE(swam);
    EXPECT_TRUE(touched_missing);
    EXPECT_GT(p.position[0], 45.0f);

    // A state from the server for an earlier input, replayed, lands on the same bits.
    Motion motion;
    motion.abilities.speed = speed;
    // reconcile is handed no tuning, so the abilities must carry the factors used above for the
    // replay to repeat the same steps.
    motion.abilities.gravity = gravity;
    motion.input_seq = n;
    const Predictor predicted = p;
    motion.predictor = p;
    // Of 160 inputs, 33 to 160 are remembered, and the entry 30 from the end is input 131. Its
    // successors 132 to 160 are all among the 64 pending, so the replay has no gap. The reference
    // points into the predictor's list, which reconcile trims, so its values are copied into the
    // state first.
    const Remembered& at = motion.predictor->remembered[motion.predictor->remembered.size() - 30];
    State state;
    state.tick = at.input;
    state.chunk = at.chunk;
    state.pos = at.position;
    state.vel = at.velocity;
    state.on_ground = at.on_ground;
    // A remembered entry has no cooldown, so it comes from the list kept during the run. With a
    // wrong one, a replayed jump could start on a different input.
    state.cooldown = cooldowns[at.input];
    // Must be zero, or the state would be taken for a teleport and not replayed.
    motion.rebase_offset = {};
    reconcile(motion, world, state);
    // The target is 131 + 4 = 135, and a lead of 25 beyond it is still accepted, so the counter
    // stays at 160.
    EXPECT_EQ(motion.input_seq, n);
    for (std::size_t a = 0; a < 3; ++a) {
      EXPECT_EQ(bits(motion.predictor->position[a]), bits(predicted.position[a]));
      EXPECT_EQ(motion.predictor->correction[a], 0.0f);
    }
    EXPECT_EQ(motion.predictor->divergence_length, 0.0f);
  }
}

}  // namespace
}  // namespace client::predict
