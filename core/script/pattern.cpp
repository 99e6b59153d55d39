// The matcher walks the pattern item by item and backtracks by recursion, trying the
// alternatives in the order Lua's own matcher does, so every answer and every lazily
// found malformation is the one a mod author expects from Lua. A fault is sticky: once
// set, every level returns "no match" at once and the search ends.
#include "core/script/pattern.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace orrvik_core::script::pattern {
namespace {

constexpr char kEscape = '%';
// Steps an entry into the matcher counts: it tries an item or two, about the time of two
// Lua instructions.
constexpr std::uint64_t kEntrySteps = 2;

// The C locale's character classes, one bit each. The engine never changes its locale (so
// these are the classes Lua's own functions see), and a pattern means the same on every
// host.
enum ClassBit : std::uint16_t {
  kAlpha = 1 << 0,
  kControl = 1 << 1,
  kDigit = 1 << 2,
  kGraphic = 1 << 3,
  kLower = 1 << 4,
  kPunctuation = 1 << 5,
  kSpace = 1 << 6,
  kUpper = 1 << 7,
  kAlphanumeric = 1 << 8,
  kHexDigit = 1 << 9,
};

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> classes{};
  for (int c = 0; c < 128; ++c) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    const bool graphic = c > ' ' && c < 127;
    std::uint16_t bits = 0;
    if (lower || upper) bits |= kAlpha;
    if (c < ' ' || c == 127) bits |= kControl;
    if (digit) bits |= kDigit;
    if (graphic) bits |= kGraphic;
    if (lower) bits |= kLower;
    if (graphic && !lower && !upper && !digit) bits |= kPunctuation;
    if (c == ' ' || (c >= '\t' && c <= '\r')) bits |= kSpace;
    if (upper) bits |= kUpper;
    if (lower || upper || digit) bits |= kAlphanumeric;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHexDigit;
    classes[static_cast<std::size_t>(c)] = bits;
  }
  return classes;
}
constexpr std::array<std::uint16_t, 256> kClasses = make_classes();

// Whether `c` is in the class named by letter `cl` (%a, %d, ...; an upper-case letter is
// the complement; %z is the NUL byte); any other `cl` stands for itself.
constexpr bool in_class(unsigned char c, unsigned char cl) {
  bool in;
  switch (cl | 0x20) {  // an ASCII letter in lower case; nothing else lands on one
    case 'a':
      in = (kClasses[c] & kAlpha) != 0;
      break;
    case 'c':
      in = (kClasses[c] & kControl) != 0;
      break;
    case 'd':
      in = (kClasses[c] & kDigit) != 0;
      break;
    case 'g':
      in = (kClasses[c] & kGraphic) != 0;
      break;
    case 'l':
      in = (kClasses[c] & kLower) != 0;
      break;
    case 'p':
      in = (kClasses[c] & kPunctuation) != 0;
      break;
    case 's':
      in = (kClasses[c] & kSpace) != 0;
      break;
    case 'u':
      in = (kClasses[c] & kUpper) != 0;
      break;
    case 'w':
      in = (kClasses[c] & kAlphanumeric) != 0;
      break;
    case 'x':
      in = (kClasses[c] & kHexDigit) != 0;
      break;
    case 'z':
      in = c == 0;
      break;  // kept by the Lua we ship
    default:
      return cl == c;
  }
  return (cl & 0x20) == 0 ? !in : in;
}

// A set of bytes, one bit each.
using ByteSet = std::array<std::uint64_t, 4>;

constexpr void add_byte(ByteSet& set, unsigned char c) {
  set[c >> 6] |= std::uint64_t{1} << (c & 63);
}

// The bytes each escape in a set stands for: a class, or the byte itself.
constexpr std::array<ByteSet, 256> make_escapes() {
  constexpr std::string_view kClassLetters = "acdglpsuwxz";
  std::array<ByteSet, 256> escapes{};
  for (int cl = 0; cl < 256; ++cl) {
    const auto escaped = static_cast<unsigned char>(cl);
    ByteSet& set = escapes[escaped];
    if (kClassLetters.find(static_cast<char>(escaped | 0x20)) == std::string_view::npos) {
      add_byte(set, escaped);
      continue;
    }
    for (int c = 0; c < 256; ++c)
      if (in_class(static_cast<unsigned char>(c), escaped))
        add_byte(set, static_cast<unsigned char>(c));
  }
  return escapes;
}
constexpr std::array<ByteSet, 256> kEscapes = make_escapes();

// Adds the bytes first..last (none when last < first).
void add_range(std::uint64_t (&bits)[4], unsigned first, unsigned last) {
  for (unsigned word = first >> 6; word <= (last >> 6) && first <= last; ++word) {
    const unsigned low = word == (first >> 6) ? first & 63 : 0;
    const unsigned high = word == (last >> 6) ? last & 63 : 63;
    const std::uint64_t upto = high == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << high) - 1;
    bits[word] |= upto & ~((std::uint64_t{1} << low) - 1);
  }
}

}  // namespace

std::size_t find_text(std::string_view subject, std::string_view text, std::size_t from) {
  if (text.empty()) return from;
  if (text.size() > subject.size() - from) return kNone;
  const char* const begin = subject.data();
  const char* const end = begin + subject.size();
  const char* const last = end - text.size();  // the last place the text can start
  // A scan for the first byte with a compare at each hit is fastest on ordinary text, but
  // quadratic on a crafted one: once the compares have cost more than the subject's
  // length, memmem (linear on every input) takes over.
  const std::size_t allowance = subject.size() - from;
  std::size_t compared = 0;
  for (const char* s = begin + from; s <= last;) {
    const auto* hit = static_cast<const char*>(std::memchr(s, text[0], last - s + 1));
    if (hit == nullptr) return kNone;
    if (std::memcmp(hit + 1, text.data() + 1, text.size() - 1) == 0)
      return static_cast<std::size_t>(hit - begin);
    s = hit + 1;
    compared += text.size();
    if (compared > allowance) {
      const void* found = memmem(s, end - s, text.data(), text.size());
      return found == nullptr ? kNone
                              : static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    }
  }
  return kNone;
}

Matcher::Matcher(std::string_view subject, std::string_view pattern, std::uint64_t step_limit)
    : src_init_(subject.data()),
      src_end_(subject.data() + subject.size()),
      p_init_(pattern.data()),
      p_end_(pattern.data() + pattern.size()),
      limit_(step_limit) {}

const char* Matcher::fail(Fault fault, int index) {
  if (fault_ == Fault::None) {
    fault_ = fault;
    fault_index_ = index;
  }
  return nullptr;
}

bool Matcher::count(std::uint64_t work) {
  steps_ += work < kUnlimited - steps_ ? work : kUnlimited - steps_;
  if (steps_ <= limit_) return true;
  fail(Fault::Exhausted);
  return false;
}

void Matcher::restart_count(std::uint64_t step_limit) {
  steps_ = 0;
  limit_ = step_limit;
  if (fault_ == Fault::Exhausted) fault_ = Fault::None;
}

std::string_view Matcher::fault_text(char (&out)[64]) const {
  const char* text = "";
  switch (fault_) {
    case Fault::None:
      break;
    case Fault::Exhausted:
      text = "pattern step limit exceeded";
      break;
    case Fault::EndsWithEscape:
      text = "malformed pattern (ends with '%')";
      break;
    case Fault::MissingBracket:
      text = "malformed pattern (missing ']')";
      break;
    case Fault::MissingBalanceArgument:
      text = "malformed pattern (missing arguments to '%b')";
      break;
    case Fault::MissingFrontierSet:
      text = "missing '[' after '%f' in pattern";
      break;
    case Fault::InvalidCaptureIndex: {
      int n = std::snprintf(out, sizeof out, "invalid capture index %%%d", fault_index_);
      return {out, static_cast<std::size_t>(n)};
    }
    case Fault::InvalidPatternCapture:
      text = "invalid pattern capture";
      break;
    case Fault::UnfinishedCapture:
      text = "unfinished capture";
      break;
    case Fault::TooManyCaptures:
      text = "too many captures";
      break;
    case Fault::TooComplex:
      text = "pattern too complex";
      break;
  }
  std::size_t n = std::strlen(text);
  std::memcpy(out, text, n + 1);
  return {out, n};
}

bool Matcher::search(std::size_t from, bool honour_anchor, std::size_t not_ending_at) {
  if (fault_ != Fault::None || from > static_cast<std::size_t>(src_end_ - src_init_)) return false;
  const char* p = p_init_;
  const bool anchored = honour_anchor && p < p_end_ && *p == '^';
  if (anchored) ++p;
  const char* s = src_init_ + from;
  const char* skip = not_ending_at == kNone ? nullptr : src_init_ + not_ending_at;
  do {
    level_ = 0;
    depth_ = kMaxDepth;
    const char* e = match(s, p);
    if (fault_ != Fault::None) return false;
    if (e != nullptr && e != skip) {
      match_start_ = static_cast<std::size_t>(s - src_init_);
      match_end_ = static_cast<std::size_t>(e - src_init_);
      return true;
    }
  } while (s++ < src_end_ && !anchored);
  return false;
}

bool Matcher::capture(int i, Captured& out) {
  if (i >= level_) {
    if (i != 0) {
      fail(Fault::InvalidCaptureIndex, i + 1);
      return false;
    }
    out = {false, match_start_, match_end_ - match_start_};
    return true;
  }
  const Slot& slot = slots_[i];
  const auto offset = static_cast<std::size_t>(slot.start - src_init_);
  if (slot.length == kOpen) {
    fail(Fault::UnfinishedCapture);
    return false;
  }
  if (slot.length == kPositionSlot) {
    out = {true, offset, 0};
    return true;
  }
  out = {false, offset, static_cast<std::size_t>(slot.length)};
  return true;
}

// One past the single-character class that starts at `p` ("x", "%a", "[...]").
const char* Matcher::class_end(const char* p) {
  switch (*p++) {
    case kEscape:
      if (p == p_end_) return fail(Fault::EndsWithEscape);
      return p + 1;
    case '[': {
      if (const Compiled* table = find_table(p - 1)) return table->end;
      const char* const open = p - 1;
      if (pattern_at(p) == '^') ++p;
      do {  // the first character of a set is itself even when it is ']'
        if (p == p_end_) {
          count(static_cast<std::uint64_t>(p - open) / kSetBytesPerStep);
          return fail(Fault::MissingBracket);
        }
        if (*p++ == kEscape && p < p_end_) ++p;
      } while (pattern_at(p) != ']');
      if (!count(static_cast<std::uint64_t>(p - open) / kSetBytesPerStep)) return nullptr;
      // A long set is made into its table now, so the next visit skips this walk.
      if (static_cast<std::size_t>(p - open) > kCompiledSet && set_table(open, p) == nullptr)
        return nullptr;
      return p + 1;
    }
    default:
      return p;
  }
}

// The table of the set at `p`, if made: a run of one set asks for the same table again
// and again, so the last one found is looked at first.
const Matcher::Compiled* Matcher::find_table(const char* p) {
  if (made_ == 0) return nullptr;
  if (sets_[last_set_].at == p) return &sets_[last_set_];
  for (int i = 0; i < made_; ++i) {
    if (sets_[i].at == p) {
      last_set_ = i;
      return &sets_[i];
    }
  }
  return nullptr;
}

// The table of the set [p, ec], p at its '[' and ec at its ']': found, or made in place of
// the oldest (the walk counted). Null once the count is past its limit.
const Matcher::Compiled* Matcher::set_table(const char* p, const char* ec) {
  if (const Compiled* table = find_table(p)) return table;
  if (!count(static_cast<std::uint64_t>(ec - p) / kSetBytesPerStep + 1)) return nullptr;
  Compiled& table = sets_[next_set_];
  last_set_ = next_set_;
  next_set_ = (next_set_ + 1) % kCompiledSets;
  made_ = std::max(made_, last_set_ + 1);
  table.at = p;
  table.end = ec + 1;
  std::uint64_t(&bits)[4] = table.bits;
  bits[0] = bits[1] = bits[2] = bits[3] = 0;
  const bool negated = p[1] == '^';
  if (negated) ++p;
  // The walk of `in_set`, adding each item's bytes instead of testing one.
  while (++p < ec) {
    if (*p == kEscape) {
      ++p;
      const ByteSet& escape = kEscapes[static_cast<unsigned char>(*p)];
      for (int w = 0; w < 4; ++w) bits[w] |= escape[static_cast<std::size_t>(w)];
    } else if (p[1] == '-' && p + 2 < ec) {
      p += 2;
      add_range(bits, static_cast<unsigned char>(p[-2]), static_cast<unsigned char>(*p));
    } else {
      const auto c = static_cast<unsigned char>(*p);
      bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  if (negated)
    for (std::uint64_t& word : bits) word = ~word;
  return &table;
}

// Whether `c` is in the set [p, ec], p at its '[' and ec at its ']'. False, with the fault
// set, once the count is past its limit.
bool Matcher::in_set(unsigned char c, const char* p, const char* ec) {
  if (static_cast<std::size_t>(ec - p) > kCompiledSet) {
    const Compiled* table = set_table(p, ec);
    return table != nullptr && ((table->bits[c >> 6] >> (c & 63)) & 1) != 0;
  }
  bool in = true;
  if (p[1] == '^') {
    in = false;
    ++p;
  }
  while (++p < ec) {
    if (*p == kEscape) {
      ++p;
      if (in_class(c, static_cast<unsigned char>(*p))) return in;
    } else if (p[1] == '-' && p + 2 < ec) {
      p += 2;
      if (static_cast<unsigned char>(p[-2]) <= c && c <= static_cast<unsigned char>(*p)) return in;
    } else if (static_cast<unsigned char>(*p) == c) {
      return in;
    }
  }
  return !in;
}

// Whether the subject byte at `s` is in the class [p, ep).
bool Matcher::single(const char* s, const char* p, const char* ep) {
  if (s >= src_end_) return false;
  const auto c = static_cast<unsigned char>(*s);
  switch (*p) {
    case '.':
      return true;
    case kEscape:
      return in_class(c, static_cast<unsigned char>(p[1]));
    case '[':
      return in_set(c, p, ep - 1);
    default:
      return static_cast<unsigned char>(*p) == c;
  }
}

const char* Matcher::match(const char* s, const char* p) {
  if (depth_-- == 0) return fail(Fault::TooComplex);
  const char* result = count(kEntrySteps) ? match_item(s, p) : nullptr;
  ++depth_;
  return result;
}

// Matches the rest of the pattern from `p` at `s`; answers the match's end or null.
// Items that need no alternative loop here instead of nesting.
const char* Matcher::match_item(const char* s, const char* p) {
  while (p != p_end_) {
    switch (*p) {
      case '(':
        if (pattern_at(p + 1) == ')') return start_capture(s, p + 2, kPositionSlot);
        return start_capture(s, p + 1, kOpen);
      case ')':
        return end_capture(s, p + 1);
      case '$':
        if (p + 1 == p_end_) return s == src_end_ ? s : nullptr;
        break;  // an ordinary character inside the pattern
      case kEscape:
        switch (pattern_at(p + 1)) {
          case 'b':
            s = match_balance(s, p + 2);
            if (s == nullptr) return nullptr;
            p += 4;
            continue;
          case 'f': {
            p += 2;
            if (pattern_at(p) != '[') return fail(Fault::MissingFrontierSet);
            const char* ep = class_end(p);
            if (ep == nullptr) return nullptr;
            const auto before = static_cast<unsigned char>(s == src_init_ ? '\0' : *(s - 1));
            const auto here = static_cast<unsigned char>(s < src_end_ ? *s : '\0');
            if (in_set(before, p, ep - 1) || !in_set(here, p, ep - 1) || fault_ != Fault::None)
              return nullptr;
            p = ep;
            continue;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            s = match_back_reference(s, static_cast<unsigned char>(p[1]));
            if (s == nullptr) return nullptr;
            p += 2;
            continue;
          default:
            break;  // a class such as %a, or an escaped character
        }
        break;
      default:
        break;
    }
    // A single-character class, perhaps with a quantifier.
    const char* ep = class_end(p);
    if (ep == nullptr) return nullptr;
    const char quantifier = pattern_at(ep);
    if (!single(s, p, ep)) {
      if (fault_ != Fault::None) return nullptr;
      if (quantifier == '*' || quantifier == '?' || quantifier == '-') {
        p = ep + 1;  // zero repetitions are allowed
        continue;
      }
      return nullptr;
    }
    switch (quantifier) {
      case '?': {
        if (const char* e = match(s + 1, ep + 1)) return e;
        if (fault_ != Fault::None) return nullptr;
        p = ep + 1;
        continue;
      }
      case '+':
        return max_expand(s + 1, p, ep);
      case '*':
        return max_expand(s, p, ep);
      case '-':
        return min_expand(s, p, ep);
      default:
        ++s;
        p = ep;
        continue;
    }
  }
  return s;
}

// The longest run of the class first, giving back one byte at a time. The run stops once
// it has passed what the count allows, so a long subject is not scanned past the limit.
const char* Matcher::max_expand(const char* s, const char* p, const char* ep) {
  const std::uint64_t room = steps_ < limit_ ? limit_ - steps_ : 0;
  std::ptrdiff_t i = 0;
  while (static_cast<std::uint64_t>(i) <= room && single(s + i, p, ep)) ++i;
  if (!count(static_cast<std::uint64_t>(i))) return nullptr;
  for (; i >= 0; --i) {
    if (const char* e = match(s + i, ep + 1)) return e;
    if (fault_ != Fault::None) return nullptr;
  }
  return nullptr;
}

// The shortest run of the class first, taking one more byte at a time.
const char* Matcher::min_expand(const char* s, const char* p, const char* ep) {
  for (;;) {
    if (const char* e = match(s, ep + 1)) return e;
    if (fault_ != Fault::None) return nullptr;
    if (!single(s, p, ep)) return nullptr;
    ++s;
  }
}

const char* Matcher::start_capture(const char* s, const char* p, std::ptrdiff_t what) {
  if (level_ >= kMaxCaptures) return fail(Fault::TooManyCaptures);
  slots_[level_] = {s, what};
  ++level_;
  const char* e = match(s, p);
  if (e == nullptr) --level_;
  return e;
}

const char* Matcher::end_capture(const char* s, const char* p) {
  int open = level_ - 1;
  while (open >= 0 && slots_[open].length != kOpen) --open;
  if (open < 0) return fail(Fault::InvalidPatternCapture);
  if (!count(1)) return nullptr;
  slots_[open].length = s - slots_[open].start;
  const char* e = match(s, p);
  if (e == nullptr) slots_[open].length = kOpen;
  return e;
}

// %bxy at `s`: p points at x.
const char* Matcher::match_balance(const char* s, const char* p) {
  if (p >= p_end_ - 1) return fail(Fault::MissingBalanceArgument);
  if (s >= src_end_ || *s != *p) return nullptr;
  const char open = p[0];
  const char close = p[1];
  const char* const from = s;
  int depth = 1;
  while (++s < src_end_) {
    if (*s == close) {
      if (--depth == 0) return count(static_cast<std::uint64_t>(s - from)) ? s + 1 : nullptr;
    } else if (*s == open) {
      ++depth;
    }
  }
  count(static_cast<std::uint64_t>(s - from));
  return nullptr;
}

// %1-%9 (and %0, which no capture answers to) at `s`.
const char* Matcher::match_back_reference(const char* s, unsigned char digit) {
  const int i = digit - '1';
  if (i < 0 || i >= level_ || slots_[i].length == kOpen)
    return fail(Fault::InvalidCaptureIndex, i + 1);
  if (!count(1)) return nullptr;
  const std::ptrdiff_t length = slots_[i].length;
  // A position capture has no text, so nothing matches it.
  if (length < 0 || src_end_ - s < length) return nullptr;
  if (!count(static_cast<std::uint64_t>(length) / 16)) return nullptr;
  if (std::memcmp(slots_[i].start, s, static_cast<std::size_t>(length)) != 0) return nullptr;
  return s + length;
}

}  // namespace orrvik_core::script::pattern
