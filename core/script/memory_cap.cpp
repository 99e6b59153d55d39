#include "core/script/memory_cap.h"

#include <lua5.4/lua.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/script/budget.h"

namespace orrvik_core::script::memory_cap {
namespace {

// Each block starts with its owner, padded to the alignment Lua asks of its allocator (no
// long double on this ABI: 8 bytes), so what follows is aligned as Lua expects.
union MaxAlign {
  LUAI_MAXALIGN;
};
constexpr std::size_t kHeader = alignof(MaxAlign);
static_assert(kHeader >= sizeof(Owner) && kHeader % alignof(Owner) == 0);

Owner owner_at(const void* base) {
  Owner owner = kEngine;
  std::memcpy(&owner, base, sizeof owner);
  return owner;
}

void set_owner(void* base, Owner owner) { std::memcpy(base, &owner, sizeof owner); }

bool asked_again(const Account* account, const void* ptr, std::size_t osize, std::size_t nsize) {
  return account->refused_block == ptr && account->refused_old == osize &&
         account->refused_size == nsize;
}

void* refuse(Account* account, const void* ptr, std::size_t osize, std::size_t nsize,
             bool by_budget) {
  account->refused = true;
  const bool again = asked_again(account, ptr, osize, nsize);
  if (again && !by_budget && account->budget != nullptr && account->budget->armed)
    account->budget->out_of_memory = true;
  account->refused_block = ptr;
  account->refused_old = osize;
  account->refused_size = nsize;
  return nullptr;
}

// The live mod holding the most, or kEngine when none holds anything.
Owner largest_holder(const Account* account) {
  Owner largest = kEngine;
  std::size_t most = 0;
  for (Owner owner = 1; owner < account->shares.size(); ++owner) {
    const Share& share = account->shares[owner];
    if (!share.retired && share.held > most) {
      most = share.held;
      largest = owner;
    }
  }
  return largest;
}

// Whether growth to `wanted` bytes in all may pass the cap: within the grace, while a
// hoarder is marked (but not for the hoarder's own code), or once one is marked now. Only
// the second ask is judged: the first lets Lua collect fully, so garbage is not counted as
// anyone's hoard.
bool room_past_cap(Account* account, std::size_t wanted, const void* ptr, std::size_t osize,
                   std::size_t nsize) {
  if (wanted - account->limit > account->limit / kHoarderGraceDivisor) return false;
  if (account->hoarder != kEngine) return account->current != account->hoarder;
  if (!asked_again(account, ptr, osize, nsize)) return false;
  const Owner largest = largest_holder(account);
  if (largest == kEngine || largest == account->current) return false;
  const std::size_t even_share = account->limit / std::max<std::size_t>(account->live, 1);
  if (account->shares[largest].held <= even_share) return false;
  account->hoarder = largest;
  account->hoarded = account->shares[largest].held;
  return true;
}

}  // namespace

Owner owner_of(Account& account, std::string_view mod_id) {
  if (mod_id.empty()) return kEngine;  // code no mod owns
  if (const auto found = account.owners.find(mod_id); found != account.owners.end())
    return found->second;
  const auto owner = static_cast<Owner>(account.shares.size());
  account.shares.push_back(Share{std::string(mod_id), 0, false});
  account.owners.emplace(std::string(mod_id), owner);
  ++account.live;
  return owner;
}

void retire(Account& account, Owner owner) {
  if (owner == kEngine || owner >= account.shares.size() || account.shares[owner].retired) return;
  account.shares[owner].retired = true;
  --account.live;
}

std::optional<Hoarder> take_hoarder(Account& account) {
  if (account.hoarder == kEngine) return std::nullopt;
  Hoarder marked{account.shares[account.hoarder].mod_id, account.hoarded};
  account.hoarder = kEngine;
  account.hoarded = 0;
  return marked;
}

RunningAs::RunningAs(Account* account, Owner owner)
    : account_(account), before_(account != nullptr ? account->current : kEngine) {
  if (account_ != nullptr) account_->current = owner;
}

RunningAs::~RunningAs() {
  if (account_ != nullptr) account_->current = before_;
}

// Lua's allocator contract: nsize 0 frees; otherwise (re)allocates. When `ptr` is null
// `osize` names the kind of object, not a size.
void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* account = static_cast<Account*>(ud);
  std::size_t old = ptr != nullptr ? osize : 0;
  void* base = ptr != nullptr ? static_cast<char*>(ptr) - kHeader : nullptr;
  if (nsize == 0) {
    if (base != nullptr) account->shares[owner_at(base)].held -= old;
    std::free(base);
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
          *counter, budget::kAllocationWork + nsize / budget::kAllocationBytesPerInstruction +
                        (is_string && account->used > budget::kLargeHeapBytes
                             ? budget::kLargeHeapStringWork
                             : 0)) &&
      is_string && nsize >= kChargedString)
    return refuse(account, ptr, osize, nsize, true);
  if (const std::size_t wanted = account->used - old + nsize;
      account->limit != 0 && nsize > old && wanted > account->limit &&
      !room_past_cap(account, wanted, ptr, osize, nsize))
    return refuse(account, ptr, osize, nsize, false);
  if (nsize > SIZE_MAX - kHeader) return refuse(account, ptr, osize, nsize, false);
  void* block = std::realloc(base, nsize + kHeader);
  if (block == nullptr) return nullptr;
  // A grown block is the grower's, whose code asked for the bytes; a shrunk one stays its
  // maker's (the collector shrinks what it finds whoever runs).
  if (nsize > old) {
    if (ptr != nullptr) account->shares[owner_at(block)].held -= old;
    set_owner(block, account->current);
    account->shares[account->current].held += nsize;
  } else {
    account->shares[owner_at(block)].held -= old - nsize;
  }
  account->used = account->used - old + nsize;
  account->refused_size = 0;
  return static_cast<char*>(block) + kHeader;
}

}  // namespace orrvik_core::script::memory_cap
