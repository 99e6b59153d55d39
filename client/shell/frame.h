// One frame of the client: on the front menu it clears the window, runs the menu, saves
// what the menu changed and carries out its action; in a world it keeps the embedded
// engine's pause flag and the cursor in step with the menus, lets the session take in
// the network, sound, movement and digging, renders the world, draws the interface over
// it, saves changed settings and bindings, presents and logs the phases' timings.
// Its answer tells the window handler whether the program goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "client/camera/camera.h"
#include "client/front/front.h"
#include "client/platform/window.h"
#include "client/shell/client.h"
#include "client/shell/open.h"
#include "core/base/error.h"

namespace client {

/// What asking the surface for a frame means for this frame.
enum class FrameStart { Draw, Skip, End };

/// The text of the error that ends the program when the surface gives no frame.
inline constexpr std::string_view kSurfaceRejected = "the surface rejected a frame request";

/// Asks `surface` for its next frame: a frame (suboptimal too) is drawn; a time-out or an
/// occluded window skips; an outdated or lost surface is configured again with `config`
/// and skips; anything else stores `kSurfaceRejected` in `fatal` and ends.
FrameStart start_frame(platform::GpuSurface& surface, const platform::SurfaceConfig& config,
                       orrvik_core::ErrorSource& fatal);

/// The longest step a frame hands the session, in seconds.
inline constexpr float kMaxFrameStep = 0.1f;

/// Seconds from `last` to `now`, at most `kMaxFrameStep`; 0 when the clock went back.
float frame_step(std::chrono::steady_clock::time_point last,
                 std::chrono::steady_clock::time_point now);

/// What the held inputs give the session this frame.
struct FrameInput {
  LookDelta look;                      // the gathered look motion
  float movement[2] = {0, 0};          // forward − back, right − left
  float vertical = 0;                  // jump − sneak
  Teleport teleport = Teleport::None;  // the pending debug teleport
  bool sprint = false;
  bool sneak = false;
  bool jump = false;
  bool fly = false;  // set by the session from its flying flag
};

/// The frame input of the client's held state; the look motion and the teleport request
/// are taken (set back to zero and none).
FrameInput take_frame_input(Client& client);

/// The session's controls of a frame input (the teleport as home or far, if any).
camera::Controls controls_of(const FrameInput& input);

/// Logs `text` at WARN with the error in field `err` when `saved` failed.
void warn_unsaved(const std::expected<void, std::string>& saved, std::string_view text);
template <class E>
void warn_unsaved(const std::expected<void, E>& saved, std::string_view text) {
  if (saved) return warn_unsaved(std::expected<void, std::string>{}, text);
  warn_unsaved(
      std::expected<void, std::string>(std::unexpect, orrvik_core::error_chain_line(saved.error())),
      text);
}

/// Carries out the front menu's `action`; false only for quit. `open_to_network` is the
/// menu's choice for local worlds.
bool carry_out(Client& client, front::Action action, bool open_to_network,
               const OpenSeams& seams = {});

/// A new front menu over copies of the client's list and catalogue, with the program's one
/// update service (made at the first menu).
std::unique_ptr<front::Front> make_front(Client& client);

/// After a front-menu frame, in this order: saves the settings when they changed, stores
/// and saves a world's answered settings, takes and saves the menu's catalogue, then
/// carries out the action. False only for quit.
bool apply_front_slots(Client& client, FrontSlots slots, bool open_to_network,
                       const OpenSeams& seams = {});

/// Draws one frame (see the file comment); false ends the event loop: no window, a surface
/// that rejected the frame (`fatal_error` says so), a connection that ended (`fatal_error`
/// holds its closing sentence) or the front menu's quit.
bool frame(Client& client);

}  // namespace client
