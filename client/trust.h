// What the client trusts of a server: for now the hex form of hashes and fingerprints.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace client::trust {

/// Two lower-case hex digits per byte, high nibble first, byte 0 first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace client::trust
