// The identity module's errors: uuid parsing, public keys, signatures, randomness and
// the local key file.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "core/base/error.h"

namespace orrvik_core::identity {

/// The size of the identity key file: the raw Ed25519 seed.
inline constexpr std::uint64_t kKeyFileSize = 32;

namespace identity_error {
/// A text that is not the 64-digit hex form of a player uuid.
struct BadUuid {
  std::string text;  // the whole refused text
  std::string message() const;
};
/// Bytes that are not the encoding of a usable (decodable, not small-order) public key.
struct BadPublicKey {
  std::string message() const { return "malformed public key"; }
};
/// A signature that failed strict verification, whatever the reason.
struct VerificationFailed {
  std::string message() const { return "signature verification failed"; }
};
/// The operating system's secure random source failed.
struct Entropy {
  std::string message() const { return "could not obtain secure randomness"; }
};
/// The key file (or its folder) could not be read, created or written; the source is
/// the operating-system error.
struct KeyFile {
  std::string path;  // the key file's path as text
  std::string message() const;
};
/// The key file exists but is not exactly `kKeyFileSize` bytes.
struct KeyFileSize {
  std::string path;     // the key file's path as text
  std::uint64_t found;  // the file's length in bytes
  std::string message() const;
};
}  // namespace identity_error

struct IdentityError : ErrorOf<identity_error::BadUuid, identity_error::BadPublicKey,
                               identity_error::VerificationFailed, identity_error::Entropy,
                               identity_error::KeyFile, identity_error::KeyFileSize> {
  using ErrorOf::ErrorOf;
};

/// A `identity_error::KeyFile` error for `path` whose source is the operating-system error `code`.
[[nodiscard]] IdentityError key_file_error(std::string path, std::error_code code);

}  // namespace orrvik_core::identity
