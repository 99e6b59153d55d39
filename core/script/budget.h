// The instruction budget: a count hook that stops one entry into a Lua state once the
// Lua code it runs has passed its limit of instructions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct lua_State;

namespace orrvik_core::script::budget {

/// Instructions per step of the count: the count grows by this much, and is compared with
/// the limit, at every multiple of it.
inline constexpr int kHookInterval = 4096;
/// Instructions between two firings of the hook, which reads the clock at each: one
/// instruction may do work in proportion to its data that nothing counts (copying a wide
/// vararg, walking a long `__index` chain, hashing a long string made into a key), so the
/// clock is read far more often than the count steps.
inline constexpr int kClockInterval = 256;
/// The firing interval once the state has made a string of `kLongString` bytes or more,
/// which makes the uncounted work of one instruction that long (hashing a 16 MiB string
/// takes over 10 ms): the overrun past the deadline stays small. It halves for each
/// doubling of the longest string, down to `kShortestInterval`, so the work between two
/// looks at the clock stays about the same however long the strings. (Comparisons of long
/// strings are counted: see `orrvik_lua_memcmp` in budget.cpp.)
inline constexpr int kLongStringInterval = 32;
inline constexpr int kShortestInterval = 2;
inline constexpr std::size_t kLongString = 256 * 1024;
/// The processor-time allowance, a backstop for work the count does not see: an arming may
/// take a start of `kStartNanosPerInstruction` per instruction of its limit (at least
/// `kMinimumNanos`) and `kNanosPerInstruction` more for every instruction counted so far,
/// of the thread's CPU time less the time spent inside the engine's own functions (which
/// count their work themselves, and are calibrated apart). What a script does is counted
/// at under 50 ns per instruction, allocation and the collector's work included (the
/// allocator charges them: `kAllocationWork`): the net sits several times above that,
/// so honest work, even on a loaded machine, is only ever ended by the count, and work the
/// count does not see (thousands of nanoseconds per instruction) by the net once it has
/// used the start: 0.3 s at the mods' 20,000,000 instructions, 25 ms at a HUD run's 200,000.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t kSanitizedSlack = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::uint64_t kSanitizedSlack = 4;
#else
inline constexpr std::uint64_t kSanitizedSlack = 1;
#endif
#else
inline constexpr std::uint64_t kSanitizedSlack = 1;
#endif
inline constexpr std::uint64_t kStartNanosPerInstruction = 15 * kSanitizedSlack;
inline constexpr std::uint64_t kNanosPerInstruction = 200 * kSanitizedSlack;
inline constexpr std::uint64_t kMinimumNanos = 25'000'000 * kSanitizedSlack;
/// What the allocator charges while armed: `kAllocationWork` instructions for every block
/// it makes or grows, and one more per `kAllocationBytesPerInstruction` bytes of the new
/// size: making, copying (a table's rehash) and later marking and sweeping it (Lua's
/// collector does its work in steps in proportion to what is allocated, so the bytes pay
/// for the collector too). A loop making small records pays about twice what its
/// instructions alone count.
inline constexpr std::uint64_t kAllocationWork = 1;
inline constexpr std::uint64_t kAllocationBytesPerInstruction = 64;
/// A string made while the state holds more than `kLargeHeapBytes` costs
/// `kLargeHeapStringWork` more. Lua interns every short string in one table; once the heap
/// has outgrown the processor's caches, making one and later sweeping it out of that table
/// misses them several times (about 600 ns a string among 900,000 others, against 35 in a
/// small heap). Records without strings, the commonest large heaps, pay nothing more.
inline constexpr std::size_t kLargeHeapBytes = 32u << 20;
inline constexpr std::uint64_t kLargeHeapStringWork = 10;
/// Bytes of work done in C that count as one instruction: about what copying or filling
/// them costs against what one instruction does.
inline constexpr std::uint64_t kBytesPerInstruction = 16;
/// Bytes that count as one instruction for library functions that treat them one at a
/// time (case mapping, formatting, decoding, repeating, joining, compiling): several
/// times slower per byte than a copy, above all into fresh memory.
inline constexpr std::uint64_t kTextBytesPerInstruction = 4;
/// Instructions one zero-separated piece of a string comparison counts besides its bytes:
/// Lua compares strings piece by piece between zero bytes, one collation call each.
inline constexpr std::uint64_t kCollationPieceWork = 4;
/// The error text the hook raises.
inline constexpr std::string_view kExceededText = "orrvik: instruction budget exceeded";
/// The error text that ends an entry on a stop request (`set_stop`): no fault of the mod's.
inline constexpr std::string_view kStoppedText = "orrvik: script stopped: the server is stopping";

/// One arming's account, shared by the hook, the library charges and the state's allocator
/// (core/script/memory_cap.h), which charges long strings and notes refusals here.
struct Counter {
  std::uint64_t used = 0;          // instructions counted since arming
  std::uint64_t limit = 0;         // the arming's budget
  bool exceeded = false;           // the arming has passed its limit or its time
  bool armed = false;              // between `arm` and `disarm`
  bool out_of_memory = false;      // the allocator refused this arming memory
  bool timed_out = false;          // the processor-time allowance, not the count, ended it
  bool stopped = false;            // a stop request, not the script, ended it
  const std::atomic<bool>* stop = nullptr;  // the owner's stop request (`set_stop`), if any
  std::uint32_t pending = 0;       // instructions fired since the count's last step
  std::int64_t start_ns = 0;       // thread CPU time the arming may take before counting
  std::int64_t cpu_start = 0;      // the thread CPU clock at arming, ns
  std::int64_t next_check = 0;     // monotonic time from which the CPU clock is read again
  std::int64_t engine_ns = 0;      // monotonic time spent inside engine functions, ns
  std::int64_t engine_since = -1;  // monotonic start of the engine call running now, or -1
  std::int64_t spent_ns = 0;       // the script's own time when the allowance ended it
  std::int64_t allowed_ns = 0;     // the allowance it had then
  lua_State* state = nullptr;      // the state armed
  lua_State* thread = nullptr;     // the coroutine of `state` running now, if any
  Counter* outer = nullptr;        // the arming this one interrupted on the thread, if any
};

/// Counts `work` instructions of the allocator's against `counter`; false once the arming
/// has ended (past its limit, or stopped): the script then raises at its next instruction,
/// and a long string being made is to be refused.
bool charge_allocation(Counter& counter, std::uint64_t work);

/// Gives `L` the owner's stop request: while `*stop` is true every arming of `L` ends at
/// its next firing or charge with `kStoppedText`, and `stopped` answers true. `stop` must
/// outlive the state (null takes it away). Errors: Lua's text when the state cannot hold
/// it.
[[nodiscard]] std::expected<void, std::string> set_stop(lua_State* L,
                                                        const std::atomic<bool>* stop);

/// True once a stop request ended the current arming (until the next `arm`).
bool stopped(lua_State* L);

/// Whether the owner's stop request given to `L` (`set_stop`) is raised now.
bool stop_requested(lua_State* L);

/// Installs the count hook on `L` in place of any earlier one, with a fresh count of 0.
/// The count grows by 4096 at every 4096 instructions; once it is greater than `limit`
/// the hook raises `kExceededText`, and from then on it fires at every instruction and
/// raises again until the entry ends (a caught budget error cannot keep the entry alive).
/// The same happens once the arming has taken more thread CPU time than the instructions
/// counted so far allow (`kNanosPerInstruction`, above a start): work the count does not see;
/// and, with `kStoppedText`, once the state's stop request is raised (also at arming).
/// While armed, the allocator's refusal is final too: every later firing and every catch
/// raises Lua's memory error again, so a caught failure cannot be retried in a loop.
/// Errors: Lua's text when the state cannot hold the counter.
[[nodiscard]] std::expected<void, std::string> arm(lua_State* L, std::uint32_t limit);

/// Removes the hook from `L` (the state's remove-hook operation).
void disarm(lua_State* L);

/// True once the current arming has raised the budget error (until the next `arm`).
bool exceeded(lua_State* L);

/// True once the allocator refused the current arming memory (until the next `arm`).
bool out_of_memory(lua_State* L);

/// Whether the current entry must end: `exceeded`, `out_of_memory` or `stopped`.
bool ended(lua_State* L);

/// Raises the error that ends the entry: the stop text once stopped, the budget error once
/// exceeded, else Lua's memory error text. For C functions only: it does not return.
int raise_ended(lua_State* L);

/// Gives `thread` the hook that `from` runs under, so a coroutine counts against the
/// arming of the code that resumes it.
void share_hook(lua_State* from, lua_State* thread);

/// Marks `thread` as the coroutine running under `from`'s arming until `leave_thread` with
/// the answer: work charged from inside the VM, where no state is at hand, ends the
/// arming at that coroutine's next instruction. Between `lua_resume` (or a close) only,
/// which never raises past it.
[[nodiscard]] lua_State* enter_thread(lua_State* from, lua_State* thread);
void leave_thread(lua_State* from, lua_State* before);

/// Marks the start and the end of a call of one of the engine's functions from Lua: the
/// time between is the engine's, never charged to the processor-time allowance (the
/// functions charge their work to the count themselves). Lua code the function calls back
/// into is the script's again from the first firing of the hook inside it. Monotonic time
/// measures the span: the thread's CPU clock costs a system call, too dear for every call.
/// No-ops when no arming is in force. A stop request that came during the call ends the
/// entry as it returns.
void enter_engine(lua_State* L);
void leave_engine(lua_State* L);

/// Counts `work` instructions against the current arming and looks at its time, for work
/// done in C++ outside any Lua call (compiling a chunk); never raises. False once the
/// arming has ended (its next firing or charge raises); true with no arming in force.
/// The time from here on is the script's, even inside an engine function.
[[nodiscard]] bool charge_quietly(lua_State* L, std::uint64_t work);

/// When the processor-time allowance ended the current arming, the fault's detail:
/// "ran past its processor-time allowance of 25.0 ms: 25.2 ms" (the allowance in force and
/// the time taken, in ms below a second, else in s: "... of 5.0 s: 5.1 s"); else empty.
std::string time_fault(lua_State* L);

/// Instructions the current arming still allows before it raises (0 once it has raised);
/// with no arming in force, UINT64_MAX. C code that counts its own work (the pattern
/// matcher) stops there and charges what it did.
std::uint64_t remaining(lua_State* L);

/// Raises the budget error in `L`. For C functions only: it does not return.
int raise_exceeded(lua_State* L);

/// Counts `work` instructions against the current arming, for work done in C that the
/// hook never sees. Once the count passes the limit it raises as the hook does (so for C
/// functions only); with no arming in force it counts nothing.
void charge(lua_State* L, std::uint64_t work);

}  // namespace orrvik_core::script::budget
