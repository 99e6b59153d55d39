// A UDP socket on a free loopback port that nobody answers from: the far end of a server
// that never replies, or a sink that catches what a client sends.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "net/transport/quic.h"

namespace orrvik_server::testing {

class SilentUdp {
 public:
  SilentUdp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("could not bind a loopback UDP socket");
    }
    at_ = *transport::quic::SocketAddr::from_native(reinterpret_cast<sockaddr*>(&addr), len);
  }
  ~SilentUdp() { ::close(fd_); }
  SilentUdp(const SilentUdp&) = delete;
  SilentUdp& operator=(const SilentUdp&) = delete;

  int fd() const { return fd_; }
  const transport::quic::SocketAddr& at() const { return at_; }

 private:
  int fd_;
  transport::quic::SocketAddr at_;
};

}  // namespace orrvik_server::testing
