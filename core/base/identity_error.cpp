/*
 * Formats the messages of the identity errors that carry data, and wraps a system error code as
 * the source of a key file error.
 */
#include "core/base/identity_error.h"

#include <utility>

#include <fmt/format.h>

namespace orrvik_core::identity {

std::string identity_error::BadUuid::message() const {
  return fmt::format("`{}` is not a valid player UUID (expected 64 hex characters)", text);
}

std::string identity_error::KeyFile::message() const {
  return fmt::format("could not access the identity key file at `{}`", path);
}

std::string identity_error::KeyFileSize::message() const {
  // A 31-byte file reads "is 31 bytes, expected 32".
  return fmt::format("identity key file at `{}` is {} bytes, expected {}", path, found,
                     kKeyFileSize);
}

IdentityError key_file_error(std::string path, std::error_code code) {
  // Only the code's message text goes into the source, not its number or category.
  return IdentityError(identity_error::KeyFile{std::move(path)},
                       make_source(TextError(code.message())));
}

}  // namespace orrvik_core::identity
