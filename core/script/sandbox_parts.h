// What the parts of the sandbox's guards (sandbox.cpp, sandbox_charge.cpp, sandbox_seal.cpp)
// give each other. Plain C functions: they raise with lua_error.
#pragma once

#include "core/script/lua_bind.h"

namespace orrvik_core::script::sandbox::detail {

// Calls the original function kept as upvalue 1 with every argument (sandbox.cpp).
int call_original(lua_State* L);

// Pushes a copy of the fields of the table at `index` (sandbox.cpp).
void push_copy(lua_State* L, int index);

// Charges the library functions of the global table on top, each by its row of the cost
// table (sandbox_charge.cpp).
void charge_libraries(lua_State* L);

// setmetatable, guarded: no raw `__gc` or weak keys, now or later (sandbox.cpp).
int setmetatable(lua_State* L);

// table.sort, charged by each comparison it makes (sandbox_sort.cpp); its call's own row
// is charged by the caller.
int sort(lua_State* L);

// Whether the table at `index` is a sealed library's proxy (sandbox_seal.cpp).
bool is_sealed(lua_State* L, int index);

// Seals the libraries in the global table on top, and the string metatable
// (sandbox_seal.cpp).
void seal_libraries(lua_State* L);

}  // namespace orrvik_core::script::sandbox::detail
