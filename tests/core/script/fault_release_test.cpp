// A disabled mod gives back what the state held for it, so the next mod to allocate is not
// refused memory for another mod's hoard; and a mod that hoards quietly, never reaching the
// cap itself, answers for its hoard when another mod's growth meets the cap.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "hook_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::BalancedHookFixture;

// Fills the state from its tick, in a global, in an upvalue of its handler and in the
// table it exported.
constexpr const char* kHog = R"(
hoard = {}
local kept = {}
game.export({kept = kept})
game.register_on_tick(function()
  for i = 1, 1e9 do
    hoard[i] = {i}
    kept[i] = {i}
  end
end)
)";

// Builds a table of `records` small tables in each tick (about 85 bytes each), and keeps
// nothing.
std::string victim(int records) {
  return fmt::format(R"(
game.register_on_tick(function()
  local t = {{}}
  for i = 1, {} do t[i] = {{i}} end
  game.log('z_victim built ' .. #t)
end)
)",
                     records);
}

class FaultReleaseTest : public BalancedHookFixture {};

TEST_F(FaultReleaseTest, AHogsHoardIsNotChargedToTheNextMod) {
  make_vm(8u << 20, 100'000'000);
  load_ok("a_hog", kHog);
  load_ok("z_victim", victim(30000));
  log::Capture capture;
  for (int tick = 0; tick < 2; ++tick) {
    auto reports = vm_->tick(1);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), tick == 0 ? 1u : 0u);
    if (tick == 0) {
      EXPECT_EQ((*reports)[0].error.message(),
                "mod `a_hog` exceeded the script memory limit in on_tick");
    }
  }
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{"a_hog"}));
  EXPECT_EQ(capture.count("z_victim built 30000"), 2u);
  EXPECT_LT(vm_->memory_used(), std::size_t{4} << 20);
}

constexpr std::uint64_t kCap = 32u << 20;

// Fills, 1 MiB at a time and at most 16 MiB an entry, until the state holds `{target}`
// bytes; then stays quiet. It never meets the cap itself: it looks before each string
// (whose making needs twice its size for a moment).
constexpr const char* kShareFill = R"(
  collectgarbage()
  for _ = 1, 16 do
    if collectgarbage('count') * 1024 >= {target} then return false end
    hoard[#hoard + 1] = string.rep('x', 1048576)
  end
  return true
)";

// The fill's body for `target` bytes.
std::string fill_until(std::uint64_t target) {
  return fmt::format(fmt::runtime(kShareFill), fmt::arg("target", target));
}

std::string filler(std::uint64_t target) {
  return "hoard = {}\ngame.register_on_tick(function()" + fill_until(target) + "end)";
}

// The same hoard kept by a library, filled only through the function it exports: what that
// function makes is the library's, whoever calls it.
std::string library_filler(std::uint64_t target) {
  return "local hoard = {}\ngame.export({keep = function()" + fill_until(target) + "end})";
}
constexpr const char* kLibraryUser = R"(
game.register_on_tick(function()
  local lib = game.exports('a_lib')
  while lib and lib.keep() do end
end)
)";

// From its fifth tick, once the others have filled, grows a table of its own without end.
constexpr const char* kGrower = R"(
grown = {}
local ticks = 0
game.register_on_tick(function()
  ticks = ticks + 1
  if ticks < 5 then return end
  for i = 1, 1e9 do grown[#grown + 1] = {i} end
end)
)";

struct ShareCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> mods;  // id and init.lua, in load order
  std::map<std::string, std::vector<std::string>> deps;
  std::map<std::string, std::string> faults;  // mod id to its fault's message; "held" for
                                              // the hoard's, checked apart
  std::size_t victim_lines;                   // "z_victim built 50000" lines over the ticks
};

// Printed by its name in the test's output.
void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.name; }

constexpr int kTicks = 6;

class MemoryShareTest : public BalancedHookFixture,
                        public ::testing::WithParamInterface<ShareCase> {};

TEST_P(MemoryShareTest, TheModHoldingTheMostAnswersForTheCap) {
  const ShareCase& c = GetParam();
  make_vm(kCap, 100'000'000);
  for (const auto& [id, init] : c.mods) {
    if (const auto deps = c.deps.find(id); deps != c.deps.end())
      vm_->note_dependencies(id, deps->second);
    load_ok(id, init);
  }
  log::Capture capture;
  for (int tick = 0; tick < kTicks; ++tick) {
    auto reports = vm_->tick(1);
    ASSERT_TRUE(reports);
    for (const auto& report : *reports)
      EXPECT_TRUE(c.faults.contains(report.mod_id)) << report.error.message();
  }
  std::vector<std::string> faulted;
  for (const auto& [id, message] : c.faults) faulted.push_back(id);
  EXPECT_EQ(vm_->faulted_mods(), faulted);
  for (const auto& [id, message] : c.faults) {
    auto error = vm_->fault_error(id);
    ASSERT_TRUE(error) << id;
    const auto* memory = error->get<vm::script_error::OutOfMemory>();
    ASSERT_NE(memory, nullptr) << error->message();
    if (message != "held") {
      EXPECT_EQ(error->message(), message);
      continue;
    }
    // The hoard is the mod's own, not what a caller's entry made, and more than half the cap.
    EXPECT_GT(memory->held, kCap / 2);
    EXPECT_LE(memory->held, kCap);
    const char* grower = c.faults.contains("z_greedy") ? "z_greedy" : "z_victim";
    EXPECT_EQ(error->message(),
              fmt::format("mod `{}` held {} bytes, the most of any mod, when the script memory "
                          "limit was reached in `{}`'s on_tick",
                          id, memory->held, grower));
    EXPECT_EQ(capture.count("disabling the mod that held the most script memory at the limit"),
              1u);
  }
  EXPECT_EQ(capture.count("z_victim built 50000"), c.victim_lines);
  // What the faulted held is given back.
  EXPECT_LT(vm_->memory_used(), kCap / 2);
}

constexpr std::uint64_t kRoom = 3u << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryShareTest,
    ::testing::Values(
        // A quiet hoard: the victim lives through every tick.
        ShareCase{"QuietHoard",
                  {{"a_hog", filler(kCap - kRoom)}, {"z_victim", victim(50000)}},
                  {},
                  {{"a_hog", "held"}},
                  kTicks},
        // Filled through a library's export by its user: the library holds it.
        ShareCase{"HoardMadeByAnExport",
                  {{"a_lib", library_filler(kCap - kRoom)},
                   {"b_user", kLibraryUser},
                   {"z_victim", victim(50000)}},
                  {{"b_user", {"a_lib"}}},
                  {{"a_lib", "held"}},
                  kTicks},
        // The mod growing is the largest holder: it is refused, the keeper lives.
        ShareCase{"TheGrowerHoldsTheMost",
                  {{"a_keeper", filler(10u << 20)}, {"z_grower", kGrower}},
                  {},
                  {{"z_grower", "mod `z_grower` exceeded the script memory limit in on_tick"}},
                  0},
        // The grace past the cap is bounded: a mod that keeps growing past it is refused
        // as well, and the hoard still answers.
        ShareCase{"TheGraceIsBounded",
                  {{"a_hog", filler(kCap - kRoom)}, {"z_greedy", kGrower}},
                  {},
                  {{"a_hog", "held"},
                   {"z_greedy", "mod `z_greedy` exceeded the script memory limit in on_tick"}},
                  0}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orrvik_core::script
