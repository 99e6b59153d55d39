// The step-counted pattern functions against Lua's own: the same calls run in a state with
// the stock `string` library and in one with ours, and every answer and every error text
// must be the same. Then the hostile patterns through a loaded mod beside a witness.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/script/lua_bind.h"
#include "core/script/string_patterns.h"
#include "tests/core/script/compared_state.h"
#include "tests/core/script/mod_fixture.h"

namespace orrvik_core::script {
namespace {

// Lua code shared by both states: `probe(s, p)` runs every pattern function on (s, p)
// in several forms and writes all that comes back, errors included, as one line (`ser`).
constexpr const char* kHarness = R"lua(
local function try(f, ...) return ser(pcall(f, ...)) end
local function all(s, p, init)
  local r = {}
  for a, b, c in string.gmatch(s, p, init) do
    r[#r + 1] = ser(a, b, c)
    if #r > 100 then break end
  end
  return table.concat(r, ";")
end
function probe(s, p)
  return table.concat({
    try(string.find, s, p), try(string.find, s, p, 2), try(string.find, s, p, -2),
    try(string.find, s, p, 1, true), try(string.match, s, p), try(string.match, s, p, 3),
    try(all, s, p), try(all, s, p, 2), try(string.gsub, s, p, "<%0>"),
    try(string.gsub, s, p, "[%1]"), try(string.gsub, s, p, ser), try(string.gsub, s, p, "-", 2),
  }, " ")
end
)lua";

void install_patterns(lua_State* L) {
  EXPECT_TRUE(string_patterns::install(L));
}

class StringPatternsTest : public ::testing::Test {
 protected:
  testing::ComparedState stock_{kHarness, nullptr};
  testing::ComparedState ours_{kHarness, install_patterns};
};

TEST_F(StringPatternsTest, EveryPatternFeatureAnswersAsLuasOwn) {
  const std::string nul("a\0b", 3);
  const std::vector<std::pair<std::string, std::string>> cases = {
      // plain text, empty subject and pattern, the specials that make a pattern
      {"hello world", "o w"},
      {"hello", ""},
      {"", ""},
      {"", "a*"},
      {"abc", "a.c"},
      {nul, std::string("\0", 1)},
      {nul, std::string("%z", 2)},
      {nul, "."},
      {"a]b", "]"},
      {"x^y", "^"},
      {"x^y", "x^"},
      {"a+b", "a+b"},
      {"a+b", "a%+b"},
      // classes and their complements
      {"Ab1 _\t\n!~\x7f\xe9", "%a+"},
      {"Ab1 _\t\n!~\x7f\xe9", "%A+"},
      {"a1\x01\x7f", "%c"},
      {"x12y", "%d+"},
      {"x12y", "%D+"},
      {"a b!", "%g+"},
      {"aBc", "%l+"},
      {"aBc", "%u"},
      {"a,b.c", "%p"},
      {"a,b.c", "%P+"},
      {"a \t\r\nb", "%s+"},
      {"a \t\nb", "%S+"},
      {"a_1 b", "%w+"},
      {"a_1 b", "%W"},
      {"0xfFg", "%x+"},
      {"0xfFg", "%X"},
      {"a%b", "%%"},
      {"a.b", "%."},
      {"zz", "%z"},
      {"a(b", "%("},
      // sets: ranges, classes, negation, ']' first, '-' at the ends, escapes
      {"hello-World_9", "[a-z]+"},
      {"hello-World_9", "[^a-z]+"},
      {"a]b", "[]]"},
      {"a]b", "[^]]+"},
      {"a-b", "[-]"},
      {"a-b", "[a-]+"},
      {"x1_y", "[%d_]+"},
      {"x1_y", "[^%d_]"},
      {"a^b", "[%^]"},
      {"a^b", "[b^]"},
      {"a%b", "[%%]"},
      {"A-Z", "[A%-Z]+"},
      {"\xe0\xff", "[\xe0-\xff]+"},
      {"abc", "[c-a]"},
      {"b", "[a-]"},
      // quantifiers and anchors
      {"aaab", "a*"},
      {"aaab", "a+"},
      {"aaab", "a-b"},
      {"aaab", "a?a?b"},
      {"b", "a?b"},
      {"aaab", "^a"},
      {"baaa", "^a"},
      {"aaab", "b$"},
      {"aaab", "a$"},
      {"a$b", "a$b"},
      {"aaa", "^a*$"},
      {"aaa", "$"},
      {"aaa", "^"},
      {"aaa", "^$"},
      {"", "^$"},
      {"<a><b>", "<.->"},
      {"<a><b>", "<.*>"},
      {"abc", ".-"},
      {"abc", "x*"},
      {"abc", "x-"},
      {"one two  three", "%a*"},
      {"one two", "()"},
      {"abc", "a*?"},
      {"a?", "a?%?"},
      // captures: nested, positions, empty, back-references
      {"key = value", "(%w+)%s*=%s*(%w+)"},
      {"hello", "(h)(e)(l)(l)(o)"},
      {"hello", "((h)(e))"},
      {"hello", "()ll()"},
      {"hello", "(l*)"},
      {"abcabc", "(abc)%1"},
      {"abab", "(a)(b)%1%2"},
      {"aa", "()a%1"},
      {"xyyx", "(.)(.)%2%1"},
      {"the the cat", "(%a+) %1"},
      {"abc", "(a(b(c)))"},
      {"abc", "(a)()(b)()"},
      // %b and %f
      {"f(a(b)c) (d)", "%b()"},
      {"((()", "%b()"},
      {"x", "%bxy"},
      {"[[]]", "%b[]"},
      {"aXbXc", "%bXX"},
      {"THE (quick) fox", "%f[%a]%a+"},
      {"THE (quick) fox", "%f[%A]"},
      {"hello", "%f[%l]"},
      {"hello", "%f[%z]"},
      {"hello", "%f[^%z]"},
      {"a.b", "%f[.]"},
      {"", "%f[%z]"},
      {"ab", "%f[^a]"},
      // malformed patterns, found only when the search reaches them
      {"abc", "%"},
      {"abc", "x%"},
      {"xbc", "x%"},
      {"abc", "[a"},
      {"abc", "[]"},
      {"abc", "[^]"},
      {"abc", "[a%"},
      {"abc", "[%a"},
      {"abc", "%f"},
      {"abc", "%fa"},
      {"abc", "%f[a"},
      {"abc", "%b"},
      {"abc", "%ba"},
      {"abc", "a)"},
      {"abc", ")"},
      {"abc", "(a"},
      {"abc", "(()"},
      {"abc", "%1"},
      {"abc", "(a)%2"},
      {"abc", "(a%1)"},
      {"abc", "%0"},
      {"aab", "(a)%9"},
      {"abc", "x("},
      {"abc", "b)"},
  };
  for (const auto& [subject, pattern] : cases)
    EXPECT_EQ(ours_.call("probe", subject, pattern), stock_.call("probe", subject, pattern))
        << "subject \"" << subject << "\", pattern \"" << pattern << "\"";
}

TEST_F(StringPatternsTest, ArgumentsReplacementsAndIterationAnswerAsLuasOwn) {
  const char* bodies[] = {
      // find: init before, inside, after and far outside the subject; plain text
      "return ('hello'):find('l', 0)",
      "return ('hello'):find('l', -1)",
      "return ('hello'):find('l', -100)",
      "return ('hello'):find('', 6)",
      "return ('hello'):find('', 7)",
      "return ('hello'):find('l', math.maxinteger)",
      "return ('hello'):find('l', math.mininteger)",
      "return ('a.b'):find('.', 1, true)",
      "return ('a.b'):find('.', 2, 1)",
      "return ('a%b'):find('%', 1, true)",
      "return ('hello'):find('lo', 4, false)",
      "return ('aaaab'):find('aab', 1, true)",
      "return string.find(12345, 3)",
      "return string.find('x', 1.0)",
      "return string.match('hello', '(l)(l)', -3)",
      "return string.match('hello', '.', 10)",
      // argument errors name the function
      "return string.find()",
      "return string.find('a')",
      "return string.find('a', {})",
      "return string.find('a', 'a', 'x')",
      "return string.match(nil, 'a')",
      "return string.gmatch('a')",
      "return string.gsub('a', 'a')",
      "return string.gsub('a', 'a', true)",
      "return string.gsub('a', 'a', 'b', 'x')",
      "return string.gsub('a', 'a', 'b', 1.5)",
      // gsub: string replacements with %0-%9, %%, positions, bad escapes
      "return ('hello world'):gsub('o', '0')",
      "return ('hello'):gsub('', '-')",
      "return ('hello world'):gsub('(%w+)', '<%1>')",
      "return ('abc'):gsub('%w', '%0%0')",
      "return ('abc'):gsub('%w', '%%')",
      "return ('abc'):gsub('%w', '%1')",
      "return ('abc'):gsub('(a)(b)', '%2%1')",
      "return ('abc'):gsub('()b', '%1')",
      "return ('abc'):gsub('b', '%2')",
      "return ('abc'):gsub('(b)', '%2')",
      "return ('abc'):gsub('b', '%x')",
      "return ('abc'):gsub('b', 'x%')",
      "return ('abc'):gsub('b', 7)",
      "return ('abc'):gsub('b', 1.5)",
      "return ('abc'):gsub('(b', 'x')",
      "return ('a\\0b'):gsub('%z', '.')",
      // gsub: tables and functions; false/nil keep the match, others are refused
      "return ('$a $b $c'):gsub('%$(%w+)', {a = 'A', b = false})",
      "return ('abc'):gsub('%w', {a = 1, b = 2.5})",
      "return ('abc'):gsub('%w', {a = {}})",
      "return ('abc'):gsub('(%w)()', {})",
      "return ('abc'):gsub('%w', setmetatable({}, {__index = function(_, k) return k:upper() "
      "end}))",
      "return ('abc'):gsub('(%w)(%w)', function(a, b) return b .. a end)",
      "return ('abc'):gsub('%w', function() end)",
      "return ('abc'):gsub('%w', function() return true end)",
      "return ('abc'):gsub('%w', function() return print end)",
      "return ('abc'):gsub('()', function(p) return p end)",
      "return ('abc'):gsub('%w', function(c) error('in repl ' .. c) end)",
      "return ('abc'):gsub('%w', function() return nil, 'x' end)",
      // gsub: counts, anchors, empty matches next to others
      "return ('aaa'):gsub('a', 'b', 2)",
      "return ('aaa'):gsub('a', 'b', 0)",
      "return ('aaa'):gsub('a', 'b', -1)",
      "return ('aaa'):gsub('^a', 'b')",
      "return ('aaa'):gsub('^', 'b')",
      "return ('abc'):gsub('$', '!')",
      "return ('abc'):gsub('x*', '-')",
      "return ('abc'):gsub('b*', '-')",
      "return ('a,,b,'):gsub(',*', '|')",
      "return ('hello world'):gsub('%w*', '[%0]')",
      "return ('abc'):gsub('.-', '-')",
      "return (''):gsub('', 'x')",
      "return (''):gsub('a', 'x')",
      "return ('abc'):gsub('%f[%w]', '^')",
      "return ('abc'):gsub('x', '%', 0)",
      // gmatch: init (also negative and past the end), anchors as characters, empty matches
      "local r = {} for w in ('one two three'):gmatch('%a+') do r[#r+1] = w end return "
      "table.concat(r, ',')",
      "local r = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do r[#r+1] = k .. v end return "
      "table.concat(r, ',')",
      "local r = {} for w in ('one two three'):gmatch('%a+', 5) do r[#r+1] = w end return "
      "table.concat(r, ',')",
      "local r = {} for w in ('one two three'):gmatch('%a+', -5) do r[#r+1] = w end return "
      "table.concat(r, ',')",
      "local r = {} for w in ('one'):gmatch('.', 10) do r[#r+1] = w end return #r",
      "local r = {} for w in ('one'):gmatch('', 4) do r[#r+1] = w end return #r",
      "local r = {} for w in ('^a^a'):gmatch('^a') do r[#r+1] = w end return #r",
      "local r = {} for p in ('abc'):gmatch('()') do r[#r+1] = p end return table.concat(r, ',')",
      "local r = {} for w in ('abc'):gmatch('x*') do r[#r+1] = '[' .. w .. ']' end return "
      "table.concat(r)",
      "local r = {} for w in ('a,,b'):gmatch('[^,]*') do r[#r+1] = '[' .. w .. ']' end return "
      "table.concat(r)",
      "local it = ('ab'):gmatch('.') return it(), it(), it(), it()",
      "local it = ('ab'):gmatch('(') return pcall(it)",
      "local it = ('ab'):gmatch('%') return it()",
      // capture limits and depth
      "return ('a'):find(string.rep('(', 32) .. 'a' .. string.rep(')', 32))",
      "return ('a'):find(string.rep('(', 33) .. 'a' .. string.rep(')', 33))",
      "return select('#', ('a'):match(string.rep('()', 32)))",
      "return ('a'):match(string.rep('()', 33))",
      "return ('aaa'):find(string.rep('a?', 190))",
      "return ('aaa'):find(string.rep('a?', 198))",
      "return ('aaa'):find(string.rep('a?', 199))",
      "return ('aaa'):find(string.rep('a?', 200))",
      "return ('aaa'):find(string.rep('a?', 201))",
      "return (string.rep('a', 300)):find(string.rep('a?', 300))",
      "return (string.rep('(', 300)):find(string.rep('%(', 250))",
      "return (string.rep('a', 180)):match(string.rep('(', 31) .. 'a*' .. string.rep(')', 31))",
      // method calls go through the string metatable to the same functions
      "return ('x'):find('x') == string.find('x', 'x'), getmetatable('').__index.gsub == "
      "string.gsub",
  };
  for (const char* body : bodies) EXPECT_EQ(ours_.run(body), stock_.run(body)) << body;
}

TEST_F(StringPatternsTest, BalancesAndFrontiersAtTheEdgesAnswerAsLuasOwn) {
  // Balances that open at the end, close nothing, nest deep or use one character for both
  // sides; frontiers at the start and end of the subject and around NUL bytes.
  const std::string deep = std::string(500, '(') + std::string(500, ')');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {deep, "%b()"},
      {deep + ")", "%b()$"},
      {"(", "%b()"},
      {")", "%b()"},
      {"()", "%b()"},
      {"a(", "a%b()"},
      {"xx", "%bxx"},
      {"xax", "%bxx"},
      {"(a)(b)", "%b()%b()"},
      {"(a)", "%b()()"},
      {"x", std::string("%b\0x", 4)},
      {std::string("\0a\0", 3), std::string("%b\0\0", 4)},
      {"abc", "%f[a]"},
      {"abc", "%f[c]"},
      {"abc", "%f[%z]"},
      {std::string("a\0b", 3), "%f[%z]"},
      {std::string("a\0b", 3), "%f[^%z]."},
      {"", "%f[^%z]"},
      {"THE END", "%f[%w]%w+%f[%W]"},
      {"x", "%f[]x]"},
      {"x", "%f[^]]"},
  };
  for (const auto& [subject, pattern] : cases)
    EXPECT_EQ(ours_.call("probe", subject, pattern), stock_.call("probe", subject, pattern))
        << "subject \"" << subject << "\", pattern \"" << pattern << "\"";
}

TEST_F(StringPatternsTest, LongSetsAnswerAsLuasOwn) {
  // Sets long enough to be tested through a table, built from the pieces that make a set
  // hard to read: ranges (empty ones too), classes and their complements, escapes, a
  // leading '^' or ']', a '-' at either end.
  const char* pieces[] = {"a",  "z", "-",   "a-f", "f-a",       "%a", "%D", "%s", "%]", "%-",
                          "%%", "^", "0-9", "%z",  "\x80-\xff", ".",  "[",  "x-", "%f", "%b"};
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string set = rng() % 3 == 0 ? "[^" : "[";
    if (rng() % 5 == 0) set += ']';
    while (set.size() < 9 + rng() % 40) set += pieces[rng() % std::size(pieces)];
    set += ']';
    std::string subject;
    for (int i = 0; i < 24; ++i)
      subject += static_cast<char>(rng() % 4 == 0 ? rng() % 256 : ' ' + rng() % 95);
    for (const char* shape : {"%s", "%s+", "%s-%s", "%%f%s.", "(%s*)%s?"}) {
      char pattern[512];
      std::snprintf(pattern, sizeof pattern, shape, set.c_str(), set.c_str());
      EXPECT_EQ(ours_.call("probe", subject, pattern), stock_.call("probe", subject, pattern))
          << "pattern \"" << pattern << "\"";
    }
  }
}

// ---- Hostile patterns in a mod ----

// A budget of 5,000,000 instructions: each attack below needs far more.
class PatternBudgetTest : public testing::ModFixture {
 protected:
  void SetUp() override {
    make_vm(64u << 20, 5'000'000);
    load_both();
  }
  void load_both() {
    ASSERT_TRUE(load("attacker", ""));
    ASSERT_TRUE(load("witness", ""));
  }
};

TEST_F(PatternBudgetTest, BacktrackingPatternsEndInTheBudgetFaultWhileTheWitnessWorks) {
  // Each would backtrack in C for minutes (".-.-.-b" on 800 characters took 91 s), or
  // spends the budget across many calls.
  const char* attacks[] = {
      "string.find(string.rep('a', 5000), '.-.-.-b')",
      "string.match(string.rep('a', 5000), 'a*a*a*b')",
      "(string.rep('a', 5000)):find('(.-)(.-)(.-)%1b')",
      "string.gsub(string.rep('a', 5000), 'a*a*a*b', 'x')",
      "(function() for w in string.gmatch(string.rep('a', 5000), '.-.-.-b') do end end)()",
      "(function() local s = string.rep('a', 5000) "
      "while true do for w in s:gmatch('a-a-b?') do end end end)()",
      "(function() local s = string.rep('a', 100) "
      "return s:gsub('a', function() while true do end end) end)()",
      "(function() local s = string.rep('a', 100) while true do "
      "s:gsub('a', function(c) return s:match('a*a*a*b') or c end) end end)()",
      "(function() while true do pcall(string.find, string.rep('a', 3000), '.-.-.-b') end "
      "end)()",
      "(function() local s = string.rep('(', 2e6) while true do s:find('%b()') end end)()",
      "(function() local s = string.rep('a', 1 << 22) while true do s:gsub('', '-') end end)()",
      "(function() local s = string.rep('a', 4096) while true do s:gsub('.', '%0%0') end end)()",
      "(function() local s = string.rep('a', 1 << 22) while true do s:gsub('', {}) end end)()",
  };
  // How soon the fault comes (within the budget's time) is measured in bench/patterns.cpp.
  for (const char* attack : attacks) {
    EXPECT_EQ(eval("attacker", attack),
              "error: mod `attacker` exceeded its instruction budget in eval")
        << attack;
    EXPECT_EQ(eval("witness",
                   "(function() local n = 0 for w in ('one two three'):gmatch('%a+') "
                   "do n = n + #w end return n .. ('x'):gsub('x', 'y') end)()"),
              "11y")
        << attack;
    make_vm(64u << 20, 5'000'000);
    load_both();
  }
}

TEST_F(PatternBudgetTest, OrdinaryPatternWorkStaysWellInsideTheBudget) {
  EXPECT_EQ(eval("witness",
                 "(function() local s = string.rep('word ', 20000) local n = 0 "
                 "for w in s:gmatch('%a+') do n = n + 1 end "
                 "local t, k = s:gsub('(%a+)', '<%1>') "
                 "return n + k + #t + (s:find('word', 90000) or 0) + #(s:match('^(.-)%s')) end)()"),
            "270005");
  // In the sandbox they still name themselves in argument errors and give Lua's texts.
  EXPECT_NE(error_of("witness", "string.find()").find("bad argument #1 to 'string.find'"),
            std::string::npos);
  EXPECT_NE(
      error_of("witness", "('x'):gsub('x', true)")
          .find("bad argument #3 to 'string.gsub' (string/function/table expected, got boolean)"),
      std::string::npos);
  EXPECT_NE(error_of("witness", "('abc'):match('[a')").find("malformed pattern (missing ']')"),
            std::string::npos);
  EXPECT_EQ(eval("witness", "('abc'):match('%f[%w](%w)')"), "a");
}

}  // namespace
}  // namespace orrvik_core::script
