// Lua 5.4 string patterns, matched by a backtracking matcher of our own that counts its
// steps: a caller bounds the work of one search by a step limit, so a pattern that would
// backtrack for minutes stops with a fault instead. No Lua state is needed: the mod
// sandbox and the client's HUD scripts put their `string` functions on it, and C++ code
// may use it directly.
//
// Steps are counted so that one takes about the time of one Lua instruction (an entry
// into the matcher counts two, each subject byte an expansion or a balance scans one, and
// every `kSetBytesPerStep` bytes of a bracket set walked one), so the instruction budget
// can be charged with the count. A set of `kCompiledSet` bytes or more is walked once into
// a 256-bit table, so testing a byte against it costs the same whatever its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace orrvik_core::script::pattern {

/// Captures one pattern may hold.
inline constexpr int kMaxCaptures = 32;
/// Nested matcher calls one search may make (each `?`, capture, back-reference and each
/// expansion's continuation nests one).
inline constexpr int kMaxDepth = 200;
/// A step limit that never stops a search.
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;
/// No offset: no match, or no previous match end.
inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);
/// Bytes of a bracket set walked per step counted.
inline constexpr std::size_t kSetBytesPerStep = 8;
/// Sets whose text between the brackets is this long or longer are tested through a table
/// made once per search (shorter ones are walked at each test, which costs under a step).
inline constexpr std::size_t kCompiledSet = 8;
/// Tables one matcher keeps at once; a pattern with more long sets makes them again as
/// it needs them (each time counted).
inline constexpr int kCompiledSets = 8;

/// Finds `text` in `subject` at or after offset `from` (at most the subject's length), as
/// plain bytes: answers its offset, or kNone. Linear in the worst case.
std::size_t find_text(std::string_view subject, std::string_view text, std::size_t from);

/// Why a search stopped without an answer. Every kind but `Exhausted` is a malformed
/// pattern or a misused capture, found (as Lua finds it) only when the search reaches it.
enum class Fault : std::uint8_t {
  None,
  Exhausted,               // the step limit was passed
  EndsWithEscape,          // "malformed pattern (ends with '%')"
  MissingBracket,          // "malformed pattern (missing ']')"
  MissingBalanceArgument,  // "malformed pattern (missing arguments to '%b')"
  MissingFrontierSet,      // "missing '[' after '%f' in pattern"
  InvalidCaptureIndex,     // "invalid capture index %N" (N is `fault_index()`)
  InvalidPatternCapture,   // "invalid pattern capture": a ')' closes nothing
  UnfinishedCapture,       // "unfinished capture"
  TooManyCaptures,         // "too many captures"
  TooComplex,              // "pattern too complex": nesting passed kMaxDepth
};

/// One capture's value: a text range of the subject or a position.
struct Captured {
  bool position = false;   // a `()` capture: `offset` is its 0-based subject offset
  std::size_t offset = 0;  // where the captured text starts in the subject
  std::size_t length = 0;  // the captured text's length (0 for a position)
};

/// Searches one subject with one pattern; holds views of both. Trivially destructible,
/// so a Lua C function may raise while one is alive.
class Matcher {
 public:
  Matcher(std::string_view subject, std::string_view pattern,
          std::uint64_t step_limit = kUnlimited);

  /// Finds the first match that starts at or after subject offset `from` (at most the
  /// subject's length) and does not end at `not_ending_at` (the previous match's end in
  /// an iteration, or kNone). With `honour_anchor`, a leading '^' ties the match to
  /// `from`; otherwise it is an ordinary character (as in gmatch). Answers false with no
  /// match or with a fault; on success `start()`, `end()` and the captures tell the match.
  bool search(std::size_t from, bool honour_anchor, std::size_t not_ending_at = kNone);

  /// The last match's 0-based start and end offsets ([start, end)).
  std::size_t start() const { return match_start_; }
  std::size_t end() const { return match_end_; }
  /// Captures the last match made (0 when it has none).
  int capture_count() const { return level_; }
  /// Capture `i` (0-based) of the last match; with no captures at all, capture 0 is the
  /// whole match. Answers false with the fault set (InvalidCaptureIndex or
  /// UnfinishedCapture) when there is no such capture.
  bool capture(int i, Captured& out);

  Fault fault() const { return fault_; }
  /// The capture number a fault of kind InvalidCaptureIndex names.
  int fault_index() const { return fault_index_; }
  /// Writes the fault's display text (Lua's own words) into `out`, NUL-terminated, and
  /// answers it.
  std::string_view fault_text(char (&out)[64]) const;

  /// Steps counted so far (since the last `restart_count`).
  std::uint64_t steps() const { return steps_; }
  /// Counts `work` further steps done on the matcher's behalf (a caller copying text);
  /// answers false, with the fault Exhausted, once past the limit.
  bool count(std::uint64_t work);
  /// Sets a new limit (for instance after the caller charged the steps so far elsewhere
  /// and reset them) and clears an Exhausted fault; other faults stay.
  void restart_count(std::uint64_t step_limit);

 private:
  // A long set made into a table: the bytes it admits (its '^' applied), one bit each.
  struct Compiled {
    const char* at;   // the set's '[' in the pattern
    const char* end;  // one past its ']'
    std::uint64_t bits[4];
  };

  const char* match(const char* s, const char* p);
  const char* match_item(const char* s, const char* p);
  const char* class_end(const char* p);
  bool single(const char* s, const char* p, const char* ep);
  bool in_set(unsigned char c, const char* p, const char* ec);
  const Compiled* set_table(const char* p, const char* ec);
  const Compiled* find_table(const char* p);
  const char* max_expand(const char* s, const char* p, const char* ep);
  const char* min_expand(const char* s, const char* p, const char* ep);
  const char* start_capture(const char* s, const char* p, std::ptrdiff_t what);
  const char* end_capture(const char* s, const char* p);
  const char* match_balance(const char* s, const char* p);
  const char* match_back_reference(const char* s, unsigned char digit);
  char pattern_at(const char* p) const { return p < p_end_ ? *p : '\0'; }
  const char* fail(Fault fault, int index = 0);

  struct Slot {
    const char* start;      // where the capture starts in the subject
    std::ptrdiff_t length;  // its length, or kOpen / kPositionSlot
  };
  static constexpr std::ptrdiff_t kOpen = -1;
  static constexpr std::ptrdiff_t kPositionSlot = -2;

  const char* src_init_;             // the subject
  const char* src_end_;              // one past its last byte
  const char* p_init_;               // the pattern
  const char* p_end_;                // one past its last byte
  std::uint64_t steps_ = 0;          // steps counted so far
  std::uint64_t limit_;              // steps allowed before the fault Exhausted
  std::size_t match_start_ = kNone;  // the last match
  std::size_t match_end_ = kNone;
  int level_ = 0;          // captures open or closed in the current attempt
  int depth_ = kMaxDepth;  // nested calls left
  Fault fault_ = Fault::None;
  int fault_index_ = 0;  // the capture number of an InvalidCaptureIndex fault
  Slot slots_[kMaxCaptures];
  Compiled sets_[kCompiledSets];  // the first `made_` are in use
  int made_ = 0;                  // tables made so far, at most kCompiledSets
  int next_set_ = 0;              // the table to make next, round the ring
  int last_set_ = 0;              // the table found or made last
};

static_assert(std::is_trivially_destructible_v<Matcher>,
              "Lua C functions raise with longjmp while a matcher is alive");

}  // namespace orrvik_core::script::pattern
