// A Lua allocator that counts what a state holds and refuses growth past a cap: the
// state's memory limit. It also bounds the strings a state makes: none longer than
// `kMaxString`, and each long one charged to the instruction budget in force.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orrvik_core::script::budget {
struct Counter;
}

namespace orrvik_core::script::memory_cap {

/// The longest string a state may make, in bytes (with Lua's header): one instruction
/// comparing or copying strings does work in proportion to their length.
inline constexpr std::size_t kMaxString = std::size_t{32} << 20;
/// Strings from this many bytes are refused once their charge (as every block's,
/// `budget::kAllocationWork`) takes the budget past its limit: a concatenation is one
/// instruction however long its result, and its copy into fresh memory costs about an
/// instruction's time for every `budget::kAllocationBytesPerInstruction` bytes.
inline constexpr std::size_t kChargedString = 1024;

/// The allocator's accounting; lives at least as long as the state allocating through it.
struct Account {
  std::size_t used = 0;     // bytes the state holds
  std::uint64_t limit = 0;  // the cap in bytes; 0: none
  bool refused = false;     // an allocation was refused since the flag was last cleared
  std::size_t longest_string = 0;   // the longest string the state has made, bytes
  budget::Counter* budget = nullptr;  // the state's budget counter, set when first armed
  // The last refused request, until an allocation succeeds: Lua asks again after a full
  // collection, and only a second refusal of the same request fails.
  const void* refused_block = nullptr;
  std::size_t refused_old = 0;
  std::size_t refused_size = 0;
};

/// Lua's allocator with an `Account` as its user data. Growth past the cap, and a string
/// past `kMaxString`, is refused (Lua then raises "not enough memory"). While the budget is
/// armed every block made or grown is charged to it (budget::kAllocationWork); a long
/// string that takes it past its limit is refused (the arming is then exceeded). A refusal
/// while armed that the emergency collection does not mend ends the entry
/// (core/script/budget.h). Freeing and shrinking always
/// succeed.
void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

}  // namespace orrvik_core::script::memory_cap
