/*
 * Checks how a client session is created, how it shows and times out notices, how it measures time
 * and how it ends, all without a network or a window. Session builds an App over an in-process
 * connection, keeps the test's ends of that link, and shares a clock value and a recording
 * renderer with the App. Tests of the App act on it, then read its fields, the renderer's recorded
 * state, the captured log or the commands that came out of the link. A log capture has to start
 * before the step whose lines it counts.
 */
#include "client/app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "core/base/log.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/support/recording_renderer.h"

namespace client::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::client::test::RecordingRenderer;

// Must match the logged message word for word, since the tests count log entries by this text.
constexpr const char* kNoHud = "no HUD script runtime; pushed HUDs will not run";

// A session over an in-process connection, with a recording renderer and a clock the test
// moves.
struct Session {
  // Anything a test puts in seams.hud_vm is kept, but seams.now is always replaced by the
  // session's own clock.
  explicit Session(config::Config config = {}, Seams seams = {}) {
    auto link = net::Connection::in_process();
    // The test's ends of the link live as long as the Session. Closing the event sender would make
    // the connection's poll report Closed instead of Empty.
    events =
        std::make_unique<orrvik_server::runtime::ThreadSender<net::Event>>(std::move(link.events));
    commands = std::make_unique<orrvik_server::runtime::ThreadReceiver<net::Command>>(
        std::move(link.commands));
    auto owned = std::make_unique<RecordingRenderer>();
    // The raw pointer has to be taken before the unique_ptr is moved into the App below.
    renderer = owned.get();
    // The default factory fails, so a test that does not care about HUD scripts never depends on
    // whether a runtime exists on the machine.
    if (!seams.hud_vm) {
      seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
        return std::unexpected("no runtime here");
      };
    }
    // The lambda holds this Session's address, so a Session must stay where it was built. A test
    // moves time by changing the member, and the App sees the new value at its next reading.
    seams.now = [this] { return now; };
    app.emplace(App::with_seams(std::move(config), std::move(link.connection), std::move(owned),
                                input::Bindings{}, std::move(seams)));
  }

  // Every command the session sent so far.
  std::vector<net::Command> sent() {
    // Draining stops at the first error, be it Empty or Closed, and the error is lost here. A test
    // that needs to tell the two apart calls try_recv once more afterwards.
    std::vector<net::Command> out;
    while (auto command = commands->try_recv()) out.push_back(std::move(*command));
    return out;
  }

  // Starting 1000 hours after the epoch lets a test turn the clock back by an hour and still have
  // a time point after the epoch.
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::unique_ptr<orrvik_server::runtime::ThreadSender<net::Event>> events;
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<net::Command>> commands;
  RecordingRenderer* renderer = nullptr;  // owned by the session until it ends
  // Optional because the App can only be built once the link, renderer and seams are ready in the
  // constructor body. Declared last so that it is destroyed first, while the clock and the channel
  // ends it works with still exist.
  std::optional<App> app;
};

// A physics trace with one line still in its buffer.
std::filesystem::path open_trace(App& app, const std::string& name) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  // The line is written without a flush, so reading it back whole later shows that the App
  // destroyed the stream and did not just forget it.
  auto file = std::make_unique<std::ofstream>(path, std::ios::trunc);
  *file << "tick 1\n";
  app.physics_trace = std::move(file);
  return path;
}

// A file that cannot be opened reads as an empty string, so a missing trace fails the comparison
// with its expected line.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AppCreation, StartsEmptyWithTheSettingsApplied) {
  Session session;
  const App& app = *session.app;

  // The three escaped bytes are the UTF-8 form of the ellipsis character.
  EXPECT_EQ(app.status_line, "connecting\xE2\x80\xA6");
  EXPECT_FALSE(app.joined);
  EXPECT_FALSE(app.predictor.has_value());
  EXPECT_EQ(app.camera.chunk, (orrvik_core::ChunkPos{0, 0, 0}));
  // The middle of chunk 0,0,0, as a chunk is 16 blocks wide.
  EXPECT_EQ(app.camera.offset, (std::array<float, 3>{8, 8, 8}));
  EXPECT_EQ(app.clip.near, 0.05f);
  EXPECT_EQ(app.clip.far, 1000.0f);
  // Compared with the engine's own list instead of a fixed number, so a new engine action does not
  // break this test.
  EXPECT_EQ(app.actions.list().size(), input::Actions::engine().list().size());
  EXPECT_EQ(app.abilities.speed, 1.0f);
  EXPECT_TRUE(app.abilities.operator_fly);
  EXPECT_TRUE(app.abilities.sprint);
  EXPECT_TRUE(app.abilities.wind_sky);
  EXPECT_FALSE(app.abilities.fly);
  EXPECT_TRUE(app.was_on_ground);
  EXPECT_FALSE(app.settings_changed);
  EXPECT_TRUE(app.notices.empty());
  EXPECT_EQ(app.theme, theme::Theme{});
  EXPECT_TRUE(app.sky.frames().empty());
  EXPECT_EQ(app.sky.time(), 0.0f);
  EXPECT_TRUE(app.weather.flashes.live.empty());
  EXPECT_TRUE(app.weather.bolts.live.empty());
  EXPECT_EQ(app.mixer.volumes, audio::mixer::Volumes{});
  ASSERT_NE(app.connection, nullptr);

  // 70 degrees, as single-precision radians.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(app.fov), std::bit_cast<std::uint32_t>(1.2217305f));
  // The renderer's fog starts from the settings' radii, 16 blocks a chunk.
  const render::Look& look = session.renderer->look;
  EXPECT_EQ(look.fog_colour, (render::Vec3{0.42f, 0.6f, 0.83f}));
  EXPECT_EQ(look.fog, 2.0f);
  // The default settings are 8 chunks across and 12 up and down, which gives 128 and 192 blocks.
  EXPECT_EQ(look.fog_horizontal, 16.0f * 8);
  EXPECT_EQ(look.fog_vertical, 16.0f * 12);
  EXPECT_EQ(look.shadow_quality, 2);  // medium
}

// The App's own distances are held to 1..32 chunks horizontally and 1..16 vertically, while the
// config copy and the first fog are not held to the upper limits.
TEST(AppCreation, ViewDistancesAreKeptInRange) {
  struct Case {
    std::uint8_t horizontal, vertical;
    std::uint8_t want_horizontal, want_vertical;
  };
  // The cases take both ends: zero is raised to 1, values above the limits come down to them, the
  // limits themselves pass unchanged, and 255 is the largest value the field can hold.
  for (const Case& c : {Case{0, 0, 1, 1}, Case{40, 20, 32, 16}, Case{8, 12, 8, 12},
                        Case{32, 16, 32, 16}, Case{255, 255, 32, 16}}) {
    config::Config config;
    config.view_distance = c.horizontal;
    config.vertical_view_distance = c.vertical;
    // For 40/20 the App holds 32 and 16, yet the fog comes from 40 and 20 and so reaches 640 and
    // 320 blocks. For 0/0 the fog is 1 block, not 0.
    Session session(config);
    // The casts matter because a std::uint8_t would be printed as a character.
    SCOPED_TRACE(::testing::Message() << int(c.horizontal) << "/" << int(c.vertical));
    EXPECT_EQ(session.app->view_distance, c.want_horizontal);
    EXPECT_EQ(session.app->vertical_view_distance, c.want_vertical);
    // The first fog comes from the settings as written, at least a block.
    EXPECT_EQ(session.renderer->look.fog_horizontal, std::max(16.0f * c.horizontal, 1.0f));
    EXPECT_EQ(session.renderer->look.fog_vertical, std::max(16.0f * c.vertical, 1.0f));
    // The settings copy keeps what the player wrote.
    EXPECT_EQ(session.app->config.view_distance, c.horizontal);
  }
}

// The post chain must be present in Beautiful and absent in the other two modes, while the
// lighting mode reaches the renderer's look as its plain number.
TEST(AppCreation, OnlyTheBeautifulModeKeepsThePostChain) {
  using config::LightingMode;
  struct Case {
    LightingMode mode;
    bool post;
  };
  for (const Case& c : {Case{LightingMode::Simple, false}, Case{LightingMode::Classic, false},
                        Case{LightingMode::Beautiful, true}}) {
    config::Config config;
    config.lighting_mode = c.mode;
    // High is set in each case, so the check for 3 below also shows that a simpler lighting mode
    // does not lower the shadow quality.
    config.shadow_quality = config::ShadowQuality::High;
    Session session(config);
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(session.renderer->has_post(), c.post);
    EXPECT_EQ(session.renderer->look.lighting_mode, static_cast<std::uint8_t>(c.mode));
    EXPECT_EQ(session.renderer->look.shadow_quality, 3);
  }
}

TEST(AppCreation, AHudVmThatCannotBeSetUpGivesOneWarning) {
  // The capture comes first because the warning is logged while the Session is being constructed.
  orrvik_core::log::Capture log;
  Session session;
  EXPECT_EQ(session.app->hud_vm, nullptr);
  EXPECT_EQ(log.count(kNoHud), 1u);
  // The factory's error text is carried into the log line as a quoted err field.
  EXPECT_TRUE(log.contains(std::string(kNoHud) + " err=\"no runtime here\""));
  // The session goes on: it still takes notices and ends normally.
  session.app->warn("still here");
  EXPECT_EQ(session.app->notices, std::vector<std::string>{"still here"});
}

TEST(AppCreation, TheHudVmIsAskedForTheSessionLimits) {
  orrvik_core::log::Capture log;
  std::optional<orrvik_core::script::hud_vm::Limits> asked;
  Seams seams;
  seams.hud_vm = [&](const orrvik_core::script::hud_vm::Limits& limits)
      -> std::expected<std::unique_ptr<HudVm>, std::string> {
    // The limits are copied out, as the reference is only sure to be valid during the call.
    asked = limits;
    // This is a success that holds a null pointer. The missing-runtime warning depends on the
    // error case and not on the pointer, hence the count of 0 at the end.
    return std::unique_ptr<HudVm>{};
  };
  Session session({}, std::move(seams));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->max_commands, 512u);
  EXPECT_EQ(asked->max_text_bytes, 512u);
  // 32 MiB, that is 32 × 1024 × 1024 bytes.
  EXPECT_EQ(asked->memory_cap, 33'554'432u);
  EXPECT_EQ(asked->max_scripts, 8u);
  EXPECT_EQ(asked->sit_out_frames, 12u);
  EXPECT_EQ(asked->instructions, 200'000u);
  EXPECT_EQ(asked->max_failures, 5u);
  EXPECT_EQ(log.count(kNoHud), 0u);
}

TEST(AppCreation, WithoutSeamsTheHudVmComesFromItsOwnSetUp) {
  orrvik_core::log::Capture log;
  // Whether a runtime can be set up depends on the build and the machine, so the test asks first
  // and expects the App to come to the same answer, with one warning if there is none.
  const bool available = orrvik_core::script::hud_vm::HudVm::new_({}).has_value();
  auto link = net::Connection::in_process();
  App app = App::with_bindings({}, std::move(link.connection),
                               std::make_unique<render::NullRenderer>(), input::Bindings{});
  EXPECT_EQ(app.hud_vm != nullptr, available);
  EXPECT_EQ(log.count(kNoHud), available ? 0u : 1u);
  std::move(app).shutdown();
}

// The list holds five notices and a sixth pushes out the oldest, but the log still has a line for
// the one that was dropped.
TEST(AppNotices, SixWarningsKeepTheLastFiveEachLogged) {
  orrvik_core::log::Capture log;
  Session session;
  for (int i = 1; i <= 6; ++i) session.app->warn("notice " + std::to_string(i));
  EXPECT_EQ(session.app->notices,
            (std::vector<std::string>{"notice 2", "notice 3", "notice 4", "notice 5", "notice 6"}));
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(log.count("warning notice " + std::to_string(i)), 1u) << i;
  }
}

TEST(AppNotices, AServersTextIsEscapedAndCutInTheLogButShownWhole) {
  orrvik_core::log::Capture log;
  Session session;
  // A hostile server's notice: a forged second line, and far more text than a line holds.
  const std::string text = "hello\n2026-01-01 ERROR forged " + std::string(64 * 1024, 'x');
  session.app->warn(text);
  EXPECT_EQ(session.app->notices.back(), text);
  // The forged part appears once, inside the escaped entry, and the newline before it has become
  // the four characters \x0a, so the text cannot start a log line of its own.
  EXPECT_EQ(log.count("forged"), 1u);
  EXPECT_EQ(log.count("hello\\x0a2026"), 1u);
  EXPECT_EQ(log.count("\n"), 0u);
  // The 64 spare bytes leave room for what the entry holds besides the cut detail.
  for (const std::string& line : log.lines()) EXPECT_LE(line.size(), kMaxWarnDetail + 64);
}

TEST(AppNotices, ANoticeLeavesTheScreenAfterItsTimeAndTheNewerOnesStay) {
  Session session;
  App& app = *session.app;
  app.warn("first connection to 127.0.0.1:4433: pinned certificate 0123456789abcdef\u2026");
  session.now += 10s;
  app.warn("later");
  app.expire_notices();
  EXPECT_EQ(app.notices.size(), 2u);  // neither is past its time yet
  // The first notice is now 1 ms past kNoticeLife and the second is 10 s younger, so only the
  // first goes. This needs kNoticeLife to be longer than 10 s. Another 10 s then puts the second 1
  // ms past its time too.
  session.now += kNoticeLife - 10s + 1ms;
  app.expire_notices();
  EXPECT_EQ(app.notices, std::vector<std::string>{"later"});
  session.now += 10s;
  app.expire_notices();
  EXPECT_TRUE(app.notices.empty());
  // A list pushed full keeps its times in step with its texts.
  for (int i = 1; i <= 6; ++i) app.warn("notice " + std::to_string(i));
  // notice_times runs parallel to notices, so dropping the oldest text must drop its time as well.
  // Otherwise later expiry would judge a notice by another one's age.
  EXPECT_EQ(app.notice_times.size(), app.notices.size());
}

TEST(AppTime, SessionTimeRunsFromCreationAndNeverGoesBack) {
  Session session;
  EXPECT_EQ(session.app->session_time(), Duration::zero());
  session.now += 1500ms;
  EXPECT_EQ(session.app->session_time(), 1500ms);
  // The clock now reads 1.5 s minus 1 h after creation. The difference is negative and is held at
  // zero.
  session.now -= 1h;  // a clock that reads earlier than the creation
  EXPECT_EQ(session.app->session_time(), Duration::zero());
}

TEST(AppLeave, HandsBackTheChangedSettingsAndClearsTheServersThings) {
  Session session;
  App& app = *session.app;
  app.config.lighting_mode = config::LightingMode::Beautiful;  // switched in the world
  app.pictures.insert({1}, texture::Image::missing());
  (void)app.fonts.offer("f", {1, 2, 3});
  RecordingRenderer* renderer = session.renderer;
  // The old world's scene as the last frame left it.
  renderer->figures.humanoids.push_back({.position = {1, 2, 3}});
  renderer->figures.by_model["m"].push_back({});
  renderer->flickering.count = 1;
  const render::BlobTile blob{.half_size = 1, .alpha = 1};
  renderer->set_blobs(std::span(&blob, 1));
  const render::PropBox prop{.item = true};
  renderer->set_props(std::span(&prop, 1));
  const render::viewmodel::Piece piece{.size = {1, 1, 1}};
  renderer->set_viewmodel(std::span(&piece, 1));
  const render::Vec3 corner{1, 1, 1};
  renderer->set_selection(std::span(&corner, 1));
  const render::particle::Sprite sprite{.size = 1, .picture = std::nullopt};
  renderer->particles().set(std::span(&sprite, 1));
  const render::lightning::Stroke stroke{.width = 1};
  renderer->lightning().set(std::span(&stroke, 1));
  renderer->look.viewer = render::Vec3{0, 0, 0};
  // Setting up the scene was recorded as well. Clearing here makes the counts below cover leave
  // alone.
  renderer->calls.clear();
  const auto trace = open_trace(app, "leave-trace.txt");

  // Leaving uses up the App and hands on the renderer, the settings and the bindings, which the
  // next session can start from.
  Left left = std::move(app).leave();

  EXPECT_EQ(read(trace), "tick 1\n");  // dropped, so flushed
  // It has to be the same renderer object, not a new one, which also keeps the raw pointer valid
  // for the checks that follow.
  EXPECT_EQ(left.renderer.get(), renderer);
  EXPECT_EQ(left.config.lighting_mode, config::LightingMode::Beautiful);
  EXPECT_EQ(left.bindings, input::Bindings{});
  EXPECT_EQ(renderer->count("clear"), 1u);
  EXPECT_EQ(renderer->count("clear_models"), 1u);
  // Nothing of the old world's scene is left to draw until the next one sends its own.
  EXPECT_EQ(renderer->figures, render::Figures{});
  EXPECT_EQ(renderer->flickering, render::Flickering{});
  EXPECT_TRUE(renderer->blobs.empty());
  EXPECT_TRUE(renderer->props.empty());
  EXPECT_TRUE(renderer->viewmodel.empty());
  EXPECT_TRUE(renderer->selection.empty());
  EXPECT_TRUE(renderer->sprites.empty());
  EXPECT_TRUE(renderer->strokes.empty());
  ASSERT_FALSE(renderer->cloud_maps.empty());
  // Only the last cloud map matters: a null one means that no clouds are left to draw.
  EXPECT_EQ(renderer->cloud_maps.back(), nullptr);
  EXPECT_FALSE(renderer->look.viewer.has_value());
  // The goodbye went out, and the session sends nothing more.
  auto sent = session.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<net::Command::Leave>(sent[0].value));
  // sent() has already emptied the channel, so Closed instead of Empty shows that the App's
  // sending end is gone.
  EXPECT_EQ(session.commands->try_recv().error(), orrvik_server::runtime::RecvError::Closed);
}

TEST(AppShutdown, SaysGoodbyeAndDropsEverything) {
  Session session;
  const auto trace = open_trace(*session.app, "shutdown-trace.txt");
  // Unlike leave, shutdown gives nothing back. The renderer goes with the session, so
  // session.renderer must not be used after this.
  std::move(*session.app).shutdown();
  EXPECT_EQ(read(trace), "tick 1\n");
  auto sent = session.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<net::Command::Leave>(sent[0].value));
  EXPECT_EQ(session.commands->try_recv().error(), orrvik_server::runtime::RecvError::Closed);
  // The optional still holds the App object after the call, which is why its emptied members can
  // be read here.
  EXPECT_EQ(session.app->renderer, nullptr);
  EXPECT_EQ(session.app->connection, nullptr);
}

// Drives the link without an App, since the other tests rely on its order and on Empty and Closed
// being told apart.
TEST(InProcessConnection, CarriesEventsInOrderAndEndsWhenTheSenderGoes) {
  auto link = net::Connection::in_process();
  ASSERT_TRUE(link.events.send(net::Event{net::Event::Warning{"first"}}));
  ASSERT_TRUE(link.events.send(net::Event{net::Event::Closed{"bye"}}));
  link.connection.send(net::Command{net::Command::Chat{"hi"}});

  auto first = link.connection.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<net::Event::Warning>(first->value).text, "first");
  auto second = link.connection.poll();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<net::Event::Closed>(second->value).text, "bye");
  // With the sender still open, a drained channel is merely Empty. Only closing the sender turns
  // the same poll into Closed.
  EXPECT_EQ(link.connection.poll().error(), orrvik_server::runtime::RecvError::Empty);
  link.events.close();
  EXPECT_EQ(link.connection.poll().error(), orrvik_server::runtime::RecvError::Closed);

  // Commands travel on a channel of their own, so the chat sent earlier can still be read after
  // the event side has closed.
  auto chat = link.commands.try_recv();
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(std::get<net::Command::Chat>(chat->value).text, "hi");
}

}  // namespace
}  // namespace client::app
