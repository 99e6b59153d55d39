// What the client trusts of a server: the known-hosts file of certificate fingerprints
// pinned per server address, and the hex form of hashes and fingerprints.
//
// The file, UTF-8 text meant for people to read and edit:
//   the 256-byte header of `kKnownHostsHeader` (five comment lines), then one line per
//   address: "<address> <64 lower-case hex digits>\n", in byte order of the address.
// Reading is lenient: blank lines and lines starting with "#" are skipped, white space
// around and between the pieces is accepted, hex digits of either case, extra pieces
// ignored; an unreadable entry is skipped with a warning.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.h"
#include "net/cert.h"

namespace client::trust {

/// The file's name in the client's data folder.
inline constexpr std::string_view kKnownHostsFileName = "known-hosts";
/// The first 256 bytes of every saved file.
inline constexpr std::string_view kKnownHostsHeader =
    "# Orrvik known servers. One line per address:\n"
    "#   <address> <BLAKE3 of the server certificate, hex>\n"
    "#\n"
    "# A server whose fingerprint stops matching is refused. If you know why it\n"
    "# changed -- an operator regenerated it, say -- delete its line and reconnect.\n";
static_assert(kKnownHostsHeader.size() == 256);

/// A certificate fingerprint (see `orrvik_server::fingerprint_of`).
using orrvik_server::Fingerprint;

/// Two lower-case hex digits per byte, high nibble first, byte 0 first.
std::string to_hex(std::span<const std::uint8_t> bytes);

namespace trust_error {

/// The file or its folder could not be read, created or written; `code` is the operating
/// system's error (EILSEQ for a file that is not UTF-8), kept out of the text.
struct Unusable {
  std::filesystem::path path;
  std::error_code code;
  std::string message() const;
};

}  // namespace trust_error

struct TrustError : orrvik_core::ErrorOf<trust_error::Unusable> {
  using ErrorOf::ErrorOf;
};

/// The pinned fingerprints, by address text ("127.0.0.1:47811", "[::1]:47811").
struct TrustStore {
  std::filesystem::path path;                  // the file, as given to `load`
  std::map<std::string, Fingerprint> entries;  // ordered by the address's bytes

  /// The store of the file at `path`; an empty one when the file cannot be read (missing,
  /// no permission, not UTF-8). Never fails; each unreadable line logs WARN "skipping an
  /// unreadable known-hosts entry".
  [[nodiscard]] static TrustStore load(const std::filesystem::path& path);

  /// Writes the store, merged into what the file holds now: the file is read again, this
  /// store's entries replace or join its entries, and the result replaces the file
  /// through a temporary file and a rename, under a lock on the folder, so clients saving
  /// at once keep each other's pins and a crash never leaves half a file. Creates the
  /// folder (and its parents) when missing. The store's `entries` become the merged set.
  /// A file that exists but cannot be read is never replaced.
  /// Errors: `Unusable` with the folder (it cannot be created) or the file (it exists but
  /// cannot be read or is not UTF-8, or cannot be written).
  [[nodiscard]] std::expected<void, TrustError> save();

  /// The fingerprint pinned for `address`, if any (exact text).
  std::optional<Fingerprint> pinned(std::string_view address) const;
};

/// The entries of a known-hosts file's text (read as `TrustStore::load` reads it); with
/// `warn`, each unreadable line logs WARN "skipping an unreadable known-hosts entry".
std::map<std::string, Fingerprint> parse_known_hosts(std::string_view text, bool warn);
/// The file's text for `entries`: the header, then one line per entry in their order.
std::string known_hosts_text(const std::map<std::string, Fingerprint>& entries);

/// The 32 bytes of exactly 64 hex digits of either case; none otherwise.
std::optional<Fingerprint> parse_fingerprint(std::string_view hex);

}  // namespace client::trust
