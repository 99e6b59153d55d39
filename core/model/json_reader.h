// The JSON reader of model files: one JSON value from a byte span, nesting at most 128
// deep, only whitespace after the value. Numbers keep their kind: a non-negative integer,
// a negative integer or a float. Included only by the sources that read model JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace orrvik_core::model {

/// Deepest nesting of arrays and objects a model's JSON may have.
inline constexpr std::size_t kMaxJsonDepth = 128;

/// Parses `text` as one JSON value. Errors: a description of the fault, with its line and
/// column where the parser knows them.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(
    std::span<const std::uint8_t> text);

}  // namespace orrvik_core::model
