// The pieces of a TOML document as the engine writes them: keys, strings and floats. The
// writers of settings files put lines together from these in their own order (the TOML
// library would sort every table).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orrvik_core::toml_writer {

/// A key as written: bare when it is made only of ASCII letters, digits, '_' and '-',
/// else a basic string. Errors: as `string`.
[[nodiscard]] std::expected<std::string, std::string> key(std::string_view name);

/// A basic string in double quotes, with quotes, backslashes and control characters
/// escaped. Errors: a text that is not UTF-8 (TOML holds only UTF-8), as a message.
[[nodiscard]] std::expected<std::string, std::string> string(std::string_view text);

/// A float in the shortest digits that read back as `v`, always in float form: "70.0",
/// "0.002", "1e16", "inf", "-inf", "nan".
std::string float_value(float v);

}  // namespace orrvik_core::toml_writer
