#include "client/render/shaders.h"

#include <sstream>

namespace client::render {

std::optional<std::string_view> shader_source(std::string_view name) {
  for (const ShaderSource& source : shader_sources()) {
    if (source.name == name) return source.text;
  }
  return std::nullopt;
}

std::vector<ShaderEntry> shader_entries(std::string_view text) {
  std::vector<ShaderEntry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view kIfdef = "#ifdef ";
    if (!line.starts_with(kIfdef)) continue;
    std::string name = line.substr(kIfdef.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    if (name.starts_with("vertex") || name.starts_with("vs_") || name.ends_with("_vertex")) {
      out.push_back({name, "vertex"});
    } else if (name.starts_with("fragment") || name.starts_with("fs_") ||
               name.ends_with("_fragment")) {
      out.push_back({name, "fragment"});
    }
  }
  return out;
}

}  // namespace client::render
