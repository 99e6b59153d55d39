// A Lua allocator that counts what a state holds and refuses growth past a cap: the
// state's memory limit. It also bounds the strings a state makes: none longer than
// `kMaxString`, and each long one charged to the instruction budget in force. Every block
// is charged to the mod whose code made it (its owner, kept in a small header before the
// block), so that at the cap the mod holding the most, not whoever allocates next, answers
// for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// Whose code made a block: `kEngine` for the engine's own (the libraries, the registry,
/// what the engine builds between entries), else one mod's index (`owner_of`).
using Owner = std::uint32_t;
inline constexpr Owner kEngine = 0;

/// When growth would pass the cap while another mod holds the most, over its even share
/// (the cap divided among the live mods), that mod is marked to be faulted once the running
/// entry is over (`take_hoarder`), and growth goes on past the cap by up to this fraction
/// of the cap meanwhile: an honest mod finishes its entry instead of being faulted for a
/// quiet hoard. Past it, the allocating mod is refused as at the cap.
inline constexpr std::uint64_t kHoarderGraceDivisor = 8;

/// What one owner's blocks hold.
struct Share {
  std::string mod_id;    // empty for the engine
  std::size_t held = 0;  // bytes of its blocks (Lua's sizes, without the headers)
  bool retired = false;  // let go of (faulted and released, or never loaded): no share
};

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
  std::vector<Share> shares = std::vector<Share>(1);  // by owner; [kEngine] the engine's
  std::map<std::string, Owner, std::less<>> owners;  // mod id to owner
  std::size_t live = 0;     // owners not retired, the engine left out
  Owner current = kEngine;  // whose code runs now: new and grown blocks are its
  Owner hoarder = kEngine;  // marked at the cap, to be faulted; kEngine: none
  std::size_t hoarded = 0;  // what the hoarder held when marked
};

/// The owner of `mod_id`'s blocks in `account`, made on first use; kEngine for no id.
Owner owner_of(Account& account, std::string_view mod_id);

/// Takes `owner`'s share out of the even split: it holds on only until collected.
void retire(Account& account, Owner owner);

/// The mod marked at the cap since the last call, with what it held then; clears the mark.
struct Hoarder {
  std::string mod_id;
  std::size_t held = 0;
};
std::optional<Hoarder> take_hoarder(Account& account);

/// Makes `owner` the one whose code runs in `account` (when there is one) for as long as
/// the value lives, then the one before it again. Holds nothing of Lua's.
class RunningAs {
 public:
  RunningAs(Account* account, Owner owner);
  ~RunningAs();
  RunningAs(const RunningAs&) = delete;
  RunningAs& operator=(const RunningAs&) = delete;

 private:
  Account* account_;
  Owner before_;
};

/// Lua's allocator with an `Account` as its user data. Growth past the cap, and a string
/// past `kMaxString`, is refused (Lua then raises "not enough memory"). While the budget is
/// armed every block made or grown is charged to it (budget::kAllocationWork); a long
/// string that takes it past its limit is refused (the arming is then exceeded). A refusal
/// while armed that the emergency collection does not mend ends the entry
/// (core/script/budget.h). Freeing and shrinking always succeed. A block made or grown is
/// charged to `current`, and a block freed or shrunk is credited to the owner that made it.
/// At the cap, once Lua's emergency collection has not made room, the largest holder is
/// marked and the growth allowed within the grace when that holder is another mod over
/// its even share (`kHoarderGraceDivisor`). It never raises and never runs Lua.
void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

}  // namespace orrvik_core::script::memory_cap
