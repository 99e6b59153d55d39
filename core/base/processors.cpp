#include "core/base/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "core/base/fileio.h"
#include "core/base/unicode.h"

namespace orrvik_core::processors {

namespace {

/// The cgroup mount of a Linux system.
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
/// The longest control file read: each is one short line, `/proc/self/cgroup` a few.
constexpr std::uint64_t kMaxControlBytes = 4096;
/// The most CPUs asked of the affinity mask (the mask grows to this on EINVAL).
constexpr std::size_t kMaxCpus = 1 << 16;

/// A decimal number with no sign and nothing after it.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

/// A short control file's text; none when it cannot be read.
std::optional<std::string> control_text(const std::filesystem::path& path) {
  auto file = fileio::InputFile::open(path);
  if (!file) return {};
  auto bytes = file->read_up_to(kMaxControlBytes);
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

/// The tightest quota on `group` (a path below `mount`, from '/') and the groups above it,
/// each group's quota read by `read`.
template <class Read>
std::optional<std::size_t> tightest_up_from(const std::filesystem::path& mount,
                                            std::string_view group, Read read) {
  std::optional<std::size_t> out;
  // The group's path is taken apart by hand: it comes from the kernel and starts with '/'.
  std::string path(orrvik_core::unicode::trim_white_space(group));
  for (;;) {
    out = tighter(out, read(mount / std::filesystem::path(path).relative_path()));
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || path.size() <= 1) return out;
    path.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

std::optional<std::size_t> quota_cores(std::string_view quota, std::string_view period) {
  const auto q = whole_number(orrvik_core::unicode::trim_white_space(quota));
  const auto p = whole_number(orrvik_core::unicode::trim_white_space(period));
  // "max" and "-1" are no quota; so is a form the kernel never writes.
  if (!q || !p || *q == 0 || *p == 0) return {};
  return static_cast<std::size_t>(*q / *p + (*q % *p != 0 ? 1 : 0));
}

std::optional<std::size_t> cpu_max_cores(std::string_view cpu_max) {
  const std::string_view text = orrvik_core::unicode::trim_white_space(cpu_max);
  const auto space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return {};
  return quota_cores(text.substr(0, space), text.substr(space + 1));
}

std::optional<std::size_t> cgroup_quota_cores(const std::filesystem::path& root,
                                              std::string_view self_cgroup) {
  // One line per hierarchy: "<id>:<controllers>:<path>"; v2's has id 0 and no controllers.
  std::optional<std::size_t> out;
  while (!self_cgroup.empty()) {
    const auto end = self_cgroup.find('\n');
    const std::string_view line = self_cgroup.substr(0, end);
    self_cgroup = end == std::string_view::npos ? std::string_view() : self_cgroup.substr(end + 1);
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      out = tighter(out, tightest_up_from(root, group, [](const std::filesystem::path& dir) {
                      const auto text = control_text(dir / "cpu.max");
                      return text ? cpu_max_cores(*text) : std::nullopt;
                    }));
      continue;
    }
    // v1: the hierarchy holding the "cpu" controller, mounted (or linked) as "cpu".
    bool has_cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      const auto comma = rest.find(',');
      has_cpu = has_cpu || rest.substr(0, comma) == "cpu";
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!has_cpu) continue;
    out = tighter(out, tightest_up_from(root / "cpu", group, [](const std::filesystem::path& dir) {
                    const auto quota = control_text(dir / "cpu.cfs_quota_us");
                    const auto period = control_text(dir / "cpu.cfs_period_us");
                    return quota && period ? quota_cores(*quota, *period) : std::nullopt;
                  }));
  }
  return out;
}

std::optional<std::size_t> affinity_count() {
  for (std::size_t cpus = 1024; cpus <= kMaxCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return {};
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int got = ::sched_getaffinity(0, bytes, set);
    const std::size_t count = got == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (errno != EINVAL) return {};  // EINVAL: the kernel's mask is larger than ours
  }
  return {};
}

std::size_t available() {
  std::size_t count = affinity_count().value_or(1);
  if (const auto self = control_text("/proc/self/cgroup")) {
    if (const auto quota = cgroup_quota_cores(kCgroupRoot, *self)) count = std::min(count, *quota);
  }
  return std::max<std::size_t>(count, 1);
}

}  // namespace orrvik_core::processors
