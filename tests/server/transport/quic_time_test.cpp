// The times a connection hands ngtcp2 never go backwards, whichever thread drives it:
// ngtcp2 stamps packets with them and aborts the process when a later packet carries an
// earlier time. The clock here is hostile (it sometimes lags, and its readings go stale
// before use); ngtcp2's own log shows the times it was given.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/transport/quic.h"
#include "net/transport/quic_internal.h"
#include "tests/server/support/quic.h"
#include "tests/net/support/runtime.h"
#include "tests/server/support/visit.h"

namespace orrvik_server::transport::quic {
namespace {

using namespace std::chrono_literals;

/// What ngtcp2's log showed: each line starts with the milliseconds since the
/// connection's first time ("I00001234 0x..."), the time of the call that logged it.
struct SeenTimes {
  std::mutex mutex;
  std::map<void*, std::uint64_t> last;  // per connection, the latest time logged
  std::uint64_t lines = 0;
  std::uint64_t backwards = 0;  // lines with a time below an earlier line's
};

// ngtcp2's log callback takes no state of its own but the connection, and it may run
// until the runtime is gone: kept for the whole process.
SeenTimes& seen_times() {
  static auto* times = new SeenTimes;
  return *times;
}

void log_line(void* conn, const char* format, ...) {
  char line[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::uint64_t ms = 0;
  if (std::sscanf(line, "I%" SCNu64, &ms) != 1) return;
  SeenTimes& seen = seen_times();
  std::lock_guard lock(seen.mutex);
  ++seen.lines;
  auto [at, first] = seen.last.try_emplace(conn, ms);
  if (!first && ms < at->second) ++seen.backwards;
  at->second = std::max(at->second, ms);
}

TEST(QuicTime, TimerAndDatagramsOnTwoThreadsNeverHandNgtcp2AnEarlierTime) {
  auto runtime = testing::start_runtime(2);
  auto server = testing::bind_server(runtime, testing::short_server_config());
  auto client = testing::bind_client(runtime);

  // A clock that lags 20 ms on every seventh reading and lets every fifth reading go
  // stale for a while before it is returned.
  auto readings = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<detail::EndpointCore> core = detail::core_of(client);
  core->clock = [readings] {
    const std::uint64_t n = readings->fetch_add(1);
    ngtcp2_tstamp now = detail::now_ts();
    if (n % 7 == 3) now -= 20'000'000;
    if (n % 5 == 0) std::this_thread::sleep_for(100us);
    return now;
  };
  core->log_printf = log_line;

  constexpr std::size_t kBytes = 8u << 20;
  auto read = std::make_shared<std::promise<std::size_t>>();
  runtime.handle().spawn(
      [](Endpoint endpoint,
         std::shared_ptr<std::promise<std::size_t>> read) -> asio::awaitable<void> {
        auto incoming = co_await endpoint.accept();
        if (!incoming) co_return read->set_value(0);
        auto connection = co_await std::move(*incoming).accept();
        if (!connection) co_return read->set_value(0);
        auto stream = co_await connection->accept_bi();
        if (!stream) co_return read->set_value(0);
        std::vector<std::uint8_t> buffer(64 * 1024);
        std::size_t total = 0;
        for (;;) {
          auto n = co_await stream->recv.read_some(buffer);
          if (!n || *n == 0) break;
          total += *n;
        }
        read->set_value(total);
        (void)co_await connection->closed();
      }(server, read));

  auto connection =
      runtime.block_on(client.connect(*server.local_addr(), testing::pinned_client_config()));
  ASSERT_TRUE(connection) << connection.error().message();
  auto stream = connection->open_bi();
  ASSERT_TRUE(stream);

  // The timer path, on this thread, as fast as it goes, while the runtime's threads
  // write and take the server's acknowledgements (the datagram path). It makes a fixed
  // number of passes at least, however slowly a loaded machine runs it.
  constexpr std::uint64_t kTimerPasses = 1000;
  std::atomic<bool> writing = true;
  std::thread timer([&] {
    std::vector<std::shared_ptr<detail::ConnCore>> conns;
    {
      std::lock_guard lock(core->table_mutex);
      conns.assign(core->conns.begin(), core->conns.end());
    }
    for (std::uint64_t pass = 0; writing.load() || pass < kTimerPasses; ++pass) {
      core->on_timer();
      for (const auto& conn : conns) conn->on_timer();
    }
  });
  // Bounded in time: a connection fed times that go backwards may stall rather than abort.
  const std::size_t written =
      runtime.block_on([](SendStream& send) -> asio::awaitable<std::size_t> {
        const std::vector<std::uint8_t> chunk(16 * 1024, 7);
        const auto give_up = Clock::now() + 20s;
        std::size_t sent = 0;
        while (sent < kBytes) {
          auto n = co_await testing::within(send.write_some(chunk), give_up);
          if (!n || !*n) co_return 0;
          sent += **n;
        }
        co_return send.finish() ? sent : 0;
      }(stream->send));
  auto total = read->get_future();
  const bool arrived = total.wait_for(written >= kBytes ? 20s : 0s) == std::future_status::ready;
  writing = false;
  timer.join();

  SeenTimes& seen = seen_times();
  std::unique_lock lock(seen.mutex);
  const std::uint64_t lines = seen.lines;
  const std::uint64_t backwards = seen.backwards;
  lock.unlock();
  EXPECT_EQ(backwards, 0u) << "of " << lines << " log lines";
  EXPECT_GT(lines, 100u);
  EXPECT_GE(readings->load(), kTimerPasses);  // the hostile clock was read on both paths
  ASSERT_GE(written, kBytes);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(total.get(), written);
}

}  // namespace
}  // namespace orrvik_server::transport::quic
