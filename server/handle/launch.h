// The first steps of the network launch: the certificate, the identity registry, the
// world seed, the mod-set digest and the operators.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>

#include "core/base/uuid.h"
#include "core/proto/records.h"
#include "core/session/registry.h"
#include "net/cert.h"
#include "server/handle/settings.h"
#include "server/handle/start_error.h"

namespace orrvik_core::persist {
class WorldDb;
}

namespace orrvik_server::handle {

/// The label the mod-set digest hashes first.
inline constexpr std::string_view kModSetLabel = "orrvik:mod-set:v1";

/// A seed from the system's secure random source: 8 bytes read little endian. Never a
/// fixed value: libsodium's source ends the process rather than fail.
std::uint64_t draw_seed();

/// The world's seed as the running engine will know it: the 8-byte "world_seed" the world
/// stores, else `settings.seed`, else a drawn one (nothing is drawn otherwise). A stored
/// value of another length counts as none (the simulation replaces it with this seed); a
/// failed read logs a WARN and counts as none.
std::uint64_t settle_seed(const Settings& settings, orrvik_core::persist::WorldDb& db);

/// The first 8 bytes, little endian, of BLAKE3 over the label and then each mod's id,
/// version text and content digest, in list order.
std::uint64_t mod_set_digest(std::span<const orrvik_core::proto::ModEntry> mods);

/// The operators' ids, sorted without duplicates; an entry that is not 64 hex digits is
/// left out with the ERROR "operator is not a UUID and was ignored" (field `operator`).
std::set<orrvik_core::identity::PlayerUuid> parse_operators(std::span<const std::string> entries);

/// The server certificate from `cert_dir`, else the world directory, loaded or created;
/// logs its fingerprint. Errors: `Cert`.
[[nodiscard]] std::expected<ServerCert, StartError> load_certificate(const Settings& settings);

/// The identity registry stored in the world; logs what was loaded and each identity
/// skipped. Errors: `Identities`.
[[nodiscard]] std::expected<orrvik_core::session::registry::IdentityRegistry, StartError>
load_identities(orrvik_core::persist::WorldDb& db);

}  // namespace orrvik_server::handle
