/*
 * Sends a hosted world's beacon over UDP to a fixed list of destinations from a background thread
 * until told to stop. Everything that can be refused comes first (a trial encoding, the socket,
 * its broadcast option); then the socket, the parsed targets and the player-count handle move into
 * a `Loop` that the thread owns. The announcer and the thread share the `Flags`: the stop request
 * goes in, the panic mark comes out. Destruction, move assignment and `stop` all end the thread
 * through `shutdown`, which joins it before reading that mark.
 */
#include "server/announce.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/panic.h"
#include "core/proto/discover.h"
#include "core/session/session.h"

namespace orrvik_server::announce {

namespace log = orrvik_core::log;
using orrvik_core::discover::Beacon;

// Held by shared pointer from both the announcer and the thread's lambda, so the flags live until
// the later of the two lets go.
struct Announcer::Flags {
  std::atomic<bool> stop = false;
  std::atomic<bool> panicked = false;  // the thread's body threw
};

namespace {

// Counts are 32-bit here but 16-bit in the beacon. Clamping before the cast sends 70000 as 65535,
// where a bare cast would wrap it to 4464.
constexpr std::uint32_t kU16Max = 65535;

/// Closes the socket it holds when dropped.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // Leaves -1 behind, so the moved-from socket's destructor closes nothing and the descriptor is
  // closed once.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// A destination as the thread sends to it: parsed once, shown as "ip:port" ("[ip]:port").
struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;  // 0: the text did not parse as an IP address
  std::string shown;
};

Target target_of(const Destination& d) {
  Target t;
  t.shown = fmt::format("{}:{}", d.ip, d.port);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // `inet_pton` answers 1 only for text it parsed. IPv4 is tried first, then IPv6; when neither
  // matches, `length` stays 0 and the target is kept, so each pass logs it.
  if (::inet_pton(AF_INET, d.ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(d.port);
    std::memcpy(&t.address, &v4, sizeof v4);
    t.length = sizeof v4;
  } else if (::inet_pton(AF_INET6, d.ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(d.port);
    std::memcpy(&t.address, &v6, sizeof v6);
    t.length = sizeof v6;
    t.shown = fmt::format("[{}]:{}", d.ip, d.port);
  }
  return t;
}

std::string errno_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

/// What the thread owns.
struct Loop {
  Socket socket;
  std::string name;  // as given: each beacon trims it again
  std::uint16_t game_port;
  std::uint16_t limit;  // already capped
  std::vector<Target> targets;
  std::shared_ptr<const std::atomic<std::uint32_t>> online;
  Pacing pacing;

  void send_all(const std::vector<std::uint8_t>& datagram) const {
    for (const Target& t : targets) {
      // Reported for a target without a parsed address, where no `sendto` runs to set `errno`.
      int code = EDESTADDRREQ;
      if (t.length != 0) {
        const auto sent = ::sendto(socket.fd(), datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&t.address), t.length);
        if (sent >= 0) continue;
        // Saved at once, before formatting or logging can overwrite `errno`. The loop then goes
        // on, so one failing destination does not hold back the rest.
        code = errno;
      }
      log::debug("a beacon did not go out", {{"err", errno_text(code)}, {"to", t.shown}});
    }
  }

  void run(const std::atomic<bool>& stop) const {
    while (!stop.load(std::memory_order_acquire)) {
      // A null handle counts as 0 players. Relaxed order is enough because no other data is read
      // on the strength of this number.
      const std::uint32_t count = online ? online->load(std::memory_order_relaxed) : 0;
      const Beacon beacon{name, orrvik_core::session::kProtocolVersion, game_port,
                          static_cast<std::uint16_t>(std::min(count, kU16Max)), limit};
      // The name passed the check at start; a beacon that does not encode sends nothing.
      if (const auto datagram = beacon.encode()) send_all(*datagram);
      if (pacing.after_pass) pacing.after_pass();
      // The wait is cut into short sleeps so a stop is noticed between them: by default 20 sleeps
      // of 50 ms make one second. With `steps` at 0 the passes follow each other without a pause.
      for (unsigned i = 0; i < pacing.steps && !stop.load(std::memory_order_acquire); ++i) {
        std::this_thread::sleep_for(pacing.step);
      }
    }
  }
};

}  // namespace

Announcer::Announcer(std::shared_ptr<Flags> flags, std::thread thread)
    : flags_(std::move(flags)), thread_(std::move(thread)) {}

// Moving from an optional leaves it engaged, so the exchange empties the source's `thread_`
// explicitly; its later `shutdown` then has nothing to join.
Announcer::Announcer(Announcer&& other) noexcept
    : flags_(std::move(other.flags_)), thread_(std::exchange(other.thread_, std::nullopt)) {}

Announcer& Announcer::operator=(Announcer&& other) noexcept {
  if (this != &other) {
    // The current thread must be joined before `thread_` is overwritten: destroying a joinable
    // `std::thread` terminates the process.
    shutdown();
    flags_ = std::move(other.flags_);
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

Announcer::~Announcer() {
  shutdown();
}

std::optional<Announcer> Announcer::start_to(std::string name, std::uint16_t game_port,
                                             Players players, std::vector<Destination> destinations,
                                             Pacing pacing) {
  const auto limit = static_cast<std::uint16_t>(std::min(players.limit, kU16Max));
  // Encodes a trial beacon with 0 players. The later ones differ from it only in the count, so a
  // refused name shows up here, before any socket is opened.
  if (auto proof =
          Beacon{name, orrvik_core::session::kProtocolVersion, game_port, 0, limit}.encode();
      !proof) {
    log::warn("not announcing this world on the network", {{"err", proof.error().message()}});
    return std::nullopt;
  }

  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    log::warn("could not open a socket to announce on", {{"err", errno_text(errno)}});
    return std::nullopt;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    log::warn("could not open a socket to announce on", {{"err", errno_text(errno)}});
    return std::nullopt;
  }
  const int on = 1;
  // Without this option the system refuses a send to a broadcast address.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    log::warn("could not broadcast; not announcing", {{"err", errno_text(errno)}});
    return std::nullopt;
  }

  std::vector<Target> targets;
  targets.reserve(destinations.size());
  for (const Destination& d : destinations) targets.push_back(target_of(d));
  auto flags = std::make_shared<Flags>();
  auto loop = std::make_unique<Loop>(Loop{std::move(socket), std::move(name), game_port, limit,
                                          std::move(targets), std::move(players.online), pacing});
  // The `std::thread` constructor throws when no thread can be created. Unwinding then destroys
  // the captured loop, which closes the socket.
  try {
    std::thread thread([loop = std::move(loop), flags]() {
      ::pthread_setname_np(::pthread_self(), kThreadName);
      // An escaping exception would end the process; the owner also warns of it on joining.
      if (orrvik_core::panic::guard([&] { loop->run(flags->stop); })) {
        flags->panicked.store(true, std::memory_order_release);
      }
    });
    return Announcer(std::move(flags), std::move(thread));
  } catch (const std::system_error& e) {
    log::warn("could not start the announcer", {{"err", e.code().message()}});
    return std::nullopt;
  }
}

void Announcer::shutdown() {
  if (flags_) flags_->stop.store(true, std::memory_order_release);
  // Absent after an earlier shutdown or a move, which makes repeated calls harmless.
  if (!thread_ || !flags_) return;
  std::thread thread = std::move(*thread_);
  thread_.reset();
  if (thread.joinable()) thread.join();
  // Read after the join, when the thread can no longer set the mark.
  if (flags_->panicked.load(std::memory_order_acquire)) log::warn("the announcer thread panicked");
}

void Announcer::stop() && {
  shutdown();
}

}  // namespace orrvik_server::announce
