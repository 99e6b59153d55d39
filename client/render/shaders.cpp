#include "client/render/shaders.h"

#include <algorithm>

#include <sstream>

namespace client::render {

namespace {

constexpr std::string_view kInclude = "#include";

// `line` without leading blanks, when it is a preprocessor include.
std::optional<std::string_view> include_directive(std::string_view line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  if (!line.starts_with(kInclude)) return std::nullopt;
  return line;
}

// The file an include directive names: `#include "<file>"` and nothing after but blanks.
std::optional<std::string_view> included_name(std::string_view directive) {
  directive.remove_prefix(kInclude.size());
  const auto open = directive.find_first_not_of(" \t");
  if (open == std::string_view::npos || directive[open] != '"') return std::nullopt;
  const auto close = directive.find('"', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  if (directive.find_first_not_of(" \t\r", close + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return directive.substr(open + 1, close - open - 1);
}

// A name fit for an `#error` line: the validator and the drivers take only GLSL's characters.
std::string printable(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    out.push_back(plain ? c : '?');
  }
  return out;
}

// Calls `each` with every line of `text`, without its newline.
template <class Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The spliced texts, made once from the embedded ones.
struct Spliced {
  std::vector<std::string> texts;
  std::vector<ShaderSource> sources;

  Spliced() {
    const auto raw = embedded_shaders();
    texts.reserve(raw.size());
    for (const ShaderSource& source : raw)
      texts.push_back(splice_includes(source.text, embedded_shader));
    for (std::size_t i = 0; i < raw.size(); ++i) sources.push_back({raw[i].name, texts[i]});
  }
};

}  // namespace

std::optional<std::string_view> embedded_shader(std::string_view name) {
  for (const ShaderSource& source : embedded_shaders()) {
    if (source.name == name) return source.text;
  }
  return std::nullopt;
}

namespace {

// An include that cannot be served: the `#error` line names it, and the declaration after it
// fails the compile even where a driver passes over the `#error` (Mesa does when its shader
// cache already holds the text with the line preprocessed away).
void fail(std::string& out, std::string_view message) {
  out += "#error ";
  out += message;
  out += "\nint include_failed[-1];\n";
}

}  // namespace

std::string splice_includes(std::string_view text, const IncludeLookup& find) {
  std::string out;
  out.reserve(text.size());
  std::size_t line_number = 0;
  std::size_t includes = 0;
  for_each_line(text, [&](std::string_view line) {
    ++line_number;
    const auto directive = include_directive(line);
    if (!directive) {
      out.append(line).push_back('\n');
      return;
    }
    const auto name = included_name(*directive);
    if (!name) {
      fail(out, "malformed include line");
      return;
    }
    const auto included = find(*name);
    if (!included) {
      fail(out, "unknown include " + printable(*name));
      return;
    }
    out += "#line 1 " + std::to_string(++includes) + "\n";
    for_each_line(*included, [&](std::string_view inner) {
      if (include_directive(inner)) {
        fail(out, printable(*name) + " includes a file but includes go one level deep");
        return;
      }
      out.append(inner).push_back('\n');
    });
    out += "#line " + std::to_string(line_number + 1) + " 0\n";
  });
  return out;
}

std::span<const ShaderSource> shader_sources() {
  static const Spliced spliced;
  return spliced.sources;
}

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
    // Switches are upper case; every other name is an entry, none left out by its name.
    if (std::ranges::none_of(name, [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    const bool vertex =
        name.starts_with("vertex") || name.starts_with("vs_") || name.ends_with("_vertex");
    out.push_back({name, vertex ? "vertex" : "fragment"});
  }
  return out;
}

}  // namespace client::render
