// The known-hosts file: reading it leniently, saving it sorted under its header, and
// saving it so that no pin is lost (to another client saving at once, to a crash, or to
// a file this client could not read).
#include "client/trust.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/log.h"
#include "tests/core/support/temp_dir.h"

namespace client::trust {
namespace {

namespace fs = std::filesystem;

// Sets the first byte apart from the other 31, so one small number gives a distinct fingerprint:
// fp(0xab, 0x01) prints as "ab" followed by thirty-one "01" pairs.
Fingerprint fp(std::uint8_t first, std::uint8_t fill = 0) {
  Fingerprint out{};
  out.fill(fill);
  out[0] = first;
  return out;
}

// Binary mode keeps bytes such as 0xff and line ends as they are on disk, which the exact
// comparisons need. A file that can't be opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The digits come from to_hex itself, so tests built on this check order and layout. The digits
// are pinned by the ToHex test and by the lines spelled out in full.
std::string line(std::string_view address, const Fingerprint& f) {
  return std::string(address) + " " + to_hex(f) + "\n";
}

class TrustStoreTest : public ::testing::Test {
 protected:
  // The fixture doesn't create the "data" folder, so a test that writes nothing first makes save()
  // create it.
  fs::path file() const { return dir_.path() / "data" / "known-hosts"; }

  orrvik_core::testing::TempDir dir_;
  orrvik_core::log::Capture log_;
};

// The byte 0x0f must give "0f": swapped nibbles would give "f0", and a dropped leading zero would
// shorten the string.
TEST(ToHex, WritesTwoLowerCaseDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(to_hex(Fingerprint{}), std::string(64, '0'));
  Fingerprint f{};
  f[0] = 0x00;
  f[1] = 0x0f;
  f[2] = 0xa0;
  EXPECT_EQ(to_hex(f).substr(0, 6), "000fa0");
}

TEST_F(TrustStoreTest, NoFileLoadsEmptyAndTheFirstSaveCreatesTheFolderHeaderAndOneLine) {
  TrustStore store = TrustStore::load(file());
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(store.path, file());
  store.entries["127.0.0.1:47811"] = fp(0xab, 0x01);
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read(file()),
            "# Orrvik known servers. One line per address:\n"
            "#   <address> <BLAKE3 of the server certificate, hex>\n"
            "#\n"
            "# A server whose fingerprint stops matching is refused. If you know why it\n"
            "# changed -- an operator regenerated it, say -- delete its line and reconnect.\n"
            "127.0.0.1:47811 ab01010101010101010101010101010101010101010101010101010101010101\n");
  // 256 bytes of header, 16 for the 15-character address and its space, 65 for 64 digits and the
  // newline. Other tests skip the header with substr(256), so a change to its text must be carried
  // over to them.
  EXPECT_EQ(read(file()).size(), 256u + 16u + 65u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator{}),
            1);
}

TEST_F(TrustStoreTest, ReadsLenientlyAndSkipsEachUnreadableLineWithOneWarning) {
  const std::string upper = "AB" + std::string(62, 'C');
  dir_.write("data/known-hosts",
             "# a comment\n"
             "\n"
             "  10.0.0.1:1   " +
                 upper +
                 "  extra pieces\r\n"  // spaces, CRLF, extras
                 "10.0.0.2:2 " +
                 std::string(63, 'a') +
                 "\n"            // 63 digits
                 "10.0.0.3:3\n"  // address only
                 "10.0.0.4:4 zz" +
                 std::string(62, '0') +
                 "\n"  // not hex
                 "10.0.0.5:5 " +
                 to_hex(fp(1)) +
                 "\n"
                 "10.0.0.5:5\t" +
                 to_hex(fp(2)));  // later wins, no newline
  // The three warnings are for the 63-digit value, the bare address and the "zz" value. The
  // comment, the blank line and the repeated address are accepted silently.
  const TrustStore store = TrustStore::load(file());
  EXPECT_EQ(log_.count("skipping an unreadable known-hosts entry"), 3u);
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(to_hex(store.entries.at("10.0.0.1:1")), "ab" + std::string(62, 'c'));
  EXPECT_EQ(store.entries.at("10.0.0.5:5"), fp(2));
}

TEST_F(TrustStoreTest, SavingWritesTheEntriesInByteOrderOfTheAddressInLowerCase) {
  // The "# gone" comment is in the file at load but not in the expected text below: a save writes
  // its own header and carries over entries only.
  dir_.write("data/known-hosts", "192.168.1.5:47811 " + std::string(64, 'F') + "\n# gone\n");
  TrustStore store = TrustStore::load(file());
  store.entries["[::1]:47811"] = fp(3);
  store.entries["10.0.0.2:47811"] = fp(2);
  ASSERT_TRUE(store.save());
  // Byte order puts "10." before "192" because '0' sorts before '9', and '[' (0x5b) comes after
  // the digits.
  EXPECT_EQ(read(file()).substr(256), line("10.0.0.2:47811", fp(2)) + "192.168.1.5:47811 " +
                                          std::string(64, 'f') + "\n" + line("[::1]:47811", fp(3)));
}

// Two clients that loaded the file before either saved: the second keeps the first's pin.
TEST_F(TrustStoreTest, SavingMergesIntoWhatTheFileHoldsNow) {
  // Both stores load while no file exists, so neither knows of the other's pin. The second save
  // can keep the first line only by reading the file again.
  TrustStore first = TrustStore::load(file());
  TrustStore second = TrustStore::load(file());
  first.entries["10.0.0.1:1"] = fp(1);
  second.entries["10.0.0.2:2"] = fp(2);
  ASSERT_TRUE(first.save());
  ASSERT_TRUE(second.save());
  EXPECT_EQ(read(file()).substr(256), line("10.0.0.1:1", fp(1)) + line("10.0.0.2:2", fp(2)));
  // The merge also reaches the store in memory: it held one entry before save() and holds two
  // after.
  EXPECT_EQ(second.entries.size(), 2u);
}

TEST_F(TrustStoreTest, ProcessesPinningAtOnceAllKeepTheirLines) {
  constexpr int kProcesses = 8;
  // The pipe is a starting gate. Nothing is written to it; a blocked reader wakes when the last
  // copy of the write end is closed.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      // The child must have closed its own write end by now, or its read would wait for itself for
      // ever.
      char go = 0;
      (void)::read(start[0], &go, 1);  // every child starts at once
      TrustStore store = TrustStore::load(file());
      // Each child pins a different address, so a correct merge ends with eight lines. It leaves
      // through _exit, which skips the destructors and would otherwise remove the folder the
      // parent and its siblings still use.
      store.entries["10.0.0." + std::to_string(i) + ":1"] = fp(static_cast<std::uint8_t>(i));
      ::_exit(store.save() ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);  // releases them all
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const TrustStore all = TrustStore::load(file());
  // A save that overwrote a sibling's line would leave fewer than eight entries even though each
  // child reported success.
  EXPECT_EQ(all.entries.size(), static_cast<std::size_t>(kProcesses));
}

TEST_F(TrustStoreTest, AFileThatCannotBeReadIsNeverReplaced) {
  // The first line is a valid pin, but the bytes 0xff 0xfe can't occur in UTF-8 and make the whole
  // file unreadable, not just their line.
  const std::string not_utf8 = "10.0.0.1:1 " + to_hex(fp(1)) + "\n\xff\xfe\n";
  dir_.write("data/known-hosts", not_utf8);
  TrustStore store = TrustStore::load(file());
  EXPECT_TRUE(store.entries.empty());  // unreadable loads as empty
  store.entries["10.0.0.2:2"] = fp(2);
  const auto saved = store.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "known-hosts file `" + file().string() + "` is unusable");
  EXPECT_EQ(read(file()), not_utf8);
}

TEST_F(TrustStoreTest, AFolderThatCannotBeMadeIsNamedInTheError) {
  // A regular file stands where the parent folder should be. The expected message names that
  // folder, not the known-hosts path below it.
  dir_.write("blocked", "a file where the folder should be");
  TrustStore store = TrustStore::load(dir_.path() / "blocked" / "known-hosts");
  store.entries["10.0.0.1:1"] = fp(1);
  const auto saved = store.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "known-hosts file `" + (dir_.path() / "blocked").string() + "` is unusable");
}

TEST_F(TrustStoreTest, ANameThatIsNotUtf8IsShownWithReplacements) {
  // The single byte 0xff becomes U+FFFD, which is the three bytes ef bf bd in UTF-8.
  const trust_error::Unusable error{fs::path("/tmp/k\xffnown"), {}};
  EXPECT_EQ(error.message(), "known-hosts file `/tmp/k\xef\xbf\xbdnown` is unusable");
}

}  // namespace
}  // namespace client::trust
