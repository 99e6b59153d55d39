// Repeated events: the first line at once, then one line per interval with the count of
// those held back; subjects apart; many threads through one locked set of runs.
#include "core/base/repeats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orrvik_core::log {
namespace {

using namespace std::chrono_literals;
using Clock = Repeats::Clock;

TEST(Repeats, OneLinePerIntervalWithTheCountHeldBack) {
  Repeats repeats(10s);
  const Clock::time_point start{};
  std::vector<std::string> lines;
  // An event every 50 ms for 25 s, and a second subject's one event in the middle.
  for (auto at = 0ms; at < 25s; at += 50ms) {
    if (auto line = repeats.note("lag", "client behind", start + at)) lines.push_back(*line);
    if (at == 12s) {
      if (auto line = repeats.note("queue", "queue full", start + at)) lines.push_back(*line);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "client behind",
                       "client behind (199 more since the last report)",
                       "queue full",
                       "client behind (199 more since the last report)",
                   }));
  // After a quiet interval the next event is told at once, with what was held back.
  EXPECT_EQ(repeats.note("lag", "client behind", start + 40s),
            "client behind (99 more since the last report)");
  // `always` tells each event; an ended run starts again with a first event.
  EXPECT_EQ(repeats.note("lag", "client behind", start + 40s, true), "client behind");
  EXPECT_EQ(repeats.end("lag"), 502u);
  EXPECT_EQ(repeats.end("lag"), 0u);
  EXPECT_EQ(repeats.note("lag", "client behind", start + 40s), "client behind");
}

TEST(Repeats, ThreadsRepeatingAWarningShareItsLines) {
  RepeatedWarnings warnings;
  Capture capture;
  const Clock::time_point now = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) warnings.warn("client fell behind", {{"missed", 3}}, now);
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"warning client fell behind missed=3"}));
  warnings.warn("client fell behind", {{"missed", 1}}, now + RepeatedWarnings::kEvery);
  EXPECT_EQ(capture.lines().back(),
            "warning client fell behind (7999 more since the last report) missed=1");
}

}  // namespace
}  // namespace orrvik_core::log
