// The binding layer between the engine and a Lua 5.4 state: conversions by the one rule,
// Lua type names, engine functions callable from Lua, registry helpers, protected calls.
// Only scripting code includes this header (it pulls in Lua's own).
//
// Lua is built as C and raises errors with longjmp, which skips C++ destructors. So every
// Lua operation that can raise (anything that allocates or may reach a metamethod) runs
// here under a protected call and comes back as a `Failure` value, and an engine
// function's body answers its error as a value: one trampoline raises it after the body
// returned and its frame is gone. Bodies use only the operations of this header and the
// Lua functions that cannot raise (type tests, reads of values already on the stack,
// pushing numbers, booleans and nil, stack moves).
#pragma once

#include <lua5.4/lua.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orrvik_core::script::engine_costs {
struct Cost;
}  // namespace orrvik_core::script::engine_costs

namespace orrvik_core::script::lua {

/// A failed Lua operation: Lua's status (LUA_ERRRUN, LUA_ERRMEM, ...) and the error's
/// display text (with a traceback when it came through `call`).
struct Failure {
  int status = LUA_ERRRUN;  // LUA_ERRMEM for the allocator's refusal
  std::string text;         // the error's display text
};

template <class T>
using Result = std::expected<T, Failure>;

/// A plain error text as a failure value, for an engine function to raise.
inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{LUA_ERRRUN, std::move(text)});
}

/// Lua's own text for an allocation the state refused.
inline constexpr std::string_view kMemoryErrorText = "not enough memory";

// ---- Type names and conversions (read only; never raise) ----

/// The fixed type name of the value at `index`: "nil", "boolean", "lightuserdata",
/// "integer" (a Lua integer), "number" (a Lua float), "string", "table", "function",
/// "thread", "userdata", or "other" for an empty slot.
std::string_view type_name(lua_State* L, int index);

/// Text: a string as it stands, or a number's decimal text as Lua writes it.
/// Errors: "expected a string, got <type>".
[[nodiscard]] Result<std::string> to_text(lua_State* L, int index);

/// A number, or a string holding one. Errors: "expected a number, got <type>".
[[nodiscard]] Result<double> to_number(lua_State* L, int index);

/// A whole value (integer, whole float, or a string holding one) that fits `T`.
/// Errors: "expected an integer, got <type>", "<value> is not a whole number",
/// "<value> does not fit in <min>..<max>".
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
[[nodiscard]] Result<T> to_integer(lua_State* L, int index);

/// Lua truth: nil and false are false, everything else true.
inline bool to_boolean(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

// ---- Protected operations (each answers the Lua error instead of raising it) ----

/// Runs `body(L)` as a C function under `lua_pcall` with `nargs` arguments taken from the
/// stack and `nresults` results left on it. The body runs in a frame of its own: its
/// arguments are at 1..nargs and the caller's stack is out of its reach. For small bodies
/// that hold no C++ object with a destructor across a raising call.
/// Errors: the Lua error the body raised (popped from the stack).
template <class F>
[[nodiscard]] Result<void> protect(lua_State* L, int nargs, int nresults, F& body);

/// Pushes a string. Errors: the allocator's refusal.
[[nodiscard]] Result<void> push_text(lua_State* L, std::string_view text);
/// Pushes a new table. Errors: the allocator's refusal.
[[nodiscard]] Result<void> new_table(lua_State* L, int sequence = 0, int fields = 0);
/// t[key] = top without metamethods; pops the value. Errors: the allocator's refusal.
[[nodiscard]] Result<void> set_field(lua_State* L, int table, std::string_view key);
/// Pushes t[key] without metamethods (nil when absent or when `table` is not a table).
/// Errors: the allocator's refusal.
[[nodiscard]] Result<void> get_field(lua_State* L, int table, std::string_view key);
/// Pushes t[key] as Lua code reads it, so a metatable's `__index` is honoured (and runs).
/// Errors: the allocator's refusal; an error `__index` raised; indexing a non-table.
[[nodiscard]] Result<void> index_field(lua_State* L, int table, std::string_view key);
/// Pushes t[n] as Lua code reads it (`__index` honoured). Errors: as `index_field`.
[[nodiscard]] Result<void> index_at(lua_State* L, int table, lua_Integer n);
/// Pushes a new sequence of the leading strings of the sequence at `list` (raw reads from 1
/// up to the first element that is not a string) and answers how many it holds: one
/// protected call for what element-wise copies would take one each for. Errors: the
/// allocator's refusal.
[[nodiscard]] Result<lua_Integer> copy_strings(lua_State* L, int list);
/// t[#t + 1] = top without metamethods; pops the value. Errors: the allocator's refusal.
[[nodiscard]] Result<void> append(lua_State* L, int table);
/// registry[key] = top; pops the value. Errors: the allocator's refusal.
[[nodiscard]] Result<void> set_registry(lua_State* L, std::string_view key);
/// Pushes registry[key] (nil when absent). Errors: the allocator's refusal.
[[nodiscard]] Result<void> get_registry(lua_State* L, std::string_view key);
/// Compiles `text` as a text chunk named `chunk_name` and pushes the function; when
/// `env` is not 0 the value at that index becomes its global environment. The parser's
/// work is read from the text first (core/script/chunk_scan.h) and charged to the arming
/// in force, if any, before the parser runs; while it runs the arming's clock is looked at.
/// Errors: a chunk of more labels or gotos than `chunk_scan` allows; the budget's text
/// when the work is more than the arming has left; the compiler's message (a binary
/// chunk is refused as a syntax error).
[[nodiscard]] Result<void> compile(lua_State* L, std::string_view text, const std::string& chunk_name,
                                   int env = 0);

/// Calls the function below its `nargs` arguments with a message handler that adds
/// Lua's traceback; leaves `nresults` results (LUA_MULTRET for all).
/// Errors: the error's display text and traceback, with Lua's status.
[[nodiscard]] Result<void> call(lua_State* L, int nargs, int nresults);

/// Pops the value on top into the registry's reference list and answers its reference.
/// Errors: the allocator's refusal.
[[nodiscard]] Result<int> make_ref(lua_State* L);

/// Copies the error value on top of the stack as text and pops it. Never raises: a
/// value that is not a string or number is described by its type.
std::string pop_error_text(lua_State* L);

// ---- Engine functions callable from Lua ----

/// The type-erased part of an engine function, kept in a userdata that Lua finalises.
class Callable {
 public:
  virtual ~Callable() = default;
  /// Runs the body; answers the number of results pushed or the error to raise.
  [[nodiscard]] virtual Result<int> invoke(lua_State* L) = 0;

  /// What a call costs (charged before the body runs), or null for a function that is no
  /// engine function of its own (a wrapper whose work is counted where it goes).
  const engine_costs::Cost* cost = nullptr;
};

namespace detail {
/// The cost table's row `name`, or null (an empty name, or one the table lacks).
const engine_costs::Cost* cost_named(std::string_view name);
template <class F>
class Bound final : public Callable {
 public:
  explicit Bound(F&& fn) : fn_(std::move(fn)) {}
  [[nodiscard]] Result<int> invoke(lua_State* L) override { return fn_(L); }

 private:
  F fn_;
};
/// Makes the userdata for `place` (constructs the callable in it, costing `cost`) and
/// pushes the closure.
[[nodiscard]] Result<void> push_callable(lua_State* L, std::size_t size,
                                         Callable* (*place)(void* at, void* from), void* from,
                                         int upvalues, const engine_costs::Cost* cost);
}  // namespace detail

/// A body's answer asking the trampoline, once the body has returned, to call the
/// function the body left on top of the stack with no arguments and answer its first
/// result. Errors of that call propagate to the Lua caller unchanged.
inline constexpr int kCallTop = -1;

/// Pushes a Lua function whose body is `fn`, a callable `Result<int>(lua_State*)` that
/// keeps what it captured for as long as Lua holds the function. The body reads its
/// arguments at 1.. and pushes its results; an error it answers is raised in the calling
/// Lua code (with the caller's position in front) after the body has returned; an
/// exception it throws becomes an "internal error: ..." Lua error. The top `upvalues`
/// values are popped and kept with the function: the body reaches them at
/// `lua_upvalueindex(2)` onwards.
/// `name` is the function's qualified name in the cost table ("game.map", "hud.text",
/// "MapHandle.blur"): an armed entry is charged that row's cost before every call. A
/// name the table lacks charges nothing (the table's completeness test names it).
/// Errors: the allocator's refusal (nothing is pushed; the upvalues are popped).
template <class F>
[[nodiscard]] Result<void> push_function(lua_State* L, std::string_view name, F fn,
                                         int upvalues = 0) {
  using B = detail::Bound<F>;
  static_assert(std::is_nothrow_move_constructible_v<F>,
                "a bound function is moved into Lua's memory inside a protected call");
  static_assert(alignof(B) <= alignof(lua_Integer),
                "a bound function's captures need more alignment than Lua gives userdata");
  return detail::push_callable(
      L, sizeof(B),
      [](void* at, void* from) -> Callable* {
        return new (at) B(std::move(*static_cast<F*>(from)));
      },
      &fn, upvalues, detail::cost_named(name));
}

/// `push_function` for a function with no cost row: one that is no engine function of its
/// own, a wrapper whose work is counted where it goes (the sandbox's `load`, a call across
/// to another mod's function).
template <class F>
[[nodiscard]] Result<void> push_function(lua_State* L, F fn, int upvalues = 0) {
  return push_function(L, std::string_view(), std::move(fn), upvalues);
}

/// The cost row of the engine function at `index`, or null when it is none or declares
/// none. Never raises.
const engine_costs::Cost* declared_cost(lua_State* L, int index);

// ---- Templates ----

namespace detail {
template <class F>
int run_protected(lua_State* L) {
  auto* body = static_cast<F*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  return (*body)(L);
}
Failure failure_from_top(lua_State* L, int status);
[[nodiscard]] Result<double> whole_number(lua_State* L, int index, bool& is_integer,
                                          lua_Integer& integer);
std::string range_text(const std::string& value, const std::string& min, const std::string& max);
std::string float_text(double value);
}  // namespace detail

template <class F>
[[nodiscard]] Result<void> protect(lua_State* L, int nargs, int nresults, F& body) {
  if (!lua_checkstack(L, 3)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushcfunction(L, &detail::run_protected<F>);
  lua_pushlightuserdata(L, &body);
  lua_rotate(L, -(nargs + 2), 2);
  int status = lua_pcall(L, nargs + 1, nresults, 0);
  if (status != LUA_OK) return std::unexpected(detail::failure_from_top(L, status));
  return {};
}

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Result<T> to_integer(lua_State* L, int index) {
  bool is_integer = false;
  lua_Integer integer = 0;
  auto number = detail::whole_number(L, index, is_integer, integer);
  if (!number) return std::unexpected(std::move(number).error());
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (is_integer) {
    bool fits = std::is_signed_v<T>
                    ? (integer >= static_cast<lua_Integer>(lo) &&
                       (sizeof(T) >= sizeof(lua_Integer) || integer <= static_cast<lua_Integer>(hi)))
                    : (integer >= 0 && (sizeof(T) >= sizeof(lua_Integer) ||
                                        static_cast<std::uint64_t>(integer) <= hi));
    if (fits) return static_cast<T>(integer);
    return fail(detail::range_text(std::to_string(integer), std::to_string(lo), std::to_string(hi)));
  }
  // A whole float: compare in long double, which holds every 64-bit bound exactly.
  long double value = *number;
  if (value >= static_cast<long double>(lo) && value <= static_cast<long double>(hi))
    return static_cast<T>(value);
  return fail(detail::range_text(detail::float_text(*number), std::to_string(lo),
                                 std::to_string(hi)));
}

}  // namespace orrvik_core::script::lua
