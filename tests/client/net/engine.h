// The engine in-process for the client's network tests: a temporary world without mods,
// its certificate in a folder of the test's choosing, on loopback and a free port.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/base/error.h"
#include "net/transport/quic.h"
#include "server/handle/server_handle.h"

namespace client::testing {

namespace handle = orrvik_server::handle;

/// A running engine; stopped when dropped.
class Engine {
 public:
  /// Serves `world` on `bind` with the certificate kept in `cert_dir`.
  Engine(const std::filesystem::path& world, const std::filesystem::path& cert_dir,
         orrvik_server::SocketAddr bind = orrvik_server::SocketAddr::v4({127, 0, 0, 1}, 0)) {
    handle::Settings settings;
    settings.world_path = world;
    settings.cert_dir = cert_dir;
    settings.bind_addr = bind;
    auto started = handle::ServerHandle::start(settings);
    if (!started) throw std::runtime_error(orrvik_core::format_error_chain(started.error()));
    handle_.emplace(std::move(*started));
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { stop(); }

  void stop() {
    if (handle_) handle::ServerHandle::stop(std::move(*handle_));
    handle_.reset();
  }
  std::uint16_t port() const { return handle_->local_addr().port; }
  const std::array<std::uint8_t, 32>& fingerprint() const { return handle_->fingerprint(); }
  /// The address a client reaches it at, as `host` ("127.0.0.1", "[::1]") and its port.
  orrvik_server::transport::quic::SocketAddr at(std::string_view host = "127.0.0.1") const {
    return *orrvik_server::transport::quic::SocketAddr::parse(std::string(host) + ":" +
                                                              std::to_string(port()));
  }

 private:
  std::optional<handle::ServerHandle> handle_;
};

}  // namespace client::testing
