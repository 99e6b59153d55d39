// QUIC over UDP in both roles, on ngtcp2 with GnuTLS: an endpoint on one socket, the
// connections it accepts or opens, and the one bidirectional stream each connection
// carries, split into a send half and a receive half that the frame layer reads and
// writes. Networking code only (the awaitables bring in Asio's coroutine support);
// ngtcp2, GnuTLS and the rest of Asio stay in the sources.
//
// Ownership: handles (`Endpoint`, `Incoming`, `Connection` and the stream halves) share
// the endpoint's state, so the socket lives while any of them does. Dropping the last
// handle of a connection closes it with code 0 and no reason. An endpoint must not be
// used after its runtime shut down (its socket and timer are released then).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/error.h"
#include "net/cert.h"
#include "net/transport/frame.h"

namespace orrvik_server::transport::quic {

using Clock = std::chrono::steady_clock;

/// The application protocol both roles speak.
inline constexpr std::string_view kAlpn = "orrvik/1";
/// Attempts that wait for the accept loop at most; further ones are refused at once.
inline constexpr std::size_t kMaxPendingAttempts = 1024;
/// Bytes one connection's send half holds until the peer acknowledges them; a write
/// waits for room beyond this.
inline constexpr std::size_t kSendBufferBytes = 4u << 20;

/// An IPv4 or IPv6 socket address.
class SocketAddr {
 public:
  SocketAddr() = default;
  /// "203.0.113.5:47811" or "[2001:db8::1]:47811"; none for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
  /// Copies a system address (IPv4 or IPv6); none for other families or sizes.
  static std::optional<SocketAddr> from_native(const sockaddr* addr, socklen_t len);

  const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t native_len() const { return len_; }
  std::uint16_t port() const;
  /// Display form: address, colon, port; IPv6 in its RFC 5952 form in brackets, with
  /// "%" and the scope number inside them when the scope is not zero.
  std::string to_string() const;
  bool operator==(const SocketAddr& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

namespace transport_error {

/// The socket could not be opened or bound; `source` is the operating system's error.
struct Bind {
  std::string addr;  // the address asked for, in display form
  std::error_code source;
  std::string message() const;
};
/// TLS could not be set up from the certificate and key.
struct Tls {
  std::string detail;  // the TLS library's text, kept as the source
  std::string message() const { return "could not configure TLS from the server certificate"; }
};

}  // namespace transport_error

/// The failure of configuring or binding an endpoint.
struct TransportError : orrvik_core::ErrorOf<transport_error::Bind, transport_error::Tls> {
  using ErrorOf::ErrorOf;
  [[nodiscard]] static TransportError bind(std::string addr, std::error_code source);
  [[nodiscard]] static TransportError tls(std::string detail);
};

namespace connection_error {

/// The peer closed the connection with an application code and reason.
struct ApplicationClosed {
  std::uint64_t code = 0;
  std::string reason;
  std::string message() const;
};
/// The peer closed the connection with a transport error (a refusal among them).
struct ConnectionClosed {
  std::uint64_t code = 0;  // the QUIC transport error code
  std::string reason;
  std::string message() const;
};
/// This side closed the connection.
struct LocallyClosed {
  std::string message() const { return "closed"; }
};
/// Nothing came from the peer within the idle timeout.
struct TimedOut {
  std::string message() const { return "timed out"; }
};
/// The peer reset the connection statelessly.
struct Reset {
  std::string message() const { return "reset by peer"; }
};
/// This side found the connection broken (a TLS or protocol failure) and closed it.
struct Transport {
  std::uint64_t code = 0;  // the QUIC transport error code sent to the peer
  std::string reason;
  std::string message() const { return reason; }
};

}  // namespace connection_error

/// Why a connection ended or could not be established.
struct ConnectionError
    : orrvik_core::ErrorOf<connection_error::ApplicationClosed, connection_error::ConnectionClosed,
                           connection_error::LocallyClosed, connection_error::TimedOut,
                           connection_error::Reset, connection_error::Transport> {
  using ErrorOf::ErrorOf;
};

class Endpoint;

namespace detail {
struct TlsServer;
struct EndpointCore;
std::shared_ptr<EndpointCore> core_of(const Endpoint& endpoint);
struct ConnCore;
struct ConnHandle;
struct IncomingCore;
}  // namespace detail

/// What a server endpoint accepts with: TLS 1.3 only, the one certificate, the one
/// application protocol, and the transport timings. Copies share the TLS credentials.
class ServerConfig {
 public:
  /// TLS from `cert` (its one certificate and PKCS#8 key). Errors: `Tls` when the
  /// credentials cannot be made or the key does not fit the certificate.
  [[nodiscard]] static std::expected<ServerConfig, TransportError> from_cert(
      const ServerCert& cert);

  /// A connection without a packet from the peer for this long is dropped (zero: never;
  /// the peer may ask for less).
  std::chrono::milliseconds idle_timeout{0};
  /// A packet is sent after this long without traffic (zero: never).
  std::chrono::milliseconds keep_alive{0};

 private:
  friend struct detail::EndpointCore;
  std::shared_ptr<const detail::TlsServer> tls_;
};

/// The refusal of a certificate other than the pinned one.
inline constexpr std::string_view kPinMismatch =
    "server certificate does not match the fingerprint pinned for this address";
/// The refusal of a handshake that is not TLS 1.3.
inline constexpr std::string_view kTls12Refused = "TLS 1.2 is not supported by this engine";

/// Checks the server's certificate by its fingerprint (`fingerprint_of`), not by any
/// authority, and records the fingerprint it saw. Shared by the client's settings and
/// whoever connects with them; the TLS handshake may check on another thread.
class RecordingVerifier {
 public:
  /// What the verifier saw, shared with the one who connects.
  struct Seen {
    std::mutex mutex;                        // guards `fingerprint`
    std::optional<Fingerprint> fingerprint;  // of the certificate the server presented
  };

  /// `pinned`: the fingerprint the server must present, or none to accept any
  /// certificate (first contact, or a server the client runs itself).
  explicit RecordingVerifier(std::optional<Fingerprint> pinned,
                             std::shared_ptr<Seen> seen = std::make_shared<Seen>())
      : pinned_(pinned), seen_(std::move(seen)) {}

  /// The check of the server's end-entity certificate (its DER bytes); chain, name and
  /// validity period are not looked at. Records the fingerprint in `seen`, then refuses
  /// with `kPinMismatch` only when a pin is set and differs; none means accepted.
  [[nodiscard]] std::optional<std::string_view> check(std::span<const std::uint8_t> der) const;

  const std::optional<Fingerprint>& pinned() const { return pinned_; }
  const std::shared_ptr<Seen>& seen() const { return seen_; }
  /// The fingerprint recorded so far, if any.
  std::optional<Fingerprint> seen_fingerprint() const;

 private:
  std::optional<Fingerprint> pinned_;
  std::shared_ptr<Seen> seen_;
};

/// What a client connects with: TLS 1.3 only, the signature schemes of
/// `kClientSignatureSchemes` in that order, no client certificate, the server checked by
/// `verifier` (none refuses every server).
struct ClientConfig {
  std::shared_ptr<const RecordingVerifier> verifier;  // checks the server's certificate
  std::vector<std::string> alpn{std::string(kAlpn)};  // offered, in order
  std::string server_name{kServerName};               // sent as the TLS server name
  std::chrono::milliseconds idle_timeout{30'000};     // as for the server
  std::chrono::milliseconds keep_alive{10'000};       // as for the server
};

/// The TLS signature schemes a client offers, in order of preference (IANA code points):
/// ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519, rsa_pss_rsae_sha512,
/// rsa_pss_rsae_sha384, rsa_pss_rsae_sha256, rsa_pkcs1_sha512, rsa_pkcs1_sha384,
/// rsa_pkcs1_sha256.
inline constexpr std::array<std::uint16_t, 9> kClientSignatureSchemes = {
    0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};

/// How a send half's last bytes fared (see `SendStream::acknowledged`).
enum class SendOutcome {
  Acknowledged,  // the peer acknowledged every byte
  Stopped,       // the peer stopped reading, or reset the stream
  Failed,        // the connection ended first
  TimedOut,      // the deadline passed first
};

/// The writing half of a connection's stream.
class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  /// Takes a prefix of `bytes` (at least one byte), waiting while the unacknowledged
  /// bytes fill `kSendBufferBytes`. Errors: `NotConnected` once the connection ended or
  /// the stream was finished; `Reset` when the peer stopped the stream.
  asio::awaitable<std::expected<std::size_t, StreamError>> write_some(
      std::span<const std::uint8_t> bytes);
  /// `write_some`, but waits for room only until `deadline`: then it takes nothing and
  /// says 0. Errors: as `write_some`.
  asio::awaitable<std::expected<std::size_t, StreamError>> write_some_until(
      std::span<const std::uint8_t> bytes, Clock::time_point deadline);
  /// Ends the stream after the bytes written so far. Errors: `NotConnected` when it was
  /// finished already or the connection ended; `Reset` when the peer stopped it.
  [[nodiscard]] std::expected<void, StreamError> finish();
  /// Abandons the stream with `code`: unsent bytes are dropped and the peer's reads fail.
  void reset(std::uint64_t code);
  /// Waits until the peer acknowledged every byte written, stopped the stream, or the
  /// connection ended, but not past `deadline`.
  asio::awaitable<SendOutcome> acknowledged(Clock::time_point deadline);

 private:
  friend class Connection;
  explicit SendStream(std::shared_ptr<detail::ConnHandle> handle);
  std::shared_ptr<detail::ConnHandle> handle_;
};

/// The reading half of a connection's stream. Dropping it before the end of the stream
/// tells the peer that nothing more is read.
class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  /// Fills a prefix of `buffer` (at least one byte) and says how many, or 0 at the end of
  /// the stream. Errors: `Reset` when the peer reset the stream; `NotConnected` once the
  /// connection ended.
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> buffer);

 private:
  friend class Connection;
  explicit RecvStream(std::shared_ptr<detail::ConnHandle> handle);
  void release();
  std::shared_ptr<detail::ConnHandle> handle_;
};

/// The two halves of the connection's one stream.
struct BiStream {
  SendStream send;
  RecvStream recv;
};

/// An established connection. Copies refer to the same connection.
class Connection {
 public:
  SocketAddr remote_addr() const;

  /// Server role: waits for the stream the client opens. Errors: why the connection
  /// ended; `Transport` when the stream was taken already.
  asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi();
  /// Client role: opens the stream. Errors: why the connection ended; `Transport` when
  /// the stream is open already or the server allows none.
  [[nodiscard]] std::expected<BiStream, ConnectionError> open_bi();
  /// Closes the connection with an application `code` and `reason` (nothing once it has
  /// ended). Pending reads and writes fail.
  void close(std::uint64_t code, std::string_view reason);
  /// Waits until the connection has ended and says why.
  asio::awaitable<ConnectionError> closed();
  /// Why the connection ended, or none while it is open.
  [[nodiscard]] std::optional<ConnectionError> close_reason() const;

 private:
  friend class Incoming;
  friend class Endpoint;
  friend struct detail::EndpointCore;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

/// A client's first packets, not yet answered: the accept loop accepts or refuses it.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  SocketAddr remote_addr() const;
  /// Starts the connection and waits for its handshake. Errors: why the handshake
  /// failed (no common application protocol, timeout, the endpoint closing meanwhile).
  asio::awaitable<std::expected<Connection, ConnectionError>> accept() &&;
  /// Answers with a refusal (a transport close with CONNECTION_REFUSED) and keeps no state.
  void refuse() &&;

 private:
  friend class Endpoint;
  Incoming(std::shared_ptr<detail::EndpointCore> endpoint,
           std::shared_ptr<detail::IncomingCore> core);
  std::shared_ptr<detail::EndpointCore> endpoint_;
  std::shared_ptr<detail::IncomingCore> core_;
};

/// Why `Endpoint::accept` gave no attempt.
enum class AcceptEnd {
  Deadline,  // the deadline passed; more may come
  Closed,    // the endpoint was closed; nothing more comes
};

/// A UDP socket with its QUIC connections. Copies refer to the same endpoint.
class Endpoint {
 public:
  /// Binds a server endpoint to `addr`; its socket is driven by the runtime that awaits
  /// this. Errors: `Bind` with the address and the operating system's error.
  static asio::awaitable<std::expected<Endpoint, TransportError>> server(SocketAddr addr,
                                                                         ServerConfig config);
  /// Binds a client endpoint (accepts nothing) to `addr`, e.g. "127.0.0.1:0".
  /// Errors: `Bind`.
  static asio::awaitable<std::expected<Endpoint, TransportError>> client(SocketAddr addr);

  /// The bound address (none once the runtime released the socket).
  std::optional<SocketAddr> local_addr() const;
  /// The next connection attempt, waiting until `deadline`.
  asio::awaitable<std::expected<Incoming, AcceptEnd>> accept(
      Clock::time_point deadline = Clock::time_point::max());
  /// Opens a connection to `server` and waits for its handshake, until `deadline` at
  /// most. Errors: why it failed (`Transport` with the verifier's refusal for a
  /// certificate it refused, or for no common application protocol; `ConnectionClosed`
  /// when the server refused; `TimedOut` when the deadline passed first, the attempt then
  /// abandoned).
  asio::awaitable<std::expected<Connection, ConnectionError>> connect(
      SocketAddr server, ClientConfig config,
      Clock::time_point deadline = Clock::time_point::max());
  /// Refuses every waiting and later attempt and closes every connection with the
  /// application `code` and `reason`. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  /// Waits until no connection is left, including those still closing or draining.
  asio::awaitable<void> wait_idle();
  /// Connections the endpoint still holds, closing and draining ones included.
  std::size_t connection_count() const;

  /// Handles one datagram as if it had arrived from `from` (for fuzzing the packet path).
  void inject(std::span<const std::uint8_t> datagram, const SocketAddr& from);

 private:
  friend std::shared_ptr<detail::EndpointCore> detail::core_of(const Endpoint& endpoint);
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace orrvik_server::transport::quic
