/*
 * Checks the helpers that turn start settings into values a server start needs: the mod-set
 * digest, the operator set, the certificate and the seed. The digest and operator checks are pure
 * calls, while the certificate and seed checks work on files in a temporary directory. Those two
 * call the same helper repeatedly with one Settings object and change one thing between calls, so
 * the order of their steps matters: each expectation relies on what earlier calls left on disk or
 * in the database.
 */
#include "server/handle/launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "server/handle/open.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_server::handle {
namespace {

using orrvik_core::proto::ModEntry;

TEST(ModSetDigest, NamesTheModsTheirVersionsAndContentInLoadOrder) {
  EXPECT_EQ(mod_set_digest({}), 2224232732555475691u);  // the label alone

  ModEntry a{"a", "1.0.0", {}};
  ModEntry b{"b", "2.1.0", {}};
  // All 32 bytes become 7, so setting byte 31 to 8 below alters only the last byte. A digest that
  // left out the end of a mod's content digest would fail there.
  b.digest.fill(7);
  const std::vector<ModEntry> ab{a, b};
  const std::vector<ModEntry> ba{b, a};
  EXPECT_NE(mod_set_digest(ab), mod_set_digest(ba));
  ModEntry changed = b;
  changed.digest[31] = 8;  // one changed file changes the mod's content digest
  EXPECT_NE(mod_set_digest(ab), mod_set_digest(std::vector<ModEntry>{a, changed}));
  EXPECT_EQ(mod_set_digest(ab), mod_set_digest(std::vector<ModEntry>{a, b}));
}

TEST(Operators, MalformedEntriesAreLoggedAndDuplicatesFold) {
  orrvik_core::log::Capture log;
  const std::string id(64, 'a');
  const std::vector<std::string> entries{id, "not-an-id", id};
  const auto operators = parse_operators(entries);
  // Three entries give one operator: the malformed one is dropped and the two equal ids become
  // one.
  ASSERT_EQ(operators.size(), 1u);
  EXPECT_EQ(operators.begin()->to_hex(), id);
  EXPECT_EQ(log.count("operator is not a UUID and was ignored operator=not-an-id"), 1u);
  EXPECT_TRUE(parse_operators({}).empty());
}

TEST(Certificate, WithoutACertificateDirectoryTheWorldDirectoryHoldsIt) {
  ::orrvik_core::testing::TempDir dir;
  orrvik_core::log::Capture log;
  Settings settings;
  settings.world_path = dir.path();
  auto cert = load_certificate(settings);
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "server-cert.pem"));
  EXPECT_TRUE(
      log.contains("server certificate ready — clients pin this on first connection "
                   "fingerprint=" +
                   cert->fingerprint_hex()));

  // The world directory already holds a certificate, but it is not carried over: the new directory
  // gets one of its own, hence the different fingerprint.
  settings.cert_dir = dir.path() / "certs";
  auto elsewhere = load_certificate(settings);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "certs" / "server-cert.pem"));
  EXPECT_NE(elsewhere->fingerprint_hex(), cert->fingerprint_hex());
}

TEST(Seed, DrawsFromTheSystem) {
  // Two draws agree with a chance of one in 2^64.
  EXPECT_NE(draw_seed(), draw_seed());
}

TEST(Seed, TheWorldsStoredSeedWinsOverTheGivenOne) {
  const ::orrvik_core::testing::TempDir dir;
  Settings settings;
  settings.world_path = dir.path() / "world";
  settings.seed = 7;
  orrvik_core::material::Registry materials;
  auto world = open_world_db(settings, materials);
  ASSERT_TRUE(world.has_value());
  auto& db = world->db;
  namespace meta_key = orrvik_core::persist::meta_key;
  EXPECT_EQ(settle_seed(settings, db), 7u);  // nothing stored yet

  // A stored value of another length is no seed: the simulation replaces it.
  ASSERT_TRUE(db.set_meta(meta_key::kWorldSeed, std::vector<std::uint8_t>{1, 2, 3}).has_value());
  EXPECT_EQ(settle_seed(settings, db), 7u);

  ASSERT_TRUE(
      db.set_meta(meta_key::kWorldSeed, orrvik_core::le_bytes(std::uint64_t{42})).has_value());
  EXPECT_EQ(settle_seed(settings, db), 42u);
  // With no given seed left, 42 can only come from the database.
  settings.seed.reset();
  EXPECT_EQ(settle_seed(settings, db), 42u);
}

}  // namespace
}  // namespace orrvik_server::handle
