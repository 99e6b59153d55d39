// The client role of the QUIC transport: what its hello offers, which servers it refuses,
// what its verifier records, and the handshake's time limit.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/transport/quic.h"
#include "net/transport/quic_internal.h"
#include "tests/net/support/runtime.h"
#include "tests/net/support/udp.h"
#include "tests/server/support/quic.h"

namespace orrvik_server::transport::quic {
namespace {

using namespace std::chrono_literals;

/// What the server's hook read of the client's hello.
struct Hello {
  // Guards the fields below: `on_client_hello` fills them while the handshake runs and the test
  // body reads them afterwards.
  std::mutex mutex;
  // Stays empty until the extension has been seen, so a hello without it differs from one with an
  // empty list.
  std::optional<std::vector<std::uint16_t>> signature_schemes;
  std::string server_name;
};

// Called by `gnutls_ext_raw_parse` for each extension in the hello; returning 0 lets the parse go
// on to the next. It takes no lock, because `on_client_hello` already holds the mutex.
int read_extension(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
  auto& hello = *static_cast<Hello*>(ctx);
  constexpr unsigned kSignatureAlgorithms = 13;
  if (tls_id == kSignatureAlgorithms && size >= 2) {
    const unsigned length = (unsigned{data[0]} << 8) | data[1];
    std::vector<std::uint16_t> schemes;
    // Starts past the two length bytes and takes one big-endian pair a step: nine schemes give
    // length 18, so `i` runs from 2 to 18. The second bound keeps a length larger than the data
    // from reading past its end.
    for (unsigned i = 2; i + 1 < 2 + length && i + 1 < size; i += 2) {
      schemes.push_back(static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]));
    }
    hello.signature_schemes = std::move(schemes);
  }
  constexpr unsigned kServerName = 0;  // list length (2), type (1), name length (2), name
  if (tls_id == kServerName && size >= 5 && data[2] == 0) {
    const unsigned length = (unsigned{data[3]} << 8) | data[4];
    // A name running past the extension is ignored and `server_name` stays empty. "orrvik-server"
    // has 13 bytes, so it needs a size of at least 18.
    if (5 + length <= size)
      hello.server_name.assign(reinterpret_cast<const char*>(data + 5), length);
  }
  return 0;
}

Hello* g_hello = nullptr;  // GnuTLS's hook takes no state of its own

// Returning 0 lets the handshake continue. `g_hello` is dereferenced unchecked, so it must be set
// before a server with this hook gets a client.
int on_client_hello(gnutls_session_t, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
  std::lock_guard lock(g_hello->mutex);
  gnutls_ext_raw_parse(g_hello, read_extension, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  return 0;
}

class QuicClientTest : public ::testing::Test {
 protected:
  /// A server whose sessions `hook` may change, accepting one attempt after another.
  Endpoint serve(std::function<void(gnutls_session_t)> hook) {
    Endpoint server = testing::bind_server(runtime_, testing::short_server_config());
    // Set before the accept loop is spawned, so the first session already gets it.
    detail::core_of(server)->server_session_hook = std::move(hook);
    // The lambda captures nothing and takes the endpoint as a parameter: parameters live in the
    // coroutine frame, while captures would die with the temporary closure.
    runtime_.handle().spawn([](Endpoint server) -> asio::awaitable<void> {
      for (;;) {
        auto incoming = co_await server.accept();
        if (!incoming) co_return;
        auto connection = co_await std::move(*incoming).accept();
        // Holds the loop until this connection closes. A failed handshake skips the wait, so one
        // server can serve several cases in a row, refused ones included.
        if (connection) (void)co_await connection->closed();
      }
    }(server));
    return server;
  }

  std::expected<Connection, ConnectionError> connect(const Endpoint& server,
                                                     std::shared_ptr<RecordingVerifier> verifier,
                                                     Clock::duration limit = 10s) {
    Endpoint client = testing::bind_client(runtime_);
    ClientConfig config;
    config.verifier = std::move(verifier);
    // Turns the relative limit into an absolute deadline and blocks the test's thread until the
    // attempt succeeds or fails.
    return runtime_.block_on(client.connect(*server.local_addr(), config, Clock::now() + limit));
  }

  // A fixture member, so each test gets a fresh runtime that outlives the endpoints local to its
  // body.
  runtime::Runtime runtime_ = testing::start_runtime(2);
};

TEST_F(QuicClientTest, TheHelloOffersTheSignatureSchemesInOrderAndTheServerName) {
  Hello hello;
  g_hello = &hello;
  const Endpoint server = serve([](gnutls_session_t session) {
    // `GNUTLS_HOOK_PRE` runs the hook before GnuTLS processes the hello.
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                       on_client_hello);
  });
  auto connection = connect(server, std::make_shared<RecordingVerifier>(std::nullopt));
  ASSERT_TRUE(connection) << connection.error().message();
  std::lock_guard lock(hello.mutex);
  ASSERT_TRUE(hello.signature_schemes);
  // All nine, in order: GnuTLS offers the PKCS #1 ones too (TLS 1.3 allows them in
  // certificates, not in the handshake's own signature).
  const std::vector<std::uint16_t> expected(kClientSignatureSchemes.begin(),
                                            kClientSignatureSchemes.end());
  EXPECT_EQ(*hello.signature_schemes, expected);
  EXPECT_EQ(hello.server_name, "orrvik-server");
  g_hello = nullptr;
}

TEST_F(QuicClientTest, AServerOfAnotherTlsVersionOrProtocolIsRefused) {
  struct Case {
    const char* name;
    std::function<void(gnutls_session_t)> hook;
  };
  const Case cases[] = {
      {"TLS 1.2 only",
       [](gnutls_session_t session) {
         // Removes every version, then adds back only TLS 1.2. QUIC requires TLS 1.3, so the two
         // sides share no version.
         gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.2", nullptr);
       }},
      {"another application protocol",
       [](gnutls_session_t session) {
         // The length 7 counts "other/1" without its terminator; the cast is needed because the
         // datum's pointer is not const.
         const gnutls_datum_t other{reinterpret_cast<unsigned char*>(const_cast<char*>("other/1")),
                                    7};
         // Mandatory makes a missing common protocol fail the handshake instead of letting it
         // continue without one.
         gnutls_alpn_set_protocols(session, &other, 1, GNUTLS_ALPN_MANDATORY);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint server = serve(c.hook);
    auto verifier = std::make_shared<RecordingVerifier>(std::nullopt);
    auto connection = connect(server, verifier);
    ASSERT_FALSE(connection);
    // Running into the 10 s limit would also leave no connection, so the error must show that the
    // attempt failed for another cause.
    EXPECT_FALSE(connection.error().get<connection_error::TimedOut>())
        << connection.error().message();
  }
}

TEST_F(QuicClientTest, TheVerifierRecordsWhatItSawAndRefusesOnlyAnotherPinnedCertificate) {
  const Endpoint server = serve(nullptr);
  const Fingerprint real = testing::test_cert().fingerprint;
  Fingerprint other = real;
  // Flips a single bit in the last byte, so a comparison that stopped short of byte 31 would
  // wrongly accept this pin.
  other[31] ^= 0x80;
  struct Case {
    const char* name;
    std::optional<Fingerprint> pinned;
    bool accepted;
  };
  const Case cases[] = {
      {"nothing pinned", std::nullopt, true},
      {"the same fingerprint pinned", real, true},
      {"another fingerprint pinned", other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = std::make_shared<RecordingVerifier>(c.pinned);
    auto connection = connect(server, verifier);
    EXPECT_EQ(connection.has_value(), c.accepted);
    // Checked for the refused case too: the verifier must record the certificate it saw, even when
    // the pin does not match.
    EXPECT_EQ(verifier->seen_fingerprint(), real);
    if (!connection) {
      const auto* refused = connection.error().get<connection_error::Transport>();
      ASSERT_NE(refused, nullptr) << connection.error().message();
      EXPECT_EQ(refused->reason, kPinMismatch);
    }
  }
}

TEST_F(QuicClientTest, NoVerifierRefusesEveryServer) {
  const Endpoint server = serve(nullptr);
  // The same kind of server is accepted above by a verifier with nothing pinned, so the missing
  // verifier is the only difference.
  EXPECT_FALSE(connect(server, nullptr));
}

TEST_F(QuicClientTest, AServerThatNeverAnswersEndsTheAttemptAtTheDeadline) {
  const testing::SilentUdp silent;  // reads nothing, answers nothing
  const SocketAddr target = silent.at();

  Endpoint client = testing::bind_client(runtime_);
  ClientConfig config;
  config.verifier = std::make_shared<RecordingVerifier>(std::nullopt);
  const auto begun = Clock::now();
  auto connection = runtime_.block_on(client.connect(target, config, begun + 300ms));
  const auto took = Clock::now() - begun;
  ASSERT_FALSE(connection);
  EXPECT_TRUE(connection.error().get<connection_error::TimedOut>()) << connection.error().message();
  // Allows 10 ms of slack below the 300 ms deadline; the upper bound leaves room for a loaded
  // machine.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  // Polled, since the endpoint may drop the failed connection slightly after `connect` has
  // returned.
  EXPECT_TRUE(testing::eventually([&] { return client.connection_count() == 0; }));
}

}  // namespace
}  // namespace orrvik_server::transport::quic
