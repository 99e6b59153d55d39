/*
 * Builds a client session, keeps its on-screen notices and takes it apart again. Creation runs
 * through one path: the renderer gets its starting look, the mixer and HUD script runtime are
 * opened, and the connection and renderer are then moved into the new object. Notices live in two
 * parallel lists, texts and times, stamped by the session clock, whose source can be replaced at
 * creation. A session ends by one of two calls that consume it, and only one of them hands the
 * renderer, bindings and settings back.
 */
#include "client/app/app.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "client/net/connection.h"
#include "client/net/events.h"
#include "client/render/renderer.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/script/hud_vm/hud_vm.h"

namespace client::app {

namespace log = orrvik_core::log;

namespace {

constexpr log::Target kTarget{"client::app"};

/// The widest view the session asks for, in chunks.
constexpr std::uint8_t kMaxViewDistance = 32;
constexpr std::uint8_t kMaxVerticalViewDistance = 16;
/// Degrees to radians, as single-precision arithmetic gives it.
constexpr float kRadiansPerDegree = 0.017453292f;
/// Blocks on a chunk side.
constexpr float kChunkBlocks = 16.0f;
/// The renderer's starting fog.
constexpr std::array<float, 3> kFogColour{0.42f, 0.6f, 0.83f};
constexpr float kFogValue = 2.0f;

/// What the session's HUD scripts are allowed.
constexpr orrvik_core::script::hud_vm::Limits kHudLimits{
    .max_commands = 512,
    .max_text_bytes = 512,
    .memory_cap = 32 * 1024 * 1024,
    .max_scripts = 8,
    .sit_out_frames = 12,
    .instructions = 200'000,
    .max_failures = 5,
};

// Zero chunks becomes 1 and anything above `most` becomes `most`: with a limit of 32, a setting of
// 40 gives 32.
std::uint8_t in_range(std::uint8_t chunks, std::uint8_t most) {
  return std::clamp<std::uint8_t>(chunks, 1, most);
}

void prepare(render::Renderer& renderer, const config::Config& config) {
  renderer.look.lighting_mode = static_cast<std::uint8_t>(config.lighting_mode);
  // Post-processing is kept for the Beautiful mode alone.
  if (config.lighting_mode != config::LightingMode::Beautiful) renderer.drop_post();
  renderer.look.shadow_quality = static_cast<std::uint8_t>(config.shadow_quality);
  renderer.look.fog_colour = kFogColour;
  renderer.look.fog = kFogValue;
  // From the settings as written: the first frame sets the distances it really uses.
  renderer.look.fog_horizontal = std::max(kChunkBlocks * config.view_distance, 1.0f);
  // Blocks, not chunks: 8 chunks give 128, and a setting of 0 still gives 1.
  renderer.look.fog_vertical = std::max(kChunkBlocks * config.vertical_view_distance, 1.0f);
}

// Moves the runtime to the heap and reduces its error to text, the form `with_seams` expects from
// a replacement maker too.
std::expected<std::unique_ptr<HudVm>, std::string> new_hud_vm(
    const orrvik_core::script::hud_vm::Limits& limits) {
  auto vm = HudVm::new_(limits);
  if (!vm) return std::unexpected(vm.error().message());
  return std::make_unique<HudVm>(std::move(*vm));
}

}  // namespace

App::App(config::Config config_in, input::Bindings bindings_in, audio::mixer::Mixer mixer_in,
         Seams::Clock::time_point started, std::function<Seams::Clock::time_point()> now)
    : config(std::move(config_in)),
      bindings(std::move(bindings_in)),
      mixer(std::move(mixer_in)),
      now_(std::move(now)),
      started_(started) {}

FrameLog::FrameLog() = default;
FrameLog::FrameLog(FrameLog&&) noexcept = default;
FrameLog& FrameLog::operator=(FrameLog&&) noexcept = default;
FrameLog::~FrameLog() = default;

// Defaulted here, where the connection and renderer headers are included: destroying their
// `unique_ptr` members needs the complete types.
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

App App::with_bindings(config::Config config, net::Connection connection,
                       std::unique_ptr<render::Renderer> renderer, input::Bindings bindings) {
  return with_seams(std::move(config), std::move(connection), std::move(renderer),
                    std::move(bindings), Seams{});
}

App App::with_seams(config::Config config, net::Connection connection,
                    std::unique_ptr<render::Renderer> renderer, input::Bindings bindings,
                    Seams seams) {
  // Must come before `config` and `renderer` are moved into the app below.
  prepare(*renderer, config);
  auto mixer = audio::mixer::Mixer::open(config.volumes);
  auto actions = input::Actions::engine();

  auto make_vm = seams.hud_vm ? std::move(seams.hud_vm) : decltype(seams.hud_vm)(&new_hud_vm);
  auto vm = make_vm(kHudLimits);
  // Not fatal: the session goes on with `hud_vm` left unset.
  if (!vm) {
    log::warn(kTarget, "no HUD script runtime; pushed HUDs will not run", {{"err", vm.error()}});
  }

  if (!seams.now) seams.now = &Seams::Clock::now;
  // Read before `seams.now` is moved away, and from the same clock, so that session time counts
  // from this moment.
  const auto started = seams.now();
  App app(std::move(config), std::move(bindings), std::move(mixer), started, std::move(seams.now));
  app.connection = std::make_unique<net::Connection>(std::move(connection));
  app.renderer = std::move(renderer);
  app.actions = std::move(actions);
  if (vm) app.hud_vm = std::move(*vm);
  // Reads `app.config`, since the parameter has been moved from by now.
  app.view_distance = in_range(app.config.view_distance, kMaxViewDistance);
  app.vertical_view_distance =
      in_range(app.config.vertical_view_distance, kMaxVerticalViewDistance);
  app.fov = app.config.fov_degrees * kRadiansPerDegree;
  return app;
}

// A warning's text often carries the server's words (a notice, a disconnect reason, a view
// or mod name): escaped and cut in the log, so that a server can neither forge its lines
// nor flood it.
void App::warn(std::string text) {
  log::warn(kTarget, log::escape_control_capped(text, kMaxWarnDetail));
  show_notice(std::move(text));
}

// The detail goes to the log only; the player's notice shows just `text`.
void App::warn(std::string text, std::string_view detail) {
  const auto cut = orrvik_core::utf8_cut(detail, kMaxWarnDetail);
  log::warn(kTarget, log::escape_control_capped(text, kMaxWarnDetail),
            {{"detail", detail.substr(0, cut)}});
  show_notice(std::move(text));
}

// Both lists change together, so index i in one belongs to index i in the other. When full, the
// oldest entry makes room for the new one.
void App::show_notice(std::string text) {
  if (notices.size() >= kMaxNotices) {
    notices.erase(notices.begin());
    notice_times.erase(notice_times.begin());
  }
  notices.push_back(std::move(text));
  notice_times.push_back(session_time());
}

// Times are appended in order, so the scan stops at the first notice still young enough. One aged
// exactly `kNoticeLife` stays.
void App::expire_notices() {
  const Duration now = session_time();
  std::size_t gone = 0;
  while (gone < notice_times.size() && gone < notices.size() &&
         now - notice_times[gone] > kNoticeLife) {
    ++gone;
  }
  notices.erase(notices.begin(), notices.begin() + static_cast<std::ptrdiff_t>(gone));
  notice_times.erase(notice_times.begin(), notice_times.begin() + static_cast<std::ptrdiff_t>(gone));
}

// Consumes the session. The connection is shut down first, then the scene, pictures and fonts are
// cleared before the renderer passes to the caller, which may receive a null one if none was held.
Left App::leave() && {
  // Everything not handed back is dropped on return, trace files flushed.
  App ending = std::move(*this);
  if (ending.connection) std::move(*ending.connection).shutdown();
  ending.connection.reset();
  if (ending.renderer) render::clear_scene(*ending.renderer);
  ending.pictures.clear();
  ending.fonts.clear();
  return Left{std::move(ending.renderer), std::move(ending.bindings), std::move(ending.config)};
}

// Hands nothing back: the renderer and the rest are destroyed with the local when this returns.
void App::shutdown() && {
  App ending = std::move(*this);
  if (ending.connection) std::move(*ending.connection).shutdown();
}

Duration App::session_time() const {
  return std::chrono::duration_cast<Duration>(time_between(started_, now_()));
}

}  // namespace client::app
