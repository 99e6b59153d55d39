/*
 * Checks what a registry answers about names (who holds which) and about keys (which identity a
 * public key leads to). The tests share one pattern: build up state, call clear_dirty, make a
 * call, then compare its result with the marks it left, because the marks tell which names and
 * identities have changed. Calls ending in _clean enter records without marking them, as loading
 * does. A refusal is checked for its text or type, and often for having left names, keys and marks
 * as they were. Key requests carry real signatures made by test identities.
 */
#include "core/session/registry.h"

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/core/support/people.h"

namespace orrvik_core::session::registry {
namespace {

using orrvik_core::testing::person;
using orrvik_core::testing::uuid_n;

using identity::Identity;
using identity::keyset::AuthorisedKey;
using identity::keyset::commitment_of;

// ---------------------------------------------------------------------------
// Names

class NameTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no name or mark carries over from one test
  // to the next.
  IdentityRegistry reg;
  const PlayerUuid me = uuid_n(1);
  const PlayerUuid other = uuid_n(2);

  /// Binds each name to an identity of its own (one identity holds one name) and
  /// forgets the marks.
  void held(std::initializer_list<std::string> names) { hold(reg, names); }
  // Takes the registry as an argument so that a test can also fill a second one. A failing ASSERT
  // ends this helper only; the calling test runs on.
  static void hold(IdentityRegistry& r, std::initializer_list<std::string> names) {
    // Holders count up from 100, clear of the low numbers that tests give their own players. The
    // first name listed belongs to uuid_n(100), which lets a test act as that holder later.
    std::uint8_t n = 100;
    for (const std::string& name : names) ASSERT_TRUE(r.bind_name(name, uuid_n(n++)).has_value());
    r.clear_dirty();
  }
};

// The bare name is tried first and numbering starts at 2, so there is no "Ann 1". Only the name
// that was bound gets marked, not the taken one that was passed over.
TEST_F(NameTest, NextFreeNumberWhenTaken) {
  held({"Ann"});
  EXPECT_EQ(reg.bind_name_or_next("Ann", me, 99).value(), "Ann 2");
  EXPECT_EQ(reg.name_of(me), "Ann 2");
  EXPECT_EQ(reg.dirty_names(), (NameSet{"Ann 2"}));

  // "ann" is another name: case matters.
  EXPECT_EQ(reg.bind_name_or_next("ann", uuid_n(3), 99).value(), "ann");
}

// A player who was numbered once keeps that number, even after the bare name has become free
// again. Otherwise a player's name could change between visits without their asking.
TEST_F(NameTest, KeepsANumberedFormOfTheRequestedName) {
  held({"Ann"});
  ASSERT_EQ(reg.bind_name_or_next("Ann", me, 99).value(), "Ann 2");
  ASSERT_TRUE(reg.bind_name("Bob", uuid_n(100)).has_value());  // its holder lets Ann go
  reg.clear_dirty();
  ASSERT_FALSE(reg.names().contains("Ann"));

  // "Ann" is free here, yet the answer is still "Ann 2", and nothing is marked because no binding
  // changed.
  EXPECT_EQ(reg.bind_name_or_next("Ann", me, 99).value(), "Ann 2");
  EXPECT_FALSE(reg.is_dirty());
}

// Only the name, one space and a plain number count as a numbered form. Trailing letters, a
// missing number, a trailing space or a hyphen do not, so the player moves to the free "Ann".
TEST_F(NameTest, OtherFormsOfTheCurrentNameAreReplaced) {
  for (const std::string current : {"Ann 2x", "Ann ", "Ann 2 ", "Ann-2"}) {
    IdentityRegistry fresh;
    ASSERT_TRUE(fresh.bind_name(current, me).has_value());
    fresh.clear_dirty();
    EXPECT_EQ(fresh.bind_name_or_next("Ann", me, 99).value(), "Ann") << current;
    // The name given up is marked along with the new one, since both entries have changed.
    EXPECT_EQ(fresh.dirty_names(), (NameSet{"Ann", current})) << current;
    EXPECT_FALSE(fresh.names().contains(current));
  }
}

// The limit applies to the whole candidate, suffix included. The search ends in a refusal once the
// next candidate would be too long, even with numbers left below 99.
TEST_F(NameTest, CandidatesStopAt32Bytes) {
  // 31 bytes plus " 2" make 33, so no numbered form fits at all and the refusal names the bare
  // name.
  const std::string name31(31, 'x');
  held({name31});
  const auto refused = reg.bind_name_or_next(name31, me, 99);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the name `" + name31 + "` is held by another player");
  EXPECT_EQ(reg.names().size(), 1u);

  // 30 bytes plus a space and one digit make exactly 32, which is still allowed. With 2 to 8
  // taken, 9 is the last candidate that fits.
  const std::string name30(30, 'y');
  held({name30, name30 + " 2", name30 + " 3", name30 + " 4", name30 + " 5", name30 + " 6",
        name30 + " 7", name30 + " 8"});
  EXPECT_EQ(reg.bind_name_or_next(name30, me, 99).value(), name30 + " 9");

  IdentityRegistry full;
  hold(full, {name30, name30 + " 2", name30 + " 3", name30 + " 4", name30 + " 5", name30 + " 6",
              name30 + " 7", name30 + " 8", name30 + " 9"});
  const auto none = full.bind_name_or_next(name30, me, 99);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is<identity_registry_error::NameTaken>());
  EXPECT_FALSE(full.name_of(me).has_value());  // "… 10" (33 bytes) was never bound
}

// The last argument is the highest number tried, itself included: with "Ann" and "Ann 2" to "Ann
// 99" held, nothing is left.
TEST_F(NameTest, NumbersRunOut) {
  held({"Ann"});
  for (int n = 2; n <= 99; ++n) {
    // The holders here are uuid_n(2) to uuid_n(99). Reaching 100 would rename the holder of "Ann"
    // and so free the bare name.
    ASSERT_TRUE(reg.bind_name("Ann " + std::to_string(n), uuid_n(static_cast<std::uint8_t>(n))));
  }
  reg.clear_dirty();
  const auto refused = reg.bind_name_or_next("Ann", me, 99);
  ASSERT_FALSE(refused.has_value());
  // The error carries the name that was asked for, not the last numbered candidate.
  EXPECT_EQ(refused.error().get<identity_registry_error::NameTaken>()->name, "Ann");
  EXPECT_FALSE(reg.is_dirty());

  IdentityRegistry small;
  ASSERT_TRUE(small.bind_name("Ann", other));
  // Numbers begin at 2, so a maximum of 0 or 1 leaves only the bare name to try.
  for (const std::uint32_t max : {0u, 1u}) {
    EXPECT_FALSE(small.bind_name_or_next("Ann", me, max).has_value()) << max;
  }
  EXPECT_FALSE(small.name_of(me).has_value());
}

// An identity holds one name at a time through bind_name: a new name replaces the old one, and
// repeating the current one is a success that marks nothing.
TEST_F(NameTest, BindNameReleasesThePreviousName) {
  ASSERT_TRUE(reg.bind_name("Bob", me));
  reg.clear_dirty();
  ASSERT_TRUE(reg.bind_name("Bob", me));  // the name it holds: nothing changes
  EXPECT_FALSE(reg.is_dirty());

  ASSERT_TRUE(reg.bind_name("Robert", me));
  // Both the released and the new name are marked, while the map keeps the new one only.
  EXPECT_EQ(reg.dirty_names(), (NameSet{"Bob", "Robert"}));
  EXPECT_EQ(reg.names(), (NameMap{{"Robert", me}}));
  EXPECT_EQ(reg.name_of(me), "Robert");

  const auto taken = reg.bind_name("Robert", other);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "the name `Robert` is held by another player");
}

// bind_name_clean does not release earlier names, so a player can end up with several. name_of
// then goes by the order of the names, not of the calls: "Amy" comes before "Zed" although it was
// bound later.
TEST_F(NameTest, NameOfIsTheFirstOfSeveralLoadedNames) {
  reg.bind_name_clean("Zed", me);
  reg.bind_name_clean("Amy", me);
  EXPECT_EQ(reg.name_of(me), "Amy");
  EXPECT_FALSE(reg.is_dirty());
  reg.bind_name_clean("Amy", other);  // a later binding of the same name replaces it
  EXPECT_EQ(reg.name_of(me), "Zed");
  EXPECT_EQ(reg.name_of(other), "Amy");
}

// ---------------------------------------------------------------------------
// Keys

class KeyTest : public ::testing::Test {
 protected:
  const Identity alice = person(1);
  const Identity alice_second = person(2);
  const Identity alice_next = person(3);
  const Identity bob = person(4);
  IdentityRegistry reg;
  // Members are initialised in the order they are declared, so the identities must stay above the
  // ids derived from them.
  PlayerUuid a = alice.uuid_as_root();
  PlayerUuid b = bob.uuid_as_root();

  void SetUp() override {
    // Alice goes in marked and Bob clean, so one fixture shows both ways in. Neither root commits
    // to a successor key.
    reg.insert(KeySet(alice.public_key(), std::nullopt, 10));
    reg.insert_clean(KeySet(bob.public_key(), std::nullopt, 10));
  }

  /// Alice adds `key` signed by her root, with an optional commitment.
  std::expected<void, IdentityRegistryError> alice_adds(
      const Identity& key, std::optional<Commitment> c = std::nullopt) {
    // The signature covers the identity, the new key and the commitment together, so the same
    // three values must go to add_key or it will not verify.
    const auto sig = alice.sign(identity::keyset::add_key_payload(a, key.public_key(), c));
    return reg.add_key(a, alice.public_key(), key.public_key(), c, sig, 20);
  }
};

TEST_F(KeyTest, InsertMarksAndIndexes) {
  EXPECT_EQ(reg.dirty_identities(), std::set<PlayerUuid>{a});  // bob came in clean
  EXPECT_EQ(reg.identity_of(alice.public_key()), a);
  EXPECT_EQ(reg.identity_of(bob.public_key()), b);
  EXPECT_FALSE(reg.identity_of(alice_second.public_key()).has_value());
}

// The signature is over an empty message and fits neither request, so getting "unknown identity"
// shows that the identity is looked up before the signature counts.
TEST_F(KeyTest, UnknownIdentity) {
  const PlayerUuid nobody = uuid_n(9);
  const auto sig = alice.sign({});
  const std::string results[] = {
      reg.add_key(nobody, alice.public_key(), alice_second.public_key(), std::nullopt, sig, 1)
          .error()
          .message(),
      reg.rotate_key(nobody, alice.public_key(), alice_second.public_key(), std::nullopt, sig, 1)
          .error()
          .message(),
      reg.admin_rebind(nobody, alice_second.public_key(), 1).error().message(),
  };
  for (const std::string& text : results) EXPECT_EQ(text, "unknown identity");
}

// The index must follow the active keys: a key leads to its identity from the moment it is added
// until it is rotated away or revoked by a rebind.
TEST_F(KeyTest, RotationAndRebindMoveTheIndex) {
  reg.clear_dirty();
  // The commitment names alice_next in advance. Without it the rotation below would be refused,
  // since a key can only be rotated to the successor it committed to.
  ASSERT_TRUE(alice_adds(alice_second, commitment_of(alice_next.public_key())));
  EXPECT_EQ(reg.dirty_identities(), std::set<PlayerUuid>{a});
  EXPECT_EQ(reg.identity_of(alice_second.public_key()), a);

  const auto sig = alice_second.sign(
      identity::keyset::rotation_payload(a, alice_next.public_key(), std::nullopt));
  const auto rotated =
      reg.rotate_key(a, alice_second.public_key(), alice_next.public_key(), std::nullopt, sig, 30);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ(rotated->old_key, alice_second.public_key());
  // Rotation retires only the key that signed it; the root next to it stays usable.
  EXPECT_FALSE(reg.identity_of(alice_second.public_key()).has_value());
  EXPECT_EQ(reg.identity_of(alice_next.public_key()), a);
  EXPECT_EQ(reg.identity_of(alice.public_key()), a);

  const Identity operator_key = person(7);
  // A rebind needs no signature and leaves the operator's key as the only one that still leads to
  // Alice. Bob's entry is untouched.
  ASSERT_TRUE(reg.admin_rebind(a, operator_key.public_key(), 40));
  EXPECT_EQ(reg.identity_of(operator_key.public_key()), a);
  for (const Identity* old : {&alice, &alice_second, &alice_next}) {
    EXPECT_FALSE(reg.identity_of(old->public_key()).has_value());
  }
  EXPECT_EQ(reg.identity_of(bob.public_key()), b);
}

TEST_F(KeyTest, KeySetRefusalsComeBackWrapped) {
  ASSERT_TRUE(reg.admin_rebind(a, alice_second.public_key(), 15));  // revokes alice's root
  reg.clear_dirty();
  // Taken by value, so that it still holds the keys from before the refused call.
  const auto before = reg.key_sets().at(a).keys();
  const auto refused = alice_adds(alice_next);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<identity_registry_error::Refused>());
  EXPECT_TRUE(refused.error()
                  .get<identity_registry_error::Refused>()
                  ->error.is<identity::keyset::key_set_error::Revoked>());
  EXPECT_EQ(refused.error().message(), "the signing key has been revoked");
  EXPECT_EQ(reg.key_sets().at(a).keys(), before);
  EXPECT_FALSE(reg.is_dirty());
}

TEST_F(KeyTest, AnotherPlayersKeyCannotBeTaken) {
  // Bob's root is active for Bob; after a rebind it is revoked but still Bob's root.
  // Either way Alice may not add it, rotate to it, or be rebound to it.
  reg.clear_dirty();
  // Covers add_key and admin_rebind, which share this result type. rotate_key returns the old key
  // on success, so its refusal is checked by hand further down.
  const auto expect_refused = [&](const std::expected<void, IdentityRegistryError>& r,
                                  const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    ASSERT_TRUE(r.error().is<identity_registry_error::Refused>()) << what;
    EXPECT_EQ(r.error().message(), "that key belongs to another identity") << what;
  };
  expect_refused(alice_adds(bob), "adding bob's active root");

  const Identity bob_new = person(5);
  ASSERT_TRUE(reg.admin_rebind(b, bob_new.public_key(), 12));
  reg.clear_dirty();
  expect_refused(alice_adds(bob), "adding bob's revoked root");
  expect_refused(alice_adds(bob_new), "adding bob's rebound key");
  expect_refused(reg.admin_rebind(a, bob_new.public_key(), 50), "rebinding to bob's key");

  // A rotation whose committed successor turned out to be Bob's key.
  ASSERT_TRUE(alice_adds(alice_second, commitment_of(bob_new.public_key())));
  reg.clear_dirty();
  const auto sig =
      alice_second.sign(identity::keyset::rotation_payload(a, bob_new.public_key(), std::nullopt));
  // Signature and commitment are both in order here, so only the check on who owns the key can
  // refuse the rotation.
  const auto rotated =
      reg.rotate_key(a, alice_second.public_key(), bob_new.public_key(), std::nullopt, sig, 60);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error().message(), "that key belongs to another identity");

  EXPECT_EQ(reg.identity_of(bob_new.public_key()), b);
  // The refusal must come before any change: had alice_second been revoked first, Alice would have
  // lost a key and gained none.
  EXPECT_TRUE(reg.key_sets().at(a).keys().at(alice_second.public_key()).is_active());
  EXPECT_FALSE(reg.key_sets().at(a).keys().contains(bob_new.public_key()));
  EXPECT_FALSE(reg.is_dirty());

  // Alice may still be rebound to her own root.
  EXPECT_TRUE(reg.admin_rebind(a, alice.public_key(), 70).has_value());
}

TEST(RegistryLoad, AKeyClaimedTwiceStaysWithTheFirst) {
  const Identity first = person(1);
  const Identity second = person(2);
  const Identity shared = person(3);
  IdentityRegistry reg;
  // Must exist before the inserts, because the clash is reported while the second identity is
  // being entered.
  log::Capture capture;
  const auto with_shared = [&](const Identity& root) {
    // Builds a key set of a root, added at 1, and the shared key, added at 2 with that root named
    // in its entry.
    return KeySet::from_stored(
               {AuthorisedKey{root.public_key(), std::nullopt, 1, std::nullopt, std::nullopt},
                AuthorisedKey{shared.public_key(), std::nullopt, 2, root.public_key(),
                              std::nullopt}})
        .value();
  };
  reg.insert_clean(with_shared(first));
  reg.insert_clean(with_shared(second));
  EXPECT_EQ(reg.identity_of(shared.public_key()), first.uuid_as_root());
  // The clash costs the second identity the shared key only; its own root is indexed as usual.
  EXPECT_EQ(reg.identity_of(second.public_key()), second.uuid_as_root());
  EXPECT_TRUE(capture.contains("a key is claimed by two identities; it stays with the first"));
  EXPECT_TRUE(capture.contains("claimant=" + second.uuid_as_root().to_hex()));
  EXPECT_FALSE(reg.is_dirty());
}

}  // namespace
}  // namespace orrvik_core::session::registry
