// The server's identity towards clients: one self-signed certificate and its private
// key, kept as two PEM files so that the certificate (and its fingerprint, which clients
// pin on first use) survives restarts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/error.h"

namespace orrvik_server {

/// The certificate file in the certificate directory.
inline constexpr std::string_view kCertFileName = "server-cert.pem";
/// The key file in the certificate directory (mode 0600).
inline constexpr std::string_view kKeyFileName = "server-key.pem";
/// The one DNS name of the generated certificate: the name clients ask for in TLS.
inline constexpr std::string_view kServerName = "orrvik-server";
/// What a fingerprint hashes before the certificate's bytes.
inline constexpr std::string_view kFingerprintLabel = "orrvik:server-cert:v1";

namespace cert_error {

/// A file or directory could not be read, created or written; the source is the
/// operating-system error.
struct Io {
  std::string path;      // the file or directory, as displayed
  std::error_code code;  // the operating-system error
  std::string message() const;
};
/// The certificate or key could not be generated; the source is the library's error.
struct Generate {
  std::string message() const { return "could not generate a server certificate"; }
};
/// A stored file holds no block of the label it needs, or a key that does not parse.
struct Unreadable {
  std::string path;    // the PEM file, as displayed
  std::string reason;  // "no CERTIFICATE block found", "no PRIVATE KEY block found", or
                       // "the private key does not parse: {library's text}"
  std::string message() const;
};
/// Only one file of the pair exists. A new pair would change the fingerprint every client
/// pinned, so none is made without the operator's say.
struct HalfPair {
  std::string present;  // the file that exists, as displayed
  std::string missing;  // the one that does not
  std::string message() const;
};

}  // namespace cert_error

struct CertError : orrvik_core::ErrorOf<cert_error::Io, cert_error::Generate,
                                        cert_error::Unreadable, cert_error::HalfPair> {
  using ErrorOf::ErrorOf;
};

/// 32 bytes that identify a certificate: see `fingerprint_of`.
using Fingerprint = std::array<std::uint8_t, 32>;

/// The engine's certificate, read-only once built.
struct ServerCert {
  std::vector<std::vector<std::uint8_t>> cert_chain;  // exactly one DER certificate
  std::vector<std::uint8_t> key;                      // the private key, PKCS#8 DER
  Fingerprint fingerprint{};                          // `fingerprint_of(cert_chain[0])`

  /// Loads the pair in `directory` when both files exist; when neither does, creates the
  /// directory, generates a new pair and writes it. A lone file is refused (`HalfPair`):
  /// the operator decides whether the identity clients pinned may change. The key is
  /// parsed when loading, so a bad one names its file; the certificate's DER is not.
  ///
  /// Writing is crash-safe: each file goes to a temporary file in the directory (the
  /// key's created with mode 0600 before any byte of it is written) and is synced; then
  /// the key and then the certificate are renamed into place (the key taken back when the
  /// certificate cannot be), so a crash or a full disk never leaves a mismatched or
  /// truncated pair, at worst, after a crash between the two renames, a lone key.
  ///
  /// Errors: `Io` with the path that failed (the directory, either file; a file that is
  /// not UTF-8 text counts); `Generate`; `Unreadable` with "no CERTIFICATE block found",
  /// "no PRIVATE KEY block found" or a key that does not parse; `HalfPair`.
  [[nodiscard]] static std::expected<ServerCert, CertError> load_or_create(
      const std::filesystem::path& directory);

  /// The fingerprint as 64 lower-case hex digits, first byte first.
  std::string fingerprint_hex() const;
};

/// BLAKE3 (plain, 32 bytes) over `kFingerprintLabel` immediately followed by the DER bytes.
/// The client pins servers by this same function.
Fingerprint fingerprint_of(std::span<const std::uint8_t> der);

/// The decoded bytes of the first PEM block labelled `label` ("-----BEGIN <label>-----"
/// up to the next "-----END <label>-----"): white space anywhere in the body is ignored,
/// standard base64 is decoded up to the first "=" (what follows it is ignored, as are
/// bits left over), and an empty body gives no bytes. None when the begin or end line is
/// missing or the body holds a character outside the alphabet before any "=".
std::optional<std::vector<std::uint8_t>> pem_to_der(std::string_view pem, std::string_view label);

}  // namespace orrvik_server
