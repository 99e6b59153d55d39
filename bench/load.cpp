// The load program: the `server` program in a process of its own, as a user runs it,
// serving the example mods on a fresh world, and N bot players (each with its own key)
// joining it over loopback QUIC from this process; for a given time each walks, digs the
// ground near it and places what it dug, while beside them players join and leave, a
// fixed number of visits a second (the churn).
//
// Reported per N (10, 50, 200), over the loaded time: the server's tick duration, median
// and 99th percentile, beside the processor time its simulation thread spent on a tick
// (the same percentiles: what a tick takes beyond it is time the thread waited for a core),
// the ticks run and dropped (read from its log: its per-tick debug line and its
// dropped-ticks warning), its resident memory, the cores it used and its network threads
// (from /proc); the chunks the bots received in all and per bot, how many joined; the lines and
// events of the server's "client fell behind the broadcast stream" warning (in all, and
// while measuring); the churn's visits served per second, those not answered within 5 s
// and the slowest one. Each bot that could not join is named on stderr with the step
// that failed and why, and the handshakes' and joins' times are reported.
//
// The bots must keep up, or the figures measure them and not the server: each bot's
// stream is read by a task of its own as fast as it comes, and its messages wait in an
// inbox until the bot's driver thread takes them; what a bot sends is written by another
// task of its own, so a driver never waits at a write. Reported: how long messages waited
// there (`bot_lag_*`), how long one driver's pass over its bots took (`driver_round_*`),
// how late the bots saw the server's entity states against the most timely one
// (`state_age_*`), and the cores this process used.
//
// ORRVIK_LOAD_SECONDS sets the loaded time (default 60); ORRVIK_LOAD_SERVER names the
// `server` program to run (default: the one built beside this program); ORRVIK_LOAD_LOG
// names a file the server's log is appended to; ORRVIK_LOAD_SERVER_CPUS confines the
// server to the CPUs it lists ("0,1", "0-3,6"), as a host with only those cores or a
// container with a CPU set would, and the bots then run on the others where any are left.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime/runtime.h"
#include "net/transport/frame.h"
#include "tests/server/support/bot.h"
#include "tests/server/support/roam.h"
#include "tests/server/support/visit.h"

extern char** environ;

namespace bench_load {

namespace {

using namespace std::chrono_literals;
using orrvik_server::testing::Bot;
using orrvik_server::testing::RoamCounts;
using orrvik_server::testing::Roamer;
using orrvik_server::testing::VisitEnd;
using Clock = std::chrono::steady_clock;
using ServerMessage = orrvik_core::proto::ServerMessage;
using orrvik_server::transport::quic::SocketAddr;

std::chrono::seconds load_time() {
  const char* text = std::getenv("ORRVIK_LOAD_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

/// The CPUs ORRVIK_LOAD_SERVER_CPUS lists ("0,1", "0-3,6"); none when it is unset or
/// empty. Throws std::invalid_argument for a list that does not parse.
std::optional<cpu_set_t> server_cpus() {
  const char* text = std::getenv("ORRVIK_LOAD_SERVER_CPUS");
  if (text == nullptr || *text == 0) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::string_view list(text);
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    const std::string item(list.substr(at, comma - at));
    char* end = nullptr;
    const long first = std::strtol(item.c_str(), &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    if (item.empty() || *end != 0 || first < 0 || last < first || last >= CPU_SETSIZE)
      throw std::invalid_argument("ORRVIK_LOAD_SERVER_CPUS is not a list of CPUs: " +
                                  std::string(list));
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    at = comma + 1;
  }
  return set;
}

/// Sets the calling thread's CPUs for a scope (threads and processes it starts meanwhile
/// inherit them) and puts the old ones back at its end.
class AffinityScope {
 public:
  explicit AffinityScope(const std::optional<cpu_set_t>& cpus) {
    if (!cpus || ::sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    if (::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0)
      throw std::runtime_error("could not confine a thread to the CPUs asked for");
    set_ = true;
  }
  ~AffinityScope() {
    if (set_) (void)::sched_setaffinity(0, sizeof old_, &old_);
  }
  AffinityScope(const AffinityScope&) = delete;
  AffinityScope& operator=(const AffinityScope&) = delete;

 private:
  cpu_set_t old_;
  bool set_ = false;
};

/// The CPUs of this thread's mask that `server` leaves; none when none are left.
std::optional<cpu_set_t> cpus_besides(const cpu_set_t& server) {
  cpu_set_t own, rest;
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return std::nullopt;
  CPU_ZERO(&rest);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &own) && !CPU_ISSET(cpu, &server)) CPU_SET(cpu, &rest);
  if (CPU_COUNT(&rest) == 0) return std::nullopt;
  return rest;
}

std::string server_program() {
  if (const char* given = std::getenv("ORRVIK_LOAD_SERVER"); given != nullptr && *given != 0)
    return given;
  return ORRVIK_SERVER_PROGRAM;
}

/// Visitors of the churn running at once, and how long one waits for an answer before
/// it counts as not answered.
constexpr std::uint32_t kChurnLanes = 2;
constexpr auto kVisitLimit = 5s;
/// Each lane starts a visit this often (4 a second, 8 in all), or at once after a visit
/// that took longer: a fixed amount of churn, so that the server's cores measure what
/// its work costs. Back to back, the churn took whatever a faster server left free.
constexpr auto kVisitEvery = 250ms;
/// Threads that drive the bots (each drives every kDrivers-th bot) and threads of the
/// bots' network runtime.
constexpr std::uint32_t kDrivers = 4;
constexpr std::size_t kBotNetThreads = 6;
/// The server's tick period.
constexpr auto kTickPeriod = 50ms;
/// How long the server may take to start, and to stop once asked.
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 60s;

/// A key seed told apart by `number` and `kind` (steady bots and each churn lane).
std::array<std::uint8_t, 32> bot_seed(std::uint32_t number, std::uint8_t kind) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(number >> (8 * i));
  seed[31] = kind;
  return seed;
}

/// A scratch directory, removed again with everything in it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orrvik-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The value of ` key=` on a log line up to the next space, or empty.
std::string field_of(const std::string& line, std::string_view key) {
  const std::string needle = " " + std::string(key) + "=";
  const auto at = line.find(needle);
  if (at == std::string::npos) return {};
  const auto from = at + needle.size();
  return line.substr(from, line.find(' ', from) - from);
}

std::uint64_t number_of(const std::string& text) {
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

/// What the server's log told, read line by line as it runs.
struct ServerLog {
  std::mutex mutex;
  std::optional<std::string> fingerprint;      // hex, from the certificate line
  std::optional<std::string> address;          // "127.0.0.1:port", once it serves
  bool measuring = false;                      // the loaded time is running
  std::vector<std::uint32_t> tick_micros;      // ticks that ended while measuring
  std::vector<std::uint32_t> tick_cpu_micros;  // the simulation thread's processor time on them
  std::uint64_t dropped = 0;                   // ticks dropped while measuring
  std::uint64_t lag_lines = 0;                 // "client fell behind the broadcast stream"
  std::uint64_t lag_events = 0;                // the same with those held back
  std::uint64_t lag_events_loaded = 0;         // those of them logged while measuring
  std::uint64_t over_budget = 0;               // "a tick ran over its budget" while measuring
  std::uint64_t errors = 0;                    // lines at error level
  std::deque<std::string> last_lines;          // for a failure's report
  std::ofstream copy;                          // every line, when ORRVIK_LOAD_LOG names a file

  void take(const std::string& line) {
    std::lock_guard lock(mutex);
    last_lines.push_back(line);
    if (last_lines.size() > 20) last_lines.pop_front();
    // "<time> <level> <target>: <message> <fields>"
    if (const auto space = line.find(' '); line.compare(space + 1, 6, "error ") == 0) ++errors;
    if (!fingerprint) {
      if (auto hex = field_of(line, "fingerprint"); hex.size() == 64) fingerprint = hex;
    }
    if (!address && line.find("server running") != std::string::npos) {
      if (auto addr = field_of(line, "local_addr"); !addr.empty()) address = addr;
    }
    if (line.find("client fell behind the broadcast stream") != std::string::npos) {
      std::uint64_t events = 1;
      if (const auto more = line.find(" ("); more != std::string::npos)
        events += number_of(line.substr(more + 2));
      ++lag_lines;
      lag_events += events;
      if (measuring) lag_events_loaded += events;
    }
    if (copy) copy << line << '\n';
    if (!measuring) return;
    if (line.find(": tick ran tick=") != std::string::npos) {
      tick_micros.push_back(static_cast<std::uint32_t>(number_of(field_of(line, "micros"))));
      if (auto cpu = field_of(line, "cpu_micros"); !cpu.empty())
        tick_cpu_micros.push_back(static_cast<std::uint32_t>(number_of(cpu)));
    } else if (line.find("simulation fell behind") != std::string::npos) {
      dropped += number_of(field_of(line, "dropped"));
    } else if (line.find("a tick ran over its budget") != std::string::npos) {
      ++over_budget;
    }
  }
};

/// CPU time (user and system) and resident memory of process `pid` from /proc.
struct ProcFigures {
  double cpu_seconds = 0;
  double rss_mib = 0;
  double peak_rss_mib = 0;
};

ProcFigures proc_figures(pid_t pid) {
  ProcFigures out;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')': state is field 3,
  // utime 14 and stime 15.
  if (const auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && rest >> field; ++n)
      if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
    out.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    const auto kib = [&] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr); };
    if (line.starts_with("VmRSS:")) out.rss_mib = kib() / 1024.0;
    if (line.starts_with("VmHWM:")) out.peak_rss_mib = kib() / 1024.0;
  }
  return out;
}

/// The threads of process `pid` named `name` (as /proc shows it, cut to 15 bytes).
std::uint32_t threads_named(pid_t pid, std::string_view name) {
  std::uint32_t count = 0;
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

/// The `server` program running in its own process, its log read by a thread of ours.
class ServerProcess {
 public:
  /// Starts `program` on `cpus` when given (the process and every thread it starts stay
  /// on them), otherwise on this thread's CPUs.
  ServerProcess(const std::string& program, const std::filesystem::path& config,
                const std::optional<cpu_set_t>& cpus) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // A session of its own, as a service runs: the scheduler then weighs the server apart
    // from this process (Linux groups a session's threads when it shares out the cores).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // Its own environment with the per-tick line on and no colours.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("SPDLOG_LEVEL=") && !entry.starts_with("NO_COLOR="))
        environment.emplace_back(entry);
    }
    environment.emplace_back("SPDLOG_LEVEL=debug");
    environment.emplace_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program_arg = program, flag = "--config", config_arg = config.string();
    char* argv[] = {program_arg.data(), flag.data(), config_arg.data(), nullptr};
    int spawned = 0;
    {
      // The child inherits the spawning thread's CPUs.
      const AffinityScope confined(cpus);
      spawned = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      throw std::runtime_error("could not start " + program);
    }
    if (const char* copy = std::getenv("ORRVIK_LOAD_LOG"); copy != nullptr && *copy != 0)
      log_.copy.open(copy, std::ios::app);
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_log(fd); });
  }

  ~ServerProcess() {
    if (!exited_) (void)stop();
    if (reader_.joinable()) reader_.join();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  ServerLog& log() { return log_; }

  /// Waits until the server serves: its address and certificate fingerprint.
  std::optional<std::pair<SocketAddr, orrvik_server::Fingerprint>> wait_serving() {
    const auto limit = Clock::now() + kStartLimit;
    while (Clock::now() < limit && !exited()) {
      {
        std::lock_guard lock(log_.mutex);
        if (log_.address && log_.fingerprint) {
          auto addr = SocketAddr::parse(*log_.address);
          orrvik_server::Fingerprint pinned{};
          for (std::size_t i = 0; i < pinned.size(); ++i)
            pinned[i] = static_cast<std::uint8_t>(
                std::strtoul(log_.fingerprint->substr(2 * i, 2).c_str(), nullptr, 16));
          if (addr) return std::pair{*addr, pinned};
          return std::nullopt;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  /// Asks the server to stop as a user does (SIGTERM) and waits for it; true when it
  /// ended with status 0 in time.
  bool stop() {
    if (exited_) return status_ == 0;
    ::kill(pid_, SIGTERM);
    const auto limit = Clock::now() + kStopLimit;
    while (!exited() && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      return false;
    }
    return status_ == 0;
  }

  /// The last lines of its log, for a failure's report.
  std::string tail() {
    std::lock_guard lock(log_.mutex);
    std::string out;
    for (const auto& line : log_.last_lines) out += line + "\n";
    return out;
  }

 private:
  bool exited() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  void read_log(int fd) {
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        log_.take(pending.substr(start, end - start));
      pending.erase(0, start);
    }
    ::close(fd);
  }

  pid_t pid_ = 0;
  bool exited_ = false;
  int status_ = -1;
  ServerLog log_;
  std::thread reader_;
};

/// One bot of the steady crowd: its connection, the messages its reading task took off
/// the stream and that its driver has not seen yet, and its choices.
struct SteadyBot {
  std::unique_ptr<Bot> bot;
  std::optional<Roamer> roamer;
  std::mutex mutex;  // guards the inbox and `closed`
  // With their arrival; a deque, as a message is costly to move (its variant's move may
  // copy), and a vector would move them all each time it grows.
  std::deque<std::pair<Clock::time_point, ServerMessage>> inbox;
  bool closed = false;                         // the reading task met the stream's end
  std::atomic<bool> playing = false;           // joined, and no write has failed since
  orrvik_server::runtime::Task reading;        // while `bot` is set
  std::optional<Clock::duration> most_timely;  // least (seen - tick × period) so far
};

/// Reads `bot`'s stream until it ends, keeping each message with its arrival time.
asio::awaitable<void> read_stream(SteadyBot& bot) {
  auto& recv = bot.bot->client.recv_stream();
  for (;;) {
    auto message = co_await orrvik_server::transport::frame::read<ServerMessage>(recv);
    std::lock_guard lock(bot.mutex);
    if (!message) {
      bot.closed = true;
      co_return;
    }
    bot.inbox.emplace_back(Clock::now(), std::move(*message));
  }
}

/// What the drivers measured of the bots' own pace, in microseconds.
struct BotPace {
  std::mutex mutex;
  std::vector<std::uint32_t> waited;  // inbox wait of each message
  std::vector<std::uint32_t> age;     // entity states: lateness against the most timely
  std::vector<std::uint32_t> rounds;  // one driver's pass over its bots, sleep excluded
};

/// Drives every `kDrivers`-th bot from `first`: hands each its messages, then lets it act
/// as its time comes, until `done`.
void drive(std::vector<std::unique_ptr<SteadyBot>>& bots, std::uint32_t first,
           const std::atomic<bool>& done, const std::atomic<bool>& measuring, RoamCounts& counts,
           BotPace& pace) {
  std::deque<std::pair<Clock::time_point, ServerMessage>> taken;
  std::vector<std::uint32_t> waited, age, rounds;
  while (!done.load(std::memory_order_relaxed)) {
    const auto round_start = Clock::now();
    for (std::size_t i = first; i < bots.size(); i += kDrivers) {
      SteadyBot& bot = *bots[i];
      if (!bot.playing.load(std::memory_order_acquire)) continue;
      bool closed = false;
      {
        std::lock_guard lock(bot.mutex);
        std::swap(taken, bot.inbox);
        closed = bot.closed;
      }
      const auto now = Clock::now();
      const bool measure = measuring.load(std::memory_order_relaxed);
      for (auto& [arrived, message] : taken) {
        if (measure)
          waited.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(now - arrived).count()));
        if (const auto* state = std::get_if<ServerMessage::EntityState>(&message.value)) {
          const Clock::duration offset =
              now.time_since_epoch() - static_cast<std::int64_t>(state->tick) * kTickPeriod;
          if (!bot.most_timely || offset < *bot.most_timely) bot.most_timely = offset;
          if (measure)
            age.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(offset - *bot.most_timely)
                    .count()));
        }
        bot.bot->take(message);
      }
      taken.clear();
      // The bot stays (its reading task may still hold its stream) but plays no more.
      if (closed || !bot.roamer->act(*bot.bot, counts, now)) bot.playing = false;
    }
    if (measuring.load(std::memory_order_relaxed))
      rounds.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - round_start)
              .count()));
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(pace.mutex);
  pace.waited.insert(pace.waited.end(), waited.begin(), waited.end());
  pace.age.insert(pace.age.end(), age.begin(), age.end());
  pace.rounds.insert(pace.rounds.end(), rounds.begin(), rounds.end());
}

/// What the visitors of the churn saw.
struct Churn {
  std::atomic<std::uint64_t> served{0};      // joined or refused in time
  std::atomic<std::uint64_t> unanswered{0};  // an answer did not come in time, or it broke
  std::atomic<std::int64_t> slowest_us{0};
};

/// Players joining and leaving without a pause beside the steady ones: each visit is a
/// fresh key's connection through JoinWorld, then Disconnect.
void churn(orrvik_server::runtime::Runtime& runtime, const SocketAddr& server,
           const orrvik_server::Fingerprint& pinned, std::uint32_t lane,
           const std::atomic<bool>& done, Churn& seen) {
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
    next = std::max(next + kVisitEvery, std::chrono::steady_clock::now());
    const auto visit = orrvik_server::testing::visit(
        runtime, server, pinned,
        orrvik_core::identity::Identity::from_seed(bot_seed(n, static_cast<std::uint8_t>(lane))),
        "visitor" + std::to_string(lane) + "x" + std::to_string(n), false, kVisitLimit);
    if (visit.end == VisitEnd::Failed) {
      // Ended by the server stopping after the loaded time: not a miss.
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
    while (!done.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), 50ms));
  }
}

/// Why bots could not join, each reason with its count.
struct JoinFailures {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> reasons;
  std::vector<std::uint32_t> connect_us, join_us;  // each bot's handshake, then its join

  void took(Clock::duration connect, Clock::duration join) {
    const auto us = [](Clock::duration d) {
      return static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    std::lock_guard lock(mutex);
    connect_us.push_back(us(connect));
    join_us.push_back(us(join));
  }

  void add(std::size_t bot, const std::string& why) {
    std::fprintf(stderr, "bot%zu did not join: %s\n", bot, why.c_str());
    std::lock_guard lock(mutex);
    ++reasons[why];
  }
  void report() {
    std::lock_guard lock(mutex);
    for (const auto& [why, count] : reasons)
      std::fprintf(stderr, "%u bots did not join: %s\n", count, why.c_str());
  }
};

/// The `p` quantile of `values` in milliseconds (sorted in place).
double percentile_ms(std::vector<std::uint32_t>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index] / 1000.0;
}

void write_config(const std::filesystem::path& path, const std::filesystem::path& world,
                  std::uint32_t max_players) {
  std::ofstream out(path);
  out << "bind_addr = \"127.0.0.1:0\"\n"
      << "world_path = \"" << world.string() << "\"\n"
      << "mods_path = \"" << (std::filesystem::path(ORRVIK_EXAMPLES) / "mods").string() << "\"\n"
      << "max_players = " << max_players << "\n"
      << "seed = 20261214\n";
}

void Load(benchmark::State& state) {
  const auto players = static_cast<std::uint32_t>(state.range(0));
  const auto loaded = load_time();
  std::optional<cpu_set_t> cpus;
  try {
    cpus = server_cpus();
  } catch (const std::invalid_argument& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    Scratch scratch;
    const auto config = scratch.path() / "server.toml";
    write_config(config, scratch.path() / "world", players + kChurnLanes + 8);
    ServerProcess server(server_program(), config, cpus);
    // The bots keep off the server's CPUs where others are left; every thread of theirs
    // starts below.
    const AffinityScope bots_apart(cpus ? cpus_besides(*cpus) : std::nullopt);
    const auto serving = server.wait_serving();
    if (!serving) {
      state.SkipWithError(("the server did not start:\n" + server.tail()).c_str());
      return;
    }
    const auto& [addr, pinned] = *serving;
    auto client_runtime = orrvik_server::runtime::Runtime::start("load-bots", kBotNetThreads);
    if (!client_runtime) {
      state.SkipWithError("the bots' runtime did not start");
      return;
    }

    // The drivers play each bot from the moment it has joined: a joined bot's stream is
    // read at once, and what it reads must not pile up while the others join.
    std::vector<std::unique_ptr<SteadyBot>> bots;
    for (std::uint32_t i = 0; i < players; ++i) bots.push_back(std::make_unique<SteadyBot>());
    RoamCounts counts;
    BotPace pace;
    Churn churned;
    std::atomic<bool> done = false, measuring = false;
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kDrivers; ++t)
      threads.emplace_back(drive, std::ref(bots), t, std::cref(done), std::cref(measuring),
                           std::ref(counts), std::ref(pace));
    // The steady crowd joins, a few at a time.
    std::atomic<std::uint64_t> joined = 0;
    JoinFailures join_failures;
    const auto joining_started = Clock::now();
    {
      std::vector<std::thread> joining;
      for (std::uint32_t t = 0; t < kDrivers; ++t) {
        joining.emplace_back([&, t] {
          for (std::size_t i = t; i < bots.size(); i += kDrivers) {
            try {
              const auto asked = Clock::now();
              auto bot = std::make_unique<Bot>(*client_runtime, addr, pinned);
              const auto connected = Clock::now();
              const bool in = bot->join(orrvik_core::identity::Identity::from_seed(
                                            bot_seed(static_cast<std::uint32_t>(i), 0x5a)),
                                        "bot" + std::to_string(i));
              join_failures.took(connected - asked, Clock::now() - connected);
              if (!in) {
                join_failures.add(i, bot->client.failure);
                continue;
              }
              // A driver plays dozens of bots: their writes must not each wait for a
              // runtime thread.
              bot->client.write_from_task();
              bots[i]->roamer.emplace(*bot, static_cast<std::uint32_t>(i));
              bots[i]->bot = std::move(bot);
              bots[i]->reading = client_runtime->handle().spawn(read_stream(*bots[i]));
              bots[i]->playing.store(true, std::memory_order_release);
              joined.fetch_add(1);
            } catch (const std::exception& e) {
              join_failures.add(i, std::string("no connection: ") + e.what());
            }
          }
        });
      }
      for (auto& thread : joining) thread.join();
    }
    const double joining_seconds =
        std::chrono::duration<double>(Clock::now() - joining_started).count();
    join_failures.report();

    for (std::uint32_t lane = 0; lane < kChurnLanes; ++lane)
      threads.emplace_back(churn, std::ref(*client_runtime), addr, pinned, lane, std::cref(done),
                           std::ref(churned));

    // The loaded time: everyone has joined and plays.
    {
      std::lock_guard lock(server.log().mutex);
      server.log().measuring = true;
    }
    measuring = true;
    const std::uint64_t chunks_before = counts.chunks.load();
    const auto started = Clock::now();
    const ProcFigures server_before = proc_figures(server.pid());
    const ProcFigures self_before = proc_figures(::getpid());
    std::this_thread::sleep_for(loaded);
    const ProcFigures server_after = proc_figures(server.pid());
    const std::uint32_t net_threads =
        threads_named(server.pid(), orrvik_server::runtime::kServerThreadName);
    const ProcFigures self_after = proc_figures(::getpid());
    const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    measuring = false;
    const std::uint64_t chunks = counts.chunks.load() - chunks_before;
    {
      std::lock_guard lock(server.log().mutex);
      server.log().measuring = false;
    }

    // Stopping the server ends every bot's stream.
    done = true;
    const bool clean = server.stop();
    for (auto& thread : threads) thread.join();
    // Each reading task ends with its stream; one that does not in time is cancelled. The
    // bots go only after their tasks, and before the runtime their connections live on.
    const auto reads_end = Clock::now() + 10s;
    for (auto& bot : bots) {
      if (!bot->bot) continue;
      while (!bot->reading.is_finished() && Clock::now() < reads_end)
        std::this_thread::sleep_for(10ms);
      bot->reading.abort();
      while (!bot->reading.is_finished()) std::this_thread::sleep_for(10ms);
    }
    bots.clear();
    client_runtime->shutdown();

    ServerLog& log = server.log();
    std::lock_guard lock(log.mutex);
    state.SetIterationTime(elapsed);
    state.counters["tick_p50_ms"] = percentile_ms(log.tick_micros, 0.50);
    state.counters["tick_p99_ms"] = percentile_ms(log.tick_micros, 0.99);
    state.counters["sim_cpu_p50_ms"] = percentile_ms(log.tick_cpu_micros, 0.50);
    state.counters["sim_cpu_p99_ms"] = percentile_ms(log.tick_cpu_micros, 0.99);
    state.counters["net_threads"] = net_threads;
    state.counters["ticks"] = static_cast<double>(log.tick_micros.size());
    state.counters["dropped"] = static_cast<double>(log.dropped);
    state.counters["over_budget"] = static_cast<double>(log.over_budget);
    state.counters["chunks_served"] = static_cast<double>(chunks);
    state.counters["chunks_per_bot"] =
        joined.load() == 0 ? 0.0 : static_cast<double>(chunks) / static_cast<double>(joined);
    state.counters["joined"] = static_cast<double>(joined.load());
    state.counters["joining_s"] = joining_seconds;
    state.counters["connect_p50_ms"] = percentile_ms(join_failures.connect_us, 0.5);
    state.counters["connect_max_ms"] = percentile_ms(join_failures.connect_us, 1.0);
    state.counters["join_p50_ms"] = percentile_ms(join_failures.join_us, 0.5);
    state.counters["join_max_ms"] = percentile_ms(join_failures.join_us, 1.0);
    state.counters["digs"] = static_cast<double>(counts.digs.load());
    state.counters["places"] = static_cast<double>(counts.places.load());
    state.counters["lag_warning_lines"] = static_cast<double>(log.lag_lines);
    state.counters["lag_warnings"] = static_cast<double>(log.lag_events);
    state.counters["lag_warnings_loaded"] = static_cast<double>(log.lag_events_loaded);
    state.counters["server_rss_mib"] = server_after.rss_mib;
    state.counters["server_peak_rss_mib"] = server_after.peak_rss_mib;
    state.counters["server_cores"] =
        (server_after.cpu_seconds - server_before.cpu_seconds) / elapsed;
    state.counters["bots_cores"] = (self_after.cpu_seconds - self_before.cpu_seconds) / elapsed;
    state.counters["bot_lag_p99_ms"] = percentile_ms(pace.waited, 0.99);
    state.counters["bot_lag_max_ms"] = percentile_ms(pace.waited, 1.0);
    state.counters["state_age_p99_ms"] = percentile_ms(pace.age, 0.99);
    state.counters["driver_round_p50_ms"] = percentile_ms(pace.rounds, 0.5);
    state.counters["driver_round_p99_ms"] = percentile_ms(pace.rounds, 0.99);
    state.counters["visits_per_s"] = static_cast<double>(churned.served.load()) / elapsed;
    state.counters["visits_unanswered"] = static_cast<double>(churned.unanswered.load());
    state.counters["visit_slowest_ms"] = static_cast<double>(churned.slowest_us.load()) / 1000.0;
    if (!clean) {
      state.SkipWithError(("the server did not stop cleanly:\n" + server.tail()).c_str());
    } else if (log.errors != 0) {
      state.SkipWithError(("the server logged errors:\n" + server.tail()).c_str());
    }
  }
}

BENCHMARK(Load)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

}  // namespace bench_load
