/*
 * Checks player identities built on Ed25519 keys, from the key pair up to the file that stores it.
 * An Identity comes from a 32-byte seed, and its public key gives the player's uuid. To log in, it
 * signs a payload made of a nonce, a fingerprint and a version; verify_challenge rebuilds that
 * payload and checks the signature strictly, and SelfSovereign then asks a KeyLookup which uuid
 * the key belongs to. The key file tests call load_or_create on prepared paths and look at both
 * the result and what is left on disk.
 */
#include "core/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orrvik_core::identity {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time. The bound i + 1 < size skips a lone last digit and also holds for an
// empty string, where size - 1 would wrap around. A character that is not a hex digit at the start
// of a pair makes std::stoi throw.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  const Bytes bytes = hex_bytes(hex);
  std::array<std::uint8_t, N> out{};
  // A literal of the wrong length is reported here, while the min below keeps the copy inside both
  // buffers; bytes that are missing stay 0.
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The first test vector of RFC 8032 (empty message).
constexpr std::string_view kRfcSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// 64 bytes: the point R in the first 32 and the scalar S in the last 32, low byte first.
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

// Ed25519 signing draws no randomness, so this fixed seed gives the same key and the same
// signatures in every run.
Identity rfc_identity() {
  return Identity::from_seed(hex_array<32>(kRfcSeed));
}

// Every byte equals its own index, so a nonce copied with a shift or in reverse order would not
// compare equal.
Nonce counting_nonce() {
  Nonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  return nonce;
}

/// S + L, the same scalar in a non-canonical form (S < L, so the sum fits 256 bits).
Signature with_s_plus_order(Signature signature) {
  const Bytes order =
      hex_bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, LE
  unsigned carry = 0;
  // Adds byte by byte from the low end, since S is little-endian and starts at offset 32. For
  // example 0x20 + 0xED = 0x10D stores 0x0D and carries 1. R in the first half is left as it is.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

TEST(Identity, SignsAsRfc8032AndDerivesItsUuid) {
  const Identity identity = rfc_identity();
  EXPECT_EQ(Bytes(identity.public_key().bytes().begin(), identity.public_key().bytes().end()),
            hex_bytes(kRfcPublic));
  const Signature signature = identity.sign({});
  EXPECT_EQ(Bytes(signature.begin(), signature.end()), hex_bytes(kRfcSignature));
  EXPECT_TRUE(verify_strict(identity.public_key().bytes(), {}, signature));
  // Pins the derivation of the uuid: a change that gave an existing key another uuid would fail
  // here.
  EXPECT_EQ(identity.uuid_as_root().to_hex(),
            "62e7533126233d65eb3d128984c0933eba90a537f9dda0c88f41dd257e732a50");
}

TEST(Identity, GenerateUsesTheEntropySourceAndReportsItsFailure) {
  // The source fills a 32-byte span and answers whether it succeeded. On false, generate must
  // return the error and not build a key from whatever the buffer holds.
  const auto failed = Identity::generate([](std::span<std::uint8_t, 32>) { return false; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<identity_error::Entropy>());
  EXPECT_EQ(failed.error().message(), "could not obtain secure randomness");

  // The bytes from the source are used as the seed unchanged, so the known seed must lead to the
  // known public key.
  const auto fixed = Identity::generate([](std::span<std::uint8_t, 32> out) {
    const auto seed = hex_array<32>(kRfcSeed);
    std::copy(seed.begin(), seed.end(), out.begin());
    return true;
  });
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->public_key(), rfc_identity().public_key());

  // Without an argument the default source is used, and two calls must not give the same key.
  const auto a = Identity::generate();
  const auto b = Identity::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
}

struct KeyCase {
  const char* what;
  std::string hex;
  bool accepted;
};

TEST(PublicKeyFromBytes, AcceptsCurvePointsAndRefusesTheRest) {
  const std::string ff30(60, 'f');  // 30 bytes of 0xff
  // ff30 with one byte on each side makes a 32-byte little-endian number. The field prime p =
  // 2^255 - 19 is "ed" + ff30 + "7f", so "ec" in front is p - 1 and "f0" is p + 3. A value of p or
  // more is a second spelling of a smaller y and is refused. Points of mixed order pass, because
  // only points whose own order divides 8 are ruled out.
  const KeyCase cases[] = {
      {"RFC 8032 key", std::string(kRfcPublic), true},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"y = 3, a point of mixed order (not small)",
       "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"base point plus a point of order 8",
       "98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819", true},
      {"31 bytes", std::string(kRfcPublic.substr(0, 62)), false},
      {"33 bytes", std::string(kRfcPublic) + "00", false},
      {"y = 2 is not on the curve",
       "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = p + 3, a non-canonical encoding of a point", "f0" + ff30 + "7f", false},
      // The eight points of small order, and non-canonical encodings of two of them.
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", false},
      {"order 2", "ec" + ff30 + "7f", false},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", false},
      {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080",
       false},
      {"order 8 (a)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
      {"order 8 (b)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
      {"order 8 (c)", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},
      {"order 8 (d)", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
      {"identity with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"p, another encoding of y = 0", "ed" + ff30 + "7f", false},
      {"p + 1, another encoding of the identity", "ee" + ff30 + "7f", false},
  };
  for (const KeyCase& c : cases) {
    const Bytes bytes = hex_bytes(c.hex);
    const auto key = public_key_from_bytes(bytes);
    EXPECT_EQ(key.has_value(), c.accepted) << c.what;
    if (key) {
      // An accepted key must hand back exactly the bytes it was read from.
      EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), bytes) << c.what;
    } else {
      EXPECT_TRUE(key.error().is<identity_error::BadPublicKey>()) << c.what;
      // One message serves every kind of refusal: wrong length, off the curve, non-canonical or
      // small order.
      EXPECT_EQ(key.error().message(), "malformed public key");
    }
  }
}

TEST(ChallengePayload, Layout) {
  const Nonce nonce = counting_nonce();
  const Bytes fingerprint(32, 0xAB);
  const Bytes payload = challenge_payload(nonce, fingerprint, 90);
  // 24 bytes of label, 32 of nonce, 32 of fingerprint and 4 of version make 92. The label keeps a
  // signature made for this purpose apart from signatures over other data.
  ASSERT_EQ(payload.size(), 92u);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 24), "orrvik:auth-challenge:v1");
  EXPECT_EQ(Bytes(payload.begin() + 24, payload.begin() + 56), Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(Bytes(payload.begin() + 56, payload.begin() + 88), fingerprint);
  EXPECT_EQ(Bytes(payload.end() - 4, payload.end()), (Bytes{0x5A, 0x00, 0x00, 0x00}));

  // The fingerprint goes in at its own length with no length field, so 20 bytes give 24 + 32 + 20
  // + 4 = 80. The version 0x01020304 has four different bytes, which makes the little-endian order
  // visible.
  const Bytes other = challenge_payload(nonce, Bytes(20, 0x01), 0x01020304);
  ASSERT_EQ(other.size(), 80u);
  EXPECT_EQ(Bytes(other.end() - 4, other.end()), (Bytes{0x04, 0x03, 0x02, 0x01}));
}

TEST(VerifyChallenge, AcceptsOnlyTheSignedChallengeInCanonicalForm) {
  const Identity identity = rfc_identity();
  const Nonce nonce = counting_nonce();
  const Bytes fingerprint(32, 0x42);
  const Signature good = identity.sign(challenge_payload(nonce, fingerprint, 90));
  EXPECT_TRUE(verify_challenge(identity.public_key(), nonce, fingerprint, 90, good).has_value());

  // Each variant below differs from the accepted call in one respect only, so every refusal can be
  // traced to a single check. Byte 10 of the signature lies in R.
  Nonce other_nonce = nonce;
  other_nonce[5] ^= 1;
  Bytes other_fingerprint = fingerprint;
  other_fingerprint[31] ^= 1;
  Signature flipped = good;
  flipped[10] ^= 1;
  // Nonce serves here only as a 32-byte array: a seed of 7 followed by zeros.
  const Identity stranger = Identity::from_seed(Nonce{7});

  struct Refusal {
    const char* what;
    bool passes;
  };
  // The calls run while the table is built, and the loop below only reads the results. Adding the
  // group order to S leaves [S]B unchanged, so the curve equation still holds and only the range
  // check on S can refuse that entry. The last entry passes a span one byte short, which must be
  // refused by its length.
  const Refusal refusals[] = {
      {"other nonce",
       verify_challenge(identity.public_key(), other_nonce, fingerprint, 90, good).has_value()},
      {"other fingerprint",
       verify_challenge(identity.public_key(), nonce, other_fingerprint, 90, good).has_value()},
      {"shorter fingerprint",
       verify_challenge(identity.public_key(), nonce, Bytes(31, 0x42), 90, good).has_value()},
      {"other version",
       verify_challenge(identity.public_key(), nonce, fingerprint, 91, good).has_value()},
      {"other key",
       verify_challenge(stranger.public_key(), nonce, fingerprint, 90, good).has_value()},
      {"altered R",
       verify_challenge(identity.public_key(), nonce, fingerprint, 90, flipped).has_value()},
      {"S plus the group order",
       verify_challenge(identity.public_key(), nonce, fingerprint, 90, with_s_plus_order(good))
           .has_value()},
      {"63-byte signature", verify_challenge(identity.public_key(), nonce, fingerprint, 90,
                                             std::span<const std::uint8_t>(good.data(), 63))
                                .has_value()},
  };
  for (const Refusal& r : refusals) EXPECT_FALSE(r.passes) << r.what;

  const auto err = verify_challenge(identity.public_key(), nonce, fingerprint, 91, good);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().is<identity_error::VerificationFailed>());
  EXPECT_EQ(err.error().message(), "signature verification failed");
}

TEST(VerifyStrict, RefusesTheSmallOrderForgery) {
  // With the identity point as key and as R and S = 0, [S]B - [k]A equals R for every
  // message: the cofactorless equation holds, so only the small-order checks refuse it.
  Signature forged{};
  // R is the encoding of y = 1, the identity point; the zeros in the second half are S = 0, which
  // is within its permitted range.
  forged[0] = 0x01;
  const Bytes message = {'h', 'i'};
  std::array<std::uint8_t, 32> identity_point{};
  identity_point[0] = 0x01;
  EXPECT_FALSE(verify_strict(identity_point, message, forged));

  // The same with a key of order 2 (k·A is then the identity or A itself).
  const auto order2 =
      hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // An even k turns k·A into the identity and the equation holds; an odd k leaves A and it fails.
  // Without the check on the key's order the answer would thus depend on the message.
  EXPECT_FALSE(verify_strict(order2, message, forged));
}

/// Counts its calls and answers a fixed uuid or none.
class FixedLookup : public KeyLookup {
 public:
  explicit FixedLookup(std::optional<PlayerUuid> answer) : answer_(answer) {}
  std::optional<PlayerUuid> identity_of(const PublicKey&) const override {
    ++calls;
    return answer_;
  }
  // Mutable because identity_of is const and still has to count.
  mutable int calls = 0;

 private:
  std::optional<PlayerUuid> answer_;
};

TEST(SelfSovereign, NamesKnownKeysAndDerivesNewOnes) {
  const Identity identity = rfc_identity();
  const Nonce nonce = counting_nonce();
  const Bytes fingerprint(32, 0x42);
  const Signature signature = identity.sign(challenge_payload(nonce, fingerprint, 90));
  const SelfSovereign provider;

  // The first byte 0x99 sets this uuid apart from the one derived from the key, which begins with
  // 0x62. That shows the registered uuid wins over the derived one.
  PlayerUuid registered;
  registered.bytes[0] = 0x99;
  const FixedLookup known(registered);
  const auto found =
      provider.verify(known, identity.public_key(), nonce, fingerprint, 90, signature);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->uuid, registered);
  EXPECT_FALSE(found->is_new);

  // For a key the lookup does not know, the uuid is derived from the key itself and the result is
  // marked as new.
  const FixedLookup unknown(std::nullopt);
  const auto fresh =
      provider.verify(unknown, identity.public_key(), nonce, fingerprint, 90, signature);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->uuid, identity.uuid_as_root());
  EXPECT_TRUE(fresh->is_new);

  // The signature was made for version 90 and is checked against 89. The count of 0 proves the
  // order of steps: the lookup is not consulted until the signature has passed.
  const FixedLookup untouched(registered);
  const auto refused =
      provider.verify(untouched, identity.public_key(), nonce, fingerprint, 89, signature);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<identity_error::VerificationFailed>());
  EXPECT_EQ(untouched.calls, 0);
}

TEST(Allowlist, RevokeRemovesOnlyWhatIsThere) {
  PlayerUuid a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  Allowlist list{{a}, true};
  // Revoking a uuid that is not listed changes nothing. Emptying the list later leaves enforced
  // set, so the two fields are independent.
  list.revoke(b);
  EXPECT_EQ(list.permitted, std::set<PlayerUuid>{a});
  list.revoke(a);
  EXPECT_TRUE(list.permitted.empty());
  EXPECT_TRUE(list.enforced);
}

// ---------------------------------------------------------------------------
// The key file

class KeyFileTest : public ::testing::Test {
 protected:
  // The process id and the test name in the path keep tests that run at the same time apart.
  // Removing the directory first clears what an aborted run with the same process id may have
  // left.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("orrvik_identity_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as empty, so callers compare the content or the size as
  // well.
  static Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits along with setuid,
    // setgid and sticky.
    return st.st_mode & 07777;
  }
  /// The names in the test directory (to see that no temporary file is left).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    // The order of directory_iterator is unspecified, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(KeyFileTest, CreatedOnceWithMode0600AndReadBack) {
  // Neither a nor b exists yet; load_or_create has to make the missing parents.
  const fs::path path = dir_ / "a" / "b" / "identity.key";
  const auto created = Identity::load_or_create(path);
  ASSERT_TRUE(created.has_value()) << format_error_chain(created.error());
  const Bytes stored = read_file(path);
  ASSERT_EQ(stored.size(), 32u);
  // The file is the bare 32-byte seed, without header or encoding, and the public key and uuid are
  // worked out again on each load.
  EXPECT_EQ(stored, Bytes(created->seed().begin(), created->seed().end()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fs::directory_iterator(dir_ / "a" / "b")->path().filename(), "identity.key");

  const auto again = Identity::load_or_create(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), created->public_key());
  EXPECT_EQ(again->uuid_as_root(), created->uuid_as_root());
  EXPECT_EQ(read_file(path), stored);
}

TEST_F(KeyFileTest, WrongSizeIsRefusedAndLeftAlone) {
  // An empty file counts as a wrong size, not as an absent one, so it is not filled with a new
  // key.
  for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    const fs::path path = dir_ / ("key" + std::to_string(size));
    const Bytes content(size, 0x5C);
    write_file(path, content);
    // Mode 0640 differs from the 0600 that a newly created key gets, so replacing the file or
    // tightening its mode would show in the check below.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto loaded = Identity::load_or_create(path);
    ASSERT_FALSE(loaded.has_value());
    ASSERT_TRUE(loaded.error().is<identity_error::KeyFileSize>());
    EXPECT_EQ(loaded.error().get<identity_error::KeyFileSize>()->found, size);
    EXPECT_EQ(loaded.error().message(), "identity key file at `" + path.string() + "` is " +
                                            std::to_string(size) + " bytes, expected 32");
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(mode_of(path), 0640u);
  }
}

TEST_F(KeyFileTest, OnlyAbsenceCreatesAFile) {
  // Every one of these fails to open for another reason than "does not exist"; none may
  // create, replace or write through anything.
  const fs::path directory = dir_ / "dir";
  fs::create_directory(directory);
  const fs::path loop = dir_ / "loop";
  // A link to itself can never be resolved.
  fs::create_symlink(loop, loop);
  const fs::path dangling = dir_ / "dangling";
  // The link exists but its target does not. Creating the key through it would make the file
  // target, which is checked after the loop.
  fs::create_symlink(dir_ / "target", dangling);
  const fs::path plain = dir_ / "plain";
  write_file(plain, Bytes{1, 2, 3});
  const fs::path fifo = dir_ / "fifo";
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so load_or_create
  // must return without blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // plain / "identity.key" uses a regular file as its parent directory, which also differs from a
  // path that is merely absent.
  for (const fs::path& path : {directory, loop, dangling, plain / "identity.key", fifo}) {
    const auto loaded = Identity::load_or_create(path);
    ASSERT_FALSE(loaded.has_value()) << path;
    ASSERT_TRUE(loaded.error().is<identity_error::KeyFile>())
        << path << ": " << loaded.error().message();
    EXPECT_EQ(loaded.error().message(),
              "could not access the identity key file at `" + path.string() + "`");
    // The message names only the path; the underlying cause is kept as the source of the error.
    EXPECT_NE(loaded.error().source(), nullptr);
  }
  EXPECT_FALSE(fs::exists(dir_ / "target"));
  EXPECT_EQ(read_file(plain), (Bytes{1, 2, 3}));
  // The same five names as before: no key and no temporary file was added.
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "dir", "fifo", "loop", "plain"}));
}

TEST_F(KeyFileTest, EntropyFailureWritesNothing) {
  const fs::path path = dir_ / "sub" / "identity.key";
  const auto loaded =
      Identity::load_or_create(path, [](std::span<std::uint8_t, 32>) { return false; });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is<identity_error::Entropy>());
  EXPECT_FALSE(fs::exists(path));
  // The parent directory is absent as well, so the seed must be drawn before any directory is
  // made.
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(KeyFileTest, AFileMadeMeanwhileIsReadNotReplaced) {
  // Another process creates the key file after our look and before our placing: its key
  // wins and is returned, and ours is never written under the name.
  const fs::path path = dir_ / "identity.key";
  const Bytes theirs = hex_bytes(kRfcSeed);
  // The entropy source is called between the look and the placing, which makes it the spot to play
  // the other process. It fills our own seed with 0x11, so a key built from it could not be
  // mistaken for theirs.
  const auto loaded = Identity::load_or_create(path, [&](std::span<std::uint8_t, 32> out) {
    write_file(path, theirs);
    std::fill(out.begin(), out.end(), 0x11);
    return true;
  });
  ASSERT_TRUE(loaded.has_value()) << format_error_chain(loaded.error());
  EXPECT_EQ(loaded->public_key(), rfc_identity().public_key());
  EXPECT_EQ(read_file(path), theirs);
  // Only the key is left; a temporary file used for our own seed must be gone.
  EXPECT_EQ(names(), std::vector<std::string>{"identity.key"});
}

}  // namespace
}  // namespace orrvik_core::identity
