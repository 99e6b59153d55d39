// The inside of the QUIC layer, shared by its sources only: the endpoint with its socket,
// routing table and timer, one connection with its ngtcp2 state and stream buffers, and
// the TLS settings of both roles.
//
// Locks, in the only order they are ever taken: a connection's `mutex`, then the
// endpoint's `table_mutex`, `timer_mutex` or `io_mutex` (each a leaf). Every ngtcp2 and
// GnuTLS call on a connection happens under its `mutex`, so the ngtcp2 callbacks (thin C
// functions into `ConnCore`) run under it too and never throw.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/runtime/wake.h"
#include "net/transport/quic.h"

namespace orrvik_server::transport::quic::detail {

/// Bytes of the connection ids this endpoint issues (short headers carry no length).
inline constexpr std::size_t kCidBytes = 16;
/// Largest datagram sent or received.
inline constexpr std::size_t kMaxDatagram = 1500;
/// Packets one flush writes and sends at most (pacing spreads the rest).
inline constexpr std::size_t kMaxBatch = 64;
/// Datagrams taken from the socket with one system call after a wake-up, how many such
/// calls at most, and the room each datagram gets (larger ones are dropped).
inline constexpr std::size_t kReceiveBatch = 32;
inline constexpr int kReceiveRounds = 8;
inline constexpr std::size_t kBatchSlot = 2048;
/// Datagrams kept per attempt while it waits for the accept loop.
inline constexpr std::size_t kAttemptDatagrams = 8;
/// Flow-control windows: the first one offered per stream and per connection, and how
/// far ngtcp2 may grow them for a fast reader.
inline constexpr std::uint64_t kStreamWindow = 1u << 20;
inline constexpr std::uint64_t kConnWindow = 2u << 20;
inline constexpr std::uint64_t kMaxStreamWindow = 6u << 20;
inline constexpr std::uint64_t kMaxConnWindow = 8u << 20;

/// ngtcp2's clock: nanoseconds of the steady clock.
ngtcp2_tstamp now_ts();
Clock::time_point to_time_point(ngtcp2_tstamp ts);
/// Random bytes from GnuTLS's generator.
void random_bytes(std::uint8_t* out, std::size_t n);

/// The TLS settings a server session is made from.
struct TlsServer {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  ~TlsServer();
};

/// A client's TLS settings and the fingerprint it pins.
struct TlsClient {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  ClientConfig config;
  ~TlsClient();
};

/// The TLS 1.3-only priorities of both roles, key exchange X25519, then P-256, then P-384;
/// the client's also name its signature schemes.
extern const char* const kPriority;
extern const char* const kClientPriority;
/// Server credentials from the DER certificate and PKCS#8 key, with the priorities.
/// Errors: the GnuTLS text.
[[nodiscard]] std::expected<std::shared_ptr<const TlsServer>, std::string> make_tls_server(
    const ServerCert& cert);
/// Client credentials that verify the server by `config.verifier`. Errors: the GnuTLS text.
[[nodiscard]] std::expected<std::shared_ptr<const TlsClient>, std::string> make_tls_client(
    ClientConfig config);
/// A session of either role, tied to the connection through `ref`. Errors: the GnuTLS text.
[[nodiscard]] std::expected<gnutls_session_t, std::string> make_server_session(
    const TlsServer& tls, ngtcp2_crypto_conn_ref* ref);
[[nodiscard]] std::expected<gnutls_session_t, std::string> make_client_session(
    const TlsClient& tls, ngtcp2_crypto_conn_ref* ref);
/// True when the session negotiated exactly `kAlpn`.
bool negotiated_alpn(gnutls_session_t session);

/// The send half's bytes: appended at the end, handed to ngtcp2 from `sent`, freed up to
/// `acked`. Bytes sit in fixed chunks that never move, because ngtcp2 keeps pointers to
/// unacknowledged data for retransmission.
class SendBuffer {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;

  void append(std::span<const std::uint8_t> bytes);
  /// Up to `max` pieces of the bytes from `sent` on; true in `*to_end` when they reach
  /// the end.
  std::size_t unsent(ngtcp2_vec* out, std::size_t max, bool* to_end) const;
  void mark_sent(std::uint64_t n) { sent_ += n; }
  void ack_to(std::uint64_t offset);
  void clear();

  std::uint64_t end() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  std::uint64_t unacked() const { return end_ - acked_; }

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::uint64_t base_ = 0;   // stream offset of the first chunk's first byte
  std::uint64_t end_ = 0;    // stream offset after the last byte appended
  std::uint64_t sent_ = 0;   // bytes handed to ngtcp2
  std::uint64_t acked_ = 0;  // bytes the peer acknowledged, all below this
};

/// Where a connection is in its life.
enum class Phase {
  Handshaking,  // TLS under way
  Established,  // handshake done
  Closing,      // we sent CONNECTION_CLOSE and repeat it to what the peer still sends
  Draining,     // the peer closed; we wait and send nothing
  Gone,         // out of the routing table, ngtcp2 state freed
};

struct EndpointCore;

/// One connection. Everything below `mutex` is guarded by it.
struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(EndpointCore* endpoint, SocketAddr remote) : endpoint(endpoint), remote(remote) {}
  ~ConnCore();

  EndpointCore* const endpoint;  // outlives this: every holder also holds the endpoint
  const SocketAddr remote;       // the peer's address at the start
  std::atomic<ngtcp2_tstamp> expiry{UINT64_MAX};  // when `on_timer` is due; read unlocked

  std::mutex mutex;
  ngtcp2_tstamp last_ts = 0;                // the latest time handed to ngtcp2
  ngtcp2_conn* conn = nullptr;              // freed when Gone
  gnutls_session_t session = nullptr;       // freed when Gone
  ngtcp2_crypto_conn_ref conn_ref{};        // how the TLS callbacks find `conn`
  std::shared_ptr<const TlsClient> client;  // client role: settings and pin
  bool server = false;
  Phase phase = Phase::Handshaking;
  // The handshake completed; it stays set once the connection ends, so that one that
  // closed before its accepting task looked is still handed out with what it received.
  bool established = false;
  std::optional<ConnectionError> error;     // set when the connection ends
  std::vector<std::uint8_t> close_packet;   // repeated while Closing
  std::uint64_t packets_while_closing = 0;  // repeats are sent for powers of two only
  ngtcp2_tstamp close_deadline = 0;         // end of Closing or Draining
  std::vector<std::string> cids;            // routing keys held in the endpoint's table
  bool stateless_reset = false;             // the peer reset us statelessly
  bool alpn_refused = false;                // the handshake ended without "orrvik/1"
  std::string tls_refusal;                  // why our TLS refused the peer, when it did
  // The peer ended the connection (it closed or reset): the bytes it sent before stay
  // readable until taken, so a last message is not lost to a slow reader.
  bool peer_closed = false;

  // The one stream.
  std::int64_t stream_id = -1;         // none yet
  bool stream_taken = false;           // handed out by accept_bi or open_bi
  std::vector<std::uint8_t> received;  // bytes not yet read, from `read_head` on
  std::size_t read_head = 0;
  bool fin_received = false;
  bool reset_received = false;  // the peer reset its sending side
  bool read_stopped = false;    // we told the peer we read no more
  SendBuffer sending;
  bool fin_requested = false;
  bool fin_sent = false;
  bool stop_received = false;  // the peer stopped our sending side (or the stream is gone)
  bool write_reset = false;    // we reset our sending side

  std::vector<runtime::Wake*> watchers;  // raised on every change
  // A flush is posted to the endpoint's context and has not run yet: what is written or
  // read meanwhile goes out with it, in as few packets as ngtcp2 packs it into.
  bool flush_posted = false;

  /// What the tasks waiting on `watchers` decide by, as far as a datagram or the timer can
  /// change it: they are raised only when it changed. Raising every waiter for each
  /// acknowledgement woke each connection's reader task thousands of times a second for
  /// nothing.
  struct Seen {
    Phase phase = Phase::Handshaking;
    bool established = false;
    bool failed = false;
    std::int64_t stream_id = -1;
    std::size_t received = 0;
    bool fin_received = false;
    bool reset_received = false;
    bool stop_received = false;
    bool peer_closed = false;
    bool fin_sent = false;
    std::uint64_t acked = 0;
    bool operator==(const Seen&) const = default;
  };
  Seen seen_locked() const;

  /// Handles one datagram from `from`; called by the endpoint's receive path.
  void on_datagram(std::span<const std::uint8_t> data, const SocketAddr& from);
  /// Handles the timer when due.
  void on_timer();

  // Under `mutex`:
  /// The time to hand ngtcp2 now: the endpoint's clock, read under the lock and never
  /// below the last time handed over (ngtcp2 aborts on times that go backwards).
  ngtcp2_tstamp now_locked();
  /// Writes and sends what ngtcp2 has to send, then re-arms the timer.
  void flush_locked(ngtcp2_tstamp now);
  /// Has `flush_locked` run soon on the endpoint's context, once for everything asked
  /// until then. Each write or datagram flushing at once sent a packet (and a system call)
  /// per small message, and the peer an acknowledgement per two of them: with a few
  /// hundred players the server's one receive path could not keep up, its socket's buffer
  /// overflowed and handshakes timed out.
  void flush_soon_locked();
  /// Ends the connection for an ngtcp2 error code.
  void fail_locked(int code, ngtcp2_tstamp now);
  /// Sends CONNECTION_CLOSE with `ccerr` and enters Closing with `why`.
  void close_locked(const ngtcp2_connection_close_error& ccerr, ConnectionError why,
                    ngtcp2_tstamp now);
  void application_close_locked(std::uint64_t code, std::string_view reason, ngtcp2_tstamp now);
  /// Leaves the routing table and frees the ngtcp2 and GnuTLS state.
  void gone_locked();
  void schedule_locked();
  void notify_locked();
  void set_error_locked(ConnectionError why);
  bool alive_locked() const { return phase == Phase::Handshaking || phase == Phase::Established; }
  /// The path ngtcp2 sees: the endpoint's local address and the peer's.
  ngtcp2_path path_to(const SocketAddr& peer);
};

/// A connection attempt waiting for the accept loop.
struct IncomingCore {
  ngtcp2_pkt_hd header{};                            // of the first Initial packet
  SocketAddr remote;                                 // the client's address
  std::vector<std::vector<std::uint8_t>> datagrams;  // every datagram so far, in order
  std::string key;                                   // its routing key: the client's first DCID
  bool done = false;                                 // accepted or refused
};

/// What keeps a connection open: the handles share one, and dropping the last closes
/// the connection.
struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> e, std::shared_ptr<ConnCore> c)
      : endpoint(std::move(e)), conn(std::move(c)) {}
  ~ConnHandle();
  std::shared_ptr<EndpointCore> endpoint;
  std::shared_ptr<ConnCore> conn;
};

/// Releases every endpoint's socket and timer when its runtime's context is destroyed,
/// whoever still holds the endpoint: Asio objects must not outlive their context.
class IoReaper;

/// One UDP socket and its connections.
struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::io_context& context, std::optional<ServerConfig> server)
      : context(context), server(std::move(server)) {}
  ~EndpointCore();

  asio::io_context& context;
  const std::optional<ServerConfig> server;  // none for a client endpoint
  SocketAddr local;                          // the bound address

  // Test seams, set before the first connection: ngtcp2's clock (read by connections
  // under their lock only), and ngtcp2's log for the connections made afterwards (its
  // user data is the `ConnCore`).
  std::function<ngtcp2_tstamp()> clock = now_ts;
  ngtcp2_printf log_printf = nullptr;
  // Test seam: called with every new server session before its handshake (to read the
  // client's hello, or to make the server speak another TLS version or protocol).
  std::function<void(gnutls_session_t)> server_session_hook;

  // The socket and timer; released (under the unique lock) when the context goes.
  std::shared_mutex io_mutex;
  std::optional<asio::ip::udp::socket> socket;
  int fd = -1;

  // The receive path (one receive at a time, so no lock).
  std::array<std::uint8_t, 65536> rx_buffer{};
  std::array<std::uint8_t, kReceiveBatch * kBatchSlot> batch_buffer{};
  asio::ip::udp::endpoint rx_from;

  std::mutex table_mutex;                                             // guards everything below it
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> routes;  // by connection id
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::unordered_map<std::string, std::shared_ptr<IncomingCore>> attempts;  // by first DCID
  std::deque<std::shared_ptr<IncomingCore>> queue;  // attempts not yet handed out
  bool closed = false;
  std::vector<runtime::Wake*> watchers;  // accept and wait_idle waiters

  std::mutex timer_mutex;
  std::optional<asio::steady_timer> timer;
  ngtcp2_tstamp armed = UINT64_MAX;  // when the timer is set to fire

  void start_receive();
  /// Handles the datagram of `n` bytes in `rx_buffer` from `rx_from`.
  void on_received(std::size_t n);
  /// Takes and handles what the socket holds, without waiting; how many datagrams.
  std::size_t receive_batch();
  void on_datagram(std::span<const std::uint8_t> data, const SocketAddr& from);
  /// Sends one datagram, best effort (a full socket buffer waits briefly, then drops).
  void send_to(const SocketAddr& to, std::span<const std::uint8_t> data);
  /// Sends `count` datagrams to `to` with one system call where it can; datagram i
  /// starts at `bytes + i * stride` and is `sizes[i]` bytes long.
  void send_batch(const SocketAddr& to, const std::uint8_t* bytes, std::size_t stride,
                  const std::size_t* sizes, std::size_t count);
  void refuse(const ngtcp2_pkt_hd& header, const SocketAddr& to);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const SocketAddr& to);

  /// Makes the timer fire no later than `at`.
  void arm(ngtcp2_tstamp at);
  void on_timer();

  // Routing table (takes `table_mutex`).
  bool add_route(const std::string& cid, const std::shared_ptr<ConnCore>& conn);
  void remove_route(const std::string& cid);
  std::shared_ptr<ConnCore> find_self(const ConnCore* conn);
  void forget(ConnCore* conn);
  void notify_table_locked();

  /// Creates a connection of either role and enters it in the routing table.
  [[nodiscard]] std::expected<std::shared_ptr<ConnCore>, ConnectionError> open_server(
      IncomingCore& attempt);
  [[nodiscard]] std::expected<std::shared_ptr<ConnCore>, ConnectionError> open_client(
      const SocketAddr& to, std::shared_ptr<const TlsClient> tls);
  /// Waits until `conn`'s handshake ends, or `deadline` passes (then `TimedOut`, and the
  /// connection is dropped).
  static asio::awaitable<std::expected<Connection, ConnectionError>> handshake(
      std::shared_ptr<EndpointCore> self, std::shared_ptr<ConnCore> conn,
      Clock::time_point deadline = Clock::time_point::max());

  /// Releases the socket and the timer (the context is going).
  void release_io();
};

/// The endpoint behind `endpoint` (for tests that reach inside).
std::shared_ptr<EndpointCore> core_of(const Endpoint& endpoint);

/// Waits on `watchers` (guarded by `mutex`) until `poll`, called under that lock, gives
/// a value or `deadline` passes (then none).
template <class T, class Poll>
asio::awaitable<std::optional<T>> wait_for(std::mutex& mutex, std::vector<runtime::Wake*>& watchers,
                                           Poll& poll, Clock::time_point deadline);

}  // namespace orrvik_server::transport::quic::detail

// The template's body: the one waiting loop of the QUIC layer's awaitables.
#include <asio/this_coro.hpp>

namespace orrvik_server::transport::quic::detail {

/// Keeps `wake` among `watchers` while it lives.
class WatchRegistration {
 public:
  WatchRegistration(std::mutex& mutex, std::vector<runtime::Wake*>& watchers, runtime::Wake* wake)
      : mutex_(mutex), watchers_(watchers), wake_(wake) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(wake_);
  }
  ~WatchRegistration() {
    std::lock_guard lock(mutex_);
    std::erase(watchers_, wake_);
  }
  WatchRegistration(const WatchRegistration&) = delete;
  WatchRegistration& operator=(const WatchRegistration&) = delete;

 private:
  std::mutex& mutex_;
  std::vector<runtime::Wake*>& watchers_;
  runtime::Wake* wake_;
};

template <class T, class Poll>
asio::awaitable<std::optional<T>> wait_for(std::mutex& mutex, std::vector<runtime::Wake*>& watchers,
                                           Poll& poll, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex);
    if (std::optional<T> ready = poll()) co_return ready;
  }
  runtime::Wake wake(co_await asio::this_coro::executor);
  WatchRegistration registration(mutex, watchers, &wake);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (std::optional<T> ready = poll()) co_return ready;
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await wake.wait_until(deadline);
  }
}

/// `wait_for` without a deadline: the value `poll` gives at last.
template <class T, class Poll>
asio::awaitable<T> wait_ready(std::mutex& mutex, std::vector<runtime::Wake*>& watchers,
                              Poll& poll) {
  std::optional<T> ready = co_await wait_for<T>(mutex, watchers, poll, Clock::time_point::max());
  co_return std::move(*ready);
}

}  // namespace orrvik_server::transport::quic::detail
