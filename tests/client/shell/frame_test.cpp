/*
 * Tests the steps of one client frame apart from a real window: deciding whether to draw,
 * measuring the time step, turning the client's held flags into session controls, and applying
 * what the front menu asked for. Input flows from the Client record through take_frame_input into
 * a FrameInput and on through controls_of. Menu requests flow from FrontSlots through
 * apply_front_slots, or singly through carry_out, into the record and then into files under its
 * data_dir. The return value of those two tells the caller whether to go on.
 */
#include "client/shell/frame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/front/front.h"
#include "client/update/update.h"
#include "core/base/log.h"
#include "tests/client/support/fake_platform.h"
#include "tests/core/support/temp_dir.h"

namespace {

using client::FrameStart;
namespace acquire = client::platform::acquire;
using orrvik_core::testing::TempDir;

using client::test::ScriptedSurface;

// Timeout and Occluded skip the frame and leave the surface alone, while Outdated and Lost also
// configure it again so that a later request can succeed. Failed is the one outcome that sets the
// fatal error and ends.
TEST(StartFrame, EachSurfaceOutcomeDrawsSkipsOrEnds) {
  const client::platform::SurfaceConfig config{.size = {640, 360}, .vsync = false};
  const struct {
    client::platform::Acquired outcome;
    FrameStart start;
    bool reconfigured;
    bool fatal;
  } cases[] = {
      {acquire::Frame{}, FrameStart::Draw, false, false},
      {acquire::Frame{.suboptimal = true}, FrameStart::Draw, false, false},
      {acquire::Timeout{}, FrameStart::Skip, false, false},
      {acquire::Occluded{}, FrameStart::Skip, false, false},
      {acquire::Outdated{}, FrameStart::Skip, true, false},
      {acquire::Lost{}, FrameStart::Skip, true, false},
      {acquire::Failed{.reason = "device gone"}, FrameStart::End, false, true},
  };
  for (const auto& c : cases) {
    // The variant index names the failing outcome; both Frame rows share one index and differ in
    // the suboptimal flag.
    SCOPED_TRACE(c.outcome.index());
    ScriptedSurface surface;
    surface.next = c.outcome;
    orrvik_core::ErrorSource fatal;
    orrvik_core::log::Capture capture;
    EXPECT_EQ(client::start_frame(surface, config, fatal), c.start);
    // The surface is new in each round, so its count starts at zero and one means exactly one
    // configuration by this call.
    EXPECT_EQ(surface.configured, c.reconfigured ? 1 : 0);
    if (c.reconfigured) {
      EXPECT_EQ(surface.config(), config);
    }
    // Asserted so that the message below is read from an error whose presence was expected.
    ASSERT_EQ(fatal != nullptr, c.fatal);
    if (fatal) {
      EXPECT_EQ(fatal->message(), "the surface rejected a frame request");
    }
    EXPECT_TRUE(capture.lines().empty());  // a skipped frame says nothing
  }
}

// A 16 ms gap passes unchanged as 0.016 s, a 3 s stall is cut to 0.1 s, and a now that lies one
// second before the last time gives 0 instead of -1.
TEST(FrameStep, CappedAtATenthAndZeroWhenTheClockGoesBack) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FLOAT_EQ(client::frame_step(t0, t0 + std::chrono::milliseconds(16)), 0.016f);
  EXPECT_FLOAT_EQ(client::frame_step(t0, t0 + std::chrono::seconds(3)), 0.1f);
  EXPECT_FLOAT_EQ(client::frame_step(t0 + std::chrono::seconds(1), t0), 0.0f);
}

// Opposite flags cancel: left and right together give 0 on axis 1, while forward alone gives 1 on
// axis 0. Sneak without jump gives -1 on the vertical axis.
TEST(TakeFrameInput, AxesFromHeldFlagsAndTheOneShotsAreTaken) {
  client::Client record;
  record.held = {.forward = true,
                 .back = false,
                 .left = true,
                 .right = true,
                 .jump = false,
                 .sneak = true,
                 .sprint = true};
  record.look_delta = {.x = 3, .y = -2};
  record.teleport = client::Teleport::Home;
  const auto input = client::take_frame_input(record);
  EXPECT_EQ(input.movement[0], 1.0f);
  EXPECT_EQ(input.movement[1], 0.0f);
  EXPECT_EQ(input.vertical, -1.0f);
  EXPECT_EQ(input.look, (client::LookDelta{3, -2}));
  EXPECT_EQ(input.teleport, client::Teleport::Home);
  EXPECT_TRUE(input.sprint && input.sneak && !input.jump && !input.fly);
  // Taking the input resets the look motion and the teleport request in the record, otherwise one
  // mouse move or key press would act again in each later frame. The second take below confirms
  // it.
  EXPECT_EQ(record.look_delta, client::LookDelta{});
  EXPECT_EQ(record.teleport, client::Teleport::None);
  EXPECT_EQ(client::take_frame_input(record).teleport, client::Teleport::None);
}

// The two movement axes and the vertical one are joined into a single array, so {1, -1} and -1
// become {1, -1, -1}. The teleport becomes an optional bool: true for Home, false for Far, empty
// for None.
TEST(ControlsOf, TheFrameInputBecomesTheSessionsControls) {
  const struct {
    client::Teleport teleport;
    std::optional<bool> home;
  } cases[] = {{client::Teleport::Home, true},
               {client::Teleport::Far, false},
               {client::Teleport::None, std::nullopt}};
  for (const auto& c : cases) {
    client::FrameInput input;
    input.look = {1.5f, -2};
    input.movement[0] = 1;
    input.movement[1] = -1;
    input.vertical = -1;
    input.teleport = c.teleport;
    input.sneak = true;
    const auto controls = client::controls_of(input);
    EXPECT_EQ(controls.look, (std::array<float, 2>{1.5f, -2}));
    EXPECT_EQ(controls.movement, (std::array<float, 3>{1, -1, -1}));
    EXPECT_EQ(controls.teleport, c.home);
    EXPECT_TRUE(controls.sneak && !controls.sprint && !controls.jump && !controls.flying);
  }
}

// The first call carries success and must stay silent; the single captured line therefore belongs
// to the second, with the error quoted after err=.
TEST(WarnUnsaved, AFailedSaveIsOneWarningWithTheError) {
  orrvik_core::log::Capture capture;
  client::warn_unsaved(std::expected<void, std::string>{}, "could not save the settings");
  client::warn_unsaved(std::expected<void, std::string>(std::unexpect, "disk full"),
                       "could not save the key bindings");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "warning could not save the key bindings err=\"disk full\"");
}

TEST(MakeFront, EveryMenuShowsTheProgramsOneUpdateService) {
  // Leaving a world builds a new menu: it must not check again, nor lose what the first
  // found (a download's progress, a staged update).
  TempDir dir;
  client::Client record;
  client::update::Config keyless;
  keyless.version = "0.4.2";
  keyless.trusted_key = " ";  // this build checks nothing
  // Put in the record beforehand, so make_front has a service to hand on rather than one to
  // create.
  record.updates = std::make_shared<client::update::Updates>(dir.path(), keyless);
  auto first = client::make_front(record);
  first->updates->check();
  const client::update::Status found =
      client::update::status::Failed{"this build does not check for updates"};
  EXPECT_EQ(first->updates->status(), found);
  auto second = client::make_front(record);
  // Compares the pointers: equal statuses alone could also come from two services that each failed
  // in the same way.
  EXPECT_EQ(second->updates, first->updates);
  EXPECT_EQ(second->updates->status(), found);

  // Without one yet, the first menu makes it and the next ones share it.
  client::Client fresh;
  auto a = client::make_front(fresh);
  auto b = client::make_front(fresh);
  ASSERT_NE(a->updates, nullptr);
  EXPECT_EQ(a->updates, b->updates);
  // The service made for the first menu is stored back in the record, which is how the second call
  // finds it.
  EXPECT_EQ(fresh.updates, a->updates);
}

// Fills three slots at once: settings for world W, a changed mod catalogue and a server to add.
// One call must bring all of them into the record and onto the disk.
TEST(CarryOut, TheFrontSlotsAreAppliedInOrderAndSaved) {
  TempDir dir;
  client::Client record;
  record.data_dir = dir.path();
  client::launcher::Entry world;
  world.name = "W";
  world.kind = client::launcher::Local{.path = "w"};
  record.library.add(world);
  record.catalogue.listings = {{.id = "a", .name = "A", .on = true}};

  client::FrontSlots slots;
  slots.answered = client::front::AnsweredSettings{"W", {{"a:s", 2}}};
  // The slot gets its own copy, so switching the listing off here leaves the record's catalogue on
  // until the slots are applied.
  slots.catalogue = record.catalogue;
  slots.catalogue->listings[0].on = false;
  client::launcher::Entry server;
  server.name = "S";
  server.kind = client::launcher::Remote{.address = "h:1"};
  slots.action = client::front::action::Add{server};
  EXPECT_TRUE(client::apply_front_slots(record, std::move(slots), false));
  EXPECT_EQ(record.catalogue.enabled(), std::vector<std::string>{});
  // Read back from the file, not from the record, to prove the save. W was added in memory only,
  // so both entries got here through this one call.
  auto stored = client::launcher::Library::load(dir.path() / "worlds.toml");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->world.size(), 2u);
  EXPECT_EQ(stored->world[0].name, "W");
  EXPECT_EQ(stored->world[0].settings, (std::map<std::string, std::uint32_t>{{"a:s", 2}}));
  std::ifstream mods(dir.path() / "mods.toml");
  // The file names the mods that are switched off.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mods), {}), "disabled = [\"a\"]\n");

  // A list that could not be moved aside is never written over.
  record.save_worlds = false;
  orrvik_core::log::Capture capture;
  client::FrontSlots forget;
  forget.action = client::front::action::Forget{"S"};
  // Still true: a refused save is logged and the client carries on. The file keeps its two entries
  // although S was to be forgotten.
  EXPECT_TRUE(client::apply_front_slots(record, std::move(forget), false));
  stored = client::launcher::Library::load(dir.path() / "worlds.toml");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->world.size(), 2u);
  EXPECT_FALSE(capture.lines().empty());
}

TEST(CarryOut, ListActionsSaveQuitEndsAndNothingElseDoes) {
  TempDir dir;
  client::Client record;
  record.data_dir = dir.path();
  client::launcher::Entry entry;
  entry.kind = client::launcher::Remote{.address = "127.0.0.1:1"};
  entry.name = "Far";

  // An empty action must not even write the list, so no file appears.
  EXPECT_TRUE(client::carry_out(record, std::monostate{}, false));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "worlds.toml"));

  EXPECT_TRUE(client::carry_out(
      record, client::front::action::Add{entry}, false));
  auto stored = client::launcher::Library::load(dir.path() / "worlds.toml");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->world.size(), 1u);

  // Entries are forgotten by name, and the shortened list is saved at once.
  EXPECT_TRUE(client::carry_out(record, client::front::action::Forget{"Far"}, false));
  stored = client::launcher::Library::load(dir.path() / "worlds.toml");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->world.empty());

  // False is the signal to end the program; the three calls above returned true.
  EXPECT_FALSE(client::carry_out(record, client::front::action::Quit{}, false));
}

}  // namespace
