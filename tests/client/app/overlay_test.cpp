// The session measuring itself: the per-second statistics, the frame log, the physics
// trace, the sixteen overlay lines and the debug row of materials.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/predict/predictor.h"
#include "core/rules/lod.h"
#include "tests/client/app/overlay_fixture.h"

namespace client::app {
namespace {

using namespace std::chrono_literals;
using overlay_fixture::PlacedSession;
using overlay_fixture::read_file;
using overlay_fixture::temp_path;

// The log is compared with this byte for byte, final newline included. A changed column also needs
// its value in the two exact rows below and a new count in place of 36.
constexpr std::string_view kHeader =
    "frame,elapsed_ms,dt_ms,presented,net_ms,remesh_ms,advance_ms,acquire_ms,world_ms,hud_ms,"
    "present_ms,fps,chunks_held,meshed,drawn,queued,buffers_created,buffers_reused,tick,"
    "confirmed,lead,worst_correction,vertical_pct,worst_divergence,footing_changes,unloaded,"
    "terrain_conflicts,body_x,body_y,body_z,vel_x,vel_y,vel_z,on_ground,step_lag,camera_y\n";

// A newline ends a line rather than separating two, so "a\nb\n" gives two entries and empty text
// gives none. Line counts below therefore equal the header plus the logged frames.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    // A last fragment without a newline is kept, then the loop must stop here: npos + 1 wraps to 0
    // and would start the text again without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Counts separators plus one and knows nothing of quoting, which suffices because the log's fields
// are plain numbers and names.
std::size_t columns(const std::string& line) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

// ---- per-second statistics

TEST(SecondStats, ALongFrameIsTheNextSecondsWorstAndNothingCarriesOver) {
  PlacedSession s;
  App& app = *s.app;
  // Distinct values for the short frames, so that the breakdown kept for the worst frame can be
  // told from theirs. Thirty frames of 0.016 s make 0.48 s.
  app.last_timings = {1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 30; ++i) app.gather_second_stats(0.016f);
  app.last_timings = {9, 9, 9, 9, 9, 9, 9};  // the frame before the long one
  // Brings the clock to 0.73 s and becomes the worst frame, paired with the timings that were in
  // last_timings at this call.
  app.gather_second_stats(0.25f);
  // Clearing the live timings shows that the worst frame's breakdown was copied when it was
  // gathered, not read again when the second ends.
  app.last_timings = {};
  app.second_stats.current.presented = 31;
  app.second_stats.current.footing_changes = 2;
  app.second_stats.current.unloaded = true;
  // This total and last_footing sit beside the current second, not inside it, so they must outlive
  // the rollover that clears the current values.
  app.second_stats.total_terrain_conflicts = 4;
  app.second_stats.last_footing = true;
  // 0.73 s so far: the second is not over yet.
  EXPECT_EQ(app.second_stats.last.worst_frame, 0.0f);
  while (app.second_stats.current.clock + 0.016f < 1.0f) app.gather_second_stats(0.016f);
  // The loop stops at about 0.986 s, the last step that stays under 1.0. This frame takes the
  // clock to about 1.022 s, which moves the current second into last.
  app.gather_second_stats(0.036f);  // crosses 1.0 s

  const Second& last = app.second_stats.last;
  // Frames are gathered in seconds but kept in milliseconds: 0.25 s becomes 250.
  EXPECT_EQ(last.worst_frame, 250.0f);
  EXPECT_EQ(last.worst_frame_timings, (Timings{9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(last.presented, 31u);
  EXPECT_EQ(last.footing_changes, 2u);
  EXPECT_TRUE(last.unloaded);
  const Second& current = app.second_stats.current;
  EXPECT_EQ(current.clock, 0.0f);  // the overshoot is not carried
  EXPECT_EQ(current.worst_frame, 0.0f);
  EXPECT_EQ(current.presented, 0u);
  EXPECT_FALSE(current.unloaded);
  EXPECT_EQ(app.second_stats.total_terrain_conflicts, 4u);
  EXPECT_TRUE(app.second_stats.last_footing);

  const auto lines = app.hud();
  // The rate in brackets is 1000 / 250 = 4. The prefix is 32 bytes rather than 31 characters
  // because the middle dot takes two bytes in UTF-8.
  EXPECT_EQ(lines[1].substr(0, 32), "worst frame 250.0 ms (4 fps) \u00b7 ");
  // The rest is what the seven parts leave of the frame: 250 - 7 × 9 = 187.
  EXPECT_EQ(lines[2],
            "  = net 9.0 + remesh 9.0 + advance 9.0 + acquire 9.0 + world 9.0 + hud 9.0 + present "
            "9.0 + rest 187.0");
}

// At 3.5 frames a second the frame time given to the world is capped at a tenth of a
// second; the overlay shows what the frames really took, and counts the presented ones.
TEST(SecondStats, TheRateAndTheWorstFrameAreMeasuredAndPresentedFramesCounted) {
  PlacedSession s;
  App& app = *s.app;
  // The first three frames add up to 0.858 s, and the fourth brings the sum to 1.792 s, so the
  // second ends inside the fourth advance.
  for (const float took : {0.286f, 0.286f, 0.286f, 0.934f}) {
    camera::Controls controls;
    // The second argument is the capped step that the world gets, the third the time really taken.
    // Only the latter may reach the statistics.
    app.advance(controls, 0.1f, took);
    EXPECT_EQ(app.last_dt, 0.1f);
    // Presented frames are counted here although no log is open. Because this comes after advance,
    // the fourth frame counts toward the new second.
    app.log_frame({}, true);
  }
  app.log_frame({}, false);  // a skipped frame is not presented
  EXPECT_EQ(app.frames_presented, 4u);
  // The fourth frame ended the second: three were presented in it, one since.
  EXPECT_EQ(app.second_stats.last.presented, 3u);
  EXPECT_EQ(app.second_stats.current.presented, 1u);
  const auto lines = app.hud();
  EXPECT_EQ(lines[0], "3 fps \u00b7 3 presented");
  // The uncapped 0.934 s is shown, and 1000 / 934 rounds to 1 fps. With the capped step this would
  // read 100.0 ms.
  EXPECT_EQ(lines[1].substr(0, 32), "worst frame 934.0 ms (1 fps) \u00b7 ");
}

// ---- the frame log

TEST(FrameLog, HeaderAndOneLineAreExact) {
  PlacedSession s;
  s.place();
  App& app = *s.app;
  const auto path = temp_path("frames-exact.csv");
  ASSERT_TRUE(app.log_frames_to(path.string()));

  predict::Predictor& body = *app.predictor;
  // Speeds and positions are written with four decimals and their sign, so these values check
  // padding, a negative number and a plain zero.
  body.velocity = {0.1f, -0.2f, 0.0f};
  body.on_ground = true;
  // Appears unchanged as step_lag, the column before the last.
  body.step_offset = -1.5f;
  app.fps = 59.6f;
  app.last_dt = 1.0f / 60.0f;
  // The lead column is the input counter less the server's tick: 105 - 103 = 2.
  app.input_seq = 105;
  app.server_tick = 103;
  // A chunk is 16 blocks wide, so camera_y is -1 × 16 + 8.5 = -7.5.
  app.camera = {.chunk = {0, -1, 0}, .offset = {8, 8.5f, 8}};
  app.second_stats.last.worst_correction = 0.125f;
  // The share is a fraction here and a whole percentage in the log: 0.25 is written as 25.
  app.second_stats.last.vertical_share = 0.25f;
  app.second_stats.last.worst_divergence = 0.5f;
  app.second_stats.last.footing_changes = 2;
  app.second_stats.last.unloaded = true;
  app.second_stats.last.terrain_conflicts = 1;
  s.renderer->reported_stats = {.meshes = 3, .drawn = 2, .pool_created = 7, .pool_reused = 4};
  (void)app.chunks.take_dirty({0, 0, 0}, 100);
  // The queue was emptied just before, so this one chunk accounts for the queued value of 1. The
  // two chunks from place() give chunks_held 2.
  app.chunks.mark_dirty({0, 0, 0});
  // The clock has not moved since the log was opened, so elapsed_ms is exactly 1.500.
  s.now += 1500us;

  app.log_frame({1, 2, 3, 4, 5, 6, 7.25f}, true);
  // Shutdown consumes the session, so neither app nor body may be used after it. Until this point
  // the row may exist only in the log's buffer.
  std::move(*s.app).shutdown();  // flushes

  EXPECT_EQ(read_file(path),
            std::string(kHeader) +
                "1,1.500,16.667,1,1.000,2.000,3.000,4.000,5.000,6.000,7.250,60,2,3,2,1,7,4,105,"
                "103,2,0.1250,25,0.5000,2,1,1,24.5000,10.0000,0.5000,0.1000,-0.2000,0.0000,1,"
                "-1.5000,-7.5000\n");
}

TEST(FrameLog, ASkippedFrameWithoutABodyHasZerosAndANegativeLead) {
  // place() is not called, so there is no predictor and no chunk. The body columns fall back to
  // zero, while camera_y still shows the default camera's height of 8.
  PlacedSession s;
  App& app = *s.app;
  const auto path = temp_path("frames-skipped.csv");
  ASSERT_TRUE(app.log_frames_to(path.string()));
  // The server is ahead of the client here: 3 - 5 must come out as -2 and not wrap round as an
  // unsigned difference would.
  app.input_seq = 3;
  app.server_tick = 5;
  // A skipped frame still gets a numbered row. Only its presented column is 0, and the time spent
  // waiting in acquire is kept.
  app.log_frame({0, 0, 0, 12.5f, 0, 0, 0}, false);
  // Dropping the log flushes and closes it. Read any earlier, the file would lack the buffered
  // rows.
  app.frame_log.reset();

  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(columns(lines[0]), 36u);
  EXPECT_EQ(columns(lines[1]), 36u);
  EXPECT_EQ(lines[1],
            "1,0.000,0.000,0,0.000,0.000,0.000,12.500,0.000,0.000,0.000,0,0,0,0,0,0,0,3,5,-2,"
            "0.0000,0,0.0000,0,0,0,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0,0.0000,8.0000");
}

TEST(FrameLog, LinesWaitInTheBufferUntilItFillsOrTheLogIsReplaced) {
  PlacedSession s;
  App& app = *s.app;
  const auto first = temp_path("frames-first.csv");
  const auto second = temp_path("frames-second.csv");
  ASSERT_TRUE(app.log_frames_to(first.string()));
  app.log_frame({}, true);
  // Even the header is held back, so an empty file does not mean that opening failed.
  EXPECT_EQ(read_file(first), "");  // still buffered

  // About 150 bytes a line: the buffer of 8,192 bytes reaches the file before 60 lines.
  for (int i = 0; i < 60; ++i) app.log_frame({}, true);
  const std::string partial = read_file(first);
  // Only a full buffer has been pushed out, so the file may end in the middle of a row. That is
  // why size and header are checked here, not the number of lines.
  EXPECT_GE(partial.size(), 8192u);
  EXPECT_EQ(partial.substr(0, kHeader.size()), kHeader);

  // A new log replaces the old one, which is flushed and closed whole.
  ASSERT_TRUE(app.log_frames_to(second.string()));
  // The header, the first frame and the sixty from the loop: 1 + 1 + 60 = 62.
  EXPECT_EQ(lines_of(read_file(first)).size(), 62u);
  app.log_frame({}, true);
  EXPECT_EQ(app.frame_log->lines, 1u);  // counting restarts
}

TEST(FrameLog, StopsAfterSixtyThousandLinesAndStaysOpen) {
  PlacedSession s;
  App& app = *s.app;
  const auto path = temp_path("frames-full.csv");
  ASSERT_TRUE(app.log_frames_to(path.string()));
  // One call more than the limit, so the last one must be dropped without a row and without
  // closing the log.
  for (int i = 0; i < 60'001; ++i) app.log_frame({}, true);
  EXPECT_EQ(app.frame_log->lines, 60'000u);
  ASSERT_TRUE(app.frame_log.has_value());
  app.frame_log.reset();

  const auto lines = lines_of(read_file(path));
  // The header is not part of the limit: 60,000 rows and one header.
  ASSERT_EQ(lines.size(), 60'001u);
  EXPECT_EQ(lines.back().substr(0, 6), "60000,");
}

TEST(FrameLog, UnopenablePathsAreRefusedAndKeepTheOpenLog) {
  PlacedSession s;
  App& app = *s.app;
  const auto folder = temp_path("frames-folder");
  // temp_path only clears the name and creates nothing, so the folder has to be made before it can
  // serve as a path that is not a file.
  std::filesystem::create_directories(folder);
  // In a folder that does not exist, a folder itself, empty, with a NUL byte.
  const std::string nul_path = (folder / "a").string() + std::string(1, '\0') + "b";
  for (const std::string& bad :
       {(folder / "missing" / "f.csv").string(), folder.string(), std::string(), nul_path}) {
    EXPECT_FALSE(app.log_frames_to(bad));
    // No log was open before, so a refused path must not leave a half-made one behind.
    EXPECT_FALSE(app.frame_log.has_value());
    app.log_frame({}, true);  // nothing to write to: nothing happens
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "a"));  // the NUL did not cut the path short

  const auto good = folder / "good.csv";
  ASSERT_TRUE(app.log_frames_to(good.string()));
  app.log_frame({}, true);
  // A replacement must open before the current log is given up. Here it cannot, so the current one
  // goes on with its count and its buffered rows.
  EXPECT_FALSE(app.log_frames_to((folder / "missing" / "g.csv").string()));
  ASSERT_TRUE(app.frame_log.has_value());
  EXPECT_EQ(app.frame_log->lines, 1u);  // the open log was kept as it was
  app.log_frame({}, true);
  app.frame_log.reset();
  // The header and the two rows written before and after the refused replacement.
  EXPECT_EQ(lines_of(read_file(good)).size(), 3u);
}

TEST(FrameLog, WriteErrorsLoseLinesAndNothingElse) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  PlacedSession s;
  App& app = *s.app;
  // Every write to this device fails for want of space.
  ASSERT_TRUE(app.log_frames_to("/dev/full"));
  ASSERT_TRUE(app.trace_physics_to("/dev/full"));
  // At about 150 bytes a row, 200 rows overflow the 8,192-byte buffer several times, so writes
  // really reach the device and fail before shutdown.
  for (int i = 0; i < 200; ++i) {
    app.log_frame({}, true);
    *app.physics_trace << "tick " << i << "\n";
    // Forces the text to the device on each turn, which puts the stream into an error state.
    app.physics_trace->flush();
    // Without this the stream would ignore all later output, and only the first turn would test a
    // failing write.
    app.physics_trace->clear();
  }
  EXPECT_EQ(app.frame_log->lines, 200u);  // counted, and the log stays open
  // Failed writes lie behind by now. A stream left in an error state would discard every later
  // row, even if space came back.
  EXPECT_TRUE(app.frame_log->out->good());
  std::move(app).shutdown();  // the final flush fails quietly too
}

TEST(FrameLog, IsTruncatedAndCreatedWithReadWriteBitsLessTheMask) {
  PlacedSession s;
  const auto path = temp_path("frames-mode.csv");
  {
    // The inner scope closes this stream, so its 20,000 bytes are on disk before the log opens the
    // same path. They are far longer than the header, so leftovers would show.
    std::ofstream old(path);
    old << std::string(20'000, 'x');
  }
  // The mask belongs to the whole process, so it is saved here and put back below. The calls in
  // between use EXPECT, since a failing ASSERT would return with the mask still changed.
  const mode_t before = ::umask(022);
  EXPECT_TRUE(s.app->log_frames_to(path.string()));
  // A mode is applied only when a file is created, so the mask is tested on a new path and not on
  // the file filled above.
  const auto fresh = temp_path("frames-mode-fresh.csv");
  EXPECT_TRUE(s.app->log_frames_to(fresh.string()));
  ::umask(0);
  const auto open_mask = temp_path("frames-mode-open.csv");
  EXPECT_TRUE(s.app->trace_physics_to(open_mask.string()));
  ::umask(before);
  // Both are closed before reading, as the header may still be in the buffer.
  s.app->frame_log.reset();
  s.app->physics_trace.reset();

  EXPECT_EQ(read_file(path), kHeader);  // the old bytes are gone
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // 0777 strips the file type from st_mode. The mask 022 takes the write bits of group and others
  // from 0666, leaving 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(open_mask.c_str(), &st), 0);
  // With an empty mask nothing is taken away. This file came from the physics trace, so both kinds
  // of output follow the same rule.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// ---- the physics trace

TEST(PhysicsTrace, AReconciliationWritesItsLinesAtOnce) {
  PlacedSession s;
  s.place();
  App& app = *s.app;
  const auto path = temp_path("physics.txt");
  ASSERT_TRUE(app.trace_physics_to(path.string()));
  // The parent is the trace file itself, a regular file, so nothing can be opened below it.
  EXPECT_FALSE(app.trace_physics_to((path / "not-a-folder").string()));
  ASSERT_NE(app.physics_trace, nullptr);  // kept

  // Client and server both start at tick 7, so the first reconciliation has no lead and must build
  // one.
  app.input_seq = 7;
  orrvik_core::proto::server_message::PlayerState state;
  state.tick = 7;
  state.chunk = {0, 0, 0};
  state.pos = {24.5f, 10.0f, 0.5f};
  // Nothing remembered yet: unmatched. The counter is brought 4 ahead, predicting 8 to 11.
  app.reconcile(state);
  ASSERT_EQ(app.predictor->remembered.size(), 4u);

  // The server's body a quarter cell off the prediction of input 8.
  const predict::Remembered eighth = app.predictor->remembered.front();
  // The memory is ordered from the oldest input. The counter went from 7 to 11, so the four
  // entries are inputs 8 to 11 and the front is 8.
  ASSERT_EQ(eighth.input, 8u);
  state.tick = 8;
  state.pos = eighth.position;
  // Velocity and footing are copied from the prediction, so x is the only difference. A quarter is
  // exact in binary, which allows plain equality below.
  state.pos[0] += 0.25f;
  state.vel = eighth.velocity;
  state.on_ground = eighth.on_ground;
  app.reconcile(state);
  EXPECT_EQ(app.second_stats.current.worst_divergence, 0.25f);

  // Both lines are in the file while the trace is still open.
  const auto lines = lines_of(read_file(path));
  // The trace is neither reset nor flushed by the test, so each reconciliation has to flush its
  // own line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tick 7 client_tick 11 unmatched \u2014 no memory of this tick");
  // The difference is the server's position less the predicted one, hence the plus sign.
  // client_tick 12 keeps the lead of 4 over tick 8. Only the first 47 bytes are compared.
  EXPECT_EQ(lines[1].substr(0, 47), "tick 8 client_tick 12 d +0.2500 +0.0000 +0.0000");
}

// ---- the overlay

/// The fixture session of the overlay: every line has something to show.
struct OverlayWorld : ::testing::Test {
  // The world is placed first, because the chunk queue, the looked-at cell and the position all
  // depend on it. Tests then change single values, so a new value here also changes the sixteen
  // expected lines.
  OverlayWorld() {
    s.place();
    App& a = *s.app;
    a.fps = 59.6f;
    Second& last = a.second_stats.last;
    last.presented = 58;
    last.worst_frame = 20.0f;
    // The parts add up to 17 ms, so the overlay shows 20 - 17 = 3.0 as the rest.
    last.worst_frame_timings = {1, 2, 3, 4, 5, 1.5f, 0.5f};
    last.worst_remesh = 3.5f;
    // Meshing is a part of the worst remesh, and the remainder is shown as upload: 3.5 - 2.5 =
    // 1.0.
    last.worst_remesh_meshing = 2.5f;
    last.worst_remesh_chunks = 4;
    last.worst_correction = 0.3f;
    last.vertical_share = 0.25f;
    last.worst_divergence = 1.5f;
    last.footing_changes = 2;
    last.unloaded = true;
    last.terrain_conflicts = 3;
    a.input_seq = 105;
    a.server_tick = 103;
    // Shown in blocks, 16 to a chunk: 16 + 8.5 = 24.5, -16 + 8.5 = -7.5 and 32 + 0 = 32.0.
    a.camera = {.chunk = {1, -1, 2}, .offset = {8.5f, 8.5f, 0.0f}};
    a.abilities.fly = true;
    a.world_seed = 42;
    a.view_distance = 10;
    (void)a.chunks.take_dirty({0, 0, 0}, 100);
    a.chunks.mark_dirty({0, 0, 0});
    // The summary is counted as held and queued on the horizon line. With the dirty chunk above it
    // makes the 2 queued of the chunk line.
    a.chunks.set_summary({10, 0, 10}, *orrvik_core::lod::Summary::from_parts(5, {kStoneId}));
    a.horizon.beyond_fog = {{20, 0, 20}, {21, 0, 20}};
    a.material_names = {{0, "engine:air"}, {1, "engine:unknown"}, {5, "stone"}, {7, "dirt"}};
    a.textured_materials = 2;
    a.sky = sky::Sky::new_(24'000, {orrvik_core::proto::SkyFrame{}}, {});
    a.sky.set_time(0.5f);
    // Adds the LOCAL mark to the sky line.
    a.sky_wound = true;
    s.renderer->look.sky.sun_level = 0.4f;
    s.renderer->look.chunk_borders = true;
    s.renderer->reported_stats = {.meshes = 3, .drawn = 2, .pool_created = 7, .pool_reused = 4};
    // The written bytes are a part of the meshes and are not added again: 700 KiB + 1.5 MiB is
    // 2.18 MiB, shown as 2.2.
    s.renderer->reported_vram = {.meshes = 700 * 1024, .written = 1024, .atlas = 1'572'864};
    a.status_line = "127.0.0.1:47811 0123456789ab";
    a.config.vsync = false;
    a.config.lighting_mode = config::LightingMode::Beautiful;
    a.config.shadow_quality = config::ShadowQuality::High;
    // A block is 3 × 3 × 3 = 27 cells: 27 units show as 1b+0n and 60 as 2b+6n, since 60 - 54 = 6.
    // Material 42 has no name above, so its number stands in.
    a.inventory = {overlay_fixture::stack(7, 27), overlay_fixture::stack(42, 1),
                   overlay_fixture::stack(5, 60)};
    // The hand holds stone, listed third: the mark follows the hand, not the slot's number.
    a.hotbar = {overlay_fixture::stack(7, 27), overlay_fixture::stack(5, 60)};
    a.selected_slot = 1;
    a.tools = {overlay_fixture::tool("pick", "Pickaxe", "block")};
  }

  // The same id that the fixture builds its wall from.
  static constexpr orrvik_core::MaterialId kStoneId = 5;
  PlacedSession s;
};

TEST_F(OverlayWorld, SixteenLinesAsWritten) {
  const std::vector<std::string> want = {
      "60 fps \u00b7 58 presented",
      "worst frame 20.0 ms (50 fps) \u00b7 worst remesh 3.5 ms over 4 chunks (2.5 mesh + 1.0 "
      "upload)",
      "  = net 1.0 + remesh 2.0 + advance 3.0 + acquire 4.0 + world 5.0 + hud 1.5 + present 0.5 "
      "+ rest 3.0",
      "7 mesh buffers created, 4 reused from the pool \u00b7 worst correction 0.30 cells (25% "
      "vertical) \u00b7 diverge 1.50 \u00b7 footing 2x \u00b7 tick 105/103 (lead 2) (predicted "
      "into unloaded chunks) \u00b7 STALE TERRAIN 3x",
      "24.5, -7.5, 32.0  (north)  \u00b7 not flying (N)",
      "chunk 1, -1, 2  \u00b7  seed 42",
      "2 chunks held, 3 meshed, 2 drawn, 2 queued",
      "view 10 chunks, horizon 32: 1 held, 1 queued",
      "VRAM 2.2 MiB = meshes 700 KiB (1 KiB written, idle 0 KiB) + atlas 1.5 MiB + depth 0 KiB + "
      "post 0 KiB + shared 0 KiB; 2 summaries past the fog; 4 materials, 2 textured",
      "12:00 \u00b7 sun 97% up, 40% bright \u00b7 LOCAL",
      "keys: F5/L light \u00b7 K shadows \u00b7 F6/V third person \u00b7 F4 borders ON \u00b7 [/] "
      "time \u00b7 \\ resync \u00b7 T chat \u00b7 F1 settings \u00b7 F9 blocks \u00b7 this overlay: "
      "in settings",
      "127.0.0.1:47811 0123456789ab on recording / test \u00b7 vsync OFF \u00b7 light 3 beautiful "
      "\u00b7 shadows high",
      " 1:dirt 1b+0n   2:#42 0b+1n  >3:stone 2b+6n",
      "holding Pickaxe (block brush)",
      "looking at cell 24,14,3 face [0, 0, -1] \u2192 24,14,2",
      "Left mouse dig \u00b7 Right mouse place \u00b7 R: tool \u00b7 1-9/wheel: slot \u00b7 N fly "
      "\u00b7 F8: jump 50,000 \u00b7 F7: home",
  };
  // The vectors are compared whole, so an extra, missing or moved line fails too. Other tests read
  // lines by index and depend on this order.
  EXPECT_EQ(s.app->hud(), want);
}

TEST_F(OverlayWorld, TheKeyHintsNameTheKeysInForce) {
  s.app->bindings.bound["engine:chat"] = input::Input::key("KeyY");
  // A second binding for an action that already has F8. Both keys must be listed, joined by a
  // slash, whereas the two other actions replace their only key.
  s.app->bindings.bound["engine:teleport_far_alt"] = input::Input::key("KeyJ");
  s.app->bindings.bound["engine:dig"] = input::Input::key("KeyX");
  const auto lines = s.app->hud();
  EXPECT_NE(lines[10].find("\u00b7 Y chat \u00b7"), std::string::npos) << lines[10];
  // Finding the new key is not enough: the default must be gone, or the hint would name a key that
  // no longer works.
  EXPECT_EQ(lines[10].find("T chat"), std::string::npos) << lines[10];
  EXPECT_TRUE(lines[15].starts_with("X dig \u00b7 ")) << lines[15];
  EXPECT_NE(lines[15].find("F8/J: jump 50,000"), std::string::npos) << lines[15];
}

TEST_F(OverlayWorld, TheSkyLineReadsTheTimeOfDay) {
  struct Case {
    float time;
    const char* line;
  };
  // The time is a fraction of a day. 0.999 × 24 h is 23 h 58.56 min, and the minutes are cut off,
  // not rounded, giving 23:58.
  for (const Case& c : {Case{0.5f, "12:00 \u00b7 sun 97% up, 40% bright"},
                        Case{0.0f, "00:00 \u00b7 moon 97% up, 40% bright"},
                        Case{0.25f, "06:00 \u00b7 sun 0% up, 40% bright"},
                        Case{0.999f, "23:58 \u00b7 moon 97% up, 40% bright"}}) {
    s.app->sky.set_time(c.time);
    // The fixture sets this flag, and its LOCAL mark would otherwise follow each expected text.
    s.app->sky_wound = false;
    EXPECT_EQ(s.app->hud()[9], c.line) << c.time;
  }
  // Without keyframes, or without a day length, the sun stands still.
  s.app->sky = sky::Sky::new_(0, {orrvik_core::proto::SkyFrame{}}, {});
  EXPECT_EQ(s.app->hud()[9], "no sky mod: permanent daylight");
  s.app->sky = sky::Sky::new_(24'000, {}, {});
  EXPECT_EQ(s.app->hud()[9], "no sky mod: permanent daylight");
}

TEST_F(OverlayWorld, TheCompassAndTheFlyingNote) {
  struct Case {
    float yaw;
    bool flying, fly;
    const char* line;
  };
  constexpr float kPi = std::numbers::pi_v<float>;
  // Each of the eight directions spans π/4 around its centre, so north ends at π/8, about 0.393,
  // between the first two cases. 6.2 is just short of a full turn and -0.8 lies below zero, so
  // both must wrap. The flying note goes by the state first: FLYING shows even without the
  // ability, and "not flying" only with it.
  for (const Case& c : {
           Case{0.3f, false, false, "24.5, -7.5, 32.0  (north)"},
           Case{0.4f, false, false, "24.5, -7.5, 32.0  (north-east)"},
           Case{kPi, true, true, "24.5, -7.5, 32.0  (south)  \u00b7 FLYING"},
           Case{1.5f * kPi, true, false, "24.5, -7.5, 32.0  (west)  \u00b7 FLYING"},
           Case{6.2f, false, true, "24.5, -7.5, 32.0  (north)  \u00b7 not flying (N)"},
           Case{-0.8f, false, false, "24.5, -7.5, 32.0  (north-west)"},
       }) {
    s.app->yaw = c.yaw;
    s.app->flying = c.flying;
    s.app->abilities.fly = c.fly;
    EXPECT_EQ(s.app->hud()[4], c.line) << c.yaw;
  }
}

TEST_F(OverlayWorld, AnEmptySessionSaysWhatIsMissing) {
  App& a = *s.app;
  // Without a body there is no eye to look from, so the target line reports nothing. Position and
  // chunk come from the camera and remain.
  a.predictor.reset();
  a.inventory.clear();
  a.tools.clear();
  a.world_seed.reset();
  // A worst frame of zero must give 0 fps, not a division by zero, and the notes on unloaded
  // chunks and stale terrain disappear.
  a.second_stats.last = {};
  // When set, the note replaces the OFF that the configuration would give.
  a.present_note = "on (Fifo)";
  const auto lines = a.hud();
  // Lines with nothing to show get a substitute text instead of being left out, so the indices
  // below stay valid.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[1],
            "worst frame 0.0 ms (0 fps) \u00b7 worst remesh 0.0 ms over 0 chunks (0.0 mesh + 0.0 "
            "upload)");
  EXPECT_EQ(lines[3],
            "7 mesh buffers created, 4 reused from the pool \u00b7 worst correction 0.00 cells (0% "
            "vertical) \u00b7 diverge 0.00 \u00b7 footing 0x \u00b7 tick 105/103 (lead 2)");
  EXPECT_EQ(lines[5], "chunk 1, -1, 2");
  EXPECT_EQ(lines[11],
            "127.0.0.1:47811 0123456789ab on recording / test \u00b7 vsync on (Fifo) \u00b7 light "
            "3 beautiful \u00b7 shadows high");
  EXPECT_EQ(lines[12], "carrying nothing \u2014 dig something");
  EXPECT_EQ(lines[13], "no tools registered \u2014 nothing here can be dug");
  EXPECT_EQ(lines[14], "looking at nothing in reach");
}

TEST_F(OverlayWorld, TheMaterialRowStartsInFrontOfTheLookedAtFace) {
  App& a = *s.app;
  // The row holds one block for each named material in order of id, leaving out 0 and 1. This
  // third name extends it to x = 10.
  a.material_names[9] = "lamp";
  // The face of cell (24, 14, 3) toward the viewer: cell (24, 14, 2) is block (8, 4, 0).
  const std::vector<std::pair<orrvik_core::BlockPos, std::uint16_t>> want = {
      {{8, 4, 0}, 5}, {{9, 4, 0}, 7}, {{10, 4, 0}, 9}};
  EXPECT_EQ(a.debug_material_row(), want);

  // In another chunk the body's chunk counts: cell (24 + 48, 14 − 48, 2 + 48 × 3).
  a.predictor->chunk = {1, -1, 3};
  // The body stands half a cell from the chunk's low z edge, so the chunk behind it is filled with
  // air as well for the look the other way.
  for (const orrvik_core::ChunkPos pos : {orrvik_core::ChunkPos{1, -1, 3}, {1, -1, 2}}) {
    a.chunks.insert(pos, orrvik_core::Chunk::filled(pos, orrvik_core::material::kAir));
  }
  (void)a.chunks.write_block({16 + 8, -16 + 4, 48 + 1}, orrvik_core::BlockValue::Full{5});
  // The looked-at cell is given within its chunk, but the cell in front of it in world cells, 48
  // to a chunk. The row starts from the latter.
  const auto row = a.debug_material_row();
  ASSERT_EQ(row.size(), 3u);
  // 72 / 3 = 24 and 146 / 3 = 48 with the remainder dropped, but -34 / 3 has to become -12. Plain
  // integer division would give -11, one block too high.
  EXPECT_EQ(row[0].first, (orrvik_core::BlockPos{24, -12, 48}));
  // Negative cells divide toward negative infinity.
  EXPECT_EQ(a.hud()[14], "looking at cell 24,14,3 face [0, 0, -1] \u2192 72,-34,146");

  a.yaw = std::numbers::pi_v<float>;  // looking away into open air
  EXPECT_TRUE(a.debug_material_row().empty());
  // The row needs a body to look from, so without one it is empty whatever the yaw.
  a.predictor.reset();
  EXPECT_TRUE(a.debug_material_row().empty());
}

}  // namespace
}  // namespace client::app
