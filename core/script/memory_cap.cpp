#include "core/script/memory_cap.h"

#include <lua5.4/lua.h>

#include <cstdlib>

#include "core/script/budget.h"

namespace orrvik_core::script::memory_cap {
namespace {

void* refuse(Account* account, const void* ptr, std::size_t osize, std::size_t nsize,
             bool by_budget) {
  account->refused = true;
  const bool again = account->refused_block == ptr && account->refused_old == osize &&
                     account->refused_size == nsize;
  if (again && !by_budget && account->budget != nullptr && account->budget->armed)
    account->budget->out_of_memory = true;
  account->refused_block = ptr;
  account->refused_old = osize;
  account->refused_size = nsize;
  return nullptr;
}

}  // namespace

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
  const bool is_string = ptr == nullptr && osize == LUA_TSTRING;  // Lua never grows one
  if (is_string) {
    if (nsize > kMaxString) return refuse(account, ptr, osize, nsize, false);
    if (nsize > account->longest_string) account->longest_string = nsize;
  }
  // Past the limit the script raises at its next instruction. A long string is refused
  // there and then; a small block is made, as Lua may not expect it refused where the cap
  // allows it.
  if (budget::Counter* counter = account->budget;
      counter != nullptr && counter->armed && nsize > old &&
      !budget::charge_allocation(
          *counter, budget::kAllocationWork + nsize / budget::kAllocationBytesPerInstruction) &&
      is_string && nsize >= kChargedString)
    return refuse(account, ptr, osize, nsize, true);
  if (account->limit != 0 && nsize > old && account->used - old + nsize > account->limit)
    return refuse(account, ptr, osize, nsize, false);
  void* block = std::realloc(ptr, nsize);
  if (block != nullptr) {
    account->used = account->used - old + nsize;
    account->refused_size = 0;
  }
  return block;
}

}  // namespace orrvik_core::script::memory_cap
