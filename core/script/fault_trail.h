// Whose code a state is running across mods, so that a failure lands on the mod whose code
// raised it: the owners of the cross-mod calls in progress, whether a failing mod's frames
// are being carried away, and the faults those calls met, for the VM to record once its
// entry is over.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/script/memory_cap.h"

struct lua_State;

namespace orrvik_core::script::fault_trail {

/// One fault a cross-mod call met: the mod disabled, the mod it was serving, and the
/// error's display text.
struct Fault {
  std::string mod_id;
  std::string caller;
  std::string text;
};

/// Per state, owned by whoever owns the state; lives as long as the state.
struct Trail {
  // The mods whose code waits below the cross-mod calls in progress, outermost first:
  // the first call's caller, then each call's owner.
  std::vector<std::string> running;
  // A failure is carrying a disabled mod's frames away: no catch of a script stops it
  // until a cross-mod call hands its caller nothing in its place, or the entry ends.
  bool unwinding = false;
  // The faults cross-mod calls met since the VM last took them.
  std::vector<Fault> faults;
  // The state's allocator account, if it charges blocks to their mods: a call's owner is
  // the one whose code runs while it lasts.
  memory_cap::Account* memory = nullptr;
};

/// Keeps `trail` with `L` for `of`; false when the registry cannot hold it.
[[nodiscard]] bool attach(lua_State* L, Trail* trail);

/// The trail kept with `L` (or with the main state of the coroutine `L`), or null.
Trail* of(lua_State* L);

/// Whether a disabled mod's frames are being carried away in `L`: the sandbox's catches
/// then raise the error on.
bool unwinding(lua_State* L);

/// One cross-mod call in progress, for as long as the value lives: `caller` runs `owner`'s
/// code, and what that code allocates is `owner`'s. Holds nothing of Lua's; a call's body
/// makes it before its protected call.
class Crossed {
 public:
  Crossed(Trail& trail, std::string_view caller, std::string_view owner);
  ~Crossed();
  Crossed(const Crossed&) = delete;
  Crossed& operator=(const Crossed&) = delete;

  /// The mods with code waiting below this call: its caller and those further down.
  [[nodiscard]] std::span<const std::string> below() const;

 private:
  Trail& trail_;
  std::size_t pushed_;  // entries this call added to `running`: its owner, and its caller
                        // when it is the outermost
  memory_cap::RunningAs allocating_;  // the owner's, until the call is over
};

}  // namespace orrvik_core::script::fault_trail
