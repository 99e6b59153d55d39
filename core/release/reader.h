// The strict JSON reader behind `Manifest::parse`: the manifest as an object or as an
// array of its field values, each artifact likewise, with the reader's own messages for
// every refusal. Validation of the values read is the caller's.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/release/manifest.h"

namespace orrvik_core::release {

/// Reads `text` into a manifest. Unknown keys are skipped with their values; optional
/// fields may be absent or null. Errors: the reader's message followed by
/// " at line {} column {}" (1-based line; column counts the bytes of that line read so
/// far): "duplicate field `{}`", "missing field `{}`", "invalid length {}, expected struct
/// Manifest with 10 elements" (or Artifact with 5), "invalid type: {}, expected {}",
/// "invalid value: {}, expected {}", "trailing characters", "recursion limit exceeded",
/// and the syntax errors of the JSON grammar.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view text);

}  // namespace orrvik_core::release
