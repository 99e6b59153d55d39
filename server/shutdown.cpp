#include "server/shutdown.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.h"

namespace orrvik_server::shutdown {

/// An unbounded channel of empty messages: a count of messages and whether the sending
/// end still exists.
struct Signal::Channel {
  std::shared_ptr<std::atomic<bool>> raise;  // set at each signal; none: nothing to set
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t pending = 0;
  bool sender = false;
  bool receiver = true;
};

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// The one piece of process-wide state a signal handler needs: the pipe's write end.
// Written once before any handler is installed.
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_installed{false};

extern "C" void on_signal(int) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

/// The facility's thread: one message per byte read, for the rest of the process.
void forward(int read_fd, std::shared_ptr<Signal::Channel> channel) {
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (channel->raise) channel->raise->store(true, std::memory_order_release);
    std::lock_guard lock(channel->mutex);
    if (!channel->receiver) continue;  // the receiver is gone: the send fails, ignored
    channel->pending += static_cast<std::size_t>(n);
    channel->ready.notify_all();
  }
}

/// Installs the handler for every signal, or none: a refusal restores those already
/// replaced. Answers the failure's description.
std::string install_handlers() {
  std::array<struct sigaction, kSignals.size()> previous{};
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (sigaction(kSignals[i], &action, &previous[i]) != 0) {
      const std::string reason = std::strerror(errno);
      for (std::size_t j = 0; j < i; ++j) sigaction(kSignals[j], &previous[j], nullptr);
      return reason;
    }
  }
  return {};
}

std::string install(const std::shared_ptr<Signal::Channel>& channel) {
  if (g_installed.exchange(true)) return "a shutdown handler is already installed";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_installed = false;
    return fmt::format("could not create the signal pipe: {}", std::strerror(errno));
  }
  // A handler must never block: a full pipe drops the byte, a message is already due.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_write_fd = fds[1];
  try {
    std::thread(forward, fds[0], channel).detach();
  } catch (const std::system_error& e) {
    g_write_fd = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    g_installed = false;
    return fmt::format("could not start the signal thread: {}", e.what());
  }
  if (std::string reason = install_handlers(); !reason.empty()) return reason;
  return {};
}

/// Blocks the three signals in this thread and takes the first that reaches it, waiting
/// at most `limit` when one is given. True when a signal was taken.
bool wait_for_signal_here(std::optional<std::chrono::milliseconds> limit) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  bool caught = false;
  if (!limit) {
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    caught = true;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
      const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<time_t>(whole.count()),
                             static_cast<long>((left - whole) / std::chrono::nanoseconds(1))};
      if (sigtimedwait(&set, nullptr, &timeout) >= 0) {
        caught = true;
        break;
      }
      if (errno != EINTR) break;  // EAGAIN: the time ran out
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return caught;
}

}  // namespace

Signal::~Signal() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver = false;
}

void Signal::wait() {
  {
    std::unique_lock lock(channel_->mutex);
    if (channel_->sender) {
      channel_->ready.wait(lock, [&] { return channel_->pending > 0; });
      --channel_->pending;
      return;
    }
  }
  wait_for_signal_here(std::nullopt);
}

bool Signal::wait_for(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(channel_->mutex);
    if (channel_->sender) {
      if (!channel_->ready.wait_for(lock, limit, [&] { return channel_->pending > 0; }))
        return false;
      --channel_->pending;
      return true;
    }
  }
  return wait_for_signal_here(limit);
}

Signal listen(std::shared_ptr<std::atomic<bool>> raise) {
  auto channel = std::make_shared<Signal::Channel>();
  channel->raise = std::move(raise);
  if (std::string reason = install(channel); !reason.empty()) {
    orrvik_core::log::warn(orrvik_core::log::Target{"orrvik_server::shutdown"},
                           fmt::format("could not install shutdown handler: {}", reason));
    return Signal(std::move(channel));
  }
  channel->sender = true;
  return Signal(std::move(channel));
}

}  // namespace orrvik_server::shutdown
