// The client program's window on a real X display (Xvfb and Mesa's llvmpipe), driven in
// this process through `client::run_with` and the window handler, with the embedded engine
// of a local world on 127.0.0.1 and the example mods:
//  - from start-up to the first presented world frame, with a fresh data folder (a new
//    world, an empty content cache) and with the folder of an earlier start;
//  - from the front menu's open action to the first presented world frame, warm cache;
//  - the world frame's phases over a run of frames, read back from the frame log
//    (ORRVIK_TRACE_FRAMES): the median of dt (capped) and of each phase, as counters.
// Without an X display every benchmark reports itself skipped and measures nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/front/front.h"
#include "client/platform/sdl.h"
#include "client/shell/frame.h"
#include "client/shell/handler.h"
#include "client/shell/open.h"
#include "client/shell/run.h"

namespace bench_client_frame {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// The longest a run waits for what it measures before it gives up.
constexpr auto kPatience = std::chrono::seconds(300);

bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

/// A scratch folder for the whole program: the working folder (where `client.toml` and
/// `bindings.toml` are read and written), a copy of the example mods and the data folders.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "orrvik-bench-frame-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::error_code ec;
    fs::copy(fs::path(ORRVIK_EXAMPLES) / "mods", root_ / "mods", fs::copy_options::recursive, ec);
    if (ec || ::chdir(root_.c_str()) != 0) root_.clear();
  }
  ~Scratch() {
    if (root_.empty()) return;
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return !root_.empty(); }
  const fs::path& root() const { return root_; }

  /// Writes the settings of the next start: the front menu or a direct join of the
  /// embedded engine's world "world" in `data`.
  void settings(const fs::path& data, bool menu) const {
    std::ofstream out(root_ / "client.toml", std::ios::trunc);
    out << "menu = " << (menu ? "true" : "false") << "\n"
        << "server = \"embedded\"\n"
        << "world_path = \"" << (data / "world").string() << "\"\n"
        << "mods_path = \"" << (root_ / "mods").string() << "\"\n"
        << "data_path = \"" << data.string() << "\"\n"
        << "view_distance = " << orrvik_bench::smoke_sized(4, 2) << "\n"
        << "vertical_view_distance = " << orrvik_bench::smoke_sized(4, 2) << "\n";
  }

 private:
  fs::path root_;
};

Scratch& scratch() {
  static Scratch made;
  return made;
}

/// The in-world session shown in the window, if any.
client::app::App* world_of(client::Client& client) {
  if (!client.surface) return nullptr;
  auto* session = std::get_if<std::unique_ptr<client::app::App>>(&client.surface->stage);
  return session != nullptr ? session->get() : nullptr;
}

/// The player is placed and the session holds chunks: the content has arrived.
bool in_view(const client::app::App* session) {
  return session != nullptr && session->joined && !session->chunks.chunks().empty();
}

bool on_front(client::Client& client) {
  return client.surface &&
         std::holds_alternative<std::unique_ptr<client::front::Front>>(client.surface->stage);
}

/// The window handler with a look after every redraw: `after_frame` sees the client once
/// its frame is drawn and answers whether the loop goes on. A run past `kPatience` ends
/// the loop with `timed_out` set.
class Probe final : public client::platform::EventHandler {
 public:
  Probe(client::Client& client, client::platform::Platform& platform,
        std::function<bool(client::Client&)> after_frame)
      : client_(client), inner_(client, platform), after_frame_(std::move(after_frame)) {}

  void resumed(client::platform::EventLoop& loop) override {
    inner_.resumed(loop);
    if (client_.surface && !window_at) window_at = Clock::now();
  }
  void window_event(client::platform::EventLoop& loop,
                    const client::platform::WindowEvent& event) override {
    inner_.window_event(loop, event);
    if (!std::holds_alternative<client::platform::event::RedrawRequested>(event.kind)) return;
    if (!client_.surface) return;
    if (!after_frame_(client_)) {
      loop.exit();
    } else if (Clock::now() - began_ > kPatience) {
      timed_out = true;
      loop.exit();
    }
  }
  void device_event(client::platform::EventLoop& loop,
                    const client::platform::MouseMotion& motion) override {
    inner_.device_event(loop, motion);
  }
  void about_to_wait(client::platform::EventLoop& loop) override { inner_.about_to_wait(loop); }
  void exiting(client::platform::EventLoop& loop) override { inner_.exiting(loop); }

  std::optional<Clock::time_point> window_at;
  bool timed_out = false;

 private:
  client::Client& client_;
  client::WindowHandler inner_;
  std::function<bool(client::Client&)> after_frame_;
  Clock::time_point began_ = Clock::now();
};

/// What one run of the program in this process came to.
struct Run {
  std::optional<std::string> failure;  // why it did not measure
  std::optional<Clock::time_point> window_at;
};

/// `client::run_with` the real engine, connection and SDL window, with `after_frame`
/// looking at every drawn frame until it answers false.
Run run_client(std::function<bool(client::Client&)> after_frame) {
  Run run;
  bool timed_out = false;
  client::RunSeams seams{
      .start_local_world = [](const client::LocalWorld& world)
          -> std::expected<orrvik_server::handle::ServerHandle, orrvik_core::ErrorSource> {
        return client::start_local_world(world.world, world.mods, world.data_dir,
                                         world.distances.view, world.distances.vertical,
                                         world.enabled_mods, world.player, world.open_to_network,
                                         world.seed, world.world_options);
      },
      .connect = client::connect_directly,
      .event_loop = [&](client::Client& client) -> std::expected<void, orrvik_core::ErrorSource> {
        auto loop = client::platform::SdlEventLoop::create();
        if (!loop) return std::unexpected(std::make_shared<orrvik_core::TextError>(loop.error()));
        client::platform::SdlPlatform sdl;
        Probe probe(client, sdl, std::move(after_frame));
        loop->run(probe);
        run.window_at = probe.window_at;
        timed_out = probe.timed_out;
        return {};
      },
  };
  auto ran = client::run_with(seams);
  if (!ran) {
    run.failure = ran.error()->message();
  } else if (timed_out) {
    run.failure = "nothing to measure within the time allowed";
  }
  return run;
}

bool skipped_without_display(benchmark::State& state) {
  if (has_display() && scratch().ok()) return false;
  // A plain skip: the smoke run on a machine without a display passes.
  state.SetLabel(has_display() ? "skipped: no scratch folder" : "skipped: no X display");
  for (auto _ : state) state.SetIterationTime(0);
  return true;
}

/// Start-up to the first presented world frame of a direct join: the engine started, the
/// connection made, the window opened and one world frame shown. Argument 0 starts each
/// time from a fresh data folder (a new world, an empty content cache); 1 from the folder
/// an earlier start left (the world on disk, the content cached). Counters: the window
/// opening, the player placed and the first chunk held, in ms after the start.
void BM_StartToFirstWorldFrame(benchmark::State& state) {
  if (skipped_without_display(state)) return;
  const bool warm = state.range(0) == 1;
  const fs::path data = scratch().root() / (warm ? "start-warm" : "start-cold");
  // A smoke run stops at the first frame; a measuring one also waits for the world.
  const bool whole = !orrvik_bench::smoke();
  std::error_code ec;
  fs::remove_all(data, ec);
  scratch().settings(data, false);
  if (warm) {
    // The earlier start whose folder every measured one reuses.
    if (auto first = run_client([](client::Client& c) { return !in_view(world_of(c)); });
        first.failure) {
      return state.SkipWithError(first.failure->c_str());
    }
  }

  double window_ms = 0;
  double joined_ms = 0;
  double chunks_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    if (!warm) fs::remove_all(data, ec);
    const auto start = Clock::now();
    std::optional<Clock::time_point> first_frame;
    std::optional<Clock::time_point> joined;
    std::optional<Clock::time_point> chunks;
    const Run run = run_client([&](client::Client& c) {
      const client::app::App* session = world_of(c);
      if (session == nullptr || session->frames_presented == 0) return true;
      const auto now = Clock::now();
      if (!first_frame) first_frame = now;
      if (!joined && session->joined) joined = now;
      if (!chunks && !session->chunks.chunks().empty()) chunks = now;
      return whole && !chunks;
    });
    if (run.failure || !first_frame) {
      return state.SkipWithError(run.failure.value_or("no world frame").c_str());
    }
    state.SetIterationTime(ms_between(start, *first_frame) / 1000.0);
    runs += 1;
    if (run.window_at) window_ms += ms_between(start, *run.window_at);
    if (joined) joined_ms += ms_between(start, *joined);
    if (chunks) chunks_ms += ms_between(start, *chunks);
  }
  state.counters["window_ms"] = window_ms / runs;
  if (whole) {
    state.counters["joined_ms"] = joined_ms / runs;
    state.counters["first_chunk_ms"] = chunks_ms / runs;
  }
  state.SetLabel(warm ? "existing world, warm cache" : "new world, empty cache");
}
BENCHMARK(BM_StartToFirstWorldFrame)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orrvik_bench::smoke_sized(5, 1));

/// From the front menu's open action on a local world to its first presented world frame,
/// the content cache warm: one window, the world opened once before measuring, then opened
/// and left again for each iteration as a player does from the menu. The open action is
/// carried out after a drawn front-menu frame, as the menu's own action would be.
void BM_MenuOpenToFirstWorldFrame(benchmark::State& state) {
  if (skipped_without_display(state)) return;
  const fs::path data = scratch().root() / "menu";
  std::error_code ec;
  fs::remove_all(data, ec);
  scratch().settings(data, true);

  const auto entry = [](const client::Client& c) {
    return client::launcher::Entry{.name = "bench",
                                   .kind = client::launcher::Local{.path = "worlds/bench"},
                                   .mods = c.catalogue.enabled(),
                                   .settings = {},
                                   .last_played = client::launcher::now_seconds()};
  };
  bool warmed = false;     // the world was opened and filled the cache once
  bool measuring = false;  // an open is being timed
  bool failed = false;
  int front_seen = 0;  // redraws on the front menu since the last world
  Clock::time_point opened;
  std::optional<Clock::time_point> first_frame;
  std::optional<Clock::time_point> joined;
  double joined_ms = 0;
  double chunks_ms = 0;
  int runs = 0;
  const Run run = run_client([&](client::Client& c) {
    if (client::app::App* session = world_of(c)) {
      front_seen = 0;
      if (session->frames_presented == 0) return true;
      const auto now = Clock::now();
      if (!first_frame) {
        first_frame = now;
        if (measuring) state.SetIterationTime(ms_between(opened, now) / 1000.0);
      }
      if (!joined && session->joined) joined = now;
      // A smoke run leaves at the first frame once the cache is warm.
      if (!in_view(session) && !(warmed && orrvik_bench::smoke())) return true;
      if (measuring) {
        runs += 1;
        joined_ms += joined ? ms_between(opened, *joined) : 0;
        chunks_ms += in_view(session) ? ms_between(opened, now) : 0;
      }
      measuring = false;
      warmed = true;
      session->leave_requested = true;  // the next frame shows the front menu again
      return true;
    }
    // The frame that leaves a world draws nothing: act after a drawn front-menu frame.
    if (!on_front(c) || ++front_seen < 2) return true;
    if (warmed && !state.KeepRunning()) return false;
    opened = Clock::now();
    first_frame.reset();
    joined.reset();
    measuring = warmed;
    client::carry_out(c, client::front::action::Play{entry(c)}, false);
    if (world_of(c) == nullptr) {
      failed = true;  // the menu shows why; nothing more to measure
      return false;
    }
    return true;
  });
  if (run.failure) return state.SkipWithError(run.failure->c_str());
  if (failed || !warmed) return state.SkipWithError("the world did not open from the menu");
  if (runs > 0 && !orrvik_bench::smoke()) {
    state.counters["joined_ms"] = joined_ms / runs;
    state.counters["first_chunk_ms"] = chunks_ms / runs;
  }
  state.SetLabel("existing world, warm cache");
}
BENCHMARK(BM_MenuOpenToFirstWorldFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orrvik_bench::smoke_sized(5, 1));

/// The frame log's rows as maps from column name to value.
std::vector<std::map<std::string, double>> read_frame_log(const fs::path& path) {
  std::vector<std::map<std::string, double>> rows;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return rows;
  std::vector<std::string> names;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::map<std::string, double> row;
    std::size_t at = 0;
    for (std::string field; std::getline(fields, field, ',') && at < names.size(); ++at) {
      row[names[at]] = std::strtod(field.c_str(), nullptr);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

/// The world frame's phases over N presented frames once the player is placed and holds
/// chunks, from the frame log the session writes: the medians of dt (capped at 0.1 s) and
/// of the network, remesh, advance, acquire, world, interface and present phases, in ms.
/// The iteration time is the median dt.
void BM_WorldFramePhases(benchmark::State& state) {
  if (skipped_without_display(state)) return;
  const auto frames = static_cast<std::uint64_t>(state.range(0));
  const fs::path data = scratch().root() / "phases";
  const fs::path log = scratch().root() / "frames.csv";
  std::error_code ec;
  fs::remove_all(data, ec);
  scratch().settings(data, false);
  ::setenv("ORRVIK_TRACE_FRAMES", log.c_str(), 1);

  for (auto _ : state) {
    std::optional<std::uint64_t> from_line;  // the log's line count when measuring began
    std::uint64_t shown = 0;
    const Run run = run_client([&](client::Client& c) {
      const client::app::App* session = world_of(c);
      if (session == nullptr || !session->frame_log) return true;
      if (!from_line) {
        // A smoke run needs no world in view.
        if (!in_view(session) && !orrvik_bench::smoke()) return true;
        from_line = session->frame_log->lines;
        shown = session->frames_presented;
        return true;
      }
      return session->frames_presented - shown < frames;
    });
    if (run.failure) {
      ::unsetenv("ORRVIK_TRACE_FRAMES");
      return state.SkipWithError(run.failure->c_str());
    }

    // The log is complete once the session is gone.
    std::map<std::string, std::vector<double>> columns;
    constexpr const char* kColumns[] = {"dt_ms",      "net_ms",   "remesh_ms", "advance_ms",
                                        "acquire_ms", "world_ms", "hud_ms",    "present_ms"};
    std::size_t chunks = 0;
    for (const auto& row : read_frame_log(log)) {
      if (row.at("frame") <= static_cast<double>(from_line.value_or(0)) || row.at("presented") != 1)
        continue;
      for (const char* name : kColumns) columns[name].push_back(row.at(name));
      chunks = static_cast<std::size_t>(row.at("chunks_held"));
    }
    if (columns["dt_ms"].empty()) {
      ::unsetenv("ORRVIK_TRACE_FRAMES");
      return state.SkipWithError("the frame log holds no measured frame");
    }
    for (const char* name : kColumns) state.counters[name] = median(columns[name]);
    state.counters["frames"] = static_cast<double>(columns["dt_ms"].size());
    state.counters["chunks_held"] = static_cast<double>(chunks);
    state.SetIterationTime(median(columns["dt_ms"]) / 1000.0);
  }
  ::unsetenv("ORRVIK_TRACE_FRAMES");
}
BENCHMARK(BM_WorldFramePhases)
    ->Arg(orrvik_bench::smoke_sized(300, 3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace bench_client_frame
