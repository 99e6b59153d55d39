// Reaching a server: the client network runtime, and connecting to a server's address
// with trust on first use: the first certificate seen at an address is pinned in the
// known-hosts file, and from then on any other certificate at that address is refused.
// Networking code only (the connecting operation is an Asio awaitable).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "client/trust.h"
#include "core/base/error.h"
#include "net/runtime/runtime.h"
#include "net/transport/quic.h"

namespace client::net {

namespace quic = orrvik_server::transport::quic;

/// The pinning verifier: records the fingerprint the server presents and refuses only a
/// pinned one that differs.
using quic::RecordingVerifier;

/// The name of every thread of the client network runtime (Linux keeps "orrvik-client-n").
inline constexpr std::string_view kRuntimeThreadName = "orrvik-client-net";
/// Its worker threads, and the most threads its pool for blocking work starts.
inline constexpr std::size_t kRuntimeWorkers = 2;
inline constexpr std::size_t kRuntimeBlockingThreads = 8;
/// How long stopping the runtime waits for blocking work before abandoning it.
inline constexpr std::chrono::milliseconds kRuntimeStopLimit{2000};
/// How long leaving waits for the session task to say goodbye before the runtime stops.
inline constexpr std::chrono::milliseconds kLeaveLimit{1000};
/// How long connecting waits for the handshake.
inline constexpr std::chrono::seconds kHandshakeLimit{10};

namespace net_error {

/// The server could not be reached or the handshake failed.
struct Connect {
  std::string address;  // the address text
  std::string reason;   // why, as a sentence for the player
  std::string message() const;
};
/// The address is pinned to another certificate than the one the server presented.
struct FingerprintChanged {
  std::string address;   // the address text
  std::string expected;  // the pinned fingerprint, hex
  std::string actual;    // the presented fingerprint, hex
  std::string store;     // the known-hosts path as text (empty without one)
  std::string message() const;
};
/// The network runtime's threads could not be started.
struct Thread {
  std::error_code code;  // the operating system's error
  std::string message() const { return "could not start the network thread"; }
};

}  // namespace net_error

/// Why opening a connection failed.
struct NetError
    : orrvik_core::ErrorOf<net_error::Connect, net_error::FingerprintChanged, net_error::Thread> {
  using ErrorOf::ErrorOf;
};

/// A live connection, handed to the session task.
struct Connected {
  quic::Connection connection;  // the QUIC connection
  quic::SendStream send;        // the one bidirectional stream's halves
  quic::RecvStream recv;
  quic::Endpoint endpoint;           // the client endpoint, kept as long as the connection
  std::string address;               // the address text
  trust::Fingerprint fingerprint{};  // the server certificate's, as seen in this handshake
  bool pinned_now = false;           // this connection pinned the address for the first time
};

/// The client network runtime: `kRuntimeWorkers` workers and a pool for blocking work,
/// all named `kRuntimeThreadName`. Errors: `Thread` with the operating system's error.
[[nodiscard]] std::expected<orrvik_server::runtime::Runtime, NetError> start_runtime();
/// Stops the runtime, waiting at most `kRuntimeStopLimit` for its blocking work.
void stop_runtime(orrvik_server::runtime::Runtime& runtime);

/// The address text: IPv4 "a.b.c.d:port"; IPv6 "[addr]:port" with the address in its
/// RFC 5952 form, followed inside the brackets by "%" and the scope when it is not zero.
std::string address_text(const quic::SocketAddr& address);

/// The client's QUIC settings around `verifier`: TLS 1.3 only, the transport's signature
/// schemes, no client certificate, ALPN "orrvik/1", the server name "orrvik-server" and
/// the transport's default timings. Cannot fail.
quic::ClientConfig client_config(std::shared_ptr<const RecordingVerifier> verifier);

/// Connects to `server` and opens the stream, pinning the certificate in the known-hosts
/// file at `known_hosts` when the address has no pin yet; without a file nothing is
/// pinned and every certificate is accepted (the client's own local world). A failed save
/// of the file logs WARN "could not record the server's fingerprint: {error}" and the
/// connection goes on. Run on the client network runtime.
/// Errors: `Connect` (no socket, no answer within `kHandshakeLimit`, a failed handshake,
/// no stream); `FingerprintChanged` when the server presented another certificate than
/// the pinned one.
asio::awaitable<std::expected<Connected, NetError>> connect(
    quic::SocketAddr server, std::optional<std::filesystem::path> known_hosts);

}  // namespace client::net
