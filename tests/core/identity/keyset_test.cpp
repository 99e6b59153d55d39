#include "core/identity/keyset.h"

#include <gtest/gtest.h>

#include <string>
#include "tests/core/support/people.h"

namespace orrvik_core::identity::keyset {
namespace {

using orrvik_core::testing::person;

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

/// The signer's signature over the addition of `added` with `commitment` to `set`.
Signature sign_add(const Identity& signer, const KeySet& set, const Identity& added,
                   const std::optional<Commitment>& commitment) {
  return signer.sign(add_key_payload(set.uuid(), added.public_key(), commitment));
}

Signature sign_rotation(const Identity& old_key, const KeySet& set, const Identity& successor,
                        const std::optional<Commitment>& commitment) {
  return old_key.sign(rotation_payload(set.uuid(), successor.public_key(), commitment));
}

class KeySetTest : public ::testing::Test {
 protected:
  const Identity root = person(1);
  const Identity second = person(2);
  const Identity successor = person(3);
  const Identity stranger = person(4);
  KeySet set{root.public_key(), std::nullopt, 100};

  /// Adds `second` signed by the root, committing to `successor`.
  void add_second() {
    const Commitment c = commitment_of(successor.public_key());
    ASSERT_TRUE(
        set.add_key(root.public_key(), second.public_key(), c, sign_add(root, set, second, c), 200)
            .has_value());
  }
};

TEST(KeySetPayloads, LayoutsAndCommitment) {
  const Identity a = person(1);
  const PlayerUuid uuid = a.uuid_as_root();
  const Commitment c = commitment_of(a.public_key());

  const Bytes add = add_key_payload(uuid, a.public_key(), std::nullopt);
  ASSERT_EQ(add.size(), 81u);
  EXPECT_EQ(std::string(add.begin(), add.begin() + 17), "orrvik:add-key:v1");
  EXPECT_EQ(Bytes(add.begin() + 17, add.begin() + 49), Bytes(uuid.bytes.begin(), uuid.bytes.end()));
  EXPECT_EQ(Bytes(add.begin() + 49, add.end()),
            Bytes(a.public_key().bytes().begin(), a.public_key().bytes().end()));
  const Bytes add_c = add_key_payload(uuid, a.public_key(), c);
  ASSERT_EQ(add_c.size(), 113u);
  EXPECT_EQ(Bytes(add_c.begin() + 81, add_c.end()), Bytes(c.begin(), c.end()));

  const Bytes rot = rotation_payload(uuid, a.public_key(), std::nullopt);
  ASSERT_EQ(rot.size(), 84u);
  EXPECT_EQ(std::string(rot.begin(), rot.begin() + 20), "orrvik:rotate-key:v1");
  EXPECT_EQ(rotation_payload(uuid, a.public_key(), c).size(), 116u);

  // BLAKE3 over "orrvik:key-commitment:v1" and the first RFC 8032 test key.
  const Identity rfc = Identity::from_seed(
      std::array<std::uint8_t, 32>{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60});
  EXPECT_EQ(hex(commitment_of(rfc.public_key())),
            "e42178fcd02992dbb052b3683776ad787ab2db8b2da5ed397fa92bc6ccff0b14");
}

TEST_F(KeySetTest, NewSetHoldsOnlyTheRootAndCannotRotateWithoutCommitment) {
  EXPECT_EQ(set.uuid(), root.uuid_as_root());
  EXPECT_EQ(set.root(), root.public_key());
  ASSERT_EQ(set.keys().size(), 1u);
  const AuthorisedKey& entry = set.keys().at(root.public_key());
  EXPECT_EQ(entry,
            (AuthorisedKey{root.public_key(), std::nullopt, 100, std::nullopt, std::nullopt}));

  const auto rotated = set.rotate_key(root.public_key(), successor.public_key(), std::nullopt,
                                      sign_rotation(root, set, successor, std::nullopt), 300);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_TRUE(rotated.error().is<key_set_error::NoSuccessor>());
  EXPECT_EQ(rotated.error().message(),
            "this key has no pre-committed successor and therefore cannot be rotated. Add a new "
            "key signed by an existing one, or ask an admin for a rebind.");
}

TEST_F(KeySetTest, AddThenRotateToTheCommittedSuccessor) {
  add_second();
  const AuthorisedKey& added = set.keys().at(second.public_key());
  EXPECT_EQ(added.added_by, root.public_key());
  EXPECT_EQ(added.added_at, 200);

  const Commitment next = commitment_of(stranger.public_key());
  const auto rotated = set.rotate_key(second.public_key(), successor.public_key(), next,
                                      sign_rotation(second, set, successor, next), 300);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ(rotated->old_key, second.public_key());
  EXPECT_EQ(rotated->new_key, successor.public_key());
  EXPECT_EQ(rotated->at, 300);
  EXPECT_EQ(rotated->next_key_hash, next);

  EXPECT_EQ(set.keys().at(second.public_key()).revoked_at, 300);
  EXPECT_EQ(set.keys().at(successor.public_key()),
            (AuthorisedKey{successor.public_key(), next, 300, second.public_key(), std::nullopt}));
  EXPECT_TRUE(set.keys().at(root.public_key()).is_active());
  EXPECT_EQ(set.uuid(), root.uuid_as_root());
  EXPECT_EQ(set.root(), root.public_key());
}

TEST_F(KeySetTest, RotatedRootStaysRoot) {
  const Commitment c = commitment_of(successor.public_key());
  KeySet committed(root.public_key(), c, 100);
  ASSERT_TRUE(committed
                  .rotate_key(root.public_key(), successor.public_key(), std::nullopt,
                              sign_rotation(root, committed, successor, std::nullopt), 150)
                  .has_value());
  EXPECT_EQ(committed.root(), root.public_key());
  EXPECT_EQ(committed.uuid(), root.uuid_as_root());
  EXPECT_EQ(committed.keys().at(root.public_key()).revoked_at, 150);
}

TEST_F(KeySetTest, RefusalsComeInOrderAndChangeNothing) {
  add_second();
  // The same set with its root revoked (as stored), so that a revoked key can still
  // sign validly.
  std::vector<AuthorisedKey> stored;
  for (const AuthorisedKey* k : set.all_keys()) stored.push_back(*k);
  for (AuthorisedKey& k : stored) {
    if (k.key == root.public_key()) k.revoked_at = 150;
  }
  set = KeySet::from_stored(stored).value();
  const auto before = set.keys();

  const Commitment good_c = commitment_of(successor.public_key());
  struct Case {
    const char* what;
    std::expected<void, KeySetError> result;
    std::string text;
  };
  const auto add = [&](const Identity& signer, const Identity& added, std::optional<Commitment> c,
                       const Signature& sig) {
    return set.add_key(signer.public_key(), added.public_key(), c, sig, 500);
  };
  const auto rotate = [&](const Identity& old_key, const Identity& next, const Signature& sig) {
    auto r = set.rotate_key(old_key.public_key(), next.public_key(), std::nullopt, sig, 500);
    return r ? std::expected<void, KeySetError>() : std::unexpected(r.error());
  };
  const Case cases[] = {
      {"outsider signs an addition",
       add(stranger, successor, std::nullopt, sign_add(stranger, set, successor, std::nullopt)),
       "the request is not signed by an authorised key for this identity"},
      {"revoked key signs validly",
       add(root, successor, std::nullopt, sign_add(root, set, successor, std::nullopt)),
       "the signing key has been revoked"},
      {"revoked signer and a known new key: revoked comes first",
       add(root, second, std::nullopt, sign_add(root, set, second, std::nullopt)),
       "the signing key has been revoked"},
      {"adding a key the set holds as revoked",
       add(second, root, std::nullopt, sign_add(second, set, root, std::nullopt)),
       "that key is already authorised for this identity"},
      {"signature without the commitment the request carries",
       add(second, successor, good_c, sign_add(second, set, successor, std::nullopt)),
       "signature verification failed"},
      {"signature by another key",
       add(second, successor, std::nullopt, sign_add(stranger, set, successor, std::nullopt)),
       "signature verification failed"},
      {"rotation by an outsider",
       rotate(stranger, successor, sign_rotation(stranger, set, successor, std::nullopt)),
       "the request is not signed by an authorised key for this identity"},
      {"rotation by the revoked root",
       rotate(root, successor, sign_rotation(root, set, successor, std::nullopt)),
       "the signing key has been revoked"},
      {"rotation to a key other than the committed one",
       rotate(second, stranger, sign_rotation(second, set, stranger, std::nullopt)),
       "the proposed key does not match this key's pre-committed successor. A stolen key cannot "
       "rotate an identity away from its owner \u2014 this is that protection working."},
      {"rotation signed by another key",
       rotate(second, successor, sign_rotation(stranger, set, successor, std::nullopt)),
       "signature verification failed"},
      {"rotation signature over the addition payload",
       rotate(second, successor, sign_add(second, set, successor, std::nullopt)),
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().message(), c.text) << c.what;
  }
  EXPECT_EQ(set.keys(), before);
}

TEST_F(KeySetTest, AdminRebindRevokesEveryActiveKey) {
  add_second();
  ASSERT_TRUE(set.add_key(root.public_key(), stranger.public_key(), std::nullopt,
                          sign_add(root, set, stranger, std::nullopt), 250)
                  .has_value());
  const Identity fresh = person(9);
  set.admin_rebind(fresh.public_key(), 400);
  for (const Identity* old : {&root, &second, &stranger}) {
    EXPECT_EQ(set.keys().at(old->public_key()).revoked_at, 400);
  }
  EXPECT_EQ(set.keys().at(fresh.public_key()), (AuthorisedKey{fresh.public_key(), std::nullopt, 400,
                                                              root.public_key(), std::nullopt}));

  // A second rebind, back to the old root: earlier revocations keep their time and the
  // root is active again.
  set.admin_rebind(root.public_key(), 500);
  EXPECT_EQ(set.keys().at(second.public_key()).revoked_at, 400);
  EXPECT_EQ(set.keys().at(fresh.public_key()).revoked_at, 500);
  EXPECT_TRUE(set.keys().at(root.public_key()).is_active());
  EXPECT_EQ(set.root(), root.public_key());
  EXPECT_EQ(set.uuid(), root.uuid_as_root());
}

/// The `n`th of many distinct identities (two seed bytes vary).
Identity numbered(std::uint32_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5C);
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  return Identity::from_seed(seed);
}

TEST_F(KeySetTest, ActiveKeysStopAtSixteenAndHeldKeysAtTwoHundredFiftySix) {
  const auto add_by = [&](const Identity& signer, const Identity& key) {
    return set.add_key(signer.public_key(), key.public_key(), std::nullopt,
                       sign_add(signer, set, key, std::nullopt), 200);
  };
  std::uint32_t n = 0;
  for (; set.keys().size() < kMaxActiveKeys; ++n) ASSERT_TRUE(add_by(root, numbered(n))) << n;
  const auto before = set.keys();
  const auto refused = add_by(root, numbered(n));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<key_set_error::TooManyKeys>());
  EXPECT_EQ(refused.error().message(),
            "this identity already has 16 active keys, the most it may hold; an admin rebind "
            "leaves it one");
  EXPECT_EQ(set.keys(), before);

  // Rebound again and again, the set fills with revoked keys up to the total cap.
  while (set.keys().size() < kMaxKeysHeld) {
    const Identity rebound = numbered(n++);
    set.admin_rebind(rebound.public_key(), 300);
    for (std::uint32_t i = 0; i + 1 < kMaxActiveKeys && set.keys().size() < kMaxKeysHeld; ++i) {
      ASSERT_TRUE(add_by(rebound, numbered(n++)));
    }
  }
  set.admin_rebind(root.public_key(), 400);  // the root active again, alone
  const auto exhausted = add_by(root, numbered(n));
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(exhausted.error().is<key_set_error::KeysExhausted>());
  EXPECT_EQ(exhausted.error().message(),
            "this identity has used 256 keys, the most it may hold, revoked ones included; no "
            "more can be added");
  EXPECT_EQ(set.keys().size(), kMaxKeysHeld);
}

TEST(KeySetFromStored, ChoosesTheFirstUnsignedKeyAsRoot) {
  const PublicKey a = person(1).public_key();
  const PublicKey b = person(2).public_key();
  const PublicKey c = person(3).public_key();

  const auto none = KeySet::from_stored({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "that key is not part of this identity");
  const auto all_signed =
      KeySet::from_stored({{a, std::nullopt, 1, b, std::nullopt}, {b, std::nullopt, 2, a, 5}});
  ASSERT_FALSE(all_signed.has_value());
  EXPECT_TRUE(all_signed.error().is<key_set_error::NotInIdentity>());

  const auto two_roots = KeySet::from_stored({{c, std::nullopt, 1, std::nullopt, std::nullopt},
                                              {a, std::nullopt, 2, std::nullopt, std::nullopt},
                                              {c, std::nullopt, 3, a, 9}});
  ASSERT_TRUE(two_roots.has_value());
  EXPECT_EQ(two_roots->root(), c);
  EXPECT_EQ(two_roots->uuid(), PlayerUuid::from_root_key(c.bytes()));
  EXPECT_EQ(two_roots->keys().size(), 2u);
  EXPECT_EQ(two_roots->keys().at(c).revoked_at, 9);  // the later duplicate wins

  // all_keys runs in the order of the encodings, whatever the order of addition.
  std::vector<PublicKey> listed;
  for (const AuthorisedKey* k : two_roots->all_keys()) listed.push_back(k->key);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(listed.size(), 2u);
}

}  // namespace
}  // namespace orrvik_core::identity::keyset
