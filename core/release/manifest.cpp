/*
 * Turns the text of an update manifest into a checked `Manifest`, decides whether its signer is
 * accepted, and tells whether it offers a later version. `parse` bounds the length, hands the text
 * to `read_manifest` and then tests the field values the reader takes as they come. `verify` runs
 * `parse` first and relies on its result, then settles the key before it tests the signature.
 * `newer_than` is a separate step that neither of them calls, so a caller who needs the version
 * ordering must ask for it.
 */
#include "core/release/manifest.h"

#include <sodium.h>
#include <charconv>

#include <fmt/format.h>

#include "core/base/hash.h"
#include "core/release/reader.h"

namespace orrvik_core::release {

namespace release_error {

std::string TooLarge::message() const {
  return fmt::format("the manifest is {} bytes, over the {}-byte limit", length, kMaxManifestBytes);
}
std::string Unreadable::message() const {
  return fmt::format("the manifest could not be read: {}", reason);
}
std::string Schema::message() const {
  return fmt::format("the manifest is schema {}, and this build reads {}", schema, kSchema);
}
std::string NotNewer::message() const {
  return fmt::format("the manifest offers {}, which is not newer than the installed {}", offered,
                     installed);
}

}  // namespace release_error

namespace {

/// libsodium must be set up once before use; the result never changes afterwards.
bool sodium_ready() {
  // `sodium_init` returns 1 when the library was already set up, so only a negative result counts
  // as failure. The static keeps a failure too: it is not tried again while the process runs.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

ReleaseError invalid(std::string text) {
  return release_error::Invalid{std::move(text)};
}

/// Why an artifact breaks its rules, in the order they are tested; none when it keeps them.
std::optional<std::string> artifact_fault(const Artifact& artifact) {
  // The size tested is the one the manifest declares; no archive is opened here.
  if (artifact.size > kMaxArtifactBytes) {
    return fmt::format("`{}` is {} bytes, over the {}-byte limit", artifact.name, artifact.size,
                       kMaxArtifactBytes);
  }
  if (artifact.size == 0) return fmt::format("`{}` is empty", artifact.name);
  // The decoded bytes are dropped and the text stays as written, so `hash` may hold upper-case
  // digits.
  if (!hex_to_array<32>(artifact.hash))
    return fmt::format("`{}` has no BLAKE3 hash", artifact.name);
  if (artifact.urls.empty() || artifact.urls.size() > kMaxUrls) {
    return fmt::format("`{}` names {} places to fetch it from; 1 to {} are allowed", artifact.name,
                       artifact.urls.size(), kMaxUrls);
  }
  for (const auto& url : artifact.urls) {
    if (!url.starts_with("https://")) return fmt::format("`{}` is not an https URL", url);
  }
  const std::string_view name = artifact.name;
  // Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
  if (name.empty() || name.find('/') != name.npos || name.find('\\') != name.npos ||
      name.find("..") != name.npos) {
    return fmt::format("`{}` is not a plain file name", name);
  }
  return std::nullopt;
}

}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint32_t, 3>> parts(std::string_view text) {
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == out.size();
    // Exactly three pieces: a dot after each of the first two, none after the third.
    if (last != (dot == text.npos)) return std::nullopt;
    // On the last round `dot` is `npos`, and `substr` then takes all that is left. "1.20.3" gives
    // "1", then "20", then "3".
    std::string_view piece = text.substr(0, dot);
    text.remove_prefix(last ? text.size() : dot + 1);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (const char c : piece) {
      // A suffix such as the one in "1.2.3-beta" ends here, as does a second plus sign. Leading
      // zeros pass, so "01" reads as 1.
      if (c < '0' || c > '9') return std::nullopt;
    }
    // `from_chars` reports a value that does not fit instead of wrapping it, so 4294967296 is
    // refused.
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  return out;
}

bool is_curve_point(const std::array<std::uint8_t, kKeyBytes>& key) {
  // libsodium has no bare decompression; its point addition decodes both operands and
  // fails exactly when one is not on the curve, with no subgroup or order test.
  std::array<std::uint8_t, kKeyBytes> sum{};
  // The sum itself is not used. If libsodium could not be set up this is false, and `verify` then
  // reports `UnexpectedKey`.
  return sodium_ready() && crypto_core_ed25519_add(sum.data(), key.data(), key.data()) == 0;
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  const auto hash = identity::labelled_hash({}, bytes);
  std::string out;
  out.reserve(2 * hash.size());
  // The zero padding keeps two digits per byte: 10 becomes "0a". Without it the text could come
  // out shorter than 64 digits and never match a recorded hash.
  for (const std::uint8_t b : hash) out += fmt::format("{:02x}", b);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Upper and lower case lie 32 apart in ASCII ('A' is 65, 'a' is 97). Bytes outside A to Z are
    // compared unchanged, whatever the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<Manifest, ReleaseError> Manifest::parse(std::string_view text) {
  // Tested before reading, so an overlong document costs no JSON work.
  if (text.size() > kMaxManifestBytes) return std::unexpected(release_error::TooLarge{text.size()});
  auto read = read_manifest(text);
  if (!read) return std::unexpected(release_error::Unreadable{std::move(read.error())});
  Manifest manifest = std::move(*read);
  if (manifest.schema != kSchema) return std::unexpected(release_error::Schema{manifest.schema});
  if (manifest.artifacts.size() > kMaxArtifacts) {
    return std::unexpected(invalid(fmt::format("the manifest lists {} builds, over the limit of {}",
                                               manifest.artifacts.size(), kMaxArtifacts)));
  }
  if (!parts(manifest.version)) {
    return std::unexpected(invalid(fmt::format("`{}` is not a version", manifest.version)));
  }
  // `verify` dereferences the same conversion without a test, so this check must stay.
  if (!hex_to_array<kKeyBytes>(manifest.key)) {
    return std::unexpected(invalid("the signing key is not 32 hex bytes"));
  }
  if (manifest.next_key && !hex_to_array<32>(*manifest.next_key)) {
    return std::unexpected(invalid("the next key's hash is not 32 hex bytes"));
  }
  for (const auto& artifact : manifest.artifacts) {
    if (auto fault = artifact_fault(artifact)) return std::unexpected(invalid(std::move(*fault)));
  }
  return manifest;
}

std::expected<Manifest, ReleaseError> Manifest::verify(
    std::string_view text, std::span<const std::uint8_t> signature,
    const std::array<std::uint8_t, kKeyBytes>& trusted,
    std::optional<std::string_view> next_key_hash) {
  Manifest manifest = ORRVIK_TRY(parse(text));
  // Cannot be empty here, because `parse` has refused any key that does not convert.
  const auto key = *hex_to_array<kKeyBytes>(manifest.key);
  if (!is_curve_point(key)) return std::unexpected(release_error::UnexpectedKey{});
  // The manifest's own `next_key` plays no part in this choice: the hash comes from the caller, so
  // a manifest cannot name itself as successor. Without a recorded hash only `trusted` passes.
  if (key != trusted) {
    // Only the successor the installation recorded may stand in for the trusted key.
    if (!next_key_hash || !equal_ignoring_case(blake3_hex(key), *next_key_hash)) {
      return std::unexpected(release_error::UnexpectedKey{});
    }
  }
  // libsodium takes the signature as a bare pointer and reads 64 bytes from it, so the length must
  // be settled before the call.
  if (signature.size() != kSignatureBytes || !sodium_ready()) {
    return std::unexpected(release_error::UntrustedSignature{});
  }
  // libsodium's verification refuses small-order R and keys and a non-canonical S.
  if (crypto_sign_verify_detached(signature.data(),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  key.data()) != 0) {
    return std::unexpected(release_error::UntrustedSignature{});
  }
  return manifest;
}

std::expected<void, ReleaseError> Manifest::newer_than(std::string_view installed) const {
  const auto offered = parts(version);
  // A manifest from `parse` has a valid version; this covers one whose fields were filled in
  // another way.
  if (!offered) return std::unexpected(release_error::NotNewer{version, std::string(installed)});
  const auto current = parts(installed);
  // Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.5, which a
  // comparison of the texts would deny. Equal versions are refused.
  if (!current || *offered > *current) return {};
  return std::unexpected(release_error::NotNewer{version, std::string(installed)});
}

}  // namespace orrvik_core::release
