// The signed update manifest: one client release (version, protocol, signing key) and its
// archives per target. Read strictly from at most 64 KiB of JSON, checked against the
// key this build trusts (or its announced successor) and compared with the installed
// version. Every refusal is a sentence shown to the player.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core::release {

/// The longest manifest document read, in bytes.
inline constexpr std::size_t kMaxManifestBytes = 65536;
/// The only manifest format this build reads.
inline constexpr std::uint32_t kSchema = 1;
/// The most archives one manifest lists.
inline constexpr std::size_t kMaxArtifacts = 16;
/// The largest archive, in bytes (2^30).
inline constexpr std::uint64_t kMaxArtifactBytes = 1073741824;
/// The most addresses one archive can be fetched from.
inline constexpr std::size_t kMaxUrls = 4;
/// The deepest nesting of JSON arrays and objects read.
inline constexpr std::size_t kMaxDepth = 128;
/// Ed25519 public keys and detached signatures, in bytes.
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

namespace release_error {
/// The document is longer than `kMaxManifestBytes`.
struct TooLarge {
  std::uint64_t length;  // the document's length in bytes
  std::string message() const;
};
/// The JSON reader refused the document.
struct Unreadable {
  std::string reason;  // the reader's message, with " at line {} column {}" when known
  std::string message() const;
};
/// The signature is not 64 bytes or does not verify.
struct UntrustedSignature {
  std::string message() const { return "the manifest is not signed by a key this build trusts"; }
};
/// The manifest names a key that is neither trusted nor the announced successor.
struct UnexpectedKey {
  std::string message() const { return "the manifest was signed by an unexpected key"; }
};
/// A format this build does not read.
struct Schema {
  std::uint32_t schema;  // the document's `schema`
  std::string message() const;
};
/// A field outside its rule; the text is the validation message itself.
struct Invalid {
  std::string text;
  std::string message() const { return text; }
};
/// The offered version is not newer than the installed one.
struct NotNewer {
  std::string offered;    // the manifest's `version`, as written
  std::string installed;  // the installed version text, as given
  std::string message() const;
};
}  // namespace release_error

struct ReleaseError
    : ErrorOf<release_error::TooLarge, release_error::Unreadable, release_error::UntrustedSignature,
              release_error::UnexpectedKey, release_error::Schema, release_error::Invalid,
              release_error::NotNewer> {
  using ErrorOf::ErrorOf;
};

/// One archive of a release, for one target platform.
struct Artifact {
  std::string target;             // platform the archive is built for
  std::string name;               // plain file name: not empty, no "/", "\" or ".."
  std::uint64_t size = 0;         // length in bytes, 1 to `kMaxArtifactBytes`
  std::string hash;               // BLAKE3 of the archive, 64 hex digits
  std::vector<std::string> urls;  // 1 to `kMaxUrls` https addresses, tried in order
};

/// One release as announced by the update server. Field order is also the order of the
/// array form the reader accepts.
struct Manifest {
  std::uint32_t schema = 0;             // format number; `kSchema` only
  std::string channel;                  // release channel, carried without a rule
  std::string version;                  // three dotted numbers (see `parts`)
  std::optional<std::string> commit;    // source revision, carried without a rule
  std::string released;                 // release date text, carried without a rule
  std::uint32_t protocol = 0;           // protocol number, carried without a rule
  std::string key;                      // Ed25519 key that signed it, 64 hex digits
  std::optional<std::string> next_key;  // BLAKE3 of the successor key, 64 hex digits
  std::optional<std::string> notes;     // release notes, carried without a rule
  std::vector<Artifact> artifacts;      // at most `kMaxArtifacts`

  /// Reads and validates a document. Errors: TooLarge; Unreadable (any JSON refusal:
  /// syntax, trailing characters, duplicate or missing fields, wrong types or widths,
  /// wrong array lengths, nesting past `kMaxDepth`); Schema; Invalid (artifact count,
  /// version, key, next key, then each artifact's size, hash, URL count, URLs and name).
  [[nodiscard]] static std::expected<Manifest, ReleaseError> parse(std::string_view text);

  /// `parse`, then the signer: the manifest's `key` must be `trusted`, or the successor
  /// whose BLAKE3 the installation recorded as `next_key_hash` (64 hex digits, any case);
  /// then strict Ed25519 of `signature` over `text` exactly as received. `trusted` is
  /// already known to be a valid key. Errors: those of `parse`; UnexpectedKey (the key
  /// is not a curve point, or neither trusted nor the recorded successor);
  /// UntrustedSignature (not 64 bytes, or refused).
  [[nodiscard]] static std::expected<Manifest, ReleaseError> verify(
      std::string_view text, std::span<const std::uint8_t> signature,
      const std::array<std::uint8_t, kKeyBytes>& trusted,
      std::optional<std::string_view> next_key_hash);

  /// Nothing when `version` is newer than `installed`, or when `installed` is no version.
  /// Errors: NotNewer with both texts as written.
  [[nodiscard]] std::expected<void, ReleaseError> newer_than(std::string_view installed) const;
};

/// The (major, minor, patch) of a version text: exactly three "."-separated pieces, each
/// an optional single "+" and one or more digits worth at most 2^32 - 1. None otherwise.
std::optional<std::array<std::uint32_t, 3>> parts(std::string_view text);

/// The value of one hex digit (0-9, a-f, A-F), or -1.
int hex_digit(char c);

/// The N bytes written by exactly 2N hex digits, high digit first; none otherwise.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_to_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

/// Whether 32 bytes decode to a point of the Ed25519 curve (the compressed form). Small-
/// order points pass here; strict verification refuses them.
bool is_curve_point(const std::array<std::uint8_t, kKeyBytes>& key);

/// BLAKE3 (plain, 32 bytes) of `bytes` as 64 lower-case hex digits.
std::string blake3_hex(std::span<const std::uint8_t> bytes);

/// Whether `a` and `b` are the same text but for ASCII letter case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace orrvik_core::release
