/*
 * Follows a world from its menu entry to a running session and checks what a failed step leaves
 * behind. Opening gives nullopt on success and otherwise a notice for the player that names the
 * world. The client record is the shared state: a local world leaves its engine in
 * `record.server`, a LAN world adds `record.announcer`, and a successful open writes the world
 * list. OpenSeams replaces single steps, such as connecting or entering, so many tests run a real
 * engine on loopback without a window. A test that opens a local world must also see to it that
 * the engine is stopped.
 */
#include "client/shell/open.h"
#include "client/shell/frame.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/net/events.h"
#include "client/shell/enter.h"
#include "client/shell/handler.h"
#include "core/base/log.h"
#include "server/announce.h"
#include "server/handle/settings.h"
#include "tests/client/support/fake_platform.h"
#include "tests/core/support/temp_dir.h"

namespace {

using client::launcher::Entry;
using client::launcher::Local;
using client::launcher::Remote;
using orrvik_core::testing::TempDir;
namespace fs = std::filesystem;

TEST(WorldSlug, FollowsTheCharacterRules) {
  // Letters are lowered, underscores and inner dashes kept, outer dashes trimmed, and a name with
  // nothing left becomes `world`. Each other character gives one dash, with runs left as they are.
  // This goes by character, not byte: in `Été 2` the two-byte `é` and the space give the two
  // dashes before the 2, and the dash for `É` is trimmed.
  const struct {
    std::string name;
    std::string slug;
  } cases[] = {
      {"My World!", "my-world"},
      {"   ", "world"},
      {"?!*", "world"},
      {"", "world"},
      {"_under_", "_under_"},
      {"a  b", "a--b"},
      {"--Keep-Inner--", "keep-inner"},
      {"\xC3\x89t\xC3\xA9 2", "t--2"},  // "Été 2"
      {"Z9-_", "z9-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::world_slug(c.name), c.slug) << c.name;
}

TEST(NewWorldFolder, TakesTheFirstFreeNameAndRefusesWhenAllAreTaken) {
  TempDir dir;
  // The path comes back relative to the data folder, the form in which an entry stores it.
  EXPECT_EQ(client::new_world_folder(dir.path(), "My World!"), fs::path("worlds/my-world"));
  fs::create_directories(dir.path() / "worlds/my-world");
  EXPECT_EQ(client::new_world_folder(dir.path(), "My World!"), fs::path("worlds/my-world-2"));
  // A plain file takes a name as much as a folder does.
  std::ofstream(dir.path() / "worlds/my-world-2") << "x";
  EXPECT_EQ(client::new_world_folder(dir.path(), "My World!"), fs::path("worlds/my-world-3"));
  // The plain name and -2 are taken already, so filling 3 to 999 uses up every candidate. The
  // search then gives nullopt instead of going on to 1000.
  for (int n = 3; n <= 999; ++n)
    fs::create_directories(dir.path() / fmt::format("worlds/my-world-{}", n));
  EXPECT_EQ(client::new_world_folder(dir.path(), "My World!"), std::nullopt);
}

using Distances = std::pair<std::uint8_t, std::uint8_t>;

TEST(LocalViewDistances, ZeroIsOneAndTheLimitsHold) {
  client::config::Config config;
  config.view_distance = 0;
  config.vertical_view_distance = 40;
  // Horizontal comes first in the pair. Zero is raised to 1, a vertical 40 is cut to 16, and below
  // a horizontal 200 is cut to 32.
  EXPECT_EQ(client::local_view_distances(config), Distances(1, 16));
  config.view_distance = 200;
  config.vertical_view_distance = 0;
  EXPECT_EQ(client::local_view_distances(config), Distances(32, 1));
}

/// A client record over a fresh data folder, with an empty mods folder.
struct OpenFixture : ::testing::Test {
  // Declared before `record` and so destroyed after it: the folder outlives a client that may
  // still use files in it.
  TempDir dir;
  client::Client record;

  OpenFixture() {
    record.data_dir = dir.path() / "data";
    fs::create_directories(record.data_dir);
    // Only the path is set; no key file is written. The successful opens below start this way, so
    // a missing identity is no error, unlike one that cannot be read.
    record.identity_path = record.data_dir / "identity.key";
    fs::create_directories(dir.path() / "mods");
    record.config.mods_path = dir.path() / "mods";
  }

  // The folder is relative to the data folder: the entry `worlds/blocked` means the file made
  // below `data_dir` in the failure test.
  Entry local(std::string name, fs::path folder) {
    Entry entry;
    entry.kind = Local{.path = std::move(folder)};
    entry.name = std::move(name);
    return entry;
  }
  Entry remote(std::string name, std::string address) {
    Entry entry;
    entry.kind = Remote{.address = std::move(address)};
    entry.name = std::move(name);
    return entry;
  }
  // The file appears once an open has succeeded, so its absence shows that a failed one was not
  // remembered.
  bool list_written() const { return fs::exists(record.data_dir / "worlds.toml"); }
};

TEST_F(OpenFixture, FailuresNameTheWorldLeaveNothingRunningAndKeepTheList) {
  {
    // An identity path that is a folder cannot be read.
    fs::create_directories(record.identity_path);
    // The `false` keeps the world off the LAN; the LAN tests further down pass true.
    auto notice = client::open(record, local("Mine", "worlds/mine"), false, {}, {});
    ASSERT_TRUE(notice);
    EXPECT_TRUE(
        notice->starts_with("could not open `Mine`: this machine's identity could not be "
                            "read: "))
        << *notice;
    // Removed again so that the identity cannot be the cause of the failures that follow.
    fs::remove(record.identity_path);
  }
  {
    // The `.invalid` domain is reserved for names that do not exist, so the lookup fails without
    // depending on a real host.
    auto notice = client::open(record, remote("Far", "no-such-host.invalid:47811"), false, {}, {});
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with(
        "could not open `Far`: `no-such-host.invalid:47811` is not an address: "))
        << *notice;
  }
  {
    // An IP address without a port is refused; no default port is filled in.
    auto notice = client::open(record, remote("Portless", "127.0.0.1"), false, {}, {});
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with("could not open `Portless`: `127.0.0.1` is not an address: "))
        << *notice;
  }
  {
    // The world folder is a file: the engine does not start.
    fs::create_directories(record.data_dir / "worlds");
    std::ofstream(record.data_dir / "worlds/blocked") << "x";
    auto notice = client::open(record, local("Blocked", "worlds/blocked"), false, {}, {});
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->starts_with("could not open `Blocked`: ")) << *notice;
    // The engine's own wording is left open. The notice only has to be longer than its prefix, so
    // that some reason follows the name.
    EXPECT_GT(notice->size(), std::string("could not open `Blocked`: ").size());
  }
  EXPECT_FALSE(record.server);
  EXPECT_FALSE(record.announcer);
  EXPECT_FALSE(record.world_name);
  EXPECT_FALSE(list_written());
  EXPECT_TRUE(record.library.world.empty());
}

TEST_F(OpenFixture, AWorldWithoutItsModsFolderNamesTheFolderLookedInAndTheLogKeepsIt) {
  const fs::path missing = record.data_dir / "no-game";
  record.config.mods_path = missing;
  // Has to exist before the open, or the warning would be logged unseen.
  orrvik_core::log::Capture log;
  auto notice = client::open(record, local("New World", "worlds/new"), false, {}, {});
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with("could not open `New World`: could not load mods: ")) << *notice;
  EXPECT_NE(notice->find(missing.string()), std::string::npos) << *notice;
  // Level and notice are matched as one string: the log has to carry the very text that the caller
  // gets back.
  EXPECT_TRUE(log.contains("warning " + *notice)) << *notice;
  EXPECT_FALSE(record.server);
}

TEST_F(OpenFixture, ACacheThatCannotOpenStopsTheEngineItStarted) {
  // A plain file in the place of the cache folder makes opening the cache fail. By then the engine
  // is running, so the empty `record.server` below shows that it was taken down again.
  std::ofstream(record.data_dir / "content") << "not a folder";
  auto notice = client::open(record, local("Mine", "worlds/mine"), false, {}, {});
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with("could not open `Mine`: the content cache could not be opened: "))
      << *notice;
  EXPECT_FALSE(record.server);
  EXPECT_FALSE(record.announcer);
  EXPECT_FALSE(list_written());
}

TEST_F(OpenFixture, AFailedConnectionStopsTheEngine) {
  client::OpenSeams seams;
  // Doubles as proof that the connect step was reached: it stays empty if the open fails earlier.
  std::optional<std::string> asked;
  seams.connect = [&](client::net::quic::SocketAddr target, auto, auto, auto,
                      std::optional<fs::path> known_hosts)
      -> std::expected<client::net::Connection, client::net::NetError> {
    asked = target.to_string();
    EXPECT_FALSE(known_hosts);  // nothing is pinned for a local world
    return std::unexpected(client::net::NetError(
        client::net::net_error::Connect{.address = target.to_string(), .reason = "it said no"}));
  };
  auto notice = client::open(record, local("Mine", "worlds/mine"), false, {}, {}, seams);
  ASSERT_TRUE(notice);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->starts_with("127.0.0.1:")) << *asked;
  // The client must be given the port the engine really got; 0 would be the request for any port,
  // not an address to connect to.
  EXPECT_NE(*asked, "127.0.0.1:0");
  EXPECT_TRUE(notice->starts_with("could not open `Mine`: ")) << *notice;
  EXPECT_FALSE(record.server);
  EXPECT_FALSE(list_written());
}

TEST_F(OpenFixture, EveryFolderNameTakenIsRefusedWithoutStartingAnything) {
  // The plain name and -2 to -999 are all the names that are tried, so none is left for the new
  // world.
  fs::create_directories(record.data_dir / "worlds/full");
  for (int n = 2; n <= 999; ++n)
    fs::create_directories(record.data_dir / fmt::format("worlds/full-{}", n));
  auto notice = client::create_world(record, "Full", {}, {}, {}, false);
  EXPECT_EQ(notice, "could not open `Full`: every folder name for this world is taken");
  EXPECT_FALSE(record.server);
  EXPECT_FALSE(list_written());
}

/// Opens for real on loopback: the engine, the connection and the handshake; the session
/// the test's `enter` takes is shut down at once.
TEST_F(OpenFixture, LocalWorldsOpenOnLoopbackWithTheirOwnPortsAndTopTheList) {
  // One mod on and one off: the stored entries must later list `on` alone.
  record.catalogue.listings = {{.id = "on", .name = "On", .on = true},
                               {.id = "off", .name = "Off", .on = false}};
  std::vector<std::optional<std::string>> lans;
  client::OpenSeams seams;
  // Takes the place of showing the world. It notes the LAN address and ends the connection, so
  // this test needs no window.
  seams.enter = [&](client::Client&, client::net::Connection connection, const Entry&,
                    std::optional<std::string> lan) {
    lans.push_back(std::move(lan));
    std::move(connection).shutdown();
  };
  // Listed before the others are opened, to show that a world just played moves ahead of it.
  record.library.add(remote("Older", "127.0.0.1:1"));

  ASSERT_EQ(client::create_world(record, "First World", 7, {}, {{"on:size", 2}}, false, seams),
            std::nullopt);
  ASSERT_TRUE(record.server);
  // Kept as a plain number, because the second open puts another engine into `record.server`. The
  // ports can then be compared to tell the two apart.
  const auto first_port = record.server->local_addr().port;
  EXPECT_TRUE(record.server->local_addr().is_loopback());
  EXPECT_NE(first_port, 0);
  EXPECT_EQ(record.world_name, "First World");
  EXPECT_TRUE(fs::is_directory(record.data_dir / "worlds/first-world"));

  ASSERT_EQ(client::open(record, local("Second", "worlds/second"), false, {}, {}, seams),
            std::nullopt);
  ASSERT_TRUE(record.server);
  EXPECT_NE(record.server->local_addr().port, first_port);
  // Neither world was opened to the LAN, so both times `enter` gets no address.
  EXPECT_EQ(lans, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  // Read back from disk rather than from `record`, so the checks cover the writing and the parsing
  // too.
  auto stored = client::launcher::Library::load(record.data_dir / "worlds.toml");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->world.size(), 3u);
  // Both opened worlds come before the older entry (the two may share a second).
  EXPECT_EQ(stored->world[2].name, "Older");
  // The order of the two new worlds is not fixed when they share a second, so they are looked up
  // by name.
  std::map<std::string, Entry> by_name;
  for (const auto& e : stored->world) by_name[e.name] = e;
  for (const char* name : {"First World", "Second"}) {
    EXPECT_EQ(by_name[name].mods, std::vector<std::string>{"on"}) << name;
    // A minute of slack, so that a slow start of the engines does not fail the check.
    EXPECT_GE(by_name[name].last_played, client::launcher::now_seconds() - 60) << name;
  }
  EXPECT_EQ(by_name["First World"].settings,
            (std::map<std::string, std::uint32_t>{{"on:size", 2}}));
  EXPECT_EQ(std::get<Local>(by_name["First World"].kind).path,
            fs::path("worlds/first-world"));
  // The handle is moved out, but the optional itself still counts as filled, so it has to be reset
  // by hand afterwards.
  orrvik_server::handle::ServerHandle::stop(std::move(*record.server));
  record.server.reset();
}

TEST(SaveLibrary, AFailureIsAWarningAndTheListStays) {
  TempDir dir;
  client::Client record;
  std::ofstream(dir.path() / "file") << "x";
  record.data_dir = dir.path() / "file";  // no folder can be made under a file
  Entry kept;
  kept.kind = Remote{.address = "127.0.0.1:1"};
  kept.name = "Kept";
  record.library.add(kept);
  orrvik_core::log::Capture capture;
  client::save_library(record);
  EXPECT_TRUE(capture.contains("warning could not create `" + (dir.path() / "file").string() + "`: "))
      << capture.lines().size();
  // A failed save must not touch the list in memory, which a later save could still write.
  EXPECT_EQ(record.library.world.size(), 1u);
}

TEST(ModNames, EveryListingTheLaterNameWinning) {
  client::launcher::Catalogue catalogue;
  // The id `a` is listed twice to show that the later name replaces the earlier one. `b` is off
  // and must be named all the same.
  catalogue.listings = {{.id = "b", .name = "Bee", .on = false},
                        {.id = "a", .name = "First", .on = true},
                        {.id = "a", .name = "Second", .on = true}};
  EXPECT_EQ(client::mod_names(catalogue),
            (std::map<std::string, std::string>{{"a", "Second"}, {"b", "Bee"}}));
}

TEST(TraceFromEnv, LogsWhatOpeningGaveWithThePath) {
  orrvik_core::log::Capture capture;
  ::unsetenv("ORRVIK_TEST_TRACE");
  bool called = false;
  // The variable is unset here, so the opener must not run. Its assignment both notes a call and
  // returns true.
  client::trace_from_env(
      "ORRVIK_TEST_TRACE", [&](const std::string&) { return called = true; }, "logging every frame",
      "could not open the frame log");
  EXPECT_FALSE(called);
  ::setenv("ORRVIK_TEST_TRACE", "", 1);
  // Set but empty is not the same as unset: the opener is called with an empty path. This one
  // refuses it, which gives the warning with nothing after `path=`.
  client::trace_from_env(
      "ORRVIK_TEST_TRACE", [](const std::string& path) { return !path.empty(); },
      "logging every frame", "could not open the frame log");
  ::setenv("ORRVIK_TEST_TRACE", "/tmp/frames.csv", 1);
  client::trace_from_env(
      "ORRVIK_TEST_TRACE", [](const std::string& path) { return !path.empty(); },
      "logging every frame", "could not open the frame log");
  ::unsetenv("ORRVIK_TEST_TRACE");
  // The environment belongs to the whole process, so the variable is removed before the checks.
  EXPECT_TRUE(capture.contains("warning could not open the frame log path="));
  EXPECT_TRUE(capture.contains("info logging every frame path=/tmp/frames.csv"));
}

}  // namespace

namespace {

/// An engine as a dedicated server runs it, on loopback at `port` (0: any), keeping its
/// certificate in `host`.
orrvik_server::handle::ServerHandle serve(const fs::path& host, std::uint16_t port) {
  orrvik_server::handle::Settings settings;
  // World and certificate both live under `host`, so a second call with the same folder finds them
  // again unless the test removes the files.
  settings.world_path = host / "world";
  settings.cert_dir = host;
  settings.mods_path = host / "mods";
  // An explicitly empty list, so that the server runs without mods.
  settings.enabled_mods = std::vector<std::string>{};
  settings.bind_addr = orrvik_server::SocketAddr::v4({127, 0, 0, 1}, port);
  settings.max_players = 4;
  settings.view_distance = 2;
  settings.vertical_view_distance = 2;
  auto handle = orrvik_server::handle::ServerHandle::start(settings);
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().message());
  return std::move(*handle);
}

TEST_F(OpenFixture, ARemoteServerIsPinnedAndARegeneratedCertificateIsRefused) {
  const fs::path host = dir.path() / "host";
  fs::create_directories(host / "mods");
  auto server = serve(host, 0);
  const std::string address = server.local_addr().text();
  client::OpenSeams seams;
  int entered = 0;
  seams.enter = [&](client::Client&, client::net::Connection connection, const Entry&,
                    std::optional<std::string>) {
    ++entered;
    std::move(connection).shutdown();
  };

  // The first contact accepts the certificate and pins it in `known-hosts`; the later refusal
  // rests on this pin.
  ASSERT_EQ(client::open(record, remote("Host", address), false, {}, {}, seams), std::nullopt);
  EXPECT_EQ(entered, 1);
  EXPECT_FALSE(record.server);  // a remote world starts no engine
  EXPECT_TRUE(fs::exists(record.data_dir / "known-hosts"));
  auto stored = client::launcher::Library::load(record.data_dir / "worlds.toml");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->world.size(), 1u);
  EXPECT_TRUE(stored->world[0].mods.empty());

  // The same address, a new certificate.
  const auto port = server.local_addr().port;
  // The port was read before the handle is moved away. The old server must be gone before the next
  // one binds the same port, which keeps the address equal to the pinned one.
  orrvik_server::handle::ServerHandle::stop(std::move(server));
  // Certificate and key go together, so that the next start makes a new pair instead of loading
  // the old one.
  fs::remove(host / "server-cert.pem");
  fs::remove(host / "server-key.pem");
  auto regenerated = serve(host, port);
  // Taken before the refused open, to show afterwards that the list was not written again.
  const auto before = fs::last_write_time(record.data_dir / "worlds.toml");
  auto notice = client::open(record, remote("Host", address), false, {}, {}, seams);
  // Stopped before the ASSERT below, which would leave the test early with the server still
  // running.
  orrvik_server::handle::ServerHandle::stop(std::move(regenerated));
  ASSERT_TRUE(notice);
  EXPECT_EQ(entered, 1);
  EXPECT_TRUE(notice->starts_with("could not open `Host`: the certificate for " + address +
                                  " has CHANGED.\n  pinned:    "))
      << *notice;
  // Three line breaks make four lines: the sentence about the change, the pinned line checked
  // above and two more.
  EXPECT_EQ(std::count(notice->begin(), notice->end(), '\n'), 3);
  EXPECT_EQ(fs::last_write_time(record.data_dir / "worlds.toml"), before);
}

}  // namespace

namespace {

/// A UDP socket on 127.0.0.1 at a port the system picks, that waits up to 3 s for one
/// datagram: the test's own beacon port, whatever else runs on the machine.
class BeaconEar {
 public:
  BeaconEar() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Port 0 asks the system for a free port.
    at.sin_port = 0;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With this limit recv gives up with an error instead of blocking for good, and hear() turns
    // that into nullopt.
    timeval wait{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    socklen_t len = sizeof at;
    // getsockname writes the chosen port back into `at`, so it may run only after bind has
    // succeeded. If either fails, `port_` stays 0, which the LAN test checks before anything else.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      port_ = ntohs(at.sin_port);
    }
  }
  ~BeaconEar() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  BeaconEar(const BeaconEar&) = delete;
  BeaconEar& operator=(const BeaconEar&) = delete;

  std::uint16_t port() const { return port_; }
  // Takes one datagram for each call and cuts a longer one to 512 bytes. A timeout, an error and
  // an empty datagram all give nullopt.
  std::optional<std::string> hear() {
    char buffer[512];
    const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The game port and the beacon's port are the system's picks: a server on the machine
// that holds 47811 (a `make run`), or a client listening on 47812, changes nothing.
TEST_F(OpenFixture, LanWorldBindsTheGamePortAnnouncesAndOpensWithoutAnAddress) {
  BeaconEar ear;
  ASSERT_NE(ear.port(), 0);
  client::OpenSeams seams;
  // Sends the announcements to the test's own socket instead of to the network.
  seams.beacon_ip = "127.0.0.1";
  seams.beacon_port = ear.port();
  seams.lan_port = 0;
  seams.lan = [] { return std::optional<std::string>(); };  // no route on this machine
  std::vector<std::optional<std::string>> lans;
  seams.enter = [&](client::Client&, client::net::Connection connection, const Entry&,
                    std::optional<std::string> lan) {
    lans.push_back(std::move(lan));
    std::move(connection).shutdown();
  };
  ASSERT_EQ(client::open(record, local("Lan World", "worlds/lan"), true, {}, {}, seams),
            std::nullopt);
  ASSERT_TRUE(record.server);
  const auto bound = record.server->local_addr();
  // A LAN world listens on all interfaces, where the other local worlds are bound to loopback.
  EXPECT_TRUE(bound.text().starts_with("0.0.0.0:")) << bound.text();
  // The prefix above would also match port 0; this makes sure that a real port was bound.
  EXPECT_NE(bound, orrvik_server::SocketAddr::v4({0, 0, 0, 0}, 0));
  EXPECT_TRUE(record.announcer);
  // Without a route there is no address to show, yet the world opens and is announced all the
  // same.
  EXPECT_EQ(lans, std::vector<std::optional<std::string>>{std::nullopt});
  // The socket was bound before the open, so a beacon sent in the meantime is already queued and
  // not lost.
  const auto beacon = ear.hear();
  ASSERT_TRUE(beacon);
  EXPECT_NE(beacon->find("Lan World"), std::string::npos);
  // The announcer goes first, so that it never advertises an engine that has stopped.
  record.announcer->shutdown();
  record.announcer.reset();
  orrvik_server::handle::ServerHandle::stop(std::move(*record.server));
  record.server.reset();
}

// Opened from the front menu of a window, the world becomes the stage with its LAN
// address, its chosen mod settings and the cursor taken.
TEST_F(OpenFixture, LanWorldEnteredFromTheMenuKeepsItsAddressForThePauseMenu) {
  record.catalogue.listings = {{.id = "on", .name = "On", .on = true}};
  client::test::FakePlatform sdl;
  client::WindowHandler handler(record, sdl);
  client::test::FakeLoop loop;
  // Creates the window and `record.surface`. This test leaves the `enter` step as it is, and that
  // step puts the session on the surface's stage.
  handler.resumed(loop);
  ASSERT_TRUE(record.surface);

  // Holds what remains of the in-process pair after its connection is moved out. It is declared
  // out here so that it outlives the connect call.
  std::optional<client::net::InProcessConnection> link;
  client::OpenSeams seams;
  BeaconEar ear;
  seams.beacon_ip = "127.0.0.1";
  seams.beacon_port = ear.port();
  seams.lan_port = 0;
  // Never connected to: the connect step below ignores its target, so the address only has to
  // reach the session unchanged.
  seams.lan = [] { return std::optional<std::string>("192.0.2.7:47811"); };
  seams.connect = [&](auto, auto, auto, auto, auto)
      -> std::expected<client::net::Connection, client::net::NetError> {
    link.emplace(client::net::Connection::in_process());
    return std::move(link->connection);
  };
  Entry entry = local("Shared", "worlds/shared");
  entry.settings = {{"on:size", 3}};
  ASSERT_EQ(client::open(record, entry, true, {}, {}, seams), std::nullopt);

  // get_if gives null when the stage holds something else, so both this pointer and the unique_ptr
  // behind it are tested.
  auto* session = std::get_if<std::unique_ptr<client::app::App>>(&record.surface->stage);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->lan_address, "192.0.2.7:47811");
  EXPECT_EQ((*session)->mod_settings.chosen, entry.settings);
  EXPECT_EQ((*session)->mod_names, (std::map<std::string, std::string>{{"on", "On"}}));
  // The world's first frame takes the cursor, once the window shows the world.
  EXPECT_FALSE(record.grabbed);
  ASSERT_TRUE(client::frame(record));
  EXPECT_TRUE(record.grabbed);
  // Record and window keep separate grab states, and both have to agree after the frame.
  EXPECT_TRUE(sdl.window->grabbed());
  EXPECT_TRUE(record.server);
  EXPECT_TRUE(record.announcer);
  // Leaving the loop stops the engine and the announcer, so this test needs none of the manual
  // clean-up of the one before.
  handler.exiting(loop);
  EXPECT_FALSE(record.server);
  EXPECT_FALSE(record.announcer);
}

}  // namespace
