/*
 * Calls the app's control methods directly, without raising input events, and checks what each one
 * leaves behind. Results are read in three places: the app's own fields, the commands waiting on
 * the in-process connection, and the look recorded by the renderer. Each test builds its own
 * session, and the chat, shadow and time tables build one per case, so no notice or command leaks
 * between them. Reading commands with sent_of drains the queue, including commands of other kinds,
 * so a test reads it once, after its last call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/app/app.h"
#include "tests/client/app/event_session.h"

namespace client::app::controls_tests {
namespace {

using input::Action;
using input::Input;
using input::Source;
using net::Command;
using AppSession = ::client::app::event_test::EventSession;

// The input is the action's default binding. The source is mod "m" whatever the id says.
Action mod_action(std::string id, std::optional<Input> input) {
  return Action{std::move(id), "a mod's action", Source::mod("m"), input};
}

TEST(ActionFor, TheEarlierActionOfTheListWins) {
  AppSession session;
  App& app = *session.app;
  ASSERT_TRUE(app.actions.register_action(mod_action("m:wave", Input::key("KeyG"))));
  ASSERT_TRUE(app.actions.register_action(mod_action("m:jump", Input::key("Space"))));
  // A default key that is already taken does not fail registration. The clash with m:wave is
  // settled later, in action_for.
  ASSERT_TRUE(app.actions.register_action(mod_action("m:second", Input::key("KeyG"))));

  EXPECT_EQ(app.action_for(Input::key("KeyG")), "m:wave");
  // The engine's actions come before every mod action.
  EXPECT_EQ(app.action_for(Input::key("Space")), "engine:jump");
  EXPECT_EQ(app.action_for(Input::mouse(Input::Button::Left)), "engine:dig");
  // Nothing is bound to KeyM yet, which makes the lookup after the binding below meaningful.
  EXPECT_EQ(app.action_for(Input::key("KeyM")), std::nullopt);
  // The player's binding replaces the default.
  app.bindings.bound["m:second"] = Input::key("KeyM");
  EXPECT_EQ(app.action_for(Input::key("KeyM")), "m:second");
  // Moving engine:jump to KeyJ frees Space, so the lookup falls through to m:jump, which the
  // engine's action had hidden until now.
  app.bindings.bound["engine:jump"] = Input::key("KeyJ");
  EXPECT_EQ(app.action_for(Input::key("Space")), "m:jump");
}

TEST(SendAction, OnlyModActionsReachTheServer) {
  AppSession session;
  App& app = *session.app;
  ASSERT_TRUE(app.actions.register_action(mod_action("m:wave", Input::key("KeyG"))));

  app.send_action("m:wave", true);
  app.send_action("m:wave", false);
  app.send_action("engine:jump", true);
  app.send_action("m:nothing", true);
  app.send_action("M:WAVE", true);  // ids match byte for byte
  // The whole list is compared, so this checks the order and the flags as well as the absence of
  // the engine, unregistered and wrongly cased ids.
  EXPECT_EQ(session.sent_of<Command::Action>(),
            (std::vector<Command::Action>{{"m:wave", true}, {"m:wave", false}}));
}

// The limit counts bytes after trimming, not characters. A 514-byte line of 512 letters between
// two spaces is sent, while 200 three-byte characters make 600 bytes and are refused.
TEST(SendChat, TrimmedAndAtMost512Bytes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string six_hundred;
  for (int i = 0; i < 200; ++i) six_hundred += euro;
  struct Case {
    const char* name;
    std::string line;
    // An empty optional is an expectation too: no chat command may be sent, or, for the notice,
    // none may be shown.
    std::optional<std::string> sent;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"only spaces", "   ", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"trimmed", "  hi  ", "hi", std::nullopt},
      {"unicode white space", "\xE3\x80\x80hi\t\n", "hi", std::nullopt},
      {"512 bytes", std::string(512, 'a'), std::string(512, 'a'), std::nullopt},
      {"512 after trimming", " " + std::string(512, 'a') + " ", std::string(512, 'a'),
       std::nullopt},
      {"513 bytes", std::string(513, 'a'), std::nullopt,
       "that message is 513 bytes, over the 512 the protocol allows"},
      {"200 characters of 600 bytes", six_hundred, std::nullopt,
       "that message is 600 bytes, over the 512 the protocol allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSession session;
    App& app = *session.app;
    app.chat_open = true;
    app.chat_input = c.line;
    app.send_chat();
    // The chat closes and its input empties in every case, even when the message is refused.
    EXPECT_FALSE(app.chat_open);
    EXPECT_TRUE(app.chat_input.empty());
    const auto sent = session.sent_of<Command::Chat>();
    if (c.sent) {
      // Must stop the test on failure, because the next line indexes the first element.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].text, *c.sent);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (c.notice) {
      EXPECT_EQ(app.notices, std::vector<std::string>{*c.notice});
    } else {
      EXPECT_TRUE(app.notices.empty());
    }
  }
}

TEST(SetModSetting, ChosenMarkedAndSent) {
  AppSession session;
  App& app = *session.app;
  app.set_mod_setting("m:difficulty", 2);
  // The second choice replaces the first in the chosen map, yet both are sent. Zero is kept as a
  // choice like any other value.
  app.set_mod_setting("m:difficulty", 0);
  app.set_mod_setting("m:mode", 7);
  EXPECT_EQ(app.mod_settings.chosen,
            (std::map<std::string, std::uint32_t>{{"m:difficulty", 0}, {"m:mode", 7}}));
  EXPECT_TRUE(app.mod_settings_changed);
  EXPECT_FALSE(app.settings_changed);
  EXPECT_EQ(
      session.sent_of<Command::SetSetting>(),
      (std::vector<Command::SetSetting>{{"m:difficulty", 2}, {"m:difficulty", 0}, {"m:mode", 7}}));
}

TEST(CycleLightingMode, RoundTheThreeModesRemeshingEveryChunk) {
  AppSession session;
  App& app = *session.app;
  for (std::int32_t i = 0; i < 300; ++i) {
    // Gives 300 distinct positions, 10 by 3 by 10, so the dirty count can reach 300. For example,
    // i = 257 becomes (7, 2, 5).
    const orrvik_core::ChunkPos pos{i % 10, i / 100, (i / 10) % 10};
    app.chunks.insert(pos, orrvik_core::Chunk::filled(pos, 1));
  }
  (void)app.chunks.take_dirty({0, 0, 0}, 1000);
  // The dirty set has to start empty, so that the counts below come from the mode change alone.
  ASSERT_TRUE(app.chunks.dirty().empty());

  using config::LightingMode;
  struct Step {
    LightingMode mode;
    bool post;
  };
  // From the default classic mode.
  for (const Step& step : {Step{LightingMode::Beautiful, true}, Step{LightingMode::Simple, false},
                           Step{LightingMode::Classic, false}}) {
    // Set again before every step, so a false has_post() below is the work of this step and not
    // left over from the previous one.
    session.renderer->post = true;
    app.cycle_lighting_mode();
    EXPECT_EQ(app.config.lighting_mode, step.mode);
    EXPECT_EQ(session.renderer->look.lighting_mode, static_cast<std::uint8_t>(step.mode));
    EXPECT_EQ(session.renderer->has_post(), step.post);
    EXPECT_EQ(app.chunks.dirty().size(), 300u);
    (void)app.chunks.take_dirty({0, 0, 0}, 1000);
  }
  EXPECT_TRUE(app.notices.empty());
  EXPECT_FALSE(app.settings_changed);
}

// The quality goes off, low, medium, high and back to off. It changes even in the modes that draw
// no shadows, where the notice adds a hint.
TEST(CycleShadowQuality, NoticesNameTheQualityAndTheMode) {
  using config::LightingMode;
  using config::ShadowQuality;
  struct Case {
    LightingMode mode;
    ShadowQuality from;
    ShadowQuality to;
    std::string notice;
  };
  const Case cases[] = {
      {LightingMode::Classic, ShadowQuality::High, ShadowQuality::Off,
       "shadows: off \u2014 but lighting mode 2 classic draws none. Press L for mode 3."},
      {LightingMode::Simple, ShadowQuality::Off, ShadowQuality::Low,
       "shadows: low \u2014 but lighting mode 1 simple draws none. Press L for mode 3."},
      {LightingMode::Beautiful, ShadowQuality::Low, ShadowQuality::Medium, "shadows: medium"},
      {LightingMode::Beautiful, ShadowQuality::Medium, ShadowQuality::High, "shadows: high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    AppSession session;
    App& app = *session.app;
    app.config.lighting_mode = c.mode;
    app.config.shadow_quality = c.from;
    app.cycle_shadow_quality();
    EXPECT_EQ(app.config.shadow_quality, c.to);
    // The renderer receives the new quality in every mode, including those that draw no shadows.
    EXPECT_EQ(session.renderer->look.shadow_quality, static_cast<std::uint8_t>(c.to));
    EXPECT_EQ(app.notices, std::vector<std::string>{c.notice});
    EXPECT_FALSE(app.settings_changed);
  }
}

// The time is a fraction of a day and wraps at both ends: 0.02 - 0.05 = -0.03 becomes 0.97, and
// 0.98 + 0.05 = 1.03 becomes 0.03.
TEST(NudgeTime, WindsTheLocalSkyAcrossMidnight) {
  struct Case {
    float from, step, to;
  };
  for (const Case& c : {Case{0.02f, -0.05f, 0.97f}, Case{0.98f, 0.05f, 0.03f},
                        Case{0.5f, 0.05f, 0.55f}, Case{0.0f, -0.05f, 0.95f}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " + " << c.step);
    AppSession session;
    App& app = *session.app;
    app.sky.set_time(c.from);
    app.nudge_time(c.step);
    EXPECT_NEAR(app.sky.time(), c.to, 1e-6);
    EXPECT_TRUE(app.sky_wound);
  }
  // A step that is not a number starts the day again.
  AppSession session;
  // A start other than zero shows that the zero below comes from the nudge.
  session.app->sky.set_time(0.3f);
  session.app->nudge_time(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(session.app->sky.time(), 0.0f);
}

TEST(NudgeTime, WithoutTheAbilityNothingChanges) {
  AppSession session;
  App& app = *session.app;
  app.abilities.wind_sky = false;
  app.sky.set_time(0.4f);
  app.nudge_time(0.05f);
  // Compared exactly, unlike the wrapped times above, because a refused nudge must not touch the
  // value at all.
  EXPECT_EQ(app.sky.time(), 0.4f);
  EXPECT_FALSE(app.sky_wound);
}

}  // namespace
}  // namespace client::app::controls_tests
