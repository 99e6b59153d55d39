// One QUIC connection: the ngtcp2 callbacks (thin C functions that record what happened
// in `ConnCore`), reading packets, writing and sending what ngtcp2 has to send, and
// closing. The handles that tasks use are in quic_handles.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <asio/defer.hpp>
#include <cstring>

#include "net/transport/quic_internal.h"

namespace orrvik_server::transport::quic::detail {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

// ---- Send buffer ------------------------------------------------------------------

void SendBuffer::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::uint64_t used = end_ - base_;
    const std::size_t in_last = static_cast<std::size_t>(used % kChunk);
    if (in_last == 0 && used == chunks_.size() * kChunk) {
      chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunk));
    }
    const std::size_t n = std::min(bytes.size(), kChunk - in_last);
    std::memcpy(chunks_.back().get() + in_last, bytes.data(), n);
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max, bool* to_end) const {
  std::size_t count = 0;
  std::uint64_t at = sent_;
  while (at < end_ && count < max) {
    const std::uint64_t rel = at - base_;
    const std::size_t chunk = static_cast<std::size_t>(rel / kChunk);
    const std::size_t offset = static_cast<std::size_t>(rel % kChunk);
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - offset, end_ - at));
    out[count++] = {chunks_[chunk].get() + offset, n};
    at += n;
  }
  *to_end = at == end_;
  return count;
}

void SendBuffer::ack_to(std::uint64_t offset) {
  acked_ = std::max(acked_, std::min(offset, end_));
  while (!chunks_.empty() && base_ + kChunk <= acked_) {
    chunks_.pop_front();
    base_ += kChunk;
  }
}

void SendBuffer::clear() {
  chunks_.clear();
  base_ = end_;
  sent_ = end_;
  acked_ = end_;
}

// ---- ngtcp2 callbacks -------------------------------------------------------------
// Each runs inside an ngtcp2 call made under the connection's mutex. None may throw.

namespace {

ConnCore& core_of(void* user_data) {
  return *static_cast<ConnCore*>(user_data);
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data,
                        void*) noexcept {
  ConnCore& core = core_of(user_data);
  if (core.stream_id < 0) core.stream_id = stream_id;
  if (stream_id != core.stream_id) return 0;  // the limits allow one stream; ignore others
  if (!core.read_stopped) {
    try {
      core.received.insert(core.received.end(), data, data + datalen);
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) core.fin_received = true;
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) noexcept {
  ConnCore& core = core_of(user_data);
  if (core.stream_id < 0) core.stream_id = stream_id;
  return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t datalen, void* user_data, void*) noexcept {
  ConnCore& core = core_of(user_data);
  if (stream_id == core.stream_id) core.sending.ack_to(offset + datalen);
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) noexcept {
  ConnCore& core = core_of(user_data);
  if (stream_id != core.stream_id) return 0;
  // Both directions are over: what was not acknowledged never will be.
  if (!core.fin_received) core.reset_received = true;
  if (core.sending.acked() < core.sending.end()) core.stop_received = true;
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                    void* user_data, void*) noexcept {
  ConnCore& core = core_of(user_data);
  if (stream_id == core.stream_id) core.reset_received = true;
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) noexcept {
  ConnCore& core = core_of(user_data);
  if (!negotiated_alpn(core.session)) {
    core.alpn_refused = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  core.phase = Phase::Established;
  core.established = true;
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) noexcept {
  random_bytes(dest, destlen);
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) noexcept {
  ConnCore& core = core_of(user_data);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  try {
    std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
    auto self = core.endpoint->find_self(&core);
    if (!self || !core.endpoint->add_route(key, self)) return NGTCP2_ERR_CALLBACK_FAILURE;
    core.cids.push_back(std::move(key));
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) noexcept {
  ConnCore& core = core_of(user_data);
  try {
    const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    core.endpoint->remove_route(key);
    std::erase(core.cids, key);
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                            void* user_data) noexcept {
  core_of(user_data).stateless_reset = true;
  return 0;
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

}  // namespace

/// The callbacks of both roles; ngtcp2's crypto helper provides the cryptography.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.handshake_completed = on_handshake_completed;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.recv_stateless_reset = on_recv_stateless_reset;
  return cb;
}

ngtcp2_crypto_get_conn conn_ref_getter() {
  return conn_of_ref;
}

// ---- Connection core ----------------------------------------------------------------

ConnCore::~ConnCore() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (session != nullptr) gnutls_deinit(session);
}

ngtcp2_path ConnCore::path_to(const SocketAddr& peer) {
  return {{const_cast<sockaddr*>(endpoint->local.native()), endpoint->local.native_len()},
          {const_cast<sockaddr*>(peer.native()), peer.native_len()},
          nullptr};
}

void ConnCore::notify_locked() {
  for (runtime::Wake* wake : watchers) wake->notify();
}

ConnCore::Seen ConnCore::seen_locked() const {
  return Seen{.phase = phase,
              .established = established,
              .failed = error.has_value(),
              .stream_id = stream_id,
              .received = received.size(),
              .fin_received = fin_received,
              .reset_received = reset_received,
              .stop_received = stop_received,
              .peer_closed = peer_closed,
              .fin_sent = fin_sent,
              .acked = sending.acked()};
}

void ConnCore::set_error_locked(ConnectionError why) {
  if (!error) error = std::move(why);
}

void ConnCore::schedule_locked() {
  ngtcp2_tstamp at = UINT64_MAX;
  if (alive_locked() && conn != nullptr) {
    at = ngtcp2_conn_get_expiry(conn);
  } else if (phase == Phase::Closing || phase == Phase::Draining) {
    at = close_deadline;
  }
  expiry.store(at, std::memory_order_release);
  endpoint->arm(at);
}

void ConnCore::gone_locked() {
  if (phase == Phase::Gone) return;
  phase = Phase::Gone;
  set_error_locked(connection_error::LocallyClosed{});
  for (const auto& key : cids) endpoint->remove_route(key);
  cids.clear();
  if (!peer_closed) {
    // This side ended it: what the peer sent is no longer wanted. The read position goes
    // with the bytes: a read still waiting must find nothing, not count from a position
    // past the end.
    received.clear();
    received.shrink_to_fit();
    read_head = 0;
  }
  sending.clear();
  if (conn != nullptr) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (session != nullptr) gnutls_deinit(session);
  session = nullptr;
  expiry.store(UINT64_MAX, std::memory_order_release);
  endpoint->forget(this);
}

void ConnCore::close_locked(const ngtcp2_connection_close_error& ccerr, ConnectionError why,
                            ngtcp2_tstamp now) {
  if (!alive_locked() || conn == nullptr) return;
  set_error_locked(std::move(why));
  std::array<std::uint8_t, kMaxDatagram> packet{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, packet.data(),
                                                            packet.size(), &ccerr, now);
  if (n <= 0) {
    // Nothing can be sent yet (no keys): leave without a word.
    gone_locked();
    return;
  }
  close_packet.assign(packet.begin(), packet.begin() + n);
  endpoint->send_to(remote, close_packet);
  if (phase == Phase::Handshaking) {
    // A peer that never finished its handshake gets no closing period: a stalled or
    // hostile attempt must not hold the endpoint for seconds.
    gone_locked();
    return;
  }
  phase = Phase::Closing;
  close_deadline = now + 3 * ngtcp2_conn_get_pto(conn);
}

void ConnCore::application_close_locked(std::uint64_t code, std::string_view reason,
                                        ngtcp2_tstamp now) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_locked(ccerr, connection_error::LocallyClosed{}, now);
}

namespace {

/// The error a peer's CONNECTION_CLOSE carried.
ConnectionError peer_close_error(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return connection_error::ApplicationClosed{ccerr.error_code, std::move(reason)};
  }
  return connection_error::ConnectionClosed{ccerr.error_code, std::move(reason)};
}

std::string tls_failure_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  if (alert == 0 || name == nullptr) return "TLS handshake failed";
  return fmt::format("TLS handshake failed: {}", name);
}

}  // namespace

void ConnCore::fail_locked(int code, ngtcp2_tstamp now) {
  if (!alive_locked()) return;
  switch (code) {
    case NGTCP2_ERR_DRAINING:
      peer_closed = true;
      set_error_locked(stateless_reset ? ConnectionError(connection_error::Reset{})
                                       : peer_close_error(conn));
      if (phase == Phase::Handshaking) {
        // As when closing: an attempt that never finished holds nothing for long.
        gone_locked();
        return;
      }
      phase = Phase::Draining;
      close_deadline = now + 3 * ngtcp2_conn_get_pto(conn);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_error_locked(connection_error::TimedOut{});
      gone_locked();
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      set_error_locked(connection_error::Transport{NGTCP2_INTERNAL_ERROR, "connection dropped"});
      gone_locked();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (alpn_refused) {
    // The handshake finished without our application protocol: refuse as TLS would.
    constexpr std::uint8_t kNoApplicationProtocol = 120;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, kNoApplicationProtocol,
                                                                nullptr, 0);
    text = tls_failure_text(kNoApplicationProtocol);
  } else if (code == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = tls_failure_text(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, code, nullptr, 0);
    text = fmt::format("transport failure: {}", ngtcp2_strerror(code));
  }
  // Our own refusal of the peer says more than the alert it became.
  if (!tls_refusal.empty()) text = tls_refusal;
  close_locked(ccerr, connection_error::Transport{ccerr.error_code, std::move(text)}, now);
}

namespace {

/// The packets of one flush, written in place by ngtcp2 and sent with one system call.
struct Batch {
  std::array<std::uint8_t, kMaxBatch * kMaxDatagram> bytes;  // packet i at i * kMaxDatagram
  std::array<std::size_t, kMaxBatch> sizes;
  std::size_t count = 0;
  SocketAddr to;

  std::uint8_t* next() { return bytes.data() + count * kMaxDatagram; }
  void send(EndpointCore& endpoint) {
    if (count > 0) endpoint.send_batch(to, bytes.data(), kMaxDatagram, sizes.data(), count);
    count = 0;
  }
};

thread_local Batch batch;

}  // namespace

void ConnCore::flush_locked(ngtcp2_tstamp now) {
  if (!alive_locked() || conn == nullptr) return;
  const std::size_t max_size =
      std::min(kMaxDatagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn) / std::max<std::size_t>(max_size, 1), 1, kMaxBatch);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool stream_blocked = false;
  batch.count = 0;
  for (;;) {
    std::array<ngtcp2_vec, 16> vec;  // the first `nvec` are filled
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool with_fin = false;
    if (!stream_blocked && stream_id >= 0 && !write_reset && !stop_received) {
      bool to_end = false;
      nvec = sending.unsent(vec.data(), vec.size(), &to_end);
      with_fin = fin_requested && !fin_sent && to_end;
      if (nvec > 0 || with_fin) {
        sid = stream_id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (with_fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      }
    }
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch.next(), max_size,
                                                     &taken, flags, sid, vec.data(), nvec, now);
    if (taken >= 0) {
      sending.mark_sent(static_cast<std::uint64_t>(taken));
      if (with_fin && sending.sent() == sending.end()) fin_sent = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      stream_blocked = true;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The peer stopped the stream (ngtcp2 answered with a reset) or it is gone.
      stream_blocked = true;
      if (!write_reset) stop_received = true;
      continue;
    }
    if (n < 0) {
      batch.send(*endpoint);
      fail_locked(static_cast<int>(n), now);
      return;
    }
    if (n == 0) break;
    const SocketAddr to =
        SocketAddr::from_native(ps.path.remote.addr, ps.path.remote.addrlen).value_or(remote);
    if (batch.count > 0 && !(to == batch.to)) batch.send(*endpoint);
    batch.to = to;
    batch.sizes[batch.count++] = static_cast<std::size_t>(n);
    if (batch.count >= max_packets) break;
  }
  batch.send(*endpoint);
  ngtcp2_conn_update_pkt_tx_time(conn, now);
}

void ConnCore::flush_soon_locked() {
  if (flush_posted || !alive_locked() || conn == nullptr) return;
  // Under the I/O lock, so that the context is not going away meanwhile (its shutdown
  // releases the socket under the same lock first); once the socket is gone nothing would
  // be sent anyway.
  std::shared_lock io(endpoint->io_mutex);
  if (endpoint->fd < 0) return;
  flush_posted = true;
  // The endpoint is held as well: the last holder may let go of both while the flush is
  // under way, and the connection reads the endpoint's clock and socket. Deferred, not
  // posted: asked from one of the context's threads (a task's step, the receive path) it
  // runs on that thread once the current handler is done, instead of waking another
  // thread for every flush.
  asio::defer(endpoint->context,
              [weak_endpoint = endpoint->weak_from_this(), weak = weak_from_this()] {
                const auto endpoint_held = weak_endpoint.lock();
                const auto self = weak.lock();
                if (!endpoint_held || !self) return;
                std::lock_guard lock(self->mutex);
                self->flush_posted = false;
                self->flush_locked(self->now_locked());
                self->schedule_locked();
              });
}

ngtcp2_tstamp ConnCore::now_locked() {
  // ngtcp2 stamps packets with these times and checks their order: a time read before
  // another thread took this lock and used a later one must not reach it.
  last_ts = std::max(last_ts, endpoint->clock());
  return last_ts;
}

void ConnCore::on_datagram(std::span<const std::uint8_t> data, const SocketAddr& from) {
  std::lock_guard lock(mutex);
  const ngtcp2_tstamp now = now_locked();
  if (phase == Phase::Closing) {
    // Repeat our close to a peer that has not heard it, ever more sparingly.
    ++packets_while_closing;
    if ((packets_while_closing & (packets_while_closing - 1)) == 0) {
      endpoint->send_to(from, close_packet);
    }
    return;
  }
  if (!alive_locked() || conn == nullptr) return;
  const Seen before = seen_locked();
  const ngtcp2_path path = path_to(from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now);
  if (rv != 0) {
    fail_locked(rv, now);
  } else {
    flush_soon_locked();
  }
  schedule_locked();
  if (seen_locked() != before) notify_locked();
}

void ConnCore::on_timer() {
  std::lock_guard lock(mutex);
  const ngtcp2_tstamp now = now_locked();
  const Seen before = seen_locked();
  if (phase == Phase::Closing || phase == Phase::Draining) {
    if (now >= close_deadline) gone_locked();
  } else if (alive_locked() && conn != nullptr) {
    if (const int rv = ngtcp2_conn_handle_expiry(conn, now); rv != 0) {
      fail_locked(rv, now);
    } else {
      flush_locked(now);
    }
  }
  schedule_locked();
  if (seen_locked() != before) notify_locked();
}

ConnHandle::~ConnHandle() {
  std::lock_guard lock(conn->mutex);
  conn->application_close_locked(0, {}, conn->now_locked());
  conn->schedule_locked();
  conn->notify_locked();
}

}  // namespace orrvik_server::transport::quic::detail
