// Shutdown on a signal: SIGINT, SIGTERM and SIGHUP are caught for the rest of the
// process's life and each becomes one message on a channel that `Signal::wait` takes.
// The callback never runs in the signal context: the handler only writes a byte to a
// pipe that a thread of its own reads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace orrvik_server::shutdown {

/// The receiving end of the shutdown channel. Not copyable.
class Signal {
 public:
  struct Channel;

  explicit Signal(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~Signal();
  Signal(Signal&&) noexcept = default;
  Signal& operator=(Signal&&) noexcept = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  /// Blocks until one message is taken. Without a sending end (the handler could not be
  /// installed) it keeps the server serving: it blocks the three signals in this thread
  /// and waits for one of them to reach it instead of returning at once.
  void wait();
  /// `wait`, but for at most `limit`: true when a message was taken, false when the time
  /// ran out first. Lets the caller look at something else between two waits.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Channel> channel_;
};

/// Installs the process's handler for SIGINT, SIGTERM and SIGHUP (once per process) and
/// answers the receiving end. Never fails: when the handler cannot be installed it logs
/// "could not install shutdown handler: {}" at warn and answers a `Signal` all the same.
/// `raise`, when given, is set true as each signal arrives, before anyone waits for the
/// message: the engine's stop request for its scripts, which must end now, whatever the
/// thread that waits is doing.
Signal listen(std::shared_ptr<std::atomic<bool>> raise = {});

}  // namespace orrvik_server::shutdown
