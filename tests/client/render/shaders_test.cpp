// Splicing `#include` lines into the built-in shaders: the included text framed by `#line`
// directives, and an `#error` line for every include that cannot be served.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/render/shaders.h"

namespace client::render {
namespace shaders_test {

// Feeds `splice_includes` small texts and compares the whole result, with `find` serving the
// includes from this map in place of the built-in shaders. The later tests turn to the embedded
// shaders themselves: they must arrive with their includes resolved, and `shader_entries` must
// list their entry points with the right stage. Those lists and counts follow the shader files, so
// adding or renaming an entry point there means changing them here.
const std::map<std::string, std::string, std::less<>> kFiles{
    {"sky.glsl", "float sky() { return 1.0; }\n"},
    {"bare.glsl", "float bare() { return 2.0; }"},  // no final newline
    {"nested.glsl", "float nested() { return 3.0; }\n#include \"sky.glsl\"\n"},
};

// The view points into `kFiles`, which is constant and outlives every test. The map's transparent
// `std::less<>` lets it be searched by a string_view without building a string.
std::optional<std::string_view> find(std::string_view name) {
  const auto at = kFiles.find(name);
  if (at == kFiles.end()) return std::nullopt;
  return at->second;
}

TEST(SpliceIncludes, ReplacesTheLineWithTheFileBetweenLineDirectives) {
  EXPECT_EQ(splice_includes("#version 450 core\n#include \"sky.glsl\"\nvoid main() {}\n", find),
            "#version 450 core\n"
            "#line 1 1\n"
            "float sky() { return 1.0; }\n"
            "#line 3 0\n"
            "void main() {}\n");
  // Blanks around the directive, a file without a final newline, the includes counted.
  EXPECT_EQ(splice_includes("  #include   \"bare.glsl\"  \r\nx\n#include \"sky.glsl\"", find),
            "#line 1 1\nfloat bare() { return 2.0; }\n#line 2 0\nx\n"
            "#line 1 2\nfloat sky() { return 1.0; }\n#line 4 0\n");
}

TEST(SpliceIncludes, TextWithoutIncludesIsUnchanged) {
  // A directive counts only as the first thing on its line, so the one behind the slashes stays as
  // it is.
  const std::string text = "#version 450 core\n// #include \"sky.glsl\" in a comment\n";
  EXPECT_EQ(splice_includes(text, find), text);
}

// The error line for `message` and the declaration that fails every compiler.
std::string failed(std::string_view message) {
  return "#error " + std::string(message) + "\nint include_failed[-1];\n";
}

TEST(SpliceIncludes, WhatCannotBeServedBecomesAnErrorLine) {
  const struct {
    std::string_view line;
    std::string spliced;
  } kCases[] = {
      {"#include \"clouds2.glsl\"", failed("unknown include clouds2.glsl")},
      {"#include \"a b\\\".glsl\"", failed("malformed include line")},
      {"#include \"\"", failed("malformed include line")},
      {"#include <sky.glsl>", failed("malformed include line")},
      {"#include \"sky.glsl\" trailing", failed("malformed include line")},
      {"#include \"../x y.glsl\"", failed("unknown include ..?x?y.glsl")},
      {"#include \"nested.glsl\"",
       "#line 1 1\nfloat nested() { return 3.0; }\n" +
           failed("nested.glsl includes a file but includes go one level deep") + "#line 2 0\n"},
  };
  // In the second case the quote after the backslash ends the name, and the text left over makes
  // the line malformed. Slashes and blanks in an unknown name are printed as `?`. The nested case
  // asks for `sky.glsl`, which `find` does know, so depth alone is what fails it.
  for (const auto& c : kCases) EXPECT_EQ(splice_includes(c.line, find), c.spliced) << c.line;
}

TEST(SpliceIncludes, BuiltInShadersComeSplicedAndTheIncludeItselfHasNoEntries) {
  const auto sky = shader_source("sky.glsl");
  ASSERT_TRUE(sky);
  EXPECT_TRUE(shader_entries(*sky).empty());
  for (const ShaderSource& source : shader_sources()) {
    // With the newline in front, only a directive at the start of a line matches, not a mention
    // inside a comment.
    EXPECT_EQ(source.text.find("\n#include"), std::string_view::npos) << source.name;
    EXPECT_EQ(source.text.find("\n#error"), std::string_view::npos) << source.name;
  }
  EXPECT_EQ(shader_sources().size(), embedded_shaders().size());
}


// Every entry point is found whatever its name: the chain's and the deck's full-screen
// fragment stages included, the upper-case switches left out.
TEST(ShaderEntries, EveryLowerCaseIfdefIsAnEntryAndItsNameGivesItsStage) {
  const auto listed = [](std::string_view file) {
    std::vector<std::string> out;
    // An unknown file gives an empty list, so the comparison fails instead of reading an empty
    // optional.
    for (const auto& e : shader_entries(shader_source(file).value_or(""))) {
      out.push_back(e.name + ":" + e.stage);
    }
    return out;
  };
  // Compared as a whole, so the order of the entries in the file counts here, unlike for the
  // clouds below.
  EXPECT_EQ(listed("post.glsl"),
            (std::vector<std::string>{"vertex_main:vertex", "fog_main:fragment",
                                      "threshold_main:fragment", "blur_main:fragment",
                                      "finish_main:fragment"}));
  const auto clouds = listed("clouds.glsl");
  for (const char* entry : {"vertex_main:vertex", "occupancy_vertex:vertex", "fragment_main:fragment",
                            "shadow_main:fragment", "occupancy_main:fragment",
                            "resolve_main:fragment"}) {
    EXPECT_NE(std::ranges::find(clouds, entry), clouds.end()) << entry;
  }
  // Together with the six names found above, a count of six leaves no room for a further entry.
  EXPECT_EQ(clouds.size(), 6u) << "CLOUD_OCCUPANCY and CLOUD_SKY_EXTRAS are switches";
  EXPECT_EQ(listed("world.glsl").size(), 10u);
}

}  // namespace shaders_test
}  // namespace client::render
