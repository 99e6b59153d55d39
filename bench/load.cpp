// The load program: one engine in this process with the example mods on a fresh world,
// and N bot players (each with its own key) joining it over loopback QUIC; for a given
// time each walks, digs the ground near it and places what it dug, while beside them
// players join and leave without a pause (the churn). Reported per N (10, 50, 200): the
// tick duration's median and 99th percentile over the loaded time, the ticks run and
// dropped, the chunks the bots received, how many bots joined, and the churn's visits
// served per second, those not answered within 5 s and the slowest one.
// ORRVIK_LOAD_SECONDS sets the loaded time (default 60).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "server/handle/server_handle.h"
#include "net/runtime/runtime.h"
#include "server/serve_main.h"
#include "tests/server/support/bot.h"
#include "tests/server/support/roam.h"
#include "tests/server/support/visit.h"

namespace {

using namespace std::chrono_literals;
using orrvik_server::testing::Bot;
using orrvik_server::testing::RoamCounts;
using orrvik_server::testing::VisitEnd;
using Clock = std::chrono::steady_clock;
namespace handle = orrvik_server::handle;

std::chrono::seconds load_time() {
  const char* text = std::getenv("ORRVIK_LOAD_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

/// Visitors of the churn running at once, and how long one waits for an answer before
/// it counts as not answered.
constexpr std::uint32_t kChurnLanes = 2;
constexpr auto kVisitLimit = 5s;

/// A key seed told apart by `number` and `kind` (steady bots and each churn lane).
std::array<std::uint8_t, 32> bot_seed(std::uint32_t number, std::uint8_t kind) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(number >> (8 * i));
  seed[31] = kind;
  return seed;
}

/// A scratch world directory, removed again with everything in it.
class ScratchWorld {
 public:
  ScratchWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orrvik-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchWorld(const ScratchWorld&) = delete;
  ScratchWorld& operator=(const ScratchWorld&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// One bot: joins, then plays (see `roam`) until `done` or until the server closes the
/// connection.
void play(orrvik_server::runtime::Runtime& runtime, const orrvik_server::SocketAddr& addr,
          const orrvik_server::Fingerprint& pinned, std::uint32_t number,
          const std::atomic<bool>& done, RoamCounts& counts, std::atomic<std::uint64_t>& joined) {
  const auto server = orrvik_server::transport::quic::SocketAddr::parse(addr.text());
  if (!server) return;
  try {
    Bot bot(runtime, *server, pinned);
    if (!bot.join(orrvik_core::identity::Identity::from_seed(bot_seed(number, 0x5a)),
                  "bot" + std::to_string(number)))
      return;
    joined.fetch_add(1);
    (void)orrvik_server::testing::roam(bot, number, done, counts);
  } catch (const std::exception&) {
    // A bot that could not connect simply does not count as joined.
  }
}

/// What the visitors of the churn saw.
struct Churn {
  std::atomic<std::uint64_t> served{0};      // joined or refused in time
  std::atomic<std::uint64_t> unanswered{0};  // an answer did not come in time, or it broke
  std::atomic<std::int64_t> slowest_us{0};
};

/// Players joining and leaving without a pause beside the steady ones: each visit is a
/// fresh key's connection through JoinWorld, then Disconnect.
void churn(orrvik_server::runtime::Runtime& runtime, const orrvik_server::SocketAddr& addr,
           const orrvik_server::Fingerprint& pinned, std::uint32_t lane,
           const std::atomic<bool>& done, Churn& seen) {
  const auto server = orrvik_server::transport::quic::SocketAddr::parse(addr.text());
  if (!server) return;
  for (std::uint32_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
    const auto visit = orrvik_server::testing::visit(
        runtime, *server, pinned,
        orrvik_core::identity::Identity::from_seed(bot_seed(n, static_cast<std::uint8_t>(lane))),
        "visitor" + std::to_string(lane) + "x" + std::to_string(n), false, kVisitLimit);
    if (visit.end == VisitEnd::Failed) {
      // Ended by the engine stopping after the loaded time: not a miss.
      if (done.load()) break;
      seen.unanswered.fetch_add(1);
      std::fprintf(stderr, "a visit was not answered: %s\n", visit.detail.c_str());
    } else {
      seen.served.fetch_add(1);
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(visit.took).count();
    std::int64_t before = seen.slowest_us.load();
    while (us > before && !seen.slowest_us.compare_exchange_weak(before, us)) {
    }
  }
}

/// The tick durations (microseconds) from index `from` on, sorted.
std::vector<std::uint32_t> ticks_since(const orrvik_server::sim::Control& control,
                                       std::size_t from) {
  std::vector<std::uint32_t> out;
  {
    auto micros = control->tick_micros.lock();
    if (micros && from < (*micros)->size())
      out.assign((*micros)->begin() + static_cast<std::ptrdiff_t>(from), (*micros)->end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double percentile_ms(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index] / 1000.0;
}

void Load(benchmark::State& state) {
  const auto players = static_cast<std::uint32_t>(state.range(0));
  const auto loaded = load_time();
  for (auto _ : state) {
    ScratchWorld world;
    orrvik_server::config::Config config;
    config.bind_addr = orrvik_server::SocketAddr::v4({127, 0, 0, 1}, 0);
    config.world_path = world.path();
    config.mods_path = std::filesystem::path(ORRVIK_EXAMPLES) / "mods";
    config.max_players = players + kChurnLanes + 8;
    config.seed = 20261214;
    const auto settings = server::settings_from(config);
    auto engine = handle::ServerHandle::start(settings);
    if (!engine) {
      state.SkipWithError(("the engine did not start: " + engine.error().message()).c_str());
      return;
    }
    auto client_runtime = orrvik_server::runtime::Runtime::start("load-bots", 4);
    if (!client_runtime) {
      state.SkipWithError("the bots' runtime did not start");
      return;
    }

    RoamCounts counts;
    std::atomic<std::uint64_t> joined = 0;
    Churn churned;
    std::atomic<bool> done = false;
    std::vector<std::thread> bots;
    bots.reserve(players + kChurnLanes);
    for (std::uint32_t i = 0; i < players; ++i)
      bots.emplace_back(play, std::ref(*client_runtime), engine->local_addr(),
                        engine->fingerprint(), i, std::cref(done), std::ref(counts),
                        std::ref(joined));
    for (std::uint32_t lane = 0; lane < kChurnLanes; ++lane)
      bots.emplace_back(churn, std::ref(*client_runtime), engine->local_addr(),
                        engine->fingerprint(), lane, std::cref(done), std::ref(churned));

    const auto& control = engine->control();
    const std::size_t first_tick = [&] {
      auto micros = control->tick_micros.lock();
      return micros ? (*micros)->size() : 0;
    }();
    const auto ticks_before = control->ticks.load();
    const auto dropped_before = control->dropped_ticks.load();
    const auto started = Clock::now();
    std::this_thread::sleep_for(loaded);
    done = true;
    const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const auto ticks = ticks_since(control, first_tick);
    const auto ran = control->ticks.load() - ticks_before;
    const auto dropped = control->dropped_ticks.load() - dropped_before;

    // Closing the endpoint ends every bot's read.
    const bool clean = handle::ServerHandle::stop(std::move(*engine));
    for (auto& bot : bots) bot.join();
    state.SetIterationTime(elapsed);
    state.counters["tick_p50_ms"] = percentile_ms(ticks, 0.50);
    state.counters["tick_p99_ms"] = percentile_ms(ticks, 0.99);
    state.counters["ticks"] = static_cast<double>(ran);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["chunks_served"] = static_cast<double>(counts.chunks.load());
    state.counters["joined"] = static_cast<double>(joined.load());
    state.counters["digs"] = static_cast<double>(counts.digs.load());
    state.counters["places"] = static_cast<double>(counts.places.load());
    state.counters["visits_per_s"] = static_cast<double>(churned.served.load()) / elapsed;
    state.counters["visits_unanswered"] = static_cast<double>(churned.unanswered.load());
    state.counters["visit_slowest_ms"] = static_cast<double>(churned.slowest_us.load()) / 1000.0;
    if (!clean) state.SkipWithError("the engine did not stop cleanly");
  }
}

BENCHMARK(Load)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace
