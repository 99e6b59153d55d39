// table.sort of our own: Lua's quicksort, step for step, but every comparison is charged to
// the budget as it goes (a comparison of two strings by the bytes it may compare, before it
// runs), so a sort of long strings ends at its count like any loop. A plain C function: it raises with
// lua_error and holds nothing with a destructor.
#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>

#include "core/script/budget.h"
#include "core/script/engine_costs.h"
#include "core/script/sandbox_parts.h"

namespace orrvik_core::script::sandbox::detail {
namespace {

using Index = unsigned int;

using engine_costs::kComparisonWork;

// The comparisons' work not charged yet. A charge looks at the clock, which costs about
// as much as a comparison, so they are charged `kComparisonsPerCharge` at a time: a sort
// runs at most that many comparisons past its count. (A string's bytes are charged at
// once.) Plain data on the C stack: a raise past it loses nothing that needs freeing.
struct Pending {
  std::uint64_t work = 0;
};
constexpr std::uint64_t kComparisonsPerCharge = 64;

void charge_comparison(lua_State* L, Pending& pending) {
  pending.work += kComparisonWork;
  if (pending.work < kComparisonsPerCharge * kComparisonWork) return;
  const std::uint64_t work = pending.work;
  pending.work = 0;
  budget::charge(L, work);
}
// Intervals at least this long take a pivot away from the middle (as Lua's sort does).
constexpr Index kRandomLimit = 100;

// Whether strings collate byte by byte (the C locale, which the engine never leaves):
// then two strings compare as their bytes do, the shorter first on a tie.
bool collates_bytewise() {
  const char* name = std::setlocale(LC_COLLATE, nullptr);
  return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// a < b for the strings at stack slots a and b, in the order of Lua's own `<`, charged
// before the work it stands for.
bool string_less(lua_State* L, int a, int b) {
  std::size_t la = 0;
  std::size_t lb = 0;
  const char* l = lua_tolstring(L, a, &la);
  const char* r = lua_tolstring(L, b, &lb);
  budget::charge(L, (std::min(la, lb) + 1) / budget::kBytesPerInstruction);
  if (collates_bytewise()) {
    const int order = std::memcmp(l, r, std::min(la, lb));
    return order < 0 || (order == 0 && la < lb);
  }
  // Lua's own: collate each zero-separated piece, one piece (and its bytes) charged at a time.
  for (;;) {
    const int order = std::strcoll(l, r);
    if (order != 0) return order < 0;
    std::size_t len = std::strlen(l);  // where both pieces end
    if (len == lb) return false;
    if (len == la) return true;
    ++len;
    l += len;
    la -= len;
    r += len;
    lb -= len;
    budget::charge(
        L, budget::kCollationPieceWork + std::min(la, lb) / budget::kTextBytesPerInstruction);
  }
}

// Whether the value at a sorts before the one at b: the order function at stack slot 2, or
// `<` (with its metamethods, which run as counted Lua).
bool sort_less(lua_State* L, Pending& pending, int a, int b) {
  charge_comparison(L, pending);
  if (lua_isnil(L, 2)) {
    a = lua_absindex(L, a);
    b = lua_absindex(L, b);
    if (lua_type(L, a) == LUA_TSTRING && lua_type(L, b) == LUA_TSTRING) return string_less(L, a, b);
    return lua_compare(L, a, b, LUA_OPLT) != 0;
  }
  lua_pushvalue(L, 2);
  lua_pushvalue(L, a - 1);
  lua_pushvalue(L, b - 2);
  lua_call(L, 2, 1);
  const bool less = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return less;
}

// t[i] = value on top, then t[j] = the value below it.
void set2(lua_State* L, Index i, Index j) {
  lua_seti(L, 1, i);
  lua_seti(L, 1, j);
}

int raise_invalid_order(lua_State* L) {
  return luaL_error(L, "invalid order function for sorting");
}

// Partitions lo..up around the pivot P on top (also at up - 1); answers P's place.
Index partition(lua_State* L, Pending& pending, Index lo, Index up) {
  Index i = lo;
  Index j = up - 1;
  for (;;) {
    while (lua_geti(L, 1, ++i), sort_less(L, pending, -1, -2)) {
      if (i == up - 1) raise_invalid_order(L);  // a[i] < P, but a[up - 1] == P
      lua_pop(L, 1);
    }
    while (lua_geti(L, 1, --j), sort_less(L, pending, -3, -1)) {
      if (j < i) raise_invalid_order(L);  // j < i, but a[j] > P
      lua_pop(L, 1);
    }
    if (j < i) {
      lua_pop(L, 1);
      set2(L, up - 1, i);
      return i;
    }
    set2(L, i, j);
  }
}

// A pivot in the middle half of lo..up, picked by `rnd`.
Index choose_pivot(Index lo, Index up, unsigned rnd) {
  const Index quarter = (up - lo) / 4;
  return rnd % (quarter * 2) + (lo + quarter);
}

// A fresh pick after a lopsided partition. Lua takes it from the clock; a mix of the
// interval keeps every run of the same script the same, and so its count.
unsigned next_pick(unsigned rnd, Index lo, Index up) {
  std::uint64_t x = (std::uint64_t{rnd} << 32 | lo) ^ (std::uint64_t{up} * 0x9E3779B97F4A7C15u);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 32;
  return static_cast<unsigned>(x) | 1;
}

void sort_range(lua_State* L, Pending& pending, Index lo, Index up, unsigned rnd) {
  while (lo < up) {
    // Order a[lo], a[p] and a[up].
    lua_geti(L, 1, lo);
    lua_geti(L, 1, up);
    if (sort_less(L, pending, -1, -2))
      set2(L, lo, up);
    else
      lua_pop(L, 2);
    if (up - lo == 1) break;
    Index p = (up - lo < kRandomLimit || rnd == 0) ? lo + (up - lo) / 2 : choose_pivot(lo, up, rnd);
    lua_geti(L, 1, p);
    lua_geti(L, 1, lo);
    if (sort_less(L, pending, -2, -1)) {
      set2(L, p, lo);
    } else {
      lua_pop(L, 1);
      lua_geti(L, 1, up);
      if (sort_less(L, pending, -1, -2))
        set2(L, p, up);
      else
        lua_pop(L, 2);
    }
    if (up - lo == 2) break;
    lua_geti(L, 1, p);  // the pivot, kept on the stack and moved to up - 1
    lua_pushvalue(L, -1);
    lua_geti(L, 1, up - 1);
    set2(L, p, up - 1);
    p = partition(L, pending, lo, up);
    // Recurse into the shorter side, loop on the longer: the C depth stays logarithmic.
    Index shorter = 0;
    if (p - lo < up - p) {
      sort_range(L, pending, lo, p - 1, rnd);
      shorter = p - lo;
      lo = p + 1;
    } else {
      sort_range(L, pending, p + 1, up, rnd);
      shorter = up - p;
      up = p - 1;
    }
    if ((up - lo) / 128 > shorter) rnd = next_pick(rnd, lo, up);
  }
}

}  // namespace

// table.sort(t [, comp]) with Lua's contract (its row's flat part charged by the caller): in place through `__index`/`__newindex`,
// "array too big", "invalid order function for sorting".
int sort(lua_State* L) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    // Lua's sort takes any value whose metatable reads, writes and measures it.
    bool usable = lua_getmetatable(L, 1) != 0;
    for (const char* field : {"__index", "__newindex", "__len"}) {
      if (!usable) break;
      usable = lua_getfield(L, -1, field) != LUA_TNIL;
      lua_pop(L, 1);
    }
    if (!usable) luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 2);
  }
  const lua_Integer n = luaL_len(L, 1);
  if (n > 1) {
    luaL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    Pending pending;
    sort_range(L, pending, 1, static_cast<Index>(n), 0);
    budget::charge(L, pending.work);
  }
  return 0;
}

}  // namespace orrvik_core::script::sandbox::detail
