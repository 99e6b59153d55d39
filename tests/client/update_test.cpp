// Update check, download and staging against a loopback HTTPS server: the way to
// `Staged` and each way to `Failed` with its exact text.
#include "client/update/update.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/release/manifest.h"
#include "tests/client/support/https_fixture.h"
#include "tests/core/support/panic_capture.h"
#include "tests/core/support/signing_key.h"
#include "tests/core/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace client::update;
using orrvik_core::testing::SigningKey;
using orrvik_core::testing::TempDir;

constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";

// Repeatable bytes that look random: each is bits 24 to 31 of the product, so index 0 with seed 1
// gives 0x9e. The seed only shifts the sequence, so two seeds give different contents for the same
// size.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i + seed) * 2654435761u >> 24);
  return out;
}

// Gives the hex form that the manifest's "hash" field carries.
std::string hash_of(std::string_view bytes) {
  return orrvik_core::release::blake3_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

/// An address on which nothing listens: a port bound and released again.
std::string refusing_url() {
  // The address is zeroed, so bind asks for port 0 and the kernel picks a free one. getsockname
  // then reads which port it was, before the socket is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return fmt::format("https://127.0.0.1:{}/files/none", ntohs(address.sin_port));
}

// Tests put files on a shared server with serve() and publish(), point an Updates at them through
// config(), and wait for the status with settle(). The installation root is a fresh temporary
// folder for each test.
class UpdateTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. The process id in its folder name keeps test binaries that
  // run at the same time apart.
  static void SetUpTestSuite() {
    server_ = new orrvik_test::HttpsFixture(fs::temp_directory_path() /
                                            ("orrvik_update_server_" + std::to_string(::getpid())));
  }
  // The server goes first, then its folder. The error_code overload keeps a failed removal from
  // throwing out of the teardown.
  static void TearDownTestSuite() {
    delete server_;
    std::error_code ec;
    fs::remove_all(
        fs::temp_directory_path() / ("orrvik_update_server_" + std::to_string(::getpid())), ec);
  }

  /// This test's own folder on the server.
  std::string prefix() const {
    // The test's name serves as its folder, so files and request counts of different tests don't
    // mix. There is a current test only while one runs, so this can't be called from the suite's
    // set-up.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name());
  }
  // The file is stored in the same place whatever `how` says; `how` only selects the way the
  // server answers for it, such as "truncate" or "stall-body". One stored file can therefore be
  // asked for in several ways.
  std::string serve(const std::string& name, std::string_view bytes,
                    std::string_view how = "files") {
    server_->put(prefix() + "/" + name, bytes);
    return server_->url(how, prefix() + "/" + name);
  }

  // The version is older than the default Release's 0.5.0, so a plain publish() is an available
  // update.
  Config config() const {
    Config c;
    c.version = "0.4.2";
    c.target = std::string(kTarget);
    c.manifest_url = server_->url("files", prefix() + "/manifest.json");
    c.trusted_key = trusted_.hex();
    c.ca_file = server_->ca_file().string();
    // These stay below the 30 seconds that settle() waits, so a stalled transfer shows up as a
    // Failed status with its text and not as a test that ran out of time. Tests of a limit lower
    // just the one they are after.
    c.limits.manifest_whole = std::chrono::seconds(20);
    c.limits.phase = std::chrono::seconds(20);
    c.limits.body_floor = std::chrono::seconds(20);
    return c;
  }

  // The defaults describe a newer version for this machine. Size, hash and addresses must be
  // filled in, which release_of() does from an archive.
  struct Release {
    std::string version = "0.5.0";
    std::string target = std::string(kTarget);
    std::vector<std::string> urls;
    std::uint64_t size = 0;
    std::string hash;
  };

  /// Publishes a manifest for `release` signed by `key` (the trusted key by default);
  /// returns its bytes.
  std::string publish(const Release& release, const SigningKey* key = nullptr) {
    if (!key) key = &trusted_;
    std::string urls;
    // The first address opens with a quote and later ones with a comma and a quote, so a and b
    // become "a", "b". An empty list gives an empty JSON array.
    for (const auto& url : release.urls) urls += (urls.empty() ? "\"" : ", \"") + url + "\"";
    // Doubled braces are literal braces to fmt. The "key" field names the signing key, so a
    // manifest signed by another key also declares that key.
    const std::string text = fmt::format(
        R"({{"schema": 1, "channel": "stable", "version": "{}", "commit": null, "released": "2026-12-15", "protocol": 90, "key": "{}", "notes": null, "artifacts": [{{"target": "{}", "name": "client.tar.zst", "size": {}, "hash": "{}", "urls": [{}]}}]}})",
        release.version, key->hex(), release.target, release.size, release.hash, urls);
    // The signature covers these exact bytes, so the text must not change between here and
    // serve().
    const auto sig = key->sign(text);
    serve("manifest.json", text);
    // The signature is served as raw bytes, not hex, at the manifest's address plus ".sig".
    serve("manifest.json.sig",
          std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
    return text;
  }

  /// Publishes `archive` at one address and a manifest that describes it.
  Release release_of(const std::string& archive) {
    // Puts the archive on the server but publishes no manifest, so a test can still change fields
    // before calling publish().
    Release release;
    release.size = archive.size();
    release.hash = hash_of(archive);
    release.urls = {serve("client.tar.zst", archive)};
    return release;
  }

  /// Waits until the status is none of `passing` (at most 30 seconds).
  static Status settle(const Updates& updates) {
    // Idle and Available count as settled. After download() the status may still be Available, so
    // a caller must first wait for that to pass, as check_and_download() does. At the deadline the
    // moving status is returned, and the caller's comparison fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const Status now = updates.status();
      const bool moving = std::holds_alternative<status::Checking>(now) ||
                          std::holds_alternative<status::Downloading>(now);
      if (!moving || std::chrono::steady_clock::now() > deadline) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  /// Checks, then downloads; the final status.
  Status check_and_download(Updates& updates) {
    // A check that ends in anything but Available, such as UpToDate or Failed, is returned as it
    // is and no download is asked for.
    updates.check();
    const Status checked = settle(updates);
    if (!std::holds_alternative<status::Available>(checked)) return checked;
    updates.download();
    // The download thread leaves `Available` once it has fetched the manifest again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A download that fails at once also leaves Available, so this loop ends for failures too.
    while (std::holds_alternative<status::Available>(updates.status()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return settle(updates);
  }
  // For a status that isn't Failed the text gives the variant's index, so a mismatch in a
  // comparison shows which state was reached.
  static std::string failure(const Status& status) {
    if (const auto* failed = std::get_if<status::Failed>(&status)) return failed->message;
    return fmt::format("not failed (status {})", status.index());
  }

  static orrvik_test::HttpsFixture* server_;
  // Signs manifests unless publish() is given another key; config() hands its hex form to the
  // client as the trusted key.
  SigningKey trusted_{1};
  // A key the client isn't told about in its config, for the test of an installation that has
  // recorded a successor.
  SigningKey successor_{2};
  TempDir root_;
};

orrvik_test::HttpsFixture* UpdateTest::server_ = nullptr;

TEST_F(UpdateTest, ChecksDownloadsAndStagesExactlyTheFetchedBytes) {
  const std::string archive = pattern(200000, 7);
  Release release = release_of(archive);
  // The first address refuses the connection, the second sends one byte too many: each
  // attempt fails and the next is tried.
  release.urls = {refusing_url(), serve("long.tar.zst", archive + "x"), release.urls[0]};
  // Published after the address list is replaced, because the list is part of the signed text. The
  // returned bytes are compared with the staged manifest below.
  const std::string manifest = publish(release);

  Updates updates(root_.path(), config());
  updates.check();
  ASSERT_EQ(settle(updates), Status(status::Available{"0.5.0", archive.size()}));
  updates.download();
  updates.download();  // a second request while the first runs starts nothing
  // settle() can't be used here: it would return at once if the status were still Available. The
  // loop waits for one of the two final states.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::holds_alternative<status::Staged>(updates.status()) &&
         !std::holds_alternative<status::Failed>(updates.status()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(updates.status(), Status(status::Staged{"0.5.0"})) << failure(updates.status());

  const fs::path staged = root_.path() / "staged";
  EXPECT_EQ(root_.read("staged/update.archive"), archive);
  // The staged manifest must match byte for byte, since the signature beside it would not fit a
  // rewritten one.
  EXPECT_EQ(root_.read("staged/update.json"), manifest);
  EXPECT_EQ(root_.read("staged/update.sig").size(), 64u);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"staged"}) << "no temporary folder is left";
  std::size_t staged_files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(staged)) ++staged_files;
  // Archive, manifest and signature, and nothing else.
  EXPECT_EQ(staged_files, 3u);
  // One check and one download fetched the manifest.
  EXPECT_EQ(server_->requests("/files/" + prefix() + "/manifest.json"), 2);
}

TEST_F(UpdateTest, ANewDownloadReplacesTheStagedFolderWhole) {
  const std::string archive = pattern(1000, 3);
  publish(release_of(archive));
  fs::create_directories(root_.path() / "staged");
  // A file that no update writes. It would survive if staging wrote into the existing folder
  // instead of replacing it.
  root_.write("staged/old-leftover", "stale");
  Updates updates(root_.path(), config());
  ASSERT_EQ(check_and_download(updates), Status(status::Staged{"0.5.0"}));
  EXPECT_FALSE(fs::exists(root_.path() / "staged" / "old-leftover"));
  EXPECT_EQ(root_.read("staged/update.archive"), archive);
}

TEST_F(UpdateTest, CheckingEveryFrameStartsOneCheck) {
  publish(release_of(pattern(100, 1)));
  Updates updates(root_.path(), config());
  // Repeated calls start nothing new, whether they fall while the check runs or after it has
  // finished.
  for (int frame = 0; frame < 50; ++frame) updates.check();
  EXPECT_EQ(settle(updates), Status(status::Available{"0.5.0", 100}));
  // These calls come after Available has been reached; a finished check isn't repeated either, so
  // the request count stays at 1.
  for (int frame = 0; frame < 5; ++frame) updates.check();
  EXPECT_EQ(server_->requests("/files/" + prefix() + "/manifest.json"), 1);
}

TEST_F(UpdateTest, AClientThatIsNotInstalledNeverChecks) {
  publish(release_of(pattern(100, 1)));
  // With no installation root there is nowhere to stage an update, and both calls must leave the
  // status at Idle.
  Updates updates(std::nullopt, config());
  updates.check();
  updates.download();
  // Gives a thread started by mistake time to reach the server, so that the zero below means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(updates.status(), Status(status::Idle{}));
  EXPECT_EQ(server_->requests("/files/" + prefix() + "/manifest.json"), 0);
}

TEST_F(UpdateTest, ABuildWithoutAKeyAsksNothingAndSaysSoAtOnce) {
  publish(release_of(pattern(100, 1)));
  // A blank key, one of the right length that is no point on the curve, and one that isn't hex.
  // All three get the same answer, though a good manifest is waiting on the server.
  for (const std::string& key : {std::string(" \t "), "02" + std::string(62, '0'), std::string("zz")}) {
    Config cfg = config();
    cfg.trusted_key = key;
    Updates updates(root_.path(), cfg);
    updates.check();
    // Answered before check returns, with no thread and no request.
    EXPECT_EQ(updates.status(), Status(status::Failed{"this build does not check for updates"}))
        << key;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_->requests("/files/" + prefix() + "/manifest.json"), 0);
}

TEST_F(UpdateTest, CheckOutcomes) {
  struct Case {
    const char* what;
    std::string version;
    std::string target;
    std::string trusted_key;
    Status expected;
  };
  const std::string blank = " \t ";
  // Version and target are what the manifest offers, set against the client's 0.4.2 and kTarget.
  // An equal or older version is UpToDate, and a newer one for another target is a failure with
  // its own text. White space around a good key is ignored.
  const std::vector<Case> cases = {
      {"same version", "0.4.2", std::string(kTarget), trusted_.hex(), status::UpToDate{}},
      {"older version", "0.4.1", std::string(kTarget), trusted_.hex(), status::UpToDate{}},
      {"no build for this machine", "0.5.0", "x86_64-apple-darwin", trusted_.hex(),
       status::Failed{"version 0.5.0 has no build for this machine"}},
      {"blank trusted key", "0.5.0", std::string(kTarget), blank,
       status::Failed{"this build does not check for updates"}},
      {"trusted key off the curve", "0.5.0", std::string(kTarget), "02" + std::string(62, '0'),
       status::Failed{"this build does not check for updates"}},
      {"trusted key with white space around", "0.5.0", std::string(kTarget),
       "  " + trusted_.hex() + "\n", status::Available{"0.5.0", 100}},
  };
  // Each case replaces the manifest at the same address and uses a new Updates, so no status
  // carries over from the case before.
  for (const auto& c : cases) {
    Release release = release_of(pattern(100, 1));
    release.version = c.version;
    release.target = c.target;
    publish(release);
    Config cfg = config();
    cfg.trusted_key = c.trusted_key;
    Updates updates(root_.path(), cfg);
    updates.check();
    EXPECT_EQ(settle(updates), c.expected) << c.what << ": " << failure(updates.status());
  }
}

TEST_F(UpdateTest, SuccessorKeyOnlyWithTheInstallationsRecord) {
  Release release = release_of(pattern(100, 1));
  // The manifest is properly signed and names the successor as its key, but naming a key in the
  // manifest doesn't make it trusted.
  publish(release, &successor_);
  {
    Updates updates(root_.path(), config());
    updates.check();
    EXPECT_EQ(settle(updates),
              Status(status::Failed{"the manifest was signed by an unexpected key"}));
  }
  // The installation records the BLAKE3 hash of the successor's public key, not the key itself.
  // Upper-casing it shows that the comparison ignores the case of the digits.
  std::string recorded = orrvik_core::release::blake3_hex(successor_.public_key);
  for (auto& c : recorded) c = static_cast<char>(std::toupper(c));
  root_.write("install.json", R"({"failed_starts": 0, "next_key": ")" + recorded + "\"}");
  // A new Updates is made once the record is in place. Going on to Staged shows that the download,
  // which fetches the manifest again, accepts the successor too.
  Updates updates(root_.path(), config());
  EXPECT_EQ(check_and_download(updates), Status(status::Staged{"0.5.0"}));
}

TEST_F(UpdateTest, RefusedAnswersEndInTheirTexts) {
  const Config base = config();
  const std::string manifest_url = base.manifest_url;
  // A manifest body one byte over its limit.
  {
    // 65536 + 1 spaces. The length alone ends the fetch, so it doesn't matter that the body is no
    // manifest.
    serve("manifest.json", std::string(65537, ' '));
    Updates updates(root_.path(), base);
    updates.check();
    EXPECT_EQ(failure(settle(updates)),
              manifest_url + " sent more than the 65536 bytes it was supposed to");
  }
  // A signature of 65 bytes.
  {
    publish(release_of(pattern(100, 1)));
    // Replaces the 64-byte signature that publish() has just written. The manifest stays good, so
    // the failure can only come from the signature's length.
    serve("manifest.json.sig", std::string(65, 's'));
    Updates updates(root_.path(), base);
    updates.check();
    EXPECT_EQ(failure(settle(updates)),
              manifest_url + ".sig sent more than the 64 bytes it was supposed to");
  }
  // A manifest address that redirects to plain http: never followed.
  {
    publish(release_of(pattern(100, 1)));
    Config cfg = base;
    cfg.manifest_url = server_->url("redirect-http", prefix() + "/manifest.json");
    // Earlier blocks have already fetched this manifest, so the count is taken now and must be the
    // same afterwards.
    const int fetched = server_->requests("/files/" + prefix() + "/manifest.json");
    Updates updates(root_.path(), cfg);
    updates.check();
    const std::string message = failure(settle(updates));
    // Only the start is compared; the rest is the reason given for the failed transfer.
    EXPECT_TRUE(message.starts_with("could not reach " + cfg.manifest_url + ": ")) << message;
    EXPECT_EQ(server_->requests("/files/" + prefix() + "/manifest.json"), fetched);
  }
  // A redirect to https is followed.
  {
    // Relies on the manifest and signature that the block before published, which are still on the
    // server.
    Config cfg = base;
    cfg.manifest_url = server_->url("redirect-https", prefix() + "/manifest.json");
    Updates updates(root_.path(), cfg);
    updates.check();
    // The signature's address is the redirecting one plus ".sig", which redirects too.
    EXPECT_EQ(settle(updates), Status(status::Available{"0.5.0", 100}))
        << failure(updates.status());
  }
  // An answer of 404.
  {
    Config cfg = base;
    // Nothing was ever served under this name.
    cfg.manifest_url = server_->url("files", prefix() + "/missing.json");
    Updates updates(root_.path(), cfg);
    updates.check();
    EXPECT_EQ(failure(settle(updates)),
              "could not reach " + cfg.manifest_url + ": The requested URL returned error: 404");
  }
}

TEST_F(UpdateTest, DownloadFailuresEndInTheirTexts) {
  const std::string archive = pattern(150000, 5);
  const std::string refusing = refusing_url();
  struct Case {
    const char* what;
    std::vector<std::string> urls;  // none: the archive at its plain address
    std::string hash;               // empty: the archive's own
    std::string expected;           // the exact text, or its start when it ends in ": "
  };
  // Building the table also puts its files on the server. The two short archives fail differently:
  // the truncated one breaks off in the middle of its transfer, while the 1000-byte one arrives
  // complete and is caught only when compared with the signed size of 150000.
  const std::vector<Case> cases = {
      {"the only address refuses", {refusing}, "", "could not reach " + refusing + ": "},
      {"a truncated archive",
       {serve("cut.tar.zst", archive, "truncate")},
       "",
       "the download stopped: "},
      {"an archive that ends short of its size",
       {serve("short.tar.zst", archive.substr(0, 1000))},
       "",
       "the download is not the file the signed manifest describes"},
      {"the right length with a wrong hash",
       {},
       hash_of("something else"),
       "the download is not the file the signed manifest describes"},
  };
  for (const auto& c : cases) {
    // Starts from a good release and spoils one thing, so each failure has a single cause.
    Release release = release_of(archive);
    if (!c.urls.empty()) release.urls = c.urls;
    if (!c.hash.empty()) release.hash = c.hash;
    publish(release);
    Updates updates(root_.path(), config());
    const std::string message = failure(check_and_download(updates));
    // Texts ending in ": " go on with a reason that isn't fixed here, so just their start is
    // compared.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.expected)) << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, c.expected) << c.what;
    }
    // Holds across the cases because they share one root: a folder left by an earlier case would
    // show up here too.
    EXPECT_FALSE(fs::exists(root_.path() / "staged")) << c.what << ": nothing is written";
  }
}

TEST_F(UpdateTest, StallsEndAtTheirLimits) {
  // Each case shortens only the limit it runs into, so a slow machine's handshakes do not
  // trip the others.
  const std::string archive = pattern(150000, 9);
  {
    Config stalled = config();
    // The manifest is limited as a whole, from request to last byte, so a server that never sends
    // its head runs into this limit.
    stalled.limits.manifest_whole = std::chrono::milliseconds(500);
    stalled.manifest_url = server_->url("stall-head", prefix() + "/manifest.json");
    Updates updates(root_.path(), stalled);
    updates.check();
    EXPECT_EQ(failure(settle(updates)), "could not reach " + stalled.manifest_url +
                                            ": no complete answer within 0.5 seconds");
  }
  {
    Release r = release_of(archive);
    // The archive is on the server, but this address never answers for it. The manifest is still
    // served normally, so the check succeeds and only the download stalls.
    r.urls = {server_->url("stall-head", prefix() + "/client.tar.zst")};
    publish(r);
    Config cfg = config();
    // The phase limit applies to the archive and not to the manifest, so the fetches of the
    // manifest keep their 20 seconds.
    cfg.limits.phase = std::chrono::milliseconds(500);
    Updates updates(root_.path(), cfg);
    EXPECT_EQ(failure(check_and_download(updates)),
              "could not reach " + r.urls[0] + ": no progress within 0.5 seconds");
  }
  {
    Release r = release_of(archive);
    r.urls = {serve("client.tar.zst", archive, "stall-body")};
    publish(r);
    Config cfg = config();
    // The body may take the longer of this floor and size divided by rate, rounded up to whole
    // seconds. At the default 131072 bytes a second, 150000 bytes would be allowed 2 seconds; at
    // the raised rate they come to 1, which is what the expected text says.
    cfg.limits.body_floor = std::chrono::milliseconds(1000);
    cfg.limits.body_bytes_per_second = 1 << 30;
    Updates updates(root_.path(), cfg);
    EXPECT_EQ(failure(check_and_download(updates)),
              "the download stopped: the body took longer than 1 second");
  }
}

TEST_F(UpdateTest, AStagedFolderThatCannotBeCreatedFails) {
  const std::string archive = pattern(1000, 2);
  publish(release_of(archive));
  // The installation root is a file: nothing can be created under it (even for root).
  const fs::path root = root_.write("root-file", "x");
  // The check and the fetches don't need a folder there, so they succeed and the failure comes
  // from staging.
  Updates updates(root, config());
  const std::string message = failure(check_and_download(updates));
  EXPECT_TRUE(
      message.starts_with("cannot write the update to " + (root / "staged").string() + ": "))
      << message;
}

TEST_F(UpdateTest, AFailedStagingLeavesTheFormerStagedFolderAndNoPartOfTheNewOne) {
  const std::string archive = pattern(4096, 6);
  // stage() is called directly with bytes made here, without an Updates or its thread, because the
  // file size limit below holds for the whole process and should cover just this call.
  const std::string manifest = publish(release_of(archive));
  const auto signature = trusted_.sign(manifest);
  root_.write("staged/update.archive", "the former update");
  // Files may grow to 1 KiB only, so writing the archive fails half-way (even for root).
  struct sigaction ignore {
  }, former{};
  // By default SIGXFSZ ends the process. With the signal ignored, the write that passes the limit
  // fails with EFBIG instead, which is the "File too large" in the expected message.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &former);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Copies the hard limit and lowers just the soft one, since a process without privileges can
  // raise a soft limit again but not a hard one.
  limit = saved;
  limit.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The 4096-byte archive can't fit in 1024 bytes. Limit and signal are put back before the first
  // assertion, because a failed ASSERT returns from the test and would leave them in force for
  // later ones.
  const auto staged = stage(
      config(), root_.path(),
      std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()), signature,
      std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &former, nullptr);
  ASSERT_FALSE(staged);
  // The message names the final path in "staged", although the former file at that path is
  // untouched: the new files are written to a separate folder first.
  EXPECT_EQ(staged.error().message(), "cannot write the update to " +
                                          (root_.path() / "staged" / "update.archive").string() +
                                          ": File too large");
  EXPECT_EQ(root_.read("staged/update.archive"), "the former update");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"staged"}) << "the fresh folder is removed";
}

TEST_F(UpdateTest, FetchReadsPiecesUnderItsLimit) {
  const std::string body = pattern(200000, 4);
  const std::string url = serve("body", body);
  std::vector<std::uint64_t> seen;
  // The limit equals the body's size, so a body exactly at its limit is accepted. The callback is
  // handed the total received so far, not the size of the latest piece.
  const auto fetched = fetch(config(), url, body.size(), Budget::archive(body.size()), 4096,
                             [&](std::uint64_t received) { seen.push_back(received); });
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(fetched->data()), fetched->size()),
            body);
  ASSERT_GE(seen.size(), 4u);
  // The totals rise strictly, from 0 in steps of at most kPieceBytes, and end at 200000, so no
  // piece is reported twice or left out.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::uint64_t before = i ? seen[i - 1] : 0;
    EXPECT_GT(seen[i], before);
    EXPECT_LE(seen[i] - before, kPieceBytes);
  }
  EXPECT_EQ(seen.back(), body.size());

  // One byte less than the body is enough to refuse it, and the text gives the limit, 199999, not
  // the size of the body.
  const auto over = fetch(config(), url, body.size() - 1, Budget::manifest());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), url + " sent more than the 199999 bytes it was supposed to");
  // Refused for its scheme, with a text of its own and not "could not reach".
  const auto plain = fetch(config(), "http://127.0.0.1/x", 10, Budget::manifest());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "`http://127.0.0.1/x` is not an https URL");
  // A server whose certificate the client does not trust.
  Config untrusted = config();
  // A certificate made just for this block takes the place of the server's own CA file. The
  // address and body are the ones fetched successfully above, so trust is the only difference.
  untrusted.ca_file = (root_.path() / "other-ca.pem").string();
  orrvik_test::write_loopback_certificate(untrusted.ca_file, root_.path() / "other-key.pem");
  const auto refused = fetch(untrusted, url, body.size(), Budget::manifest());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("could not reach " + url + ": "));
}

TEST(UpdateBudget, BodyLimitIsFiveMinutesOrTheTimeAt128KiBPerSecond) {
  const Limits limits;
  struct Case {
    std::uint64_t size;
    std::chrono::milliseconds body;
  };
  // 131072 * 300 bytes take exactly 300 seconds at this rate, so the floor still holds. One byte
  // more rounds up to 301, and 1073741824 / 131072 gives 8192.
  for (const auto& c :
       {Case{1, std::chrono::seconds(300)}, Case{131072ull * 300, std::chrono::seconds(300)},
        Case{131072ull * 300 + 1, std::chrono::seconds(301)},
        Case{1073741824ull, std::chrono::seconds(8192)}}) {
    EXPECT_EQ(Budget::archive(c.size).body(limits), c.body) << c.size;
    EXPECT_EQ(Budget::archive(c.size).phase(limits), std::chrono::seconds(15));
    // An archive has limits for its phases and its body but none for the whole, as its time
    // depends on its size. The manifest is the reverse: one limit for the whole and no others.
    EXPECT_FALSE(Budget::archive(c.size).whole(limits));
  }
  EXPECT_EQ(Budget::manifest().whole(limits), std::chrono::seconds(15));
  EXPECT_FALSE(Budget::manifest().phase(limits));
  EXPECT_FALSE(Budget::manifest().body(limits));
}

TEST(UpdateStatus, APoisonedStatusReadsIdleAndKeepsItsValue) {
  orrvik_core::Poisonable<Status> shared;
  set(shared, status::Checking{});
  EXPECT_EQ(read(shared), Status(status::Checking{}));
  // The exception leaves while the lock is held, and unwinding through the holder is what poisons
  // the value.
  try {
    auto held = shared.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  set(shared, status::Staged{"9.9.9"});
  // The write of Staged above was dropped: readers get Idle, while the stored value is still the
  // Checking from before the failure.
  EXPECT_EQ(read(shared), Status(status::Idle{}));
  EXPECT_EQ(*shared.lock_even_poisoned(), Status(status::Checking{}));
}

TEST(UpdateThreads, AnEscapingExceptionPanicsAndEndsOnlyItsThread) {
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    // Set up before the thread starts so that its panic can't be missed, and made anew for each
    // kind so that reports don't add up.
    orrvik_core::testing::PanicCapture panics;
    run_detached(thrown.raise);
    // A detached thread can't be joined, so the test waits for its report. An exception that left
    // the thread's function would call std::terminate and end the whole test program, so getting
    // here at all is part of the check.
    const auto reports = panics.wait_for(1);
    EXPECT_TRUE(
        orrvik_core::testing::one_panic(reports, thrown.message, "client/update/update.cpp"));
  }
}

TEST(UpdateBuild, ThisBuildsSettings) {
  // The settings compiled into the test build, not those of the fixture's config(). Just the
  // scheme and the end of the manifest address are fixed, so the host may change without touching
  // this test; the version must be kept in step.
  const Config config = build_config();
  EXPECT_EQ(config.version, "0.4.2");
  EXPECT_TRUE(config.manifest_url.starts_with("https://"));
  EXPECT_TRUE(config.manifest_url.ends_with("/test/manifest.json"));
  EXPECT_TRUE(config.ca_file.empty());
}

}  // namespace
