// The renderer's shaders: GLSL 4.50 texts built into the program from shaders/*.glsl.
// Each file holds its entry points between `#ifdef <entry>` and `#endif`; an entry whose
// name starts with "vertex" or "vs_" or ends with "_vertex" is a vertex stage, one that
// starts with "fragment" or "fs_" or ends with "_fragment" a fragment stage.
#pragma once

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

/// Every shader, by file name ascending.
std::span<const ShaderSource> shader_sources();

/// The text of shader `name`; none when there is no such file.
std::optional<std::string_view> shader_source(std::string_view name);

/// A shader's entry points and their stages ("vertex" or "fragment"), in file order.
struct ShaderEntry {
  std::string name;
  std::string stage;
};
std::vector<ShaderEntry> shader_entries(std::string_view text);

}  // namespace client::render
