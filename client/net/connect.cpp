/*
 * Starts and stops the client's network threads and turns a server address into a live connection
 * with one open stream. connect looks up the pin for the address, gives it to a RecordingVerifier,
 * binds a local endpoint, runs the handshake and then asks the same verifier which certificate it
 * saw. That fingerprint tells a changed certificate from an ordinary failure, and after a
 * successful handshake it becomes the new pin if the address had none. Failures are returned as
 * NetError values.
 */
#include "client/net/connect.h"

#include <fmt/format.h>

#include <utility>

#include "core/base/log.h"
#include "core/base/unicode.h"
#include "net/cert.h"

namespace client::net {

std::string net_error::Connect::message() const {
  return fmt::format("could not connect to {}: {}", address, reason);
}

// Names the store so that the player can find the entry to remove; with the entry gone, the next
// connect finds no pin and records the new certificate.
std::string net_error::FingerprintChanged::message() const {
  return fmt::format(
      "the certificate for {} has CHANGED.\n"
      "  pinned:    {}\n"
      "  presented: {}\n"
      "This is either an operator who regenerated the server's certificate or somebody "
      "sitting between you and it, and a client cannot tell which. If you know it was the "
      "former, remove this address from `{}` and reconnect.",
      address, expected, actual, store);
}

std::expected<orrvik_server::runtime::Runtime, NetError> start_runtime() {
  auto runtime = orrvik_server::runtime::Runtime::start_with_pool(
      kRuntimeThreadName, kRuntimeWorkers, kRuntimeBlockingThreads);
  if (!runtime) {
    // Counts on Thread being the alternative held, since std::get throws for another one.
    const auto& failed =
        std::get<orrvik_server::runtime::runtime_error::Thread>(runtime.error().kind);
    return std::unexpected(NetError(net_error::Thread{failed.code}));
  }
  return std::move(*runtime);
}

void stop_runtime(orrvik_server::runtime::Runtime& runtime) {
  runtime.shutdown_timeout(kRuntimeStopLimit);
}

std::string address_text(const quic::SocketAddr& address) {
  return address.to_string();
}

// The server name is one constant whatever address is dialled, so what tells servers apart is the
// fingerprint the verifier records.
quic::ClientConfig client_config(std::shared_ptr<const RecordingVerifier> verifier) {
  quic::ClientConfig config;
  config.verifier = std::move(verifier);
  config.alpn = {std::string(quic::kAlpn)};
  config.server_name = std::string(orrvik_server::kServerName);
  return config;
}

namespace {

NetError connect_error(const std::string& address, std::string reason) {
  return NetError(net_error::Connect{address, std::move(reason)});
}

/// The local address to bind for reaching `server`: any address of its family.
quic::SocketAddr any_of_family(const quic::SocketAddr& server) {
  // Port 0 lets the operating system pick a free port. The family has to match the server's, as an
  // IPv4 socket cannot reach an IPv6 address.
  return *quic::SocketAddr::parse(server.native()->sa_family == AF_INET6 ? "[::]:0" : "0.0.0.0:0");
}

}  // namespace

asio::awaitable<std::expected<Connected, NetError>> connect(
    quic::SocketAddr server, std::optional<std::filesystem::path> known_hosts) {
  // Also the key into the trust store. The port is part of it, so two servers on one host have
  // separate pins.
  const std::string address = address_text(server);

  std::optional<trust::TrustStore> store;
  std::optional<trust::Fingerprint> pinned;
  if (known_hosts) {
    store = trust::TrustStore::load(*known_hosts);
    pinned = store->pinned(address);
  }
  // Without a file or an entry, pinned is empty and the verifier only records. The pointer is kept
  // here as well as in the config, because the fingerprint is read after the handshake.
  auto verifier = std::make_shared<const RecordingVerifier>(pinned);

  auto endpoint = co_await quic::Endpoint::client(any_of_family(server));
  if (!endpoint) {
    const auto* bind = endpoint.error().get<quic::transport_error::Bind>();
    co_return std::unexpected(connect_error(
        address, bind != nullptr ? bind->source.message() : endpoint.error().message()));
  }

  auto connection = co_await endpoint->connect(server, client_config(verifier),
                                               quic::Clock::now() + kHandshakeLimit);
  if (!connection) {
    if (connection.error().is<quic::connection_error::TimedOut>()) {
      co_return std::unexpected(connect_error(
          address, fmt::format("no answer within {} seconds. Check the address and port, and "
                               "that the server is running.",
                               kHandshakeLimit.count())));
    }
    // A refused certificate arrives as an ordinary connection error, so the two fingerprints are
    // compared to recognise it. seen is empty when the handshake failed before a certificate came.
    const auto seen = verifier->seen_fingerprint();
    if (pinned && seen && *seen != *pinned) {
      co_return std::unexpected(NetError(net_error::FingerprintChanged{
          address, trust::to_hex(*pinned), trust::to_hex(*seen),
          known_hosts ? orrvik_core::unicode::display_path(*known_hosts) : std::string()}));
    }
    co_return std::unexpected(connect_error(address, connection.error().message()));
  }

  const auto seen = verifier->seen_fingerprint();
  if (!seen) {
    // The verifier runs in every handshake that succeeds; without it nothing was checked.
    co_return std::unexpected(connect_error(address, "the server presented no certificate"));
  }

  bool pinned_now = false;
  // Reached only after a completed handshake, so a failed attempt never leaves a pin, and an
  // existing pin is not overwritten.
  if (store && !pinned) {
    store->entries[address] = *seen;
    if (auto saved = store->save(); !saved) {
      orrvik_core::log::warn(
          fmt::format("could not record the server's fingerprint: {}", saved.error().message()));
    }
    pinned_now = true;
  }

  auto stream = connection->open_bi();
  if (!stream) co_return std::unexpected(connect_error(address, stream.error().message()));
  // open_bi has to come before this, because the connection is moved out here.
  co_return Connected{std::move(*connection),
                      std::move(stream->send),
                      std::move(stream->recv),
                      std::move(*endpoint),
                      address,
                      *seen,
                      pinned_now};
}

}  // namespace client::net
