// The binding layer: conversions by the one rule, type names, engine functions with
// captured state and errors raised from inside them (run under ASan in CI: every
// destructor runs, nothing leaks), protected calls.
#include "core/script/lua_bind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace orrvik_core::script::lua {
namespace {

// A state whose allocator refuses to grow past `limit` bytes once `capped` is set.
struct Cap {
  // Bytes the state holds now; capped_alloc keeps it in step with each successful request.
  std::size_t used = 0;
  std::size_t limit = 0;
  bool capped = false;
};

// Follows Lua's allocator contract: for a null `ptr`, `osize` carries an object kind and not a
// size, so it counts as 0, and an `nsize` of 0 means free the block and answer null.
void* capped_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* cap = static_cast<Cap*>(ud);
  std::size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    cap->used -= old;
    return nullptr;
  }
  // Only growth is refused. With used = 100, limit = 120 and a block going from 40 to 80 bytes,
  // the total would be 100 - 40 + 80 = 140, so the answer is null and the old block stays valid.
  if (cap->capped && nsize > old && cap->used - old + nsize > cap->limit) return nullptr;
  void* grown = std::realloc(ptr, nsize);
  if (grown != nullptr) cap->used = cap->used - old + nsize;
  return grown;
}

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(capped_alloc, &cap);
    luaL_openlibs(L);
  }
  // Closing frees memory through `cap`, so the state must go before the fixture's members do.
  void TearDown() override { lua_close(L); }

  // Runs `code` as a chunk; answers its first result as text, or the error text.
  std::string run(const std::string& code) {
    auto compiled = compile(L, code, "=test");
    if (!compiled) return "compile: " + compiled.error().text;
    auto called = call(L, 0, 1);
    if (!called) return "error: " + called.error().text;
    auto text = to_text(L, -1);
    std::string answer = text ? *text : std::string(type_name(L, -1));
    lua_pop(L, 1);
    return answer;
  }

  void set_global(const char* name) { lua_setglobal(L, name); }

  Cap cap;
  lua_State* L = nullptr;
};

// Counts live instances, so a test sees every destructor run.
struct Tracked {
  explicit Tracked(int* live) : live(live) { ++*live; }
  // With a copy constructor and no move constructor, the type is copied even when a closure
  // holding it is moved. Each copy adds one and its destructor takes one off, so the count stays
  // exact.
  Tracked(const Tracked& other) noexcept : live(other.live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

TEST_F(BindTest, TypeNamesAreFixed) {
  struct Case {
    const char* code;
    const char* name;
  };
  const Case cases[] = {
      {"return nil", "nil"},         {"return true", "boolean"},
      {"return 1", "integer"},       {"return 1.5", "number"},
      {"return 's'", "string"},      {"return {}", "table"},
      {"return print", "function"},  {"return coroutine.create(print)", "thread"},
      {"return io.stdout", "userdata"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(compile(L, c.code, "=t"));
    ASSERT_TRUE(call(L, 0, 1));
    EXPECT_EQ(type_name(L, -1), c.name) << c.code;
    lua_pop(L, 1);
  }
  lua_pushlightuserdata(L, this);
  EXPECT_EQ(type_name(L, -1), "lightuserdata");
  lua_pop(L, 1);
  // An index just past the top holds no value at all, which Lua tells apart from nil.
  EXPECT_EQ(type_name(L, lua_gettop(L) + 1), "other");
}

TEST_F(BindTest, ConversionsFollowTheOneRule) {
  // Leaves the value on the stack for the checks; the caller pops it, which the gettop test at the
  // end relies on.
  auto value = [&](const char* code) {
    EXPECT_TRUE(compile(L, std::string("return ") + code, "=v"));
    EXPECT_TRUE(call(L, 0, 1));
  };
  value("'abc'");
  EXPECT_EQ(to_text(L, -1).value(), "abc");
  lua_pop(L, 1);
  value("42");
  EXPECT_EQ(to_text(L, -1).value(), "42");
  // Calling lua_tolstring on the slot itself would turn the number into a string there, which can
  // confuse code walking a table with lua_next.
  EXPECT_TRUE(lua_isinteger(L, -1)) << "reading a number as text leaves the value alone";
  lua_pop(L, 1);
  value("2.0");
  EXPECT_EQ(to_text(L, -1).value(), "2.0");
  lua_pop(L, 1);
  value("0.1");
  EXPECT_EQ(to_text(L, -1).value(), "0.1");
  lua_pop(L, 1);
  value("{}");
  EXPECT_EQ(to_text(L, -1).error().text, "expected a string, got table");
  lua_pop(L, 1);

  value("' 2.5 '");
  EXPECT_EQ(to_number(L, -1).value(), 2.5);
  lua_pop(L, 1);
  value("'x'");
  EXPECT_FALSE(to_number(L, -1));
  lua_pop(L, 1);
  value("true");
  EXPECT_EQ(to_number(L, -1).error().text, "expected a number, got boolean");
  lua_pop(L, 1);

  value("255");
  EXPECT_EQ(to_integer<std::uint8_t>(L, -1).value(), 255);
  lua_pop(L, 1);
  value("256");
  EXPECT_EQ(to_integer<std::uint8_t>(L, -1).error().text, "256 does not fit in 0..255");
  lua_pop(L, 1);
  value("-1");
  EXPECT_FALSE(to_integer<std::uint32_t>(L, -1));
  EXPECT_EQ(to_integer<std::int64_t>(L, -1).value(), -1);
  lua_pop(L, 1);
  value("3.0");
  EXPECT_EQ(to_integer<std::int32_t>(L, -1).value(), 3);
  lua_pop(L, 1);
  value("'7'");
  EXPECT_EQ(to_integer<std::uint16_t>(L, -1).value(), 7);
  lua_pop(L, 1);
  value("1.5");
  EXPECT_EQ(to_integer<std::int32_t>(L, -1).error().text, "1.5 is not a whole number");
  lua_pop(L, 1);
  // `^` gives a float in Lua. 2^63 is one past the largest int64 value but fits uint64, so the
  // same slot fails one conversion and passes the other.
  value("2^63");
  EXPECT_FALSE(to_integer<std::int64_t>(L, -1));
  EXPECT_EQ(to_integer<std::uint64_t>(L, -1).value(), 9223372036854775808ull);
  lua_pop(L, 1);
  value("0/0");
  EXPECT_FALSE(to_integer<std::int64_t>(L, -1));
  lua_pop(L, 1);

  value("nil");
  EXPECT_FALSE(to_boolean(L, -1));
  lua_pop(L, 1);
  // In Lua only nil and false count as false, so 0 is true.
  value("0");
  EXPECT_TRUE(to_boolean(L, -1));
  lua_pop(L, 1);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(BindTest, EngineFunctionsKeepTheirCapturesAndAnswerResults) {
  int live = 0;
  {
    auto calls = std::make_shared<int>(0);
    // The closure shares `calls` with the test, which can then count the calls from outside, and
    // owns a Tracked that shows when the closure dies.
    ASSERT_TRUE(push_function(L, [calls, t = Tracked(&live)](lua_State* S) -> Result<int> {
      ++*calls;
      auto a = to_integer<std::int32_t>(S, 1);
      if (!a) return std::unexpected(a.error());
      lua_pushinteger(S, *a * 2);
      return 1;
    }));
    set_global("double");
    EXPECT_EQ(run("return double(21)"), "42");
    EXPECT_EQ(run("return double('4')"), "8");
    EXPECT_EQ(*calls, 2);
  }
  EXPECT_EQ(live, 1) << "the capture lives as long as Lua holds the function";
  // Overwriting the global drops the last reference to the function; without the full collection
  // it could linger until a later cycle.
  lua_pushnil(L);
  set_global("double");
  lua_gc(L, LUA_GCCOLLECT);
  EXPECT_EQ(live, 0) << "collecting the function destroys its capture";
}

TEST_F(BindTest, ErrorsFromBodiesRunEveryDestructor) {
  int live = 0;
  ASSERT_TRUE(push_function(L, [&live](lua_State* S) -> Result<int> {
    // Destroyed on each way out of the body, by return or by C++ exception. A Lua error jumping
    // straight out could skip it and leave `live` above 0.
    Tracked held(&live);
    std::string big(1000, 'x');  // heap-owned: a skipped destructor would leak it
    auto a = to_text(S, 1);
    if (!a) return fail("refuse: " + a.error().text);
    // A C++ exception must not travel through Lua's C frames; it reaches the script as an
    // `internal error:` message.
    if (*a == "throw") throw std::runtime_error("boom");
    if (*a == "nested") {
      // A Lua error caught inside the body comes back as a value and is passed on.
      auto compiled = compile(S, "error('inner')", "=nested");
      if (!compiled) return std::unexpected(compiled.error());
      auto called = call(S, 0, 0);
      if (!called) return std::unexpected(called.error());
    }
    return fail("refused " + *a);
  }));
  set_global("f");
  // The first 25 characters are 7 for `error: `, 8 for `test:1: `, 9 for `refused x` and 1 for the
  // line break; the traceback after them is cut off.
  EXPECT_EQ(run("f('x')").substr(0, 25), "error: test:1: refused x\n");
  EXPECT_EQ(live, 0);
  std::string refused = run("f({})");
  EXPECT_NE(refused.find("refuse: expected a string, got table"), std::string::npos) << refused;
  EXPECT_NE(run("f('throw')").find("internal error: boom"), std::string::npos);
  std::string nested = run("f('nested')");
  EXPECT_NE(nested.find("nested:1: inner"), std::string::npos) << nested;
  // Called from a C function (pcall) there is no Lua position to put in front.
  EXPECT_EQ(run("return select(2, pcall(f, 'y'))"), "refused y");
  EXPECT_EQ(live, 0);
}

TEST_F(BindTest, MemoryErrorsInsideBodiesComeBackAsValues) {
  int live = 0;
  ASSERT_TRUE(push_function(L, [&live](lua_State* S) -> Result<int> {
    Tracked held(&live);
    std::string chunk(64 * 1024, 'y');
    if (!new_table(S)) return fail("no table");
    // The loop has no exit but the two error returns. The first three letters vary with i in base
    // 26: i = 27 gives `bba`.
    for (int i = 0;; ++i) {
      chunk[0] = static_cast<char>('a' + i % 26);
      chunk[1] = static_cast<char>('a' + i / 26 % 26);
      chunk[2] = static_cast<char>('a' + i / 676 % 26);
      auto pushed = push_text(S, chunk);
      if (!pushed) {
        lua_pop(S, 1);
        return std::unexpected(pushed.error());
      }
      auto stored = append(S, -2);
      if (!stored) {
        lua_pop(S, 1);
        return std::unexpected(stored.error());
      }
    }
  }));
  set_global("hog");
  // Leaves 2 MiB above present use, room for roughly 32 of the 64 KiB strings. It is measured
  // after `hog` is installed, so the setup does not eat into it.
  cap.limit = cap.used + 2 * 1024 * 1024;
  cap.capped = true;
  std::string answer = run("hog()");
  // Lifted here so that the collection below and the teardown run without refusals.
  cap.capped = false;
  EXPECT_NE(answer.find("not enough memory"), std::string::npos) << answer;
  EXPECT_EQ(live, 0);
  lua_gc(L, LUA_GCCOLLECT);
}

TEST_F(BindTest, ProtectedCallsAddATracebackAndDescribeOtherValues) {
  auto called = [&](const char* code) {
    EXPECT_TRUE(compile(L, code, "=chunk"));
    auto result = call(L, 0, 0);
    EXPECT_FALSE(result);
    return result.error();
  };
  auto text = called("local function inner() error('deep') end inner()");
  EXPECT_EQ(text.status, LUA_ERRRUN);
  EXPECT_NE(text.text.find("chunk:1: deep\nstack traceback:"), std::string::npos) << text.text;
  // An error value that is not a string needs a description: a plain table is named by its type,
  // one with `__tostring` by what that returns.
  EXPECT_NE(called("error({})").text.find("(error object is a table value)"), std::string::npos);
  EXPECT_NE(called("error(setmetatable({}, {__tostring = function() return 'shown' end}))")
                .text.find("shown"),
            std::string::npos);
  // The failed calls above must leave neither results nor error values on the stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(BindTest, CompileRefusesBinaryChunksAndSetsTheEnvironment) {
  ASSERT_TRUE(compile(L, "return string.dump(function() return 1 end)", "=d"));
  ASSERT_TRUE(call(L, 0, 1));
  // The dump comes from Lua itself, so this is a complete binary chunk and not just a signature;
  // std::string can hold the zero bytes in it.
  std::string binary = to_text(L, -1).value();
  lua_pop(L, 1);
  auto refused = compile(L, binary, "=bin");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("binary"), std::string::npos);

  ASSERT_TRUE(new_table(L));
  lua_pushinteger(L, 5);
  ASSERT_TRUE(set_field(L, -2, "x"));
  // The last argument is the stack index of the table that serves as the chunk's globals. `x` is
  // set nowhere else, so 5 can only come from there.
  ASSERT_TRUE(compile(L, "return x", "=env", -1));
  ASSERT_TRUE(call(L, 0, 1));
  EXPECT_EQ(lua_tointeger(L, -1), 5);
  lua_pop(L, 2);
}

TEST_F(BindTest, RegistryHelpersStoreAndFetchByName) {
  lua_pushinteger(L, 9);
  ASSERT_TRUE(set_registry(L, "orrvik.test"));
  ASSERT_TRUE(get_registry(L, "orrvik.test"));
  EXPECT_EQ(lua_tointeger(L, -1), 9);
  ASSERT_TRUE(get_registry(L, "orrvik.absent"));
  EXPECT_TRUE(lua_isnil(L, -1));
  // Index -2 is the integer 9, under the nil of the absent name. Indexing a number in a script
  // would raise an error instead.
  ASSERT_TRUE(get_field(L, -2, "x")) << "reading a field of a non-table answers nil";
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 3);
}

}  // namespace
}  // namespace orrvik_core::script::lua
