// The step-counted pattern functions against Lua's own on ordinary work: each benchmark
// runs once with the stock `string` library (ours:0) and once with ours (ours:1), called
// straight from C with the same arguments, no budget armed. Ours should take at most 1.5
// times the stock time on each. Then how soon a hostile pattern meets the budget fault in
// a guarded state, against a plain Lua loop spending the same budget.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/smoke.h"
#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/sandbox.h"
#include "core/script/string_patterns.h"

namespace bench_patterns {

namespace {

namespace budget = orrvik_core::script::budget;
namespace sandbox = orrvik_core::script::sandbox;
namespace string_patterns = orrvik_core::script::string_patterns;

// A page of ordinary text with words, numbers and key = value pairs.
std::string page() {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "The quick brown fox jumps over the lazy dog; width = ";
    text += std::to_string(1000 + i);
    text += ", ratio 3.25 and more words here. ";
  }
  text += "needle";
  return text;
}

class State {
 public:
  explicit State(bool ours) : L(luaL_newstate()) {
    luaL_openlibs(L);
    if (ours && !string_patterns::install(L)) L = nullptr;
  }
  ~State() {
    if (L != nullptr) lua_close(L);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  lua_State* L;
};

// Pushes string.<name>.
void push_function(lua_State* L, const char* name) {
  lua_getglobal(L, "string");
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
}

// Calls string.<name>(subject, pattern [, third]) and drops what it answers.
void call(benchmark::State& state, const char* name, const std::string& subject,
          const char* pattern, const char* third = nullptr) {
  State lua(state.range(0) != 0);
  lua_State* L = lua.L;
  if (L == nullptr) {
    state.SkipWithError("install");
    return;
  }
  lua_pushlstring(L, subject.data(), subject.size());
  const int at = lua_gettop(L);
  for (auto _ : state) {
    push_function(L, name);
    lua_pushvalue(L, at);
    lua_pushstring(L, pattern);
    if (third != nullptr) lua_pushstring(L, third);
    if (lua_pcall(L, third != nullptr ? 3 : 2, 1, 0) != LUA_OK) state.SkipWithError("call");
    benchmark::DoNotOptimize(lua_type(L, -1));
    lua_settop(L, at);
  }
}

void BM_FindPlain(benchmark::State& state) {
  call(state, "find", page(), "needle");
}
void BM_FindPattern(benchmark::State& state) {
  call(state, "find", page(), "%d+%.%d+ and n");
}
void BM_MatchCaptures(benchmark::State& state) {
  call(state, "match", page(), "(%a+)%s*=%s*(%d+)");
}
void BM_GsubString(benchmark::State& state) {
  call(state, "gsub", page(), "(%w+)", "<%1>");
}
void BM_GsubSets(benchmark::State& state) {  // sets long enough to be tested through a table
  call(state, "gsub", page(), "[A-Za-z_][A-Za-z0-9_]*", "x");
}

void BM_GmatchWords(benchmark::State& state) {
  State lua(state.range(0) != 0);
  lua_State* L = lua.L;
  if (L == nullptr) {
    state.SkipWithError("install");
    return;
  }
  const std::string subject = page();
  lua_pushlstring(L, subject.data(), subject.size());
  const int at = lua_gettop(L);
  for (auto _ : state) {
    push_function(L, "gmatch");
    lua_pushvalue(L, at);
    lua_pushliteral(L, "%a+");
    lua_call(L, 2, 1);
    int words = 0;
    for (;;) {
      lua_pushvalue(L, -1);
      lua_call(L, 0, 1);
      const bool more = !lua_isnil(L, -1);
      lua_pop(L, 1);
      if (!more) break;
      ++words;
    }
    benchmark::DoNotOptimize(words);
    lua_settop(L, at);
  }
}

// Arg 0: Lua's own functions; arg 1: ours.
BENCHMARK(BM_FindPlain)->ArgName("ours")->Arg(0)->Arg(1);
BENCHMARK(BM_FindPattern)->ArgName("ours")->Arg(0)->Arg(1);
BENCHMARK(BM_MatchCaptures)->ArgName("ours")->Arg(0)->Arg(1);
BENCHMARK(BM_GmatchWords)->ArgName("ours")->Arg(0)->Arg(1);
BENCHMARK(BM_GsubString)->ArgName("ours")->Arg(0)->Arg(1);
BENCHMARK(BM_GsubSets)->ArgName("ours")->Arg(0)->Arg(1);

// Runs `code` under one budget (the server's) in a guarded state until the budget
// fault; a run that ends otherwise is an error.
void to_fault(benchmark::State& state, const char* code) {
  State lua(false);
  lua_State* L = lua.L;
  if (!sandbox::install_guards(L)) state.SkipWithError("guards");
  const std::uint32_t limit = orrvik_bench::smoke_sized(20'000'000u, 200'000u);
  for (auto _ : state) {
    if (luaL_loadstring(L, code) != LUA_OK || !budget::arm(L, limit)) {
      state.SkipWithError("load");
      break;
    }
    const int status = lua_pcall(L, 0, 0, 0);
    const bool exceeded = budget::exceeded(L);
    budget::disarm(L);
    lua_settop(L, 0);
    if (status == LUA_OK || !exceeded) {
      state.SkipWithError("no budget fault");
      break;
    }
  }
}

BENCHMARK_CAPTURE(to_fault, plain_loop, "while true do end")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_fault, lazy_dots, "string.find(string.rep('a', 5000), '.-.-.-b')")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_fault, greedy_stars, "string.match(string.rep('a', 5000), 'a*a*a*b')")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_fault, back_reference, "(string.rep('a', 5000)):find('(.-)(.-)(.-)%1b')")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_fault, empty_gmatch_loop,
                  "local s = string.rep('a', 5000) while true do for w in s:gmatch('a-a-b?') do "
                  "end end")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_fault, gsub_function_loop,
                  "local s = string.rep('a', 100) while true do "
                  "s:gsub('a', function(c) return s:match('a*a*a*b') or c end) end")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_fault, long_set,
                  "local s, set = string.rep('a', 20000), '[' .. string.rep('b', 20000) .. ']' "
                  "while true do s:find(set) s:match(set .. '*x') end")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(to_fault, gsub_string_loop,
                  "local s = string.rep('a', 4096) while true do s:gsub('.', '%0%0') end")
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_patterns
