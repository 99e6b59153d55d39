// Plain C functions over the matcher: they raise with lua_error, holding nothing with a
// destructor (the matcher is trivially destructible). The steps a search took are charged
// before any error is raised and before any Lua code (a gsub replacement function or
// `__index`) runs, and each search may take at most what the budget has left.
#include "core/script/string_patterns.h"

#include <cstring>
#include <string_view>

#include "core/script/budget.h"
#include "core/script/pattern.h"

namespace orrvik_core::script::string_patterns {
namespace {

using pattern::Matcher;

// Characters that make a find pattern more than plain text.
constexpr std::string_view kSpecials = "^$*+?.([%-";
// Bytes a gsub copies into its result per step counted.
constexpr std::size_t kBytesPerStep = 16;
// Steps charged for each replacement a gsub makes besides the bytes it copies: expanding
// the replacement and growing the buffer cost about as much as this many instructions.
constexpr std::uint64_t kReplacementSteps = 8;
// Steps charged for each search besides the matcher's own: a call from Lua into it, the
// matcher's set-up and the captures pushed cost about as much as this many instructions
// (a gmatch loop of empty matches would otherwise run several times its budget's time).
constexpr std::uint64_t kSearchSteps = 16;

// A 1-based (possibly negative) position turned into a 1-based one from 1 on, as
// Lua reads the init argument.
std::size_t start_position(lua_Integer pos, std::size_t length) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(length)) return 1;
  return length + static_cast<std::size_t>(pos) + 1;
}

// Charges the steps taken so far and raises the matcher's fault, if any.
void settle(lua_State* L, Matcher& m) {
  budget::charge(L, m.steps() + kSearchSteps);
  if (m.fault() != pattern::Fault::None) {
    char text[64];
    m.fault_text(text);
    luaL_error(L, "%s", text);
  }
}

// Pushes capture `i` of the last match of `m` over `subject`.
void push_capture(lua_State* L, Matcher& m, const char* subject, int i) {
  pattern::Captured c;
  if (!m.capture(i, c)) settle(L, m);
  if (c.position)
    lua_pushinteger(L, static_cast<lua_Integer>(c.offset) + 1);
  else
    lua_pushlstring(L, subject + c.offset, c.length);
}

// Pushes the captures of the last match (the whole match when it has none and `whole`);
// answers how many.
int push_captures(lua_State* L, Matcher& m, const char* subject, bool whole) {
  const int n = (m.capture_count() == 0 && whole) ? 1 : m.capture_count();
  luaL_checkstack(L, n, "too many captures");
  for (int i = 0; i < n; ++i) push_capture(L, m, subject, i);
  return n;
}

// find and match: (s, pattern [, init [, plain]]).
int find_or_match(lua_State* L, bool find) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  const std::string_view pat(p, lp);
  if (find && (lua_toboolean(L, 4) || pat.find_first_of(kSpecials) == std::string_view::npos)) {
    // Plain text: a linear search (the bytes were charged by the caller's wrapper).
    const std::size_t at = pattern::find_text({s, ls}, pat, init);
    if (at == pattern::kNone) {
      luaL_pushfail(L);
      return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(at) + 1);
    lua_pushinteger(L, static_cast<lua_Integer>(at + lp));
    return 2;
  }
  Matcher m({s, ls}, pat, budget::remaining(L));
  const bool found = m.search(init, true);
  settle(L, m);
  if (!found) {
    luaL_pushfail(L);
    return 1;
  }
  if (!find) return push_captures(L, m, s, true);
  lua_pushinteger(L, static_cast<lua_Integer>(m.start()) + 1);
  lua_pushinteger(L, static_cast<lua_Integer>(m.end()));
  return push_captures(L, m, s, false) + 2;
}

int find(lua_State* L) {
  return find_or_match(L, true);
}
int match(lua_State* L) {
  return find_or_match(L, false);
}

// Where a gmatch iteration stands: the next offset to search from and the end of the
// previous match (an empty match may not end where the last one did).
struct GmatchState {
  std::size_t from;
  std::size_t last_end;
};

// The iterator; upvalues: the subject, the pattern, the GmatchState.
int gmatch_next(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  auto* state = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  if (state->from > ls) return 0;
  Matcher m({s, ls}, {p, lp}, budget::remaining(L));
  const bool found = m.search(state->from, false, state->last_end);
  settle(L, m);
  if (!found) {
    state->from = ls + 1;  // no later call can find one either
    return 0;
  }
  state->from = state->last_end = m.end();
  return push_captures(L, m, s, true);
}

int gmatch(lua_State* L) {
  std::size_t ls = 0;
  luaL_checklstring(L, 1, &ls);
  luaL_checkstring(L, 2);
  std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) init = ls + 1;
  lua_settop(L, 2);
  auto* state = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  *state = {init, pattern::kNone};
  lua_pushcclosure(L, gmatch_next, 3);
  return 1;
}

// Appends the replacement string at 3 for the last match, expanding %0-%9 and %%.
void add_string(lua_State* L, Matcher& m, const char* subject, luaL_Buffer* b) {
  std::size_t l = 0;
  const char* news = lua_tolstring(L, 3, &l);
  const char* const end = news + l;
  const char* q = nullptr;
  while ((q = static_cast<const char*>(std::memchr(news, '%', end - news))) != nullptr) {
    luaL_addlstring(b, news, q - news);
    ++q;
    const char c = q < end ? *q : '\0';
    if (c == '%') {
      luaL_addchar(b, '%');
    } else if (c == '0') {
      luaL_addlstring(b, subject + m.start(), m.end() - m.start());
    } else if (c >= '1' && c <= '9') {
      pattern::Captured cap;
      if (!m.capture(c - '1', cap)) settle(L, m);
      if (cap.position) {
        lua_pushinteger(L, static_cast<lua_Integer>(cap.offset) + 1);
        luaL_addvalue(b);
      } else {
        luaL_addlstring(b, subject + cap.offset, cap.length);
      }
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", '%');
    }
    news = q + 1;
  }
  luaL_addlstring(b, news, end - news);
}

// Appends the replacement for the last match: the string at 3 expanded, or what the
// function at 3 answers for the captures, or the table at 3 holds for the first capture;
// a false or nil answer keeps the match as it was.
void add_value(lua_State* L, Matcher& m, const char* subject, luaL_Buffer* b, int tr) {
  const std::size_t match_length = m.end() - m.start();
  if (tr == LUA_TFUNCTION || tr == LUA_TTABLE) {
    settle(L, m);  // Lua code runs next: it sees the budget the search left
    if (tr == LUA_TFUNCTION) {
      lua_pushvalue(L, 3);
      const int n = push_captures(L, m, subject, true);
      lua_call(L, n, 1);
    } else {
      push_capture(L, m, subject, 0);
      lua_gettable(L, 3);
    }
    m.restart_count(budget::remaining(L));
  } else {
    add_string(L, m, subject, b);
    m.count((lua_rawlen(L, 3) + match_length) / kBytesPerStep);
    return;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, subject + m.start(), match_length);
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  } else {
    luaL_addvalue(b);
  }
}

// gsub(s, pattern, repl [, n]).
int gsub(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const int tr = lua_type(L, 3);
  const lua_Integer max_n = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
  luaL_argexpected(
      L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
      "string/function/table");
  const bool anchored = lp > 0 && p[0] == '^';
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  Matcher m({s, ls}, {p, lp}, budget::remaining(L));
  std::size_t copied = 0;  // the subject is in the result up to here
  lua_Integer n = 0;
  while (n < max_n && m.search(copied, true, n == 0 ? pattern::kNone : copied)) {
    luaL_addlstring(&b, s + copied, m.start() - copied);
    m.count(kReplacementSteps + (m.start() - copied) / kBytesPerStep);
    ++n;
    add_value(L, m, s, &b, tr);
    copied = m.end();
    if (anchored) break;
  }
  settle(L, m);
  if (n == 0) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, s + copied, ls - copied);
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void set_functions(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"find", find}, {"match", match}, {"gmatch", gmatch}, {"gsub", gsub}, {nullptr, nullptr}};
  luaL_setfuncs(L, functions, 0);
}

lua::Result<void> install(lua_State* L) {
  auto body = [](lua_State* S) -> int {
    lua_getglobal(S, "string");
    set_functions(S);
    lua_pop(S, 1);
    return 0;
  };
  return lua::protect(L, 0, 0, body);
}

}  // namespace orrvik_core::script::string_patterns
