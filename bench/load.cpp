// The load program: one engine in this process with the example mods on a fresh world,
// and N bot players (each with its own key) joining it over loopback QUIC; for a given
// time each walks, digs the ground near it and places what it dug. Reported per N (10, 50,
// 200): the tick duration's median and 99th percentile over the loaded time, the ticks
// run and dropped, the chunks the bots received and how many bots joined.
// ORRVIK_LOAD_SECONDS sets the loaded time (default 60).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "server/handle/server_handle.h"
#include "net/runtime/runtime.h"
#include "server/serve_main.h"
#include "tests/server/support/bot.h"

namespace {

using namespace std::chrono_literals;
using orrvik_server::testing::Bot;
using Clock = std::chrono::steady_clock;
namespace handle = orrvik_server::handle;

std::chrono::seconds load_time() {
  const char* text = std::getenv("ORRVIK_LOAD_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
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

struct Totals {
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> joined{0};
  std::atomic<std::uint64_t> digs{0};
  std::atomic<std::uint64_t> places{0};
};

/// One bot: joins, then until `done` walks every 50 ms (turning now and then, jumping
/// sometimes) and every 2 s digs a ground block near it, or places a block into an air
/// block near it when it carries a block's worth. Reads as it goes; ends when the server
/// closes the connection. (Bodies start in the spawn block (0, 1, 0), usually under the
/// terrain: walking then mostly pushes against rock until digging opens room.)
void play(orrvik_server::runtime::Runtime& runtime, const orrvik_server::SocketAddr& addr,
          const orrvik_server::Fingerprint& pinned, std::uint32_t number,
          const std::atomic<bool>& done, Totals& totals) {
  const auto server = orrvik_server::transport::quic::SocketAddr::parse(addr.text());
  if (!server) return;
  try {
    Bot bot(runtime, *server, pinned);
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(number >> (8 * i));
    seed[31] = 0x5a;
    if (!bot.join(orrvik_core::identity::Identity::from_seed(seed), "bot" + std::to_string(number)))
      return;
    totals.joined.fetch_add(1);
    std::mt19937 random(number);
    const auto ground = bot.terrain_ground();
    float yaw = std::uniform_real_distribution<float>(0, 1)(random);
    std::uint64_t seq = 0;
    auto next_input = Clock::now();
    auto next_action = Clock::now() + std::chrono::milliseconds(1000 + random() % 2000);
    std::uint64_t counted = 0;
    while (!done.load(std::memory_order_relaxed)) {
      if (!bot.step()) break;
      totals.chunks.fetch_add(bot.chunks_received - counted);
      counted = bot.chunks_received;
      const auto now = Clock::now();
      if (now >= next_input) {
        if (random() % 40 == 0) yaw = std::uniform_real_distribution<float>(0, 1)(random);
        if (!bot.walk(seq++, yaw, random() % 20 == 0)) break;
        next_input = now + 50ms;
      }
      if (now >= next_action) {
        next_action = now + 2s;
        const auto feet = bot.feet_block();
        if (auto stack = bot.stack_of_at_least(27)) {
          // Into an air block that rests on something.
          const auto holes = bot.blocks_near(feet, 1, [&](const orrvik_core::BlockPos& at) {
            const auto below = bot.block({at.x, at.y - 1, at.z});
            return bot.block(at) == 0 && below && *below != 0;
          });
          if (!holes.empty() && bot.place_on({holes[0].x, holes[0].y - 1, holes[0].z}, *stack))
            totals.places.fetch_add(1);
        } else {
          const auto dig = bot.blocks_near(
              feet, 1, [&](const orrvik_core::BlockPos& at) { return bot.is_ground(at, ground); });
          if (!dig.empty() && bot.dig(dig[0])) totals.digs.fetch_add(1);
        }
      }
    }
  } catch (const std::exception&) {
    // A bot that could not connect simply does not count as joined.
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
    config.max_players = players + 8;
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

    Totals totals;
    std::atomic<bool> done = false;
    std::vector<std::thread> bots;
    bots.reserve(players);
    for (std::uint32_t i = 0; i < players; ++i)
      bots.emplace_back(play, std::ref(*client_runtime), engine->local_addr(),
                        engine->fingerprint(), i, std::cref(done), std::ref(totals));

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
    state.counters["chunks_served"] = static_cast<double>(totals.chunks.load());
    state.counters["joined"] = static_cast<double>(totals.joined.load());
    state.counters["digs"] = static_cast<double>(totals.digs.load());
    state.counters["places"] = static_cast<double>(totals.places.load());
    if (!clean) state.SkipWithError("the engine did not stop cleanly");
  }
}

BENCHMARK(Load)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace
