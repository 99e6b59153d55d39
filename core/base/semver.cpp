/*
 * Parses versions and requirements by taking pieces off the front of a string view, orders
 * versions by semantic-version precedence, and tests a version against comparators that must all
 * hold. Each parse succeeds only when its text is used up, so the helpers that shrink the view
 * must run in the order of the grammar. `Comparator::matches` picks a helper by operator, and most
 * of these rest on `compare_pre` for the tag. `Requirement::matches` then adds a rule of its own
 * for pre-releases. Build metadata is kept in a version but plays no part in ordering or matching.
 */
#include "core/base/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/base/unicode.h"

namespace orrvik_core::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_wild(char c) {
  return c == '*' || c == 'x' || c == 'X';
}

// True for an empty view too, so callers need identifiers already known to be non-empty.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

/// Takes a decimal number without a leading zero off the front of `s`.
std::optional<std::uint64_t> take_number(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  // "0" is a number and "01" is not. On failure `s` is left as it was.
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  s.remove_prefix(n);
  return value;
}

bool take_char(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

/// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a numeric
/// identifier may not have a leading zero.
bool valid_identifiers(std::string_view s, bool pre) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // "rc.01" is refused as a pre-release, but "0" and "01a" pass, and so does "01" in build
    // metadata.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot this equals the size of `s`, so the next identifier is empty and "rc."
    // is refused.
    start = dot + 1;
  }
}

/// Takes "-pre" and "+build" off the front of `s` when present.
bool take_pre_and_build(std::string_view& s, std::string& pre, std::string* build) {
  if (take_char(s, '-')) {
    // The tag ends at the first '+', and later hyphens belong to it: "-rc-1+b.2" gives the tag
    // "rc-1" and the build "b.2".
    const std::size_t plus = s.find('+');
    const std::string_view p = s.substr(0, plus);
    if (!valid_identifiers(p, true)) return false;
    pre = std::string(p);
    s.remove_prefix(p.size());
  }
  if (take_char(s, '+')) {
    // All that remains is build metadata. A second '+' fails here because it is no identifier
    // character.
    if (!valid_identifiers(s, false)) return false;
    if (build != nullptr) *build = std::string(s);
    s = {};
  }
  return true;
}

// Numeric identifiers rank below those with letters or hyphens, and compare by value without
// conversion, so their length is not bound by an integer type: "9" < "10" < "rc".
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  // The tag must be equal even when parts are absent: a comparator of 1.2 matches 1.2.7 but not
  // 1.2.7-rc.
  return v.pre == c.pre;
}

/// `>` when `ahead` is greater, `<` when it is less: a partial version compares only the
/// parts it gives.
bool matches_beyond(const Comparator& c, const Version& v, std::strong_ordering ahead) {
  if (v.major != c.major) return (v.major <=> c.major) == ahead;
  // All the given parts are equal, so the version is neither ahead nor behind: ">1" does not match
  // 1.5.0, but does match 2.0.0.
  if (!c.minor) return false;
  if (v.minor != *c.minor) return (v.minor <=> *c.minor) == ahead;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return (v.patch <=> *c.patch) == ahead;
  return compare_pre(v.pre, c.pre) == ahead;
}

bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  // "~1.2.3" matches 1.2.9 but not 1.3.0. A higher patch decides without a look at the tag.
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  // Reached when the patch is equal or not given. In the second case `c.pre` is empty, so a
  // pre-release ranks below it and fails.
  return compare_pre(v.pre, c.pre) >= 0;
}

// Holds the leftmost non-zero part fixed and lets later ones grow: "^1.2.3" matches 1.9.0,
// "^0.2.3" matches 0.2.9 but not 0.3.0, and "^0.0.3" stays on patch 3.
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t minor = *c.minor;
  // Without a patch, "^1.2" matches 1.9.0, while "^0.2" and "^0.0" keep their minor number.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_pre(v.pre, c.pre) >= 0;
}

/// The rest of a comparator after a wildcard: nothing, or further ".*" parts.
bool only_wildcards(std::string_view s) {
  while (!s.empty()) {
    if (s.size() < 2 || s[0] != '.' || !is_wild(s[1])) return false;
    s.remove_prefix(2);
  }
  return true;
}

/// One comparator; `star` is set (and nothing returned in `out`) for a bare "*".
bool parse_comparator(std::string_view s, Comparator& out, bool& star) {
  // Longer operators come first: were ">" tried before ">=", ">=1" would leave "=1", which is no
  // number.
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {">=", Op::GreaterEq}, {"<=", Op::LessEq}, {">", Op::Greater}, {"<", Op::Less},
      {"=", Op::Exact},      {"~", Op::Tilde},   {"^", Op::Caret}};
  bool explicit_op = false;
  // Clears what an earlier parse left. Text without an operator keeps the default `op`.
  out = Comparator{};
  for (const auto& [text, op] : kOps) {
    if (s.starts_with(text)) {
      out.op = op;
      explicit_op = true;
      s.remove_prefix(text.size());
      s = unicode::trim_white_space(s);
      break;
    }
  }
  star = false;
  // A wildcard stands only on its own: an operator in front of one is refused.
  if (!s.empty() && is_wild(s[0])) {
    star = true;
    return !explicit_op && only_wildcards(s.substr(1));
  }
  const auto major = take_number(s);
  if (!major) return false;
  out.major = *major;
  // An absent part stays distinct from zero, so "1" is not "1.0". A tag needs all three numbers:
  // "1-rc" fails at the dot test below.
  if (s.empty()) return true;
  if (!take_char(s, '.')) return false;
  if (!s.empty() && is_wild(s[0])) {
    out.op = Op::Wildcard;
    // "1.*" and "1.*.*" both leave just the major number set, and "1.*.3" is refused.
    return !explicit_op && only_wildcards(s.substr(1));
  }
  out.minor = take_number(s);
  if (!out.minor) return false;
  if (s.empty()) return true;
  if (!take_char(s, '.')) return false;
  if (!s.empty() && is_wild(s[0])) {
    out.op = Op::Wildcard;
    return !explicit_op && only_wildcards(s.substr(1));
  }
  out.patch = take_number(s);
  if (!out.patch) return false;
  // Build metadata in a requirement is read and ignored, as in a version.
  return take_pre_and_build(s, out.pre, nullptr) && s.empty();
}

}  // namespace

// Needs all three numbers and trims nothing, so "1.2" and " 1.2.3" are both refused.
std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  std::string_view s = text;
  const auto major = take_number(s);
  if (!major || !take_char(s, '.')) return std::nullopt;
  const auto minor = take_number(s);
  if (!minor || !take_char(s, '.')) return std::nullopt;
  const auto patch = take_number(s);
  if (!patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!take_pre_and_build(s, v.pre, &v.build) || !s.empty()) return std::nullopt;
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) fmt::format_to(std::back_inserter(out), "-{}", pre);
  if (!build.empty()) fmt::format_to(std::back_inserter(out), "+{}", build);
  return out;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  // No tag ranks above any tag: 1.0.0-rc comes before 1.0.0.
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  while (true) {
    const std::size_t da = a.find('.');
    const std::size_t db = b.find('.');
    const auto order = compare_identifier(a.substr(0, da), b.substr(0, db));
    if (order != 0) return order;
    // "rc" and "rc.1" tie on their first identifier, and the dot left in the second makes it the
    // larger.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // Equal so far: the one with more identifiers is the larger.
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Versions that differ only in build metadata come out equal, so equal precedence does not mean
// equal text.
std::strong_ordering precedence(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  return compare_pre(a.pre, b.pre);
}

bool Comparator::matches(const Version& v) const {
  switch (op) {
    case Op::Exact:
    case Op::Wildcard:
      return matches_exact(*this, v);
    case Op::Greater:
      return matches_beyond(*this, v, std::strong_ordering::greater);
    case Op::GreaterEq:
      // Both tests are needed for partial versions: ">=1.2" takes 1.2.9 through the first and
      // 1.3.0 through the second.
      return matches_exact(*this, v) || matches_beyond(*this, v, std::strong_ordering::greater);
    case Op::Less:
      return matches_beyond(*this, v, std::strong_ordering::less);
    case Op::LessEq:
      // "<=1.2" likewise includes 1.2.9, since the exact test ignores the absent patch.
      return matches_exact(*this, v) || matches_beyond(*this, v, std::strong_ordering::less);
    case Op::Tilde:
      return matches_tilde(*this, v);
    case Op::Caret:
      return matches_caret(*this, v);
  }
  return false;
}

std::string Comparator::to_string() const {
  std::string_view op_text;
  switch (op) {
    case Op::Exact: op_text = "="; break;
    case Op::Greater: op_text = ">"; break;
    case Op::GreaterEq: op_text = ">="; break;
    case Op::Less: op_text = "<"; break;
    case Op::LessEq: op_text = "<="; break;
    case Op::Tilde: op_text = "~"; break;
    case Op::Caret: op_text = "^"; break;
    case Op::Wildcard: break;
  }
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{}{}", op_text, major);
  if (!minor) {
    // The wildcard stands at the first absent part, so "1.*.*" is written back as "1.*".
    if (op == Op::Wildcard) fmt::format_to(it, ".*");
    return out;
  }
  fmt::format_to(it, ".{}", *minor);
  if (!patch) {
    if (op == Op::Wildcard) fmt::format_to(it, ".*");
    return out;
  }
  fmt::format_to(it, ".{}", *patch);
  if (!pre.empty()) fmt::format_to(it, "-{}", pre);
  return out;
}

std::optional<Requirement> Requirement::parse(std::string_view text) {
  Requirement req;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = unicode::trim_white_space(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    // Refuses an empty text as well as a stray comma, as in "1.2," or "1,,2".
    if (piece.empty()) return std::nullopt;
    Comparator c;
    bool star = false;
    if (!parse_comparator(piece, c, star)) return std::nullopt;
    // A bare "*" adds no comparator, so on its own it gives an empty list, and ">=1, *" means the
    // same as ">=1".
    if (!star) req.comparators.push_back(std::move(c));
    if (comma == std::string_view::npos) return req;
    start = comma + 1;
  }
}

bool Requirement::matches(const Version& v) const {
  for (const Comparator& c : comparators) {
    if (!c.matches(v)) return false;
  }
  // With an empty list every release matches, but a pre-release fails the test below.
  if (v.pre.empty()) return true;
  // A pre-release is opted into only by a comparator on the same release with a tag.
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    // ">=1.2.3-rc.1" admits 1.2.3-rc.2 but not 1.2.4-rc.1, although the comparator itself matches
    // both. An absent minor or patch equals no number, so partial comparators never opt in.
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
  });
}

std::string Requirement::to_string() const {
  if (comparators.empty()) return "*";
  std::string out;
  for (const Comparator& c : comparators) {
    if (!out.empty()) out += ", ";
    out += c.to_string();
  }
  return out;
}

}  // namespace orrvik_core::semver
