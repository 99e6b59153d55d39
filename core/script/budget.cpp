// The budget's counter lives in the state's registry, so the hook of every coroutine of
// the state counts against the same arming.
#include "core/script/budget.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "core/script/engine_costs.h"
#include "core/script/lua_bind.h"
#include "core/script/memory_cap.h"

namespace orrvik_core::script::budget {
namespace {

// Registry keys (by address): the counter userdata and the anchored error texts, kept
// alive so that raising them never needs an allocation.
const char kCounterKey = 0;
const char kTextKey = 0;
const char kMemoryTextKey = 0;
const char kStopTextKey = 0;
const char kStopKey = 0;

// The arming whose script runs now on this thread: the VM's own string compares and
// conversions between numbers and text, which reach no state, charge it
// (`orrvik_lua_memcmp`, `orrvik_lua_strcoll`, `orrvik_lua_str2num`, `orrvik_lua_snprintf`
// below).
thread_local Counter* running = nullptr;

Counter* counter_of(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kCounterKey);
  auto* counter = static_cast<Counter*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return counter;
}

// The state's allocator account, when it allocates through the memory cap.
memory_cap::Account* account_of(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != memory_cap::allocate) return nullptr;
  return static_cast<memory_cap::Account*>(ud);
}

std::int64_t read_clock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The firing interval the state's strings call for.
int interval_for(lua_State* L) {
  const memory_cap::Account* account = account_of(L);
  if (account == nullptr || account->longest_string < kLongString) return kClockInterval;
  int interval = kLongStringInterval;
  for (std::size_t length = account->longest_string / 2;
       length >= kLongString && interval > kShortestInterval; length /= 2)
    interval /= 2;
  return interval;
}

void hook(lua_State* L, lua_Debug*);

void set_every_instruction(lua_State* L) {
  lua_sethook(L, hook, LUA_MASKCOUNT, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  if (main != nullptr && main != L) lua_sethook(main, hook, LUA_MASKCOUNT, 1);
}

// The anchored text that ends the arming.
const char* end_text_key(const Counter* counter) {
  if (counter->stopped) return &kStopTextKey;
  return counter->exceeded ? &kTextKey : &kMemoryTextKey;
}

// Ends the entry: from now on the hook fires at every instruction and raises again.
[[noreturn]] void raise_end(lua_State* L, const Counter* counter) {
  set_every_instruction(L);
  lua_rawgetp(L, LUA_REGISTRYINDEX, end_text_key(counter));
  lua_error(L);
  __builtin_unreachable();
}

// Whether the arming has ended, by its count, its time, its memory or a stop request,
// which it notes here: a relaxed read, cheap enough for every charge.
bool over(Counter* counter) {
  if (counter->exceeded || counter->out_of_memory || counter->stopped) return true;
  if (counter->stop == nullptr || !counter->stop->load(std::memory_order_relaxed)) return false;
  counter->stopped = true;
  return true;
}

// Adds `work` to the count; answers false once it is past the limit or stopped.
bool add(Counter* counter, std::uint64_t work) {
  if (over(counter)) return false;
  const std::uint64_t room = UINT64_MAX - counter->used;
  counter->used += work < room ? work : room;
  if (counter->used <= counter->limit) return true;
  counter->exceeded = true;
  return false;
}

// Adds `work` to the count; once past the limit, raises from now on.
void count(lua_State* L, Counter* counter, std::uint64_t work) {
  if (!add(counter, work)) raise_end(L, counter);
}

// The engine call running now, if any, ends its share of the time here: what follows is
// the script's (Lua code called back from inside an engine function).
void close_engine_span(Counter* counter, std::int64_t now) {
  if (counter->engine_since < 0) return;
  counter->engine_ns += now - counter->engine_since;
  counter->engine_since = -1;
}

// Whether the arming's script time is still within its allowance; marks it ended (timed
// out) otherwise. The monotonic clock is cheap to read; the thread's CPU clock, which a
// descheduled thread does not advance, is read only when the monotonic one says the time
// may be up.
bool within_time(Counter* counter, std::int64_t now) {
  if (now < counter->next_check) return true;
  const std::int64_t engine =
      counter->engine_ns + (counter->engine_since >= 0 ? now - counter->engine_since : 0);
  const std::int64_t spent = read_clock(CLOCK_THREAD_CPUTIME_ID) - counter->cpu_start - engine;
  const std::uint64_t counted =
      std::min<std::uint64_t>(counter->used, counter->limit) + counter->pending;
  const std::int64_t allowed =
      counter->start_ns + static_cast<std::int64_t>(counted * kNanosPerInstruction);
  if (spent >= allowed) {
    counter->exceeded = true;
    counter->timed_out = true;
    counter->spent_ns = spent;
    counter->allowed_ns = allowed;
    return false;
  }
  // The allowance only grows and the script's time never outruns the monotonic clock, so
  // no earlier look can find it used up.
  counter->next_check = now + (allowed - spent);
  return true;
}

// Raises once the arming has taken its time.
void check_clock(lua_State* L, Counter* counter) {
  if (!within_time(counter, read_clock(CLOCK_MONOTONIC))) raise_end(L, counter);
}

void hook(lua_State* L, lua_Debug*) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  if (over(counter)) raise_end(L, counter);
  const int interval = lua_gethookcount(L);
  // A coroutine may still carry the every-instruction hook of an earlier arming.
  if (interval == 1) {
    lua_sethook(L, hook, LUA_MASKCOUNT, interval_for(L));
    return;
  }
  counter->pending += static_cast<std::uint32_t>(interval);
  if (counter->pending >= static_cast<std::uint32_t>(kHookInterval)) {
    counter->pending -= kHookInterval;
    count(L, counter, kHookInterval);
  }
  const std::int64_t now = read_clock(CLOCK_MONOTONIC);
  close_engine_span(counter, now);
  if (!within_time(counter, now)) raise_end(L, counter);
  // Long strings only ever shorten the interval, which keeps every step at a multiple of
  // 4096 instructions.
  if (const int wanted = interval_for(L); wanted < interval)
    lua_sethook(L, hook, LUA_MASKCOUNT, wanted);
}

// Whether an arming runs on this thread, to be charged for the work the VM does inside one
// of its instructions (a compare, a conversion).
bool counting_vm_work() {
  return running != nullptr && running->armed;
}

// Makes the running code of `counter`'s arming raise at its next instruction: for work
// charged from inside the VM (an allocation, a compare), where no state is at hand.
void end_at_next_instruction(Counter* counter) {
  lua_sethook(counter->state, hook, LUA_MASKCOUNT, 1);
  if (counter->thread != nullptr) lua_sethook(counter->thread, hook, LUA_MASKCOUNT, 1);
}

// Charges work the VM does inside one instruction (a compare, a conversion) to the arming
// running on this thread; false once the arming has ended, when a compare may stop short:
// the code that made it raises at its next instruction and never sees the answer.
bool charge_vm_work(std::uint64_t work) {
  if (!counting_vm_work()) return true;
  Counter* counter = running;
  if (work == 0 ? !over(counter) : add(counter, work)) return true;
  end_at_next_instruction(counter);
  return false;
}

// A span of time for a fault's text: ms below a second, where tenths of a second say
// nothing.
std::string duration_text(std::int64_t ns) {
  const double seconds = static_cast<double>(ns) / 1e9;
  if (seconds < 1.0) return fmt::format("{:.1f} ms", seconds * 1e3);
  return fmt::format("{:.1f} s", seconds);
}

}  // namespace

bool charge_allocation(Counter& counter, std::uint64_t work) {
  if (!counter.armed) return true;
  if (add(&counter, work)) return true;
  end_at_next_instruction(&counter);
  return false;
}

std::expected<void, std::string> set_stop(lua_State* L, const std::atomic<bool>* stop) {
  lua_pushlightuserdata(L, const_cast<std::atomic<bool>*>(stop));
  auto store = [](lua_State* S) -> int {
    lua_rawsetp(S, LUA_REGISTRYINDEX, &kStopKey);
    return 0;
  };
  auto stored = lua::protect(L, 1, 0, store);
  if (!stored) return std::unexpected(std::move(stored).error().text);
  return {};
}

bool stopped(lua_State* L) {
  const Counter* counter = counter_of(L);
  return counter != nullptr && counter->stopped;
}

bool stop_requested(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kStopKey);
  const auto* stop = static_cast<const std::atomic<bool>*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

std::expected<void, std::string> arm(lua_State* L, std::uint32_t limit) {
  auto make = [](lua_State* S) -> int {
    if (lua_rawgetp(S, LUA_REGISTRYINDEX, &kCounterKey) != LUA_TUSERDATA) {
      new (lua_newuserdatauv(S, sizeof(Counter), 0)) Counter{};
      lua_rawsetp(S, LUA_REGISTRYINDEX, &kCounterKey);
      lua_pushlstring(S, kExceededText.data(), kExceededText.size());
      lua_rawsetp(S, LUA_REGISTRYINDEX, &kTextKey);
      lua_pushlstring(S, lua::kMemoryErrorText.data(), lua::kMemoryErrorText.size());
      lua_rawsetp(S, LUA_REGISTRYINDEX, &kMemoryTextKey);
      lua_pushlstring(S, kStoppedText.data(), kStoppedText.size());
      lua_rawsetp(S, LUA_REGISTRYINDEX, &kStopTextKey);
    }
    lua_pop(S, 1);
    return 0;
  };
  auto made = lua::protect(L, 0, 0, make);
  if (!made) return std::unexpected(std::move(made).error().text);
  Counter* counter = counter_of(L);
  // Re-arming the running arming keeps the one it interrupted.
  Counter* outer = running == counter ? counter->outer : running;
  *counter = Counter{};
  counter->limit = limit;
  counter->armed = true;
  counter->state = L;
  counter->outer = outer;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kStopKey);
  counter->stop = static_cast<const std::atomic<bool>*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  running = counter;
  counter->start_ns = static_cast<std::int64_t>(
      std::max<std::uint64_t>(std::uint64_t{limit} * kStartNanosPerInstruction, kMinimumNanos));
  counter->cpu_start = read_clock(CLOCK_THREAD_CPUTIME_ID);
  counter->next_check = read_clock(CLOCK_MONOTONIC) + counter->start_ns;
  if (memory_cap::Account* account = account_of(L)) account->budget = counter;
  // An arming made while the stop request stands runs not one instruction.
  lua_sethook(L, hook, LUA_MASKCOUNT, over(counter) ? 1 : interval_for(L));
  return {};
}

void disarm(lua_State* L) {
  lua_sethook(L, nullptr, 0, 0);
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  counter->armed = false;
  if (running == counter) running = counter->outer;
}

bool exceeded(lua_State* L) {
  Counter* counter = counter_of(L);
  return counter != nullptr && counter->exceeded;
}

bool out_of_memory(lua_State* L) {
  Counter* counter = counter_of(L);
  return counter != nullptr && counter->out_of_memory;
}

bool ended(lua_State* L) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return false;
  if (counter->armed) return over(counter);
  return counter->exceeded || counter->out_of_memory || counter->stopped;
}

void share_hook(lua_State* from, lua_State* thread) {
  lua_sethook(thread, lua_gethook(from), lua_gethookmask(from), lua_gethookcount(from));
}

lua_State* enter_thread(lua_State* from, lua_State* thread) {
  Counter* counter = counter_of(from);
  if (counter == nullptr) return nullptr;
  return std::exchange(counter->thread, thread);
}

void leave_thread(lua_State* from, lua_State* before) {
  if (Counter* counter = counter_of(from)) counter->thread = before;
}

void charge(lua_State* L, std::uint64_t work) {
  if (work == 0 || lua_gethook(L) != hook) return;
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  count(L, counter, work);
  // Library work runs between firings, so its time is looked at here as well.
  check_clock(L, counter);
}

void enter_engine(lua_State* L) {
  Counter* counter = counter_of(L);
  if (counter == nullptr || !counter->armed || counter->engine_since >= 0) return;
  counter->engine_since = read_clock(CLOCK_MONOTONIC);
}

void leave_engine(lua_State* L) {
  Counter* counter = counter_of(L);
  if (counter == nullptr || !counter->armed) return;
  close_engine_span(counter, read_clock(CLOCK_MONOTONIC));
  // A stop that came during a long engine call ends the entry at its next instruction.
  if (over(counter)) end_at_next_instruction(counter);
}

bool charge_quietly(lua_State* L, std::uint64_t work) {
  Counter* counter = counter_of(L);
  if (counter == nullptr || !counter->armed) return true;
  const std::int64_t now = read_clock(CLOCK_MONOTONIC);
  close_engine_span(counter, now);
  return add(counter, work) && within_time(counter, now);
}

std::string time_fault(lua_State* L) {
  const Counter* counter = counter_of(L);
  if (counter == nullptr || !counter->timed_out) return {};
  return fmt::format("ran past its processor-time allowance of {}: {}",
                     duration_text(counter->allowed_ns), duration_text(counter->spent_ns));
}

std::uint64_t remaining(lua_State* L) {
  if (lua_gethook(L) != hook) return UINT64_MAX;
  const Counter* counter = counter_of(L);
  if (counter == nullptr) return UINT64_MAX;
  if (counter->exceeded || counter->used >= counter->limit) return 0;
  return counter->limit - counter->used;
}

int raise_exceeded(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kTextKey);
  return lua_error(L);
}

int raise_ended(lua_State* L) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return raise_exceeded(L);
  lua_rawgetp(L, LUA_REGISTRYINDEX, end_text_key(counter));
  return lua_error(L);
}

}  // namespace orrvik_core::script::budget

// The Lua library is linked with its two calls that compare string bytes renamed to these
// (CMakeLists.txt), so that `==` and `<` of long strings are counted by the bytes they may
// touch, before they touch them. An equality always runs in full, even past the count:
// the VM interns short strings with it, and one is never longer than the longest string.
extern "C" int orrvik_lua_memcmp(const void* a, const void* b, std::size_t n) {
  namespace budget = orrvik_core::script::budget;
  (void)budget::charge_vm_work(n / budget::kBytesPerInstruction);
  return std::memcmp(a, b, n);
}

// Lua collates strings one zero-separated piece per call: each piece is charged, and once
// the arming has ended the pieces left are not compared (16 MiB of zero bytes would
// otherwise take 16 million calls after the count has run out).
extern "C" int orrvik_lua_strcoll(const char* a, const char* b) {
  namespace budget = orrvik_core::script::budget;
  if (!budget::counting_vm_work()) return std::strcoll(a, b);  // the engine's own compare
  const std::size_t length = std::strlen(a);
  const std::size_t bytes = ::strnlen(b, length);
  if (!budget::charge_vm_work(budget::kCollationPieceWork + bytes / budget::kBytesPerInstruction))
    return 1;
  return std::strcoll(a, b);
}

// Lua's own reading of a string as a number (lobject.o), which the rest of the VM calls by
// this name (CMakeLists.txt): arithmetic on a string, a string handed where a number is
// read. It reads the whole string, through an integer's digits (leading zeros never
// overflow it), a search for a dot and C's float reading, all inside one instruction.
extern "C" std::size_t luaO_str2num(const char* s, void* result);

// Charged by the bytes it reads, before reading them; it always runs in full, as the
// lexer needs its answer.
extern "C" std::size_t orrvik_lua_str2num(const char* s, void* result) {
  namespace budget = orrvik_core::script::budget;
  namespace costs = orrvik_core::script::engine_costs;
  if (budget::counting_vm_work())
    (void)budget::charge_vm_work(costs::kNumberReadWork +
                                 std::strlen(s) / budget::kTextBytesPerInstruction);
  return luaO_str2num(s, result);
}

// Lua makes a number text (`..`, tostring, a number read as a string) with C's formatting
// in lobject.o, renamed to this (CMakeLists.txt): a float's conversion, by its digits and
// its exponent, takes up to a microsecond and more; an integer's, a pointer's little. The
// float is charged before it is converted. The check of the fortified call it replaces
// stays: the buffer must hold what the call may write.
extern "C" int orrvik_lua_snprintf(char* s, std::size_t maxlen, int /*flag*/, std::size_t slen,
                                   const char* format, ...) {
  namespace budget = orrvik_core::script::budget;
  namespace costs = orrvik_core::script::engine_costs;
  if (maxlen > slen) std::abort();
  std::va_list arguments;
  va_start(arguments, format);
  if (budget::counting_vm_work()) {
    const std::size_t length = std::strlen(format);
    const char conversion = length == 0 ? '\0' : format[length - 1];
    std::uint64_t work = costs::kIntegerTextWork;
    if (conversion != '\0' && std::strchr("aAeEfFgG", conversion) != nullptr) {
      // Lua's formats are "%.14g" and the like: a precision, else C's default of 6.
      const char* dot = std::strchr(format, '.');
      const std::uint64_t precision = dot == nullptr ? 6 : std::strtoull(dot + 1, nullptr, 10);
      std::va_list copy;
      va_copy(copy, arguments);
      work = costs::float_text_work(va_arg(copy, double), conversion, precision);
      va_end(copy);
    }
    (void)budget::charge_vm_work(work);
  }
  if (std::strcmp(format, "%lld") == 0) {
    // Lua's integer format, the commonest (`'b' .. i`): the same digits as C's formatting,
    // without its machinery, which took most of such a concatenation's time.
    const long long value = va_arg(arguments, long long);
    va_end(arguments);
    char digits[24];
    const std::size_t size =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    if (maxlen > 0) {
      const std::size_t kept = std::min(size, maxlen - 1);
      std::memcpy(s, digits, kept);
      s[kept] = '\0';
    }
    return static_cast<int>(size);
  }
  const int written = std::vsnprintf(s, maxlen, format, arguments);
  va_end(arguments);
  return written;
}
