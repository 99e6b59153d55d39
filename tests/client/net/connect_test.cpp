// Connecting to the engine with trust on first use: what the known-hosts file holds after
// each connection, the refusal of a changed certificate, and the address text.
#include "client/net/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/base/log.h"
#include "tests/client/net/engine.h"
#include "tests/core/support/temp_dir.h"

namespace client::net {
namespace {

namespace fs = std::filesystem;
using orrvik_server::runtime::Runtime;

// Opened as binary so that comparisons are byte for byte. A file that does not exist reads as
// empty text.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a folder, a log capture and a runtime of its own, so pins do not carry over from
// one test to the next. The folder is declared first and so is removed last, after the runtime has
// gone.
class ConnectTest : public ::testing::Test {
 protected:
  // Blocks the calling thread until the connection is made or refused. With `nullopt` for the
  // file, nothing is pinned.
  std::expected<Connected, NetError> connect_to(const quic::SocketAddr& server,
                                                std::optional<fs::path> known_hosts) {
    return runtime_.block_on(connect(server, std::move(known_hosts)));
  }
  // The fixture does not create `data`, so a first connection that pins has to make the folder as
  // well as the file.
  fs::path known_hosts() const { return dir_.path() / "data" / "known-hosts"; }

  orrvik_core::testing::TempDir dir_;
  orrvik_core::log::Capture log_;
  Runtime runtime_ = *start_runtime();
};

TEST_F(ConnectTest, TheFirstConnectionPinsAndTheSecondLeavesTheFileAsItWas) {
  testing::Engine engine(dir_.path() / "world", dir_.path() / "cert");
  const std::string address = "127.0.0.1:" + std::to_string(engine.port());
  {
    // The inner scope drops the first connection before the second one is made.
    auto first = connect_to(engine.at(), known_hosts());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->pinned_now);
    EXPECT_EQ(first->address, address);
    EXPECT_EQ(first->fingerprint, engine.fingerprint());
  }
  const std::string pinned = read(known_hosts());
  // Pins the whole file: the header, then one line with the address, a space, the fingerprint in
  // hex and a newline.
  EXPECT_EQ(pinned, std::string(trust::kKnownHostsHeader) + address + " " +
                        trust::to_hex(engine.fingerprint()) + "\n");
  // The write time catches a rewrite with identical contents, which comparing the text would miss.
  const auto written = fs::last_write_time(known_hosts());

  auto second = connect_to(engine.at(), known_hosts());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->pinned_now);
  EXPECT_EQ(read(known_hosts()), pinned);
  EXPECT_EQ(fs::last_write_time(known_hosts()), written);
}

TEST_F(ConnectTest, ARegeneratedCertificateIsRefusedWithBothFingerprints) {
  // Both outlive the block below. Its end stops the first engine, which frees the port for the
  // second.
  std::uint16_t port = 0;
  trust::Fingerprint before{};
  {
    testing::Engine engine(dir_.path() / "world", dir_.path() / "cert-a");
    port = engine.port();
    before = engine.fingerprint();
    ASSERT_TRUE(connect_to(engine.at(), known_hosts()));
  }
  const std::string pinned = read(known_hosts());
  // The same port gives the same address text, so the old pin applies; the other folder gives the
  // engine a different certificate. Changing the port as well would make this a first connection,
  // which is accepted.
  testing::Engine regenerated(dir_.path() / "world", dir_.path() / "cert-b",
                              orrvik_server::SocketAddr::v4({127, 0, 0, 1}, port));
  // Without this, two equal certificates would make the refusal below fail for a misleading
  // reason.
  ASSERT_NE(regenerated.fingerprint(), before);
  auto refused = connect_to(regenerated.at(), known_hosts());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<net_error::FingerprintChanged>()) << refused.error().message();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The full text is compared, since it is all the user has to decide with: the address, both
  // fingerprints and the file to edit.
  EXPECT_EQ(refused.error().message(),
            "the certificate for " + address + " has CHANGED.\n" +
                "  pinned:    " + trust::to_hex(before) + "\n" +
                "  presented: " + trust::to_hex(regenerated.fingerprint()) + "\n" +
                "This is either an operator who regenerated the server's certificate or "
                "somebody sitting between you and it, and a client cannot tell which. If you "
                "know it was the former, remove this address from `" +
                known_hosts().string() + "` and reconnect.");
  EXPECT_EQ(read(known_hosts()), pinned);  // the entry stays as it was
}

TEST_F(ConnectTest, EachAddressTextIsPinnedSeparately) {
  // Listens on the IPv6 wildcard address, so that one engine with one certificate is reached over
  // both IPv4 and IPv6 loopback.
  testing::Engine engine(dir_.path() / "world", dir_.path() / "cert",
                         *orrvik_server::SocketAddr::parse("[::]:0"));
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto connected = connect_to(engine.at(host), known_hosts());
    ASSERT_TRUE(connected) << connected.error().message();
    // The second host is pinned as new although its certificate was just seen: pins are looked up
    // by address text, not by fingerprint.
    EXPECT_TRUE(connected->pinned_now);
  }
  // Loaded afresh from disk, so this checks what was written and not what a connection remembers.
  // Adding the second pin must have kept the first.
  const trust::TrustStore store = trust::TrustStore::load(known_hosts());
  const std::string port = std::to_string(engine.port());
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_TRUE(store.pinned("127.0.0.1:" + port));
  EXPECT_TRUE(store.pinned("[::1]:" + port));
}

TEST_F(ConnectTest, WithoutAKnownHostsFileAnyCertificateIsAcceptedAndNothingWritten) {
  testing::Engine engine(dir_.path() / "world", dir_.path() / "cert");
  auto connected = connect_to(engine.at(), std::nullopt);
  ASSERT_TRUE(connected) << connected.error().message();
  // False here means that no pin was made, not that an older one matched.
  EXPECT_FALSE(connected->pinned_now);
  EXPECT_EQ(connected->fingerprint, engine.fingerprint());
  // Even the folder is not created.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(ConnectTest, AKnownHostsFileThatCannotBeWrittenStillConnects) {
  testing::Engine engine(dir_.path() / "world", dir_.path() / "cert");
  // A plain file with the folder's name makes it impossible to create `known-hosts` beneath it.
  dir_.write("data", "a file where the data folder should be");
  const fs::path blocked = dir_.path() / "data" / "known-hosts";
  auto connected = connect_to(engine.at(), blocked);
  ASSERT_TRUE(connected) << connected.error().message();
  // `pinned_now` reports that the address had no pin before, not that one reached the disk. The
  // failed write shows in the log alone, and the connection goes on.
  EXPECT_TRUE(connected->pinned_now);
  EXPECT_TRUE(log_.contains("could not record the server's fingerprint: known-hosts file `" +
                            (dir_.path() / "data").string() + "` is unusable"));
}

// A file this client cannot read may hold other pins: it is left alone.
TEST_F(ConnectTest, AKnownHostsFileThatCannotBeReadIsNeverOverwritten) {
  testing::Engine engine(dir_.path() / "world", dir_.path() / "cert");
  // The first line is well formed: 64 hex digits stand for a 32-byte fingerprint. The byte 0xff
  // cannot occur in UTF-8, so it is the second line that makes the file unreadable.
  const std::string not_utf8 = "10.0.0.1:1 " + std::string(64, 'a') + "\n\xff\n";
  dir_.write("data/known-hosts", not_utf8);
  auto connected = connect_to(engine.at(), known_hosts());
  ASSERT_TRUE(connected) << connected.error().message();
  // With no pins to be read, the address counts as new and is accepted.
  EXPECT_TRUE(connected->pinned_now);
  // Compared byte for byte, bad line included: writing just the new pin would have lost the entry
  // for 10.0.0.1.
  EXPECT_EQ(read(known_hosts()), not_utf8);
  EXPECT_TRUE(log_.contains("could not record the server's fingerprint: known-hosts file `" +
                            known_hosts().string() + "` is unusable"));
}

TEST(AddressText, FollowsTheStandardFormsWithTheScopeWhenSet) {
  struct Case {
    const char* text;
    std::uint32_t scope;
    const char* expected;
  };
  // Each text is parsed and written out again. In the third case leading zeros are dropped and the
  // run of zero groups shrinks to `::`, giving `[2001:db8::1]:1`.
  const Case cases[] = {
      {"127.0.0.1:47811", 0, "127.0.0.1:47811"},
      {"[::1]:47811", 0, "[::1]:47811"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:1", 0, "[2001:db8::1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", 0, "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {"[2001:0:0:1:0:0:0:1]:1", 0, "[2001:0:0:1::1]:1"},           // the longer run goes
      {"[::ffff:192.0.2.1]:9", 0, "[::ffff:192.0.2.1]:9"},
      {"[fe80::1]:47811", 3, "[fe80::1%3]:47811"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = quic::SocketAddr::parse(c.text);
    ASSERT_TRUE(parsed);
    // A `sockaddr_storage` is large and aligned enough for either address family, and as a copy it
    // can have its scope changed.
    sockaddr_storage storage{};
    std::memcpy(&storage, parsed->native(), parsed->native_len());
    // Only an IPv6 address has this field. The IPv4 case has scope 0 and so is not written through
    // the wrong struct.
    if (c.scope != 0) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_scope_id = c.scope;
    const auto with_scope = quic::SocketAddr::from_native(
        reinterpret_cast<const sockaddr*>(&storage), parsed->native_len());
    EXPECT_EQ(address_text(*with_scope), c.expected);
  }
}

// The thread error carries a system error code, but its message names just the failure and leaves
// the code out.
TEST(NetErrorText, ThreadAndConnectReadAsTheyShould) {
  EXPECT_EQ(
      NetError(net_error::Thread{std::make_error_code(std::errc::resource_unavailable_try_again)})
          .message(),
      "could not start the network thread");
  EXPECT_EQ(NetError(net_error::Connect{"[::1]:5", "timed out"}).message(),
            "could not connect to [::1]:5: timed out");
}

}  // namespace
}  // namespace client::net
