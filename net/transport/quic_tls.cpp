// TLS for the QUIC layer: GnuTLS credentials and sessions of both roles, the client's
// certificate pin, socket addresses and the error texts.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <charconv>
#include <cstring>

#include "net/transport/quic_internal.h"

namespace orrvik_server::transport::quic {

// ---- Socket addresses --------------------------------------------------------------

namespace {

/// `host` as an address of one family (`Native` is its system struct), or none.
template <class Native, class Addr>
std::optional<SocketAddr> address_of(int family, const std::string& host, std::uint16_t port,
                                     sa_family_t Native::*family_field, Addr Native::*addr_field,
                                     in_port_t Native::*port_field) {
  // Zeroed first, so the fields the text can't supply, such as the IPv6 scope id and flow label,
  // are 0. operator== compares raw bytes and would otherwise see leftovers.
  Native native{};
  // inet_pton takes numeric addresses only and returns 1 on success, so a host name such as
  // "localhost" gives none; nothing is looked up.
  if (::inet_pton(family, host.c_str(), &(native.*addr_field)) != 1) return std::nullopt;
  native.*family_field = static_cast<sa_family_t>(family);
  native.*port_field = htons(port);
  return SocketAddr::from_native(reinterpret_cast<const sockaddr*>(&native), sizeof native);
}

}  // namespace

// Splits the text into host and port, then tries the host as IPv4 and as IPv6. For "[::1]:4433"
// the bracket closes at index 4, so the host is the 3 characters from index 1, "::1", and the port
// text starts at index 6.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test must come before text[close + 1]: for "[::1]" close + 1 is 5, equal to the
    // size, and the index would be past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates the port. "::1:80" therefore splits into "::1" and "80", and the
    // colon left in the host gets it refused below instead of being read as a guess.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "80x" parses as 80 with end short of the text;
  // comparing end catches that. "70000" fits an unsigned and needs the range test. Port 0 passes.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return std::nullopt;
  }
  const auto port16 = static_cast<std::uint16_t>(port);
  // The order doesn't change the result, since no text is valid in both families. A bracketed IPv4
  // host also ends up here and is accepted.
  if (auto v4 = address_of<sockaddr_in>(AF_INET, host, port16, &sockaddr_in::sin_family,
                                        &sockaddr_in::sin_addr, &sockaddr_in::sin_port)) {
    return v4;
  }
  return address_of<sockaddr_in6>(AF_INET6, host, port16, &sockaddr_in6::sin6_family,
                                  &sockaddr_in6::sin6_addr, &sockaddr_in6::sin6_port);
}

// Accepts an address only if its family and its length agree. That keeps the copy below within the
// storage and lets port() and to_string() cast by family alone.
std::optional<SocketAddr> SocketAddr::from_native(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  const bool v4 = addr->sa_family == AF_INET && len == sizeof(sockaddr_in);
  const bool v6 = addr->sa_family == AF_INET6 && len == sizeof(sockaddr_in6);
  if (!v4 && !v6) return std::nullopt;
  SocketAddr out;
  std::memcpy(&out.storage_, addr, len);
  out.len_ = len;
  return out;
}

// The stored port is in network byte order, hence ntohs. An address of neither family reports 0.
std::uint16_t SocketAddr::port() const {
  if (storage_.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  if (storage_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

std::string SocketAddr::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text,
                sizeof text);
    return fmt::format("{}:{}", text, port());
  }
  if (storage_.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // A link-local IPv6 address is ambiguous without its interface, so a nonzero scope is shown by
    // number, as in "[fe80::1%2]:7777".
    if (v6->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", text, v6->sin6_scope_id, port());
    return fmt::format("[{}]:{}", text, port());
  }
  return "(none)";
}

// Compares the native bytes, so port and IPv6 scope count as well as the address: the same host on
// two ports is unequal. The lengths are compared first, so memcmp covers the same range on both
// sides.
bool SocketAddr::operator==(const SocketAddr& other) const {
  return len_ == other.len_ && std::memcmp(&storage_, &other.storage_, len_) == 0;
}

// ---- Error texts -------------------------------------------------------------------

std::string transport_error::Bind::message() const {
  return fmt::format("could not bind {}", addr);
}

// The system error is kept twice: as the error_code inside Bind, for callers that test it, and as
// text in the cause. message() names only the address.
TransportError TransportError::bind(std::string addr, std::error_code source) {
  auto cause = orrvik_core::make_source(orrvik_core::TextError(source.message()));
  return TransportError(transport_error::Bind{std::move(addr), source}, std::move(cause));
}

TransportError TransportError::tls(std::string detail) {
  // Must copy detail before the next line moves it away, or the cause would be built from a
  // moved-from string.
  auto cause = orrvik_core::make_source(orrvik_core::TextError(detail));
  return TransportError(transport_error::Tls{std::move(detail)}, std::move(cause));
}

namespace {

/// Names of the transport error codes a peer is likely to send.
std::string transport_code_text(std::uint64_t code) {
  switch (code) {
    case NGTCP2_NO_ERROR:
      return "no error";
    case NGTCP2_INTERNAL_ERROR:
      return "internal error";
    case NGTCP2_CONNECTION_REFUSED:
      return "connection refused";
    case NGTCP2_FLOW_CONTROL_ERROR:
      return "flow control error";
    case NGTCP2_PROTOCOL_VIOLATION:
      return "protocol violation";
    case NGTCP2_APPLICATION_ERROR:
      return "application error";
    default:
      break;
  }
  // QUIC carries a TLS alert as the crypto error base 0x100 plus the alert number, giving the
  // range 0x100 to 0x1ff. Code 0x128 is thus alert 0x28, or 40.
  if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 256) {
    const auto alert = static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    // GnuTLS returns null for an alert it doesn't know. The low byte is then printed, which equals
    // the alert number because the base has a zero low byte.
    return fmt::format("TLS alert: {}", name != nullptr ? name : std::to_string(code & 0xff));
  }
  return fmt::format("transport error {:#x}", code);
}

}  // namespace

std::string connection_error::ApplicationClosed::message() const {
  return fmt::format("closed by peer: code {}: {}", code, reason);
}

std::string connection_error::ConnectionClosed::message() const {
  // The peer may send no reason; the shorter form avoids a dangling colon.
  if (reason.empty()) return fmt::format("aborted by peer: {}", transport_code_text(code));
  return fmt::format("aborted by peer: {}: {}", transport_code_text(code), reason);
}

namespace detail {

// ---- TLS ----------------------------------------------------------------------------

const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The signature schemes of `kClientSignatureSchemes`, in its order.
const char* const kClientPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:%DISABLE_TLS13_COMPAT_MODE";

namespace {

std::string gnutls_text(int code) {
  return fmt::format("{} ({})", gnutls_strerror(code), code);
}

// Borrows the bytes without copying, so they must outlive the datum's use. The const_cast is there
// only because gnutls_datum_t has no const form.
gnutls_datum_t datum_of(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

/// Asks the connection's verifier about the server's certificate and keeps its refusal
/// for the connection's error. A C callback of GnuTLS: no exception leaves it.
int verify_server(gnutls_session_t session) noexcept {
  // The session pointer is the conn_ref that finish_session stored, and its user_data leads to the
  // ConnCore. A missing link anywhere on this path refuses the certificate rather than letting it
  // through unchecked.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  auto* conn = static_cast<ConnCore*>(ref->user_data);
  if (conn == nullptr || !conn->client || !conn->client->config.verifier) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Only TLS 1.3 is ever negotiated; should an older handshake come this far, its
  // signatures are not trusted.
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) {
    conn->tls_refusal = std::string(kTls12Refused);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  try {
    // Only the first certificate is checked: GnuTLS lists the peer's own certificate first, in DER
    // form. Returning 0 lets the handshake go on; any other value ends it.
    const auto refusal = conn->client->config.verifier->check(
        std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    if (!refusal) return 0;
    // GnuTLS sees just the generic error code, so the verifier's own wording has to be stored on
    // the connection before returning.
    conn->tls_refusal = std::string(*refusal);
  } catch (...) {
    // Only an allocation can throw here; refuse rather than let it cross into C.
  }
  return GNUTLS_E_CERTIFICATE_ERROR;
}

// The caller owns the returned priority and must release it with gnutls_priority_deinit; the
// destructors of TlsServer and TlsClient do so.
std::expected<gnutls_priority_t, std::string> make_priority(const char* text) {
  gnutls_priority_t priority = nullptr;
  const char* error_at = nullptr;
  if (const int rv = gnutls_priority_init(&priority, text, &error_at); rv < 0) {
    return std::unexpected(gnutls_text(rv));
  }
  return priority;
}

}  // namespace

// The null tests matter because make_tls_server can drop a half-built object after any failed
// step. Sessions keep a pointer to these credentials, not a copy, so this object must outlive
// them.
TlsServer::~TlsServer() {
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

TlsClient::~TlsClient() {
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

std::expected<std::shared_ptr<const TlsServer>, std::string> make_tls_server(
    const ServerCert& cert) {
  if (cert.cert_chain.size() != 1) return std::unexpected("expected exactly one certificate");
  auto tls = std::make_shared<TlsServer>();
  if (const int rv = gnutls_certificate_allocate_credentials(&tls->credentials); rv < 0) {
    // Keeps the destructor from freeing a handle that was never allocated.
    tls->credentials = nullptr;
    return std::unexpected(gnutls_text(rv));
  }
  const gnutls_datum_t der = datum_of(cert.cert_chain.front());
  const gnutls_datum_t key = datum_of(cert.key);
  // Imports the DER certificate and its unencrypted key together, and fails if the two don't
  // belong together. Later failures simply return, since dropping tls frees what was allocated.
  if (const int rv = gnutls_certificate_set_x509_key_mem2(
          tls->credentials, &der, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
      rv < 0) {
    return std::unexpected(gnutls_text(rv));
  }
  auto priority = make_priority(kPriority);
  if (!priority) return std::unexpected(priority.error());
  tls->priority = *priority;
  return tls;
}

std::expected<std::shared_ptr<const TlsClient>, std::string> make_tls_client(ClientConfig config) {
  auto tls = std::make_shared<TlsClient>();
  // The config is kept for the object's whole life: make_client_session reads the server name and
  // ALPN list from it, and verify_server its verifier.
  tls->config = std::move(config);
  if (const int rv = gnutls_certificate_allocate_credentials(&tls->credentials); rv < 0) {
    tls->credentials = nullptr;
    return std::unexpected(gnutls_text(rv));
  }
  // GnuTLS doesn't judge the peer's certificate by itself. Without this hook the handshake would
  // succeed with any certificate, and the verifier would never be asked.
  gnutls_certificate_set_verify_function(tls->credentials, verify_server);
  auto priority = make_priority(kClientPriority);
  if (!priority) return std::unexpected(priority.error());
  tls->priority = *priority;
  return tls;
}

namespace {

/// The steps both roles share once the session exists; frees it on failure.
std::expected<gnutls_session_t, std::string> finish_session(
    gnutls_session_t session, gnutls_priority_t priority,
    gnutls_certificate_credentials_t credentials, ngtcp2_crypto_conn_ref* ref, bool server,
    const std::vector<std::string>& alpn) {
  // This function owns the session from entry: a failure frees it here, so callers must not free
  // it again.
  const auto fail = [&](int rv) {
    gnutls_deinit(session);
    return std::unexpected(gnutls_text(rv));
  };
  if (const int rv = gnutls_priority_set(session, priority); rv < 0) return fail(rv);
  if (const int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rv < 0) {
    return fail(rv);
  }
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                : ngtcp2_crypto_gnutls_configure_client_session(session);
  // The ngtcp2 helper reports failure without a GnuTLS code, so a general one is used for the
  // text.
  if (configured != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  // Both ngtcp2's GnuTLS hooks and verify_server read this pointer as an ngtcp2_crypto_conn_ref,
  // so it must be exactly that type and stay valid as long as the session.
  gnutls_session_set_ptr(session, ref);
  std::vector<gnutls_datum_t> protocols;
  protocols.reserve(alpn.size());
  for (const auto& name : alpn) {
    protocols.push_back(
        datum_of(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
  }
  // The datums only point into alpn, which is enough because GnuTLS copies the names during the
  // call. With the mandatory flag, a server handshake without a common protocol fails; the client
  // passes 0, so there negotiated_alpn has to show the outcome.
  if (const int rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                               static_cast<unsigned>(protocols.size()),
                                               server ? GNUTLS_ALPN_MANDATORY : 0);
      rv < 0) {
    return fail(rv);
  }
  return session;
}

}  // namespace

std::expected<gnutls_session_t, std::string> make_server_session(const TlsServer& tls,
                                                                 ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t session = nullptr;
  // QUIC forbids TLS's EndOfEarlyData message, hence the last flag. The ticket flag stops GnuTLS
  // from sending session tickets on its own after the handshake.
  if (const int rv = gnutls_init(
          &session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0) {
    return std::unexpected(gnutls_text(rv));
  }
  // No client certificate: players prove who they are inside the game protocol.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  return finish_session(session, tls.priority, tls.credentials, ref, true, {std::string(kAlpn)});
}

std::expected<gnutls_session_t, std::string> make_client_session(const TlsClient& tls,
                                                                 ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t session = nullptr;
  if (const int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    return std::unexpected(gnutls_text(rv));
  }
  const std::string& name = tls.config.server_name;
  if (const int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size());
      rv < 0) {
    // finish_session hasn't taken the session over yet, so this path must free it itself.
    gnutls_deinit(session);
    return std::unexpected(gnutls_text(rv));
  }
  return finish_session(session, tls.priority, tls.credentials, ref, false, tls.config.alpn);
}

// False both when no protocol was agreed and when another one was; the comparison is by exact
// bytes.
bool negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == kAlpn;
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  // The nonce level is meant for values that travel in the open, such as ids; it is not the level
  // for long-lived keys.
  if (gnutls_rnd(GNUTLS_RND_NONCE, out, n) != 0) {
    // The generator failing is a broken system; ids made from zeros would collide.
    std::abort();
  }
}

}  // namespace detail

// Records the fingerprint before comparing it with the pin, so seen_fingerprint() can report what
// the server presented even after a mismatch. Without a pin every certificate is accepted.
std::optional<std::string_view> RecordingVerifier::check(std::span<const std::uint8_t> der) const {
  const Fingerprint fingerprint = fingerprint_of(der);
  {
    std::lock_guard lock(seen_->mutex);
    seen_->fingerprint = fingerprint;
  }
  if (pinned_ && *pinned_ != fingerprint) return kPinMismatch;
  return std::nullopt;
}

std::optional<Fingerprint> RecordingVerifier::seen_fingerprint() const {
  // The lock pairs with the one in check(), which may run on another thread; the caller gets a
  // copy.
  std::lock_guard lock(seen_->mutex);
  return seen_->fingerprint;
}

std::expected<ServerConfig, TransportError> ServerConfig::from_cert(const ServerCert& cert) {
  auto tls = detail::make_tls_server(cert);
  if (!tls) return std::unexpected(TransportError::tls(tls.error()));
  ServerConfig config;
  config.tls_ = std::move(*tls);
  return config;
}

}  // namespace orrvik_server::transport::quic
