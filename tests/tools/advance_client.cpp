// A headless in-world session for the end-to-end test of the movement inputs: joins a
// running server, then runs frames at a fixed rate in real time (the session's clock is
// stepped with them) walking forward, and reports how many inputs a second the server
// applied and whether the input counter was ever reset:
//   advance_client ADDR DATA_DIR SEED FPS SECONDS
// Prints "applied_per_second=R resets=N stalled=S late_ms=L server_gap_ms=G sent=M frames=F".
// Exits 0 when the session stayed open throughout, else 1. A reset right after this process
// or the server was kept from running for longer than the counter's lead (a loaded machine)
// is what the counter is meant to do, so it is counted apart as `stalled`; `late_ms` is the
// worst delay of a frame behind its time, `server_gap_ms` the longest wait for the server's
// tick to move on.
//   advance_client ADDR DATA_DIR SEED sky
// joins, waits up to 10 s for the server to withdraw the sky keys, then presses the time
// keys (one step forward, two back, as the key handler does) without reading the network
// in between, and prints "wind_sky=W wound=U before=T after=T'" with the local time of day
// before and after.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/tools/seed.h"

namespace {

using namespace std::chrono_literals;
namespace net = client::net;
namespace app = client::app;
using Clock = std::chrono::steady_clock;

using orrvik_tools::parse_seed;

int fail(const std::string& why) {
  std::fprintf(stderr, "advance_client: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sky = argc == 5 && std::string_view(argv[4]) == "sky";
  if (argc != 6 && !sky) {
    std::fprintf(stderr,
                 "usage: advance_client ADDR DATA_DIR SEED FPS SECONDS\n"
                 "       advance_client ADDR DATA_DIR SEED sky\n");
    return 2;
  }
  const auto address = net::quic::SocketAddr::parse(argv[1]);
  const auto seed = parse_seed(argv[3]);
  const int fps = sky ? 1 : std::atoi(argv[4]);
  const int seconds = sky ? 1 : std::atoi(argv[5]);
  if (!address || !seed || fps <= 0 || seconds <= 0) return fail("bad arguments");
  const std::filesystem::path data = argv[2];
  auto cache = client::cache::ContentCache::open(data / "content");
  if (!cache) return fail(cache.error().message());
  auto connection = net::Connection::open_impaired(
      *address, orrvik_core::identity::Identity::from_seed(*seed), fmt::format("walker{}", fps),
      std::move(*cache), data / "known-hosts", {});
  if (!connection) return fail(connection.error().message());

  // The session's clock is the frame clock: it moves one frame time each frame.
  Clock::time_point now = Clock::now();
  app::Seams seams;
  seams.now = [&now] { return now; };
  seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<app::HudVm>, std::string> {
    return std::unexpected("not needed here");
  };
  app::App session = app::App::with_seams({}, std::move(*connection),
                                          std::make_unique<client::render::NullRenderer>(),
                                          client::input::Bindings{}, std::move(seams));

  const auto give_up = Clock::now() + 30s;
  while (!session.joined || !session.predictor) {
    if (!session.pump_network()) return fail("closed before joining");
    if (Clock::now() > give_up) return fail("not joined in time");
    std::this_thread::sleep_for(5ms);
    now = Clock::now();
  }

  if (sky) {
    // The mod withdraws the keys once the player has joined: its message follows the join's.
    const auto until = Clock::now() + 10s;
    while (session.abilities.wind_sky && Clock::now() < until) {
      if (!session.pump_network()) return fail("closed while waiting for the abilities");
      std::this_thread::sleep_for(5ms);
      now = Clock::now();
    }
    const float before = session.sky.time();
    session.nudge_time(0.05f);
    session.nudge_time(-0.05f);
    session.nudge_time(-0.05f);
    std::printf("wind_sky=%d wound=%d before=%.4f after=%.4f\n",
                session.abilities.wind_sky ? 1 : 0, session.sky_wound ? 1 : 0, before,
                session.sky.time());
    std::move(session).shutdown();
    return 0;
  }

  const float dt = 1.0f / static_cast<float>(fps);
  const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dt));
  const int frames = fps * seconds;
  // The first second settles the counter against the server's ticks; the rate is measured
  // over the rest.
  const int settle = fps;
  std::optional<std::uint64_t> first_confirmed;
  std::uint64_t last_confirmed = 0;
  Clock::time_point first_at{};
  Clock::time_point last_at{};
  int resets = 0;
  int stalled = 0;
  // The counter runs 4 inputs (200 ms) ahead; a frame this late may find it behind.
  constexpr auto kStall = 150ms;
  Clock::duration worst_late{};
  Clock::time_point last_advanced = Clock::now();
  // When the server's tick last moved on, and the longest it has stood still.
  Clock::time_point tick_moved = Clock::now();
  Clock::duration worst_gap{};
  std::uint64_t sent = 0;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    now = start + frame * i;
    std::this_thread::sleep_until(now);
    const std::uint64_t before = session.input_seq;
    const std::uint64_t tick_before = session.server_tick;
    if (!session.pump_network()) return fail(fmt::format("closed at frame {}", i));
    const std::uint64_t after = session.input_seq;
    // A server kept from running sends no player state, then the ticks it caught up at once.
    Clock::duration gap{};
    if (session.server_tick != tick_before) {
      gap = Clock::now() - tick_moved;
      worst_gap = std::max(worst_gap, gap);
      tick_moved = Clock::now();
    }
    // How long the session went without advancing, asleep or reading its stream, beyond
    // the frame time it was due to wait anyway.
    const Clock::duration late = Clock::now() - last_advanced - frame;
    worst_late = std::max(worst_late, late);
    // The counter falls back only when it ran too far ahead, and jumps on by more than a
    // catch-up only when it fell too far behind: both are resets. The first player state
    // sets the counter against the server's tick for the first time (it starts at the join's
    // tick, and at a high frame rate no input may have left before the state arrives); that
    // is not a reset.
    const bool first_state = tick_before == 0 && session.server_tick != 0;
    if (!first_state && (after < before || after > before + 4)) {
      const bool stall = late > kStall || gap > kStall;
      if (stall)
        ++stalled;
      else
        ++resets;
      std::fprintf(stderr,
                   "advance_client: frame %d: counter %llu -> %llu, server tick %llu -> %llu, "
                   "late %lld ms, server still %lld ms%s\n",
                   i, static_cast<unsigned long long>(before),
                   static_cast<unsigned long long>(after),
                   static_cast<unsigned long long>(tick_before),
                   static_cast<unsigned long long>(session.server_tick),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(late).count()),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()),
                   stall ? " (a stall)" : "");
    }

    client::camera::Controls controls;
    controls.movement = {1, 0, 0};
    controls.look = {(i / fps) % 2 == 0 ? 20.0f : -20.0f, 0};
    session.advance(controls, dt);
    sent += session.input_seq - after;
    last_advanced = Clock::now();

    if (i >= settle) {
      if (!first_confirmed) {
        first_confirmed = session.server_tick;
        first_at = Clock::now();
      }
      last_confirmed = session.server_tick;
      last_at = Clock::now();
    }
  }
  const double span = std::chrono::duration<double>(last_at - first_at).count();
  const double rate =
      span > 0 ? static_cast<double>(last_confirmed - first_confirmed.value_or(0)) / span : 0;
  const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst_late).count();
  const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst_gap).count();
  std::printf(
      "applied_per_second=%.2f resets=%d stalled=%d late_ms=%lld server_gap_ms=%lld sent=%llu "
      "frames=%d\n",
      rate, resets, stalled, static_cast<long long>(late_ms), static_cast<long long>(gap_ms),
      static_cast<unsigned long long>(sent), frames);
  std::move(session).shutdown();
  return 0;
}
