// Digging, punching and placing requests: the player's dig, place, off-hand and tool inputs
// become commands to the server, which decides every world change. The session keeps only
// the dig target, the pause after a break, the punch cooldown and the arm swing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/net/events.h"

namespace client::app {
namespace {
// Named, so that in a batched build these helpers meet no other file's; the members below
// bring them in with a local using-directive.
namespace requests {

using namespace std::chrono_literals;
using orrvik_core::SubNodePos;

/// A held dig renews the swing this often; a place press starts one unless one is younger.
constexpr Duration kSwingRenewal = 250ms;
/// Least time between two punches.
constexpr Duration kPunchCooldown = 400ms;
/// No new dig starts this long after a block broke and the view moved on.
constexpr Duration kBreakPause = 200ms;
/// Highest hotbar slot the wire's u16 can name.
constexpr std::size_t kMaxWireSlot = std::numeric_limits<std::uint16_t>::max();

/// Sends `command` unless the session has let go of its connection.
void send_request(App& app, net::Command command) {
  if (app.connection) app.connection->send(std::move(command));
}

/// Starts the arm swing, or restarts it when the current one began at least 250 ms ago.
void renew_swing(App& app, Duration now) {
  if (!app.swing_started ||
      (now >= *app.swing_started && now - *app.swing_started >= kSwingRenewal)) {
    app.swing_started = now;
  }
}

/// The world cell of the looked-at cell (`hit.cell` moved by `step` along the normal).
SubNodePos hit_cell(const App& app, const Hit& hit, std::int32_t step) {
  const std::array<std::int32_t, 3> local{hit.cell[0] + step * hit.normal[0],
                                          hit.cell[1] + step * hit.normal[1],
                                          hit.cell[2] + step * hit.normal[2]};
  return world_cell(app.predictor->chunk, local);
}

/// Where the ray enters the box [lo, hi] (cells) and leaves it, as distances along `d`.
std::pair<float, float> ray_box_span(const orrvik_core::phys::Vec3& eye,
                                     const orrvik_core::phys::Vec3& d,
                                     const std::array<float, 3>& lo,
                                     const std::array<float, 3>& hi) {
  float t_min = 0.0f;
  float t_max = std::numeric_limits<float>::infinity();
  for (std::size_t a = 0; a < 3; ++a) {
    const float inverse = 1.0f / d[a];
    const float t1 = (lo[a] - eye[a]) * inverse;
    const float t2 = (hi[a] - eye[a]) * inverse;
    t_min = std::max(t_min, std::min(t1, t2));
    t_max = std::min(t_max, std::max(t1, t2));
  }
  return {t_min, t_max};
}

}  // namespace requests
}  // namespace

std::optional<std::uint64_t> App::punch_target() const {
  using namespace requests;
  if (!predictor) return std::nullopt;
  const orrvik_core::phys::Vec3 eye = eye_of(*predictor, yaw);
  const orrvik_core::phys::Vec3 d = view_direction(yaw, pitch);
  const Duration t = session_time();

  float block_distance = kReach;
  if (const std::optional<Hit> hit = looking_at()) {
    float squared = 0.0f;
    for (std::size_t a = 0; a < 3; ++a) {
      const float along = static_cast<float>(hit->cell[a]) - eye[a];
      squared += along * along;
    }
    block_distance = std::sqrt(squared);
  }

  std::optional<std::uint64_t> best;
  float best_t = 0.0f;
  for (const auto& [id, entity] : entities.all()) {
    if (!entity.size) continue;
    const std::optional<entities::Pose> pose = entity.pose(t);
    if (!pose) continue;
    const std::array<std::int64_t, 3> chunk_delta{std::int64_t{pose->chunk.x} - predictor->chunk.x,
                                                  std::int64_t{pose->chunk.y} - predictor->chunk.y,
                                                  std::int64_t{pose->chunk.z} - predictor->chunk.z};
    std::array<float, 3> at{};
    for (std::size_t a = 0; a < 3; ++a) {
      at[a] = static_cast<float>(chunk_delta[a] * 48) + pose->position[a];
    }
    const auto [width, height] = *entity.size;
    // A position or box the server garbled is aimed at by nothing.
    if (!std::isfinite(at[0]) || !std::isfinite(at[1]) || !std::isfinite(at[2]) ||
        !std::isfinite(width) || !std::isfinite(height)) {
      continue;
    }
    const std::array<float, 3> lo{at[0] - width / 2, at[1], at[2] - width / 2};
    const std::array<float, 3> hi{at[0] + width / 2, at[1] + height, at[2] + width / 2};
    const auto [t_min, t_max] = ray_box_span(eye, d, lo, hi);
    if (!(t_max >= t_min && t_min <= kReach && t_min <= block_distance)) continue;
    if (!best || t_min < best_t) {
      best = id;
      best_t = t_min;
    }
  }
  return best;
}

void App::dig() {
  using namespace requests;
  renew_swing(*this, session_time());
  const std::optional<std::uint64_t> target = punch_target();
  const Duration t = session_time();

  if (target) {
    // Every frame on an entity cancels any block dig; a punch goes out at most every 400 ms.
    if (t < last_punch || t - last_punch < kPunchCooldown) {
      stop_digging();
      return;
    }
    last_punch = t;
    send_request(*this, net::Command::Punch{*target});
    stop_digging();
    return;
  }

  if (dig_paused_until) {
    if (t < *dig_paused_until) return;
    dig_paused_until.reset();
  }

  if (dig_target && !block_has_material(*dig_target)) {
    const orrvik_core::BlockPos broken = dig_target->block();
    dig_target.reset();
    const std::optional<Hit> hit = looking_at();
    if (hit && predictor && hit_cell(*this, *hit, 0).block() != broken) {
      // The view has moved on to another block: pause, so one long press does not dig
      // through everything it sweeps over.
      dig_paused_until = t + kBreakPause;
      stop_digging();
      return;
    }
  }

  const std::optional<SubNodePos> next = held_dig_target();
  if (!next) return;
  dig_target = next;
  send_request(*this, net::Command::Dig{next});
}

void App::stop_digging() {
  using namespace requests;
  dig_progress.reset();
  dig_target.reset();
  send_request(*this, net::Command::Dig{std::nullopt});
}

void App::place() {
  using namespace requests;
  renew_swing(*this, session_time());
  const std::optional<orrvik_core::proto::StackDef>* held =
      selected_slot < hotbar.size() && hotbar[selected_slot] ? &hotbar[selected_slot] : nullptr;

  if (held == nullptr || icon_art.items.contains((*held)->material)) {
    const std::optional<Hit> hit = looking_at();
    std::optional<orrvik_core::SubNodePos> cell;
    if (hit && predictor) cell = hit_cell(*this, *hit, 0);
    send_request(*this, net::Command::Use{cell});
    return;
  }

  const std::optional<Hit> hit = looking_at();
  if (!hit || !predictor) return;
  const orrvik_core::proto::StackDef& stack = **held;
  send_request(*this, net::Command::Place{
                          .at = hit_cell(*this, *hit, 1),
                          .material = stack.material,
                          .shape = stack.shape,
                          .face = {static_cast<std::int8_t>(hit->normal[0]),
                                   static_cast<std::int8_t>(hit->normal[1]),
                                   static_cast<std::int8_t>(hit->normal[2])},
                          .detail = stack.detail,
                          .cells = stack.cells,
                      });
}

void App::swap_offhand() {
  using namespace requests;
  if (selected_slot > kMaxWireSlot) return;
  send_request(*this, net::Command::SwapOffhand{static_cast<std::uint16_t>(selected_slot)});
}

void App::send_held_tool() {
  using namespace requests;
  std::optional<std::string> tool;
  if (held_tool < tools.size()) tool = tools[held_tool].id;
  send_request(*this, net::Command::SelectTool{std::move(tool)});
}

}  // namespace client::app
