// The processors a process may run on: its affinity mask (a child restricted to fewer CPUs
// counts only those) and the cgroup CPU quota, from the texts the kernel writes and from a
// cgroup tree laid out in a scratch directory.
#include "core/base/processors.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/core/support/temp_dir.h"

namespace orrvik_core::processors {
namespace {

TEST(Processors, QuotaTextsGiveTheCoresRoundedUp) {
  struct Case {
    std::string_view cpu_max;
    std::optional<std::size_t> cores;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},  // no quota: the kernel's default text
      {"max", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},  // one and a half cores still run two threads at once
      {"50000 100000", 1},
      {"1 100000", 1},
      {"100000 100000", 1},
      {"  800000\t100000  ", 8},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-1 100000", std::nullopt},
      {"100000", std::nullopt},
      {"", std::nullopt},
      {"lots 100000", std::nullopt},
      {"100000 100000 3", std::nullopt},
      {"99999999999999999999999 100000", std::nullopt},  // past 64 bits
      {"+200000 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_max_cores(c.cpu_max), c.cores) << c.cpu_max;
  // cgroup v1 keeps the two numbers in files of their own; "-1" is no quota.
  EXPECT_EQ(quota_cores("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(quota_cores("250000\n", "100000\n"), 3u);
}

TEST(Processors, TheTightestQuotaOnTheGroupAndItsAncestorsApplies) {
  const testing::TempDir root;
  root.write("cpu.max", "max 100000\n");
  root.write("system.slice/cpu.max", "400000 100000\n");
  root.write("system.slice/game.service/cpu.max", "max 100000\n");
  root.write("system.slice/game.service/inner/cpu.max", "600000 100000\n");
  root.write("free/cpu.max", "max 100000\n");
  // v1: the "cpu" hierarchy, the quota one level above the process's group.
  root.write("cpu/box/cpu.cfs_quota_us", "150000\n");
  root.write("cpu/box/cpu.cfs_period_us", "100000\n");
  root.write("cpu/box/task/cpu.cfs_quota_us", "-1\n");
  root.write("cpu/box/task/cpu.cfs_period_us", "100000\n");

  struct Case {
    std::string_view self_cgroup;
    std::optional<std::size_t> cores;
  };
  const Case cases[] = {
      {"0::/system.slice/game.service/inner\n", 4},  // the ancestor's 4 beat the group's 6
      {"0::/system.slice/game.service\n", 4},
      {"0::/free\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"0::/not/there\n", std::nullopt},
      {"12:cpu,cpuacct:/box/task\n11:memory:/box\n", 2},
      {"4:cpuacct:/box/task\n", std::nullopt},  // no "cpu" controller on that hierarchy
      {"12:cpu,cpuacct:/box/task\n0::/system.slice/game.service\n", 2},
      {"", std::nullopt},
      {"garbage without colons\n", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cgroup_quota_cores(root.path(), c.self_cgroup), c.cores) << c.self_cgroup;
}

/// What `available` and `affinity_count` say in a child process restricted to `cpus`.
std::pair<int, int> counted_in_child_on(const std::vector<int>& cpus) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    int counted[2] = {-1, -1};
    if (::sched_setaffinity(0, sizeof set, &set) == 0) {
      counted[0] = static_cast<int>(available());
      counted[1] = static_cast<int>(affinity_count().value_or(0));
    }
    (void)!::write(pipe_fds[1], counted, sizeof counted);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int counted[2] = {-1, -1};
  (void)!::read(pipe_fds[0], counted, sizeof counted);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {counted[0], counted[1]};
}

TEST(Processors, AChildConfinedToFewerCpusCountsOnlyThose) {
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &own)) allowed.push_back(cpu);
  ASSERT_EQ(affinity_count(), allowed.size());
  EXPECT_GE(available(), 1u);
  EXPECT_LE(available(), allowed.size());

  for (std::size_t n = 1; n <= std::min<std::size_t>(allowed.size(), 2); ++n) {
    const std::vector<int> cpus(allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(n));
    const auto [available_in_child, mask_in_child] = counted_in_child_on(cpus);
    EXPECT_EQ(mask_in_child, static_cast<int>(n));
    // A quota may cap the count further, never raise it.
    EXPECT_GE(available_in_child, 1);
    EXPECT_LE(available_in_child, static_cast<int>(n));
    EXPECT_EQ(available_in_child, static_cast<int>(std::min(n, available())));
  }
}

}  // namespace
}  // namespace orrvik_core::processors
