// QUIC on loopback for tests and benchmarks: one server certificate per process, server
// and client endpoints with short timeouts, and the usual client settings.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "net/cert.h"
#include "net/runtime/runtime.h"
#include "server/transport/endpoint.h"
#include "net/transport/quic.h"

namespace orrvik_server::testing {

/// A certificate made once per process (in a directory removed again at once).
inline const ServerCert& test_cert() {
  static const ServerCert cert = [] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("orrvik_quic_cert_" + std::to_string(::getpid()));
    auto made = ServerCert::load_or_create(dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }();
  return cert;
}

inline transport::quic::SocketAddr loopback_any() {
  return *transport::quic::SocketAddr::parse("127.0.0.1:0");
}

/// The server configuration with a short idle timeout, so that lost peers go quickly.
inline transport::quic::ServerConfig short_server_config(
    std::chrono::milliseconds idle = std::chrono::milliseconds(3000)) {
  auto config = transport::endpoint::server_config(test_cert());
  if (!config) throw std::runtime_error(config.error().message());
  config->idle_timeout = idle;
  return std::move(*config);
}

/// A client that pins `pinned`, by default the test certificate.
inline transport::quic::ClientConfig pinned_client_config(
    const Fingerprint& pinned = test_cert().fingerprint) {
  transport::quic::ClientConfig config;
  config.verifier = std::make_shared<const transport::quic::RecordingVerifier>(pinned);
  config.idle_timeout = std::chrono::milliseconds(3000);
  return config;
}

inline transport::quic::Endpoint bind_server(runtime::Runtime& runtime,
                                             transport::quic::ServerConfig config) {
  auto endpoint =
      runtime.block_on(transport::quic::Endpoint::server(loopback_any(), std::move(config)));
  if (!endpoint) throw std::runtime_error(endpoint.error().message());
  return std::move(*endpoint);
}

inline transport::quic::Endpoint bind_client(runtime::Runtime& runtime) {
  auto endpoint = runtime.block_on(transport::quic::Endpoint::client(loopback_any()));
  if (!endpoint) throw std::runtime_error(endpoint.error().message());
  return std::move(*endpoint);
}

}  // namespace orrvik_server::testing
