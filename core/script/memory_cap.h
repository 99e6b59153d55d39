// A Lua allocator that counts what a state holds and refuses growth past a cap: the
// state's memory limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orrvik_core::script::memory_cap {

/// The allocator's accounting; lives at least as long as the state allocating through it.
struct Account {
  std::size_t used = 0;     // bytes the state holds
  std::uint64_t limit = 0;  // the cap in bytes; 0: none
  bool refused = false;     // an allocation was refused since the flag was last cleared
};

/// Lua's allocator with an `Account` as its user data. Growth past the cap is refused
/// (Lua then raises "not enough memory"); freeing and shrinking always succeed.
void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

}  // namespace orrvik_core::script::memory_cap
