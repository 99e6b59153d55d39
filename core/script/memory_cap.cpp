#include "core/script/memory_cap.h"

#include <cstdlib>

namespace orrvik_core::script::memory_cap {

// Lua's allocator contract: nsize 0 frees; otherwise (re)allocates. When `ptr` is null
// `osize` names the kind of object, not a size.
void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* account = static_cast<Account*>(ud);
  std::size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    account->used -= old;
    return nullptr;
  }
  if (account->limit != 0 && nsize > old && account->used - old + nsize > account->limit) {
    account->refused = true;
    return nullptr;
  }
  void* block = std::realloc(ptr, nsize);
  if (block != nullptr) account->used = account->used - old + nsize;
  return block;
}

}  // namespace orrvik_core::script::memory_cap
