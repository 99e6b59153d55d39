// The chunk scan counts the jumps Lua's parser will match, as its lexer reads the text.
#include "core/script/chunk_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace orrvik_core::script::chunk_scan {
namespace {

struct Case {
  const char* text;
  std::size_t labels, gotos, breaks, longest_name;
};

TEST(ChunkScan, CountsLabelsAndJumpsButNotWhatStringsAndCommentsHold) {
  const Case cases[] = {
      {"goto done ::done::", 1, 1, 0, 4},
      {":: spaced ::  goto\tspaced", 1, 1, 0, 6},
      {"while true do break end", 0, 0, 1, 0},
      {"local s = 'goto x ::y::' .. \"::z:: break\"", 0, 0, 0, 0},
      {"local s = [==[ goto x ]] ::y:: ]==] goto z", 0, 1, 0, 1},
      {"-- goto x ::y::\ngoto z", 0, 1, 0, 1},
      {"--[[ goto x\n::y:: ]] ::z::", 1, 0, 0, 1},
      {"local s = 'it\\'s goto' goto a", 0, 1, 0, 1},
      {"local gotox, breaker = 1, 2 t.goto_ = 3", 0, 0, 0, 0},
      {"x = 0x1e goto b", 0, 1, 0, 1},
      {"local t = {a::b}", 1, 0, 0, 1},  // a label as far as the scan sees; the parser refuses it
      {"'unclosed goto", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Shape shape = scan(c.text);
    EXPECT_EQ(shape.labels, c.labels);
    EXPECT_EQ(shape.gotos, c.gotos);
    EXPECT_EQ(shape.breaks, c.breaks);
    EXPECT_EQ(shape.longest_name, c.longest_name);
  }
}

TEST(ChunkScan, WorkIsTheBytesAndEveryLabelAgainstEveryJump) {
  EXPECT_EQ(compile_work(4000, Shape{}, 4), 1000u);
  // 10 labels, each matched against 10 labels, 20 gotos and 10 breaks: 400 matches.
  EXPECT_EQ(compile_work(0, Shape{10, 20, 10, 8}, 4), 400u / kMatchesPerInstruction);
  // A name past 40 bytes is compared byte by byte.
  EXPECT_EQ(compile_work(0, Shape{10, 20, 10, 160}, 4), 4400u / kMatchesPerInstruction);
  EXPECT_EQ(compile_work(0, Shape{SIZE_MAX / 2, SIZE_MAX / 2, 0, 0}, 4), UINT64_MAX);
}

}  // namespace
}  // namespace orrvik_core::script::chunk_scan
