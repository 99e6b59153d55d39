#include "client/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <system_error>

#include "core/base/panic.h"
#include "core/proto/discover.h"
#include "core/session/session.h"

namespace client::discovery {

namespace discover = orrvik_core::discover;

void enter(Discovery::Table& table, const Found& found, Discovery::Clock::time_point now) {
  if (const auto known = table.find(found.addr); known != table.end()) {
    known->second = {found, now};
    return;
  }
  if (table.size() >= kMaxSenders) {
    // A full table gives up the place of a sender long silent (departed, or a spoofed
    // address that never speaks again), so it cannot keep new worlds out for good.
    const auto oldest =
        std::min_element(table.begin(), table.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    if (now - oldest->second.at <= kFreshFor) return;
    table.erase(oldest);
  }
  table.emplace(found.addr, Discovery::Heard{found, now});
}

namespace {

/// The sender's IPv4 address with the beacon's game port.
orrvik_server::SocketAddr key_of(const sockaddr_in& from, std::uint16_t game_port) {
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), &from.sin_addr.s_addr, octets.size());
  return orrvik_server::SocketAddr::v4(octets, game_port);
}

}  // namespace

struct Discovery::Listener {
  static void run(int fd, const std::shared_ptr<Shared>& shared) {
    ::pthread_setname_np(::pthread_self(), std::string(kThreadName.substr(0, 15)).c_str());
    std::array<std::uint8_t, discover::kMaxDatagramBytes> buffer{};
    while (!shared->stop.load(std::memory_order_acquire)) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // A longer datagram is cut to the buffer; errors and the timeout just loop, so the
      // stop flag is looked at at least once per receive timeout.
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0 || from.sin_family != AF_INET) continue;
      const auto beacon =
          discover::Beacon::decode(std::span(buffer.data(), static_cast<std::size_t>(n)));
      if (!beacon) continue;
      const Found found{beacon->name, key_of(from, beacon->game_port), beacon->players,
                        beacon->max_players,
                        beacon->protocol == orrvik_core::session::kProtocolVersion};
      auto table = shared->table.lock();
      if (!table) break;  // a holder failed half-way: nothing more is entered
      enter(**table, found, shared->now());
    }
  }
};

std::optional<Discovery> Discovery::start() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(discover::kDiscoveryPort);
  timeval timeout{};
  timeout.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kReceiveTimeout).count());
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return listening_on(fd);
}

std::optional<Discovery> Discovery::listening_on(int socket, Now now) {
  auto shared = std::make_shared<Shared>();
  shared->now = std::move(now);
  try {
    std::thread thread([socket, shared] {
      // A fault ends the listening thread, as a poisoned table does; the socket goes with it.
      (void)orrvik_core::panic::guard([&] { Listener::run(socket, shared); });
      ::close(socket);
    });
    return Discovery(std::move(shared), std::move(thread));
  } catch (const std::system_error&) {
    ::close(socket);
    return std::nullopt;
  }
}

Discovery& Discovery::operator=(Discovery&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Discovery::~Discovery() {
  stop();
}

void Discovery::stop() {
  if (shared_) shared_->stop.store(true, std::memory_order_release);
  // Whether the thread ended normally or by a fault is not looked at.
  if (thread_.joinable()) thread_.join();
}

std::vector<Found> Discovery::worlds() const {
  std::vector<Found> out;
  auto table = shared_->table.lock();
  if (!table) return out;
  const Clock::time_point now = shared_->now();
  for (const auto& [addr, heard] : **table) {
    // A stamp later than now (a clock read on another thread) counts as just heard.
    if (heard.at > now || now - heard.at < kFreshFor) out.push_back(heard.found);
  }
  // By name, then by address: addresses are unique, so this is the table's address order
  // kept among worlds of one name.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.addr < b.addr;
  });
  return out;
}

}  // namespace client::discovery
