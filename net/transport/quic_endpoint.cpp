// The QUIC endpoint: its UDP socket and receive path, the routing of datagrams to
// connections by connection id, new attempts and their refusal, one timer for every
// connection, opening connections of both roles, closing and waiting until idle.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cstring>

#include "core/base/log.h"
#include "net/transport/quic_internal.h"

namespace orrvik_server::transport::quic::detail {

ngtcp2_callbacks make_callbacks(bool server);
ngtcp2_crypto_get_conn conn_ref_getter();

// ---- Releasing Asio objects with their context ------------------------------------

class IoReaper : public asio::execution_context::service {
 public:
  using key_type = IoReaper;
  static inline asio::execution_context::id id;

  explicit IoReaper(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<EndpointCore>& endpoint) {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_, [](const auto& weak) { return weak.expired(); });
    endpoints_.push_back(endpoint);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointCore>> endpoints;
    {
      std::lock_guard lock(mutex_);
      endpoints.swap(endpoints_);
    }
    for (const auto& weak : endpoints) {
      if (auto endpoint = weak.lock()) endpoint->release_io();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

EndpointCore::~EndpointCore() = default;

void EndpointCore::release_io() {
  {
    std::unique_lock lock(io_mutex);
    if (socket) {
      asio::error_code ignored;
      socket->close(ignored);
    }
    socket.reset();
    fd = -1;
  }
  std::lock_guard lock(timer_mutex);
  timer.reset();
  armed = UINT64_MAX;
}

// ---- Sending ------------------------------------------------------------------------

void EndpointCore::send_to(const SocketAddr& to, std::span<const std::uint8_t> data) {
  std::shared_lock lock(io_mutex);
  if (fd < 0) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t sent =
        ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, to.native(), to.native_len());
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    // The socket's buffer is full: give it a moment, then let QUIC treat the packet as lost.
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, 5);
  }
}

void EndpointCore::send_batch(const SocketAddr& to, const std::uint8_t* bytes, std::size_t stride,
                              const std::size_t* sizes, std::size_t count) {
  std::shared_lock lock(io_mutex);
  if (fd < 0) return;
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> messages{};
  count = std::min(count, kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {const_cast<std::uint8_t*>(bytes + i * stride), sizes[i]};
    messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.native());
    messages[i].msg_hdr.msg_namelen = to.native_len();
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  for (int stalls = 0; done < count && stalls < 2;) {
    const int sent =
        ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ++done;  // this datagram cannot go (e.g. unreachable): QUIC treats it as lost
      continue;
    }
    // The socket's buffer is full: give it a moment, then let QUIC treat the rest as lost.
    ++stalls;
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, 5);
  }
}

void EndpointCore::refuse(const ngtcp2_pkt_hd& header, const SocketAddr& to) {
  std::array<std::uint8_t, kMaxDatagram> packet{};
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      packet.data(), packet.size(), header.version, &header.scid, &header.dcid,
      NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send_to(to, std::span(packet.data(), static_cast<std::size_t>(n)));
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const SocketAddr& to) {
  std::array<std::uint8_t, kMaxDatagram> packet{};
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      packet.data(), packet.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions,
      std::size(versions));
  if (n > 0) send_to(to, std::span(packet.data(), static_cast<std::size_t>(n)));
}

// ---- Receiving ----------------------------------------------------------------------

void EndpointCore::start_receive() {
  std::shared_lock lock(io_mutex);
  if (!socket) return;
  socket->async_receive_from(
      asio::buffer(rx_buffer), rx_from,
      [weak = weak_from_this()](const asio::error_code& error, std::size_t n) {
        const auto self = weak.lock();
        if (!self || error == asio::error::operation_aborted) return;
        // Errors such as a port unreachable for an earlier send say nothing about us.
        if (!error) self->on_received(n);
        // Take what else is waiting before going back to the reactor.
        for (int round = 0; round < kReceiveRounds && self->receive_batch() == kReceiveBatch;
             ++round) {
        }
        self->start_receive();
      });
}

std::size_t EndpointCore::receive_batch() {
  std::array<mmsghdr, kReceiveBatch> messages{};
  std::array<iovec, kReceiveBatch> iov;
  std::array<sockaddr_storage, kReceiveBatch> from;
  int got = 0;
  {
    std::shared_lock lock(io_mutex);
    if (fd < 0) return 0;
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      iov[i] = {batch_buffer.data() + i * kBatchSlot, kBatchSlot};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    got = ::recvmmsg(fd, messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
  }
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    const auto& header = messages[static_cast<std::size_t>(i)].msg_hdr;
    if ((header.msg_flags & MSG_TRUNC) != 0) continue;  // larger than any packet we take
    const auto peer = SocketAddr::from_native(reinterpret_cast<const sockaddr*>(header.msg_name),
                                              header.msg_namelen);
    if (!peer) continue;
    on_datagram(std::span(batch_buffer.data() + static_cast<std::size_t>(i) * kBatchSlot,
                          messages[static_cast<std::size_t>(i)].msg_len),
                *peer);
  }
  return static_cast<std::size_t>(got);
}

void EndpointCore::on_received(std::size_t n) {
  const auto from = SocketAddr::from_native(rx_from.data(), static_cast<socklen_t>(rx_from.size()));
  if (from) on_datagram(std::span(rx_buffer.data(), n), *from);
}

void EndpointCore::on_datagram(std::span<const std::uint8_t> data, const SocketAddr& from) {
  // An empty datagram is legal UDP, but ngtcp2's decoder takes at least one byte.
  if (data.empty()) return;
  ngtcp2_version_cid vc{};
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidBytes);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server) send_version_negotiation(vc, from);
    return;
  }
  if (decoded != 0) return;
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<ConnCore> conn;
  {
    std::lock_guard lock(table_mutex);
    if (auto found = routes.find(key); found != routes.end()) {
      conn = found->second;
    } else if (auto attempt = attempts.find(key); attempt != attempts.end()) {
      // More of a client's first flight while the accept loop has not answered yet.
      if (attempt->second->datagrams.size() < kAttemptDatagrams) {
        attempt->second->datagrams.emplace_back(data.begin(), data.end());
      }
      return;
    }
  }
  if (conn) {
    conn->on_datagram(data, from);
    return;
  }
  if (!server) return;
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, data.data(), data.size()) != 0) return;
  bool refused = false;
  {
    std::lock_guard lock(table_mutex);
    if (closed || attempts.size() >= kMaxPendingAttempts) {
      refused = true;
    } else {
      auto attempt = std::make_shared<IncomingCore>();
      attempt->header = header;
      attempt->remote = from;
      attempt->key = key;
      attempt->datagrams.emplace_back(data.begin(), data.end());
      attempts.emplace(key, attempt);
      queue.push_back(std::move(attempt));
      notify_table_locked();
    }
  }
  if (refused) refuse(header, from);
}

// ---- The timer ----------------------------------------------------------------------

void EndpointCore::arm(ngtcp2_tstamp at) {
  // Up to the next whole millisecond: the connections due within one millisecond (pacing
  // gives each its own times, a few microseconds apart) are served by one firing, and the
  // timer is set again far less often.
  constexpr ngtcp2_tstamp kGrain = 1'000'000;
  if (at < UINT64_MAX - kGrain) at = (at + kGrain - 1) / kGrain * kGrain;
  std::lock_guard lock(timer_mutex);
  if (!timer || at >= armed) return;
  armed = at;
  timer->expires_at(to_time_point(at));
  timer->async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (error == asio::error::operation_aborted) return;  // re-armed or released
    if (const auto self = weak.lock()) self->on_timer();
  });
}

void EndpointCore::on_timer() {
  {
    std::lock_guard lock(timer_mutex);
    armed = UINT64_MAX;
  }
  // Only to pick the connections that are due: each reads the time it acts on under its
  // own lock. Only those are held (the others are not copied out for every firing).
  const ngtcp2_tstamp now = clock();
  ngtcp2_tstamp next = UINT64_MAX;
  // Per thread: two firings may overlap (a wait re-armed after the last one completed).
  thread_local std::vector<std::shared_ptr<ConnCore>> due;
  due.clear();
  {
    std::lock_guard lock(table_mutex);
    for (const auto& conn : conns) {
      const ngtcp2_tstamp at = conn->expiry.load(std::memory_order_acquire);
      if (at <= now) {
        due.push_back(conn);
      } else {
        next = std::min(next, at);
      }
    }
  }
  for (const auto& conn : due) {
    conn->on_timer();
    next = std::min(next, conn->expiry.load(std::memory_order_acquire));
  }
  due.clear();
  arm(next);
}

// ---- Routing table ------------------------------------------------------------------

bool EndpointCore::add_route(const std::string& cid, const std::shared_ptr<ConnCore>& conn) {
  std::lock_guard lock(table_mutex);
  return routes.emplace(cid, conn).second;
}

void EndpointCore::remove_route(const std::string& cid) {
  std::lock_guard lock(table_mutex);
  routes.erase(cid);
}

std::shared_ptr<ConnCore> EndpointCore::find_self(const ConnCore* conn) {
  std::lock_guard lock(table_mutex);
  for (const auto& candidate : conns) {
    if (candidate.get() == conn) return candidate;
  }
  return nullptr;
}

void EndpointCore::forget(ConnCore* conn) {
  std::lock_guard lock(table_mutex);
  std::erase_if(conns, [conn](const auto& candidate) { return candidate.get() == conn; });
  notify_table_locked();
}

void EndpointCore::notify_table_locked() {
  for (runtime::Wake* wake : watchers) wake->notify();
}

// ---- Opening connections ------------------------------------------------------------

namespace {

std::string cid_key(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  random_bytes(cid.data, length);
  return cid;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_tstamp now, ngtcp2_printf log) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.log_printf = log;
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
}

void fill_params(ngtcp2_transport_params& params, bool server, std::chrono::milliseconds idle) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  // One bidirectional stream, opened by the client.
  params.initial_max_streams_bidi = server ? 1 : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(idle).count());
}

ConnectionError setup_failure(std::string text) {
  return connection_error::Transport{NGTCP2_INTERNAL_ERROR, std::move(text)};
}

/// What both roles do once ngtcp2 made the connection: the keep-alive, and the TLS
/// session (made with `&core.conn_ref`) tied to it.
[[nodiscard]] std::expected<void, ConnectionError> attach_tls(
    ConnCore& core, std::chrono::milliseconds keep_alive,
    std::expected<gnutls_session_t, std::string> session) {
  if (keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        core.conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(keep_alive).count()));
  }
  core.conn_ref = {conn_ref_getter(), &core};
  if (!session) return std::unexpected(setup_failure(session.error()));
  core.session = *session;
  ngtcp2_conn_set_tls_native_handle(core.conn, core.session);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<ConnCore>, ConnectionError> EndpointCore::open_server(
    IncomingCore& attempt) {
  const ServerConfig& config = *server;
  auto core = std::make_shared<ConnCore>(this, attempt.remote);
  core->server = true;
  // Nobody else sees the connection yet; every later time is taken under its lock.
  const ngtcp2_tstamp now = core->last_ts = clock();
  ngtcp2_settings settings;
  fill_settings(settings, now, log_printf);
  ngtcp2_transport_params params;
  fill_params(params, true, config.idle_timeout);
  params.original_dcid = attempt.header.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  const ngtcp2_cid scid = random_cid(kCidBytes);
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  const ngtcp2_path path = core->path_to(attempt.remote);
  if (const int rv = ngtcp2_conn_server_new(&core->conn, &attempt.header.scid, &scid, &path,
                                            attempt.header.version, &callbacks, &settings, &params,
                                            nullptr, core.get());
      rv != 0) {
    core->conn = nullptr;
    return std::unexpected(setup_failure(ngtcp2_strerror(rv)));
  }
  if (auto attached =
          attach_tls(*core, config.keep_alive, make_server_session(*config.tls_, &core->conn_ref));
      !attached) {
    return std::unexpected(std::move(attached).error());
  }
  if (server_session_hook) server_session_hook(core->session);

  std::lock_guard lock(table_mutex);
  if (closed) return std::unexpected(ConnectionError(connection_error::LocallyClosed{}));
  // The client's first DCID routes its retransmitted Initials; our id routes the rest.
  for (std::string key : {cid_key(scid), attempt.key}) {
    if (routes.emplace(key, core).second) core->cids.push_back(std::move(key));
  }
  conns.insert(core);
  attempts.erase(attempt.key);
  return core;
}

std::expected<std::shared_ptr<ConnCore>, ConnectionError> EndpointCore::open_client(
    const SocketAddr& to, std::shared_ptr<const TlsClient> tls) {
  auto core = std::make_shared<ConnCore>(this, to);
  core->client = std::move(tls);
  const ClientConfig& config = core->client->config;
  // Nobody else sees the connection yet; every later time is taken under its lock.
  const ngtcp2_tstamp now = core->last_ts = clock();
  ngtcp2_settings settings;
  fill_settings(settings, now, log_printf);
  ngtcp2_transport_params params;
  fill_params(params, false, config.idle_timeout);
  const ngtcp2_cid dcid = random_cid(18);
  const ngtcp2_cid scid = random_cid(kCidBytes);
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  const ngtcp2_path path = core->path_to(to);
  if (const int rv = ngtcp2_conn_client_new(&core->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                            &callbacks, &settings, &params, nullptr, core.get());
      rv != 0) {
    core->conn = nullptr;
    return std::unexpected(setup_failure(ngtcp2_strerror(rv)));
  }
  if (auto attached =
          attach_tls(*core, config.keep_alive, make_client_session(*core->client, &core->conn_ref));
      !attached) {
    return std::unexpected(std::move(attached).error());
  }

  std::lock_guard lock(table_mutex);
  if (closed) return std::unexpected(ConnectionError(connection_error::LocallyClosed{}));
  std::string key = cid_key(scid);
  if (!routes.emplace(key, core).second)
    return std::unexpected(setup_failure("connection id in use"));
  core->cids.push_back(std::move(key));
  conns.insert(core);
  return core;
}

asio::awaitable<std::expected<Connection, ConnectionError>> EndpointCore::handshake(
    std::shared_ptr<EndpointCore> self, std::shared_ptr<ConnCore> conn,
    Clock::time_point deadline) {
  using Result = std::expected<Connection, ConnectionError>;
  auto handle = std::make_shared<ConnHandle>(self, conn);
  auto poll = [&]() -> std::optional<bool> {
    if (conn->established) return true;
    if (!conn->alive_locked()) return false;
    return std::nullopt;
  };
  const auto established = co_await wait_for<bool>(conn->mutex, conn->watchers, poll, deadline);
  // Out of time: dropping the only handle abandons the attempt.
  if (!established)
    co_return Result(std::unexpected(ConnectionError(connection_error::TimedOut{})));
  if (*established) co_return Result(Connection(std::move(handle)));
  std::lock_guard lock(conn->mutex);
  co_return Result(
      std::unexpected(conn->error.value_or(ConnectionError(connection_error::LocallyClosed{}))));
}

}  // namespace orrvik_server::transport::quic::detail

namespace orrvik_server::transport::quic {

using detail::EndpointCore;
using detail::IncomingCore;

// ---- Endpoint -----------------------------------------------------------------------

namespace {

/// Opens and binds the socket on the context that runs the awaiting task, and starts
/// receiving. Errors: `Bind`.
asio::awaitable<std::expected<std::shared_ptr<EndpointCore>, TransportError>> bind_core(
    SocketAddr addr, std::optional<ServerConfig> config) {
  const auto executor = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto core = std::make_shared<EndpointCore>(context, std::move(config));
  // Registered before the socket exists, so that it is released with the context.
  asio::use_service<detail::IoReaper>(static_cast<asio::execution_context&>(context)).add(core);
  asio::ip::udp::endpoint native;
  std::memcpy(native.data(), addr.native(), addr.native_len());
  native.resize(addr.native_len());
  asio::error_code error;
  {
    std::unique_lock lock(core->io_mutex);
    auto& socket = core->socket.emplace(context);
    socket.open(native.protocol(), error);
    if (!error) socket.bind(native, error);
    if (error) {
      core->socket.reset();
      co_return std::unexpected(TransportError::bind(addr.to_string(), error));
    }
    // Room for bursts: a full buffer drops datagrams, which QUIC then resends.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    const auto bound = socket.local_endpoint(error);
    if (error) {
      core->socket.reset();
      co_return std::unexpected(TransportError::bind(addr.to_string(), error));
    }
    core->local =
        SocketAddr::from_native(bound.data(), static_cast<socklen_t>(bound.size())).value_or(addr);
    core->fd = socket.native_handle();
  }
  {
    std::lock_guard lock(core->timer_mutex);
    core->timer.emplace(context);
  }
  core->start_receive();
  co_return core;
}

}  // namespace

asio::awaitable<std::expected<Endpoint, TransportError>> Endpoint::server(SocketAddr addr,
                                                                          ServerConfig config) {
  auto core = co_await bind_core(addr, std::move(config));
  if (!core) co_return std::unexpected(std::move(core).error());
  co_return Endpoint(std::move(*core));
}

asio::awaitable<std::expected<Endpoint, TransportError>> Endpoint::client(SocketAddr addr) {
  auto core = co_await bind_core(addr, std::nullopt);
  if (!core) co_return std::unexpected(std::move(core).error());
  co_return Endpoint(std::move(*core));
}

std::optional<SocketAddr> Endpoint::local_addr() const {
  std::shared_lock lock(core_->io_mutex);
  if (!core_->socket) return std::nullopt;
  return core_->local;
}

asio::awaitable<std::expected<Incoming, AcceptEnd>> Endpoint::accept(Clock::time_point deadline) {
  using Next = std::expected<std::shared_ptr<IncomingCore>, AcceptEnd>;
  const std::shared_ptr<EndpointCore> core = core_;
  auto poll = [&]() -> std::optional<Next> {
    if (!core->queue.empty()) {
      auto attempt = std::move(core->queue.front());
      core->queue.pop_front();
      return Next(std::move(attempt));
    }
    if (core->closed) return Next(std::unexpected(AcceptEnd::Closed));
    return std::nullopt;
  };
  auto next = co_await detail::wait_for<Next>(core->table_mutex, core->watchers, poll, deadline);
  if (!next) co_return std::unexpected(AcceptEnd::Deadline);
  if (!*next) co_return std::unexpected(next->error());
  co_return Incoming(core, std::move(**next));
}

asio::awaitable<std::expected<Connection, ConnectionError>> Endpoint::connect(
    SocketAddr server, ClientConfig config, Clock::time_point deadline) {
  const std::shared_ptr<EndpointCore> core = core_;
  auto tls = detail::make_tls_client(std::move(config));
  if (!tls) {
    co_return std::unexpected(
        ConnectionError(connection_error::Transport{NGTCP2_INTERNAL_ERROR, tls.error()}));
  }
  auto conn = core->open_client(server, std::move(*tls));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  {
    std::lock_guard lock((*conn)->mutex);
    (*conn)->flush_locked((*conn)->now_locked());
    (*conn)->schedule_locked();
  }
  co_return co_await EndpointCore::handshake(core, std::move(*conn), deadline);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::vector<std::shared_ptr<IncomingCore>> waiting;
  std::vector<std::shared_ptr<detail::ConnCore>> open;
  {
    std::lock_guard lock(core_->table_mutex);
    core_->closed = true;
    waiting.assign(core_->queue.begin(), core_->queue.end());
    core_->queue.clear();
    for (const auto& attempt : waiting) core_->attempts.erase(attempt->key);
    open.assign(core_->conns.begin(), core_->conns.end());
    core_->notify_table_locked();
  }
  for (const auto& attempt : waiting) core_->refuse(attempt->header, attempt->remote);
  for (const auto& conn : open) {
    std::lock_guard lock(conn->mutex);
    conn->application_close_locked(code, reason, conn->now_locked());
    conn->schedule_locked();
    conn->notify_locked();
  }
}

asio::awaitable<void> Endpoint::wait_idle() {
  const std::shared_ptr<EndpointCore> core = core_;
  auto poll = [&]() -> std::optional<bool> {
    if (core->conns.empty() && core->attempts.empty()) return true;
    return std::nullopt;
  };
  co_await detail::wait_for<bool>(core->table_mutex, core->watchers, poll,
                                  Clock::time_point::max());
}

std::size_t Endpoint::connection_count() const {
  std::lock_guard lock(core_->table_mutex);
  return core_->conns.size();
}

void Endpoint::inject(std::span<const std::uint8_t> datagram, const SocketAddr& from) {
  core_->on_datagram(datagram, from);
}

std::shared_ptr<EndpointCore> detail::core_of(const Endpoint& endpoint) {
  return endpoint.core_;
}

// ---- Incoming -----------------------------------------------------------------------

Incoming::Incoming(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<IncomingCore> core)
    : endpoint_(std::move(endpoint)), core_(std::move(core)) {}
Incoming::Incoming(Incoming&&) noexcept = default;

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    if (core_) std::move(*this).refuse();
    endpoint_ = std::move(other.endpoint_);
    core_ = std::move(other.core_);
  }
  return *this;
}

Incoming::~Incoming() {
  // An attempt nobody answers is refused, so that it holds no place and the client
  // learns at once.
  if (core_) std::move(*this).refuse();
}

SocketAddr Incoming::remote_addr() const {
  return core_->remote;
}

void Incoming::refuse() && {
  const auto endpoint = std::move(endpoint_);
  const auto attempt = std::move(core_);
  if (!attempt || !endpoint) return;
  {
    std::lock_guard lock(endpoint->table_mutex);
    endpoint->attempts.erase(attempt->key);
    attempt->done = true;
    endpoint->notify_table_locked();
  }
  endpoint->refuse(attempt->header, attempt->remote);
}

asio::awaitable<std::expected<Connection, ConnectionError>> Incoming::accept() && {
  const std::shared_ptr<EndpointCore> endpoint = std::move(endpoint_);
  const std::shared_ptr<IncomingCore> attempt = std::move(core_);
  auto conn = endpoint->open_server(*attempt);
  if (!conn) {
    {
      std::lock_guard lock(endpoint->table_mutex);
      endpoint->attempts.erase(attempt->key);
      attempt->done = true;
      endpoint->notify_table_locked();
    }
    endpoint->refuse(attempt->header, attempt->remote);
    co_return std::unexpected(std::move(conn).error());
  }
  // The table no longer collects datagrams for the attempt: what it holds is complete.
  for (const auto& datagram : attempt->datagrams) (*conn)->on_datagram(datagram, attempt->remote);
  attempt->datagrams.clear();
  attempt->done = true;
  co_return co_await EndpointCore::handshake(endpoint, std::move(*conn));
}

}  // namespace orrvik_server::transport::quic
