// Certificate, identities, seed, mod-set digest and operators of the network launch.
#include "server/handle/launch.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "core/base/hash.h"
#include "core/persist/world_db.h"
#include "core/persist/session_store.h"

namespace orrvik_server::handle {

namespace log = orrvik_core::log;

std::uint64_t draw_seed() {
  // randombytes_buf cannot fail: without a working source the process aborts rather than
  // hand out a predictable seed. Setting libsodium up first is what it asks for.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<std::uint8_t, 8> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return orrvik_core::load_le<std::uint64_t>(bytes);
}

// The stored value is a result around an optional: the outer layer fails when the read fails, the
// inner one is empty when the world has no seed yet. All three misses, including a wrong length,
// fall through to the last line.
std::uint64_t settle_seed(const Settings& settings, orrvik_core::persist::WorldDb& db) {
  namespace meta_key = orrvik_core::persist::meta_key;
  auto stored = db.meta(meta_key::kWorldSeed);
  if (!stored) {
    log::warn(kStartTarget, "could not read the stored world seed: " + stored.error().message());
  } else if (*stored && (*stored)->size() == sizeof(std::uint64_t)) {
    // The size test above is what makes taking the first 8 bytes valid.
    return orrvik_core::load_le<std::uint64_t>(std::span(**stored).first<8>());
  }
  return settings.seed ? *settings.seed : draw_seed();
}

// The fields are joined in list order before hashing, so the same mods in another order give
// another digest. A mod whose content could not be indexed by `load_mods` takes part with its
// value-initialised digest.
std::uint64_t mod_set_digest(std::span<const orrvik_core::proto::ModEntry> mods) {
  std::vector<std::uint8_t> bytes;
  for (const auto& mod : mods) {
    bytes.insert(bytes.end(), mod.id.begin(), mod.id.end());
    bytes.insert(bytes.end(), mod.version.begin(), mod.version.end());
    bytes.insert(bytes.end(), mod.digest.begin(), mod.digest.end());
  }
  const auto hash = orrvik_core::identity::labelled_hash(kModSetLabel, bytes);
  return orrvik_core::load_le<std::uint64_t>(std::span(hash).first<8>());
}

std::set<orrvik_core::identity::PlayerUuid> parse_operators(std::span<const std::string> entries) {
  std::set<orrvik_core::identity::PlayerUuid> operators;
  for (const std::string& entry : entries) {
    // A bad entry costs only itself: the loop goes on, and the server starts with the operators
    // that did parse.
    if (auto uuid = orrvik_core::identity::PlayerUuid::from_hex(entry)) {
      operators.insert(*uuid);
      continue;
    }
    log::error(kStartTarget, "operator is not a UUID and was ignored", {{"operator", entry}});
  }
  return operators;
}

std::expected<ServerCert, StartError> load_certificate(const Settings& settings) {
  // Without `cert_dir` the certificate lives in the world directory, so it moves with the world
  // and clients that pinned it keep recognising the server.
  auto cert = ServerCert::load_or_create(settings.cert_dir.value_or(settings.world_path));
  if (!cert) return std::unexpected(StartError::cert(std::move(cert).error()));
  log::info(kStartTarget, "server certificate ready — clients pin this on first connection",
            {{"fingerprint", cert->fingerprint_hex()}});
  return std::move(*cert);
}

std::expected<orrvik_core::session::registry::IdentityRegistry, StartError> load_identities(
    orrvik_core::persist::WorldDb& db) {
  auto loaded = orrvik_core::session::store::load(db);
  if (!loaded) return std::unexpected(StartError::identities(std::move(loaded).error()));
  // These names refer into `loaded`, so the registry has to be moved out explicitly at the return.
  auto& [registry, report] = *loaded;
  log::info(kStartTarget, "identity registry loaded",
            {{"identities", report.identities}, {"names", report.names}});
  for (const auto& skipped : report.skipped)
    log::error(kStartTarget, "skipped a stored identity: " + skipped.message());
  return std::move(registry);
}

}  // namespace orrvik_server::handle
