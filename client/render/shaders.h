// The renderer's shaders: GLSL 4.50 texts built into the program from shaders/*.glsl.
// Each file holds its entry points between `#ifdef <entry>` and `#endif`. Every `#ifdef` of a
// name with a lower-case letter is an entry (switches such as WORLD_CASCADES are upper case):
// one whose name starts with "vertex" or "vs_" or ends with "_vertex" is a vertex stage, any
// other a fragment stage ("fragment_main", "fog_main", "resolve_main").
//
// A file may include another built-in file with a line `#include "<file>"` (only in the file
// a module is made from: an included file includes nothing). The line is replaced by the
// file's text before anything compiles, so two shaders that need the same functions share
// one copy. An include that cannot be served becomes an `#error` line (and a declaration no
// compiler accepts), so compiling the shader fails with a log that names it.
// scripts/check_shader.sh splices the same way for the offline validator.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client::render {

struct ShaderSource {
  std::string_view name;  // the file's name, "hud.glsl"
  std::string_view text;
};

/// Every shader file as it is in shaders/, by file name ascending (generated).
std::span<const ShaderSource> embedded_shaders();

/// The text of built-in file `name` as it is in shaders/ (what an include splices in); none
/// when there is no such file.
std::optional<std::string_view> embedded_shader(std::string_view name);

/// Every shader, by file name ascending, with its includes spliced in.
std::span<const ShaderSource> shader_sources();

/// The text of shader `name` with its includes spliced in; none when there is no such file.
std::optional<std::string_view> shader_source(std::string_view name);

/// Finds the text of an included file by name; none when there is no such file.
using IncludeLookup = std::function<std::optional<std::string_view>(std::string_view)>;

/// `text` with every line `#include "<file>"` replaced by `#line 1 <k>` (k counting the
/// includes from 1), the file's text and `#line <next line> 0`, so compiler logs point into
/// the right file. A file `find` does not know, a malformed include line and an include
/// inside an included file become an `#error` line naming the fault and the line
/// `int include_failed[-1];`, which no compiler accepts.
std::string splice_includes(std::string_view text, const IncludeLookup& find);

/// A shader's entry points and their stages ("vertex" or "fragment"), in file order.
struct ShaderEntry {
  std::string name;
  std::string stage;
};
std::vector<ShaderEntry> shader_entries(std::string_view text);

}  // namespace client::render
