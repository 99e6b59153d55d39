/*
 * Words the identity errors and wraps an operating system failure on the key file in an
 * `IdentityError`.
 */
#include "core/identity/error.h"

#include <utility>

namespace orrvik_core::identity {

std::string identity_error::BadUuid::message() const {
  return "`" + text + "` is not a valid player UUID (expected 64 hex characters)";
}

std::string identity_error::KeyFile::message() const {
  return "could not access the identity key file at `" + path + "`";
}

std::string identity_error::KeyFileSize::message() const {
  return "identity key file at `" + path + "` is " + std::to_string(found) + " bytes, expected " +
         std::to_string(kKeyFileSize);
}

// The `KeyFile` message names only the path; the system's reason travels as the error's source.
IdentityError key_file_error(std::string path, std::error_code code) {
  return IdentityError(identity_error::KeyFile{std::move(path)},
                       make_source(TextError(code.message())));
}

}  // namespace orrvik_core::identity
