// Engine values handed to Lua as userdata handles: a metatable per type carrying the
// type's name (`__name`) and its methods under qualified names ("StreamHandle.below"),
// a finaliser that runs the C++ destructor, and borrows that fail at once when the
// handle is busy instead of waiting. Only scripting code includes this header.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/script/lua_bind.h"

namespace orrvik_core::script::lua {

/// What a method body knows of the call besides its arguments.
struct MethodCall {
  std::string_view qualified;  // "Type.method", for error texts
};

/// One method of a handle type: its Lua name and its body (self at 1, arguments from 2).
struct Method {
  std::string_view name;
  Result<int> (*body)(lua_State* L, const MethodCall& call);
};

/// A handle type: its name, its methods in registration order and its destructor.
struct HandleType {
  std::string_view name;
  std::span<const Method> methods;
  void (*destroy)(void* box);
  /// The size of a handle's value in the units its methods' costs count (a map's samples,
  /// a buffer's bytes, a density program's work per sample), or none.
  std::uint64_t (*size)(const void* box) = nullptr;
};

namespace detail {
/// A handle's userdata: the borrow state and the value. `borrows` counts shared borrows;
/// -1 marks an exclusive one.
template <class T>
struct Box {
  int borrows = 0;
  T value;
};
template <class T>
void destroy_box(void* box) {
  static_cast<Box<T>*>(box)->~Box<T>();
}
template <class T, std::uint64_t (*Size)(const T&)>
std::uint64_t size_of_box(const void* box) {
  return Size(static_cast<const Box<T>*>(box)->value);
}
/// Pushes a userdata of `size` bytes with `type`'s metatable (built on first use and kept
/// in the registry) and answers its memory, still unconstructed; `place` constructs it.
[[nodiscard]] Result<void> push_box(lua_State* L, const HandleType& type, std::size_t size,
                                    void (*place)(void* at, void* from), void* from);
/// The box at `index` when it is a handle of `type`. Errors: "bad self to '{qualified}'
/// (expected {type}, got {found})".
[[nodiscard]] Result<void*> box_at(lua_State* L, int index, const HandleType& type,
                                   std::string_view qualified);
std::string busy_text(std::string_view qualified, std::string_view type);
}  // namespace detail

/// The type description for `T`, whose methods are given by the caller.
template <class T>
constexpr HandleType handle_type(std::string_view name, std::span<const Method> methods) {
  return HandleType{name, methods, &detail::destroy_box<T>};
}

/// The same, with `Size` measuring a value for the cost table (core/script/engine_costs.h).
template <class T, std::uint64_t (*Size)(const T&)>
constexpr HandleType handle_type(std::string_view name, std::span<const Method> methods) {
  return HandleType{name, methods, &detail::destroy_box<T>, &detail::size_of_box<T, Size>};
}

/// Whether the value at `index` is a handle of `type`. Never raises.
bool is_handle(lua_State* L, int index, const HandleType& type);

/// The size (`HandleType::size`) of the value at `index` when it is a handle of the type
/// named `type_name` that measures itself; 0 for anything else. Never raises.
std::uint64_t handle_size(lua_State* L, int index, std::string_view type_name);

/// Pushes a new handle owning `value`. `held` is what the value holds outside Lua's
/// memory: the handle's userdata reserves that many bytes more (never touched, so the
/// system need not back them), which puts them under the state's memory cap and makes
/// the collector weigh the handle as what it holds. An armed entry is charged the bytes
/// as work done in C.
/// Errors: the allocator's refusal; the budget error (nothing pushed).
template <class T>
[[nodiscard]] Result<void> push_handle(lua_State* L, const HandleType& type, T value,
                                       std::size_t held = 0) {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "a handle's value is moved into Lua's memory inside a protected call");
  static_assert(alignof(detail::Box<T>) <= alignof(lua_Integer),
                "a handle's value needs more alignment than Lua gives userdata");
  return detail::push_box(
      L, type, sizeof(detail::Box<T>) + held,
      [](void* at, void* from) { new (at) detail::Box<T>{0, std::move(*static_cast<T*>(from))}; },
      &value);
}

/// Charges `work` instructions of native work to the armed entry (none when unarmed), for
/// a method whose work the count hook never sees. Errors: the budget error once the entry
/// has passed its budget.
[[nodiscard]] Result<void> charge(lua_State* L, std::uint64_t work);

/// Reserves `bytes` more for the handle at `index`, counted against the state's memory cap
/// for as long as the handle lives: for what a value comes to hold outside Lua's memory
/// after it was pushed. Each call replaces the previous reserve.
/// Errors: the allocator's refusal.
[[nodiscard]] Result<void> hold_more(lua_State* L, int index, std::size_t bytes);

/// A handle's value borrowed for the length of a method call: shared for reading,
/// exclusive for changing. Released when it goes out of scope.
template <class T>
class Borrow {
 public:
  Borrow(Borrow&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (box_ == nullptr) return;
    if (box_->borrows < 0) box_->borrows = 0;
    else --box_->borrows;
  }
  T& operator*() const { return box_->value; }
  T* operator->() const { return &box_->value; }

 private:
  template <class U>
  friend Result<Borrow<U>> borrow(lua_State*, int, const HandleType&, const MethodCall&, bool);
  explicit Borrow(detail::Box<T>* box) : box_(box) {}
  detail::Box<T>* box_;
};

/// Borrows the handle at `index` (shared, or `exclusive`). Errors: the bad-self text
/// when it is no handle of `type`; "{qualified}: the {type} is in use" when the borrow
/// conflicts with one still held.
template <class T>
[[nodiscard]] Result<Borrow<T>> borrow(lua_State* L, int index, const HandleType& type,
                                       const MethodCall& call, bool exclusive = false) {
  auto at = detail::box_at(L, index, type, call.qualified);
  if (!at) return std::unexpected(std::move(at).error());
  auto* box = static_cast<detail::Box<T>*>(*at);
  if (box->borrows < 0 || (exclusive && box->borrows > 0))
    return fail(detail::busy_text(call.qualified, type.name));
  if (exclusive) box->borrows = -1;
  else ++box->borrows;
  return Borrow<T>(box);
}

/// "bad argument #{position} to '{qualified}' ({text})": an argument that did not convert.
std::string argument_error(std::string_view qualified, int position, std::string_view text);

}  // namespace orrvik_core::script::lua
