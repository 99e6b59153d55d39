// Semantic Versioning 2.0.0: versions with their precedence and canonical text, and the
// requirement forms mods use to name the versions of their dependencies.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrvik_core::semver {

/// A version major.minor.patch with optional pre-release and build parts.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty when none
  std::string build;  // dot-separated build metadata, empty when none; never ordered

  /// Reads a strict SemVer 2.0.0 text: three numbers without leading zeros, then
  /// optionally "-" and pre-release identifiers (numeric ones without leading zeros)
  /// and "+" and build identifiers. Nothing around it is trimmed. None on any fault.
  [[nodiscard]] static std::optional<Version> parse(std::string_view text);

  /// The canonical text, "1.2.3-beta.1+build.5".
  std::string to_string() const;

  bool operator==(const Version&) const = default;
};

/// Orders two versions by SemVer precedence: numbers first, a pre-release below its
/// release, pre-release identifiers field by field; build metadata is ignored.
std::strong_ordering precedence(const Version& a, const Version& b);

/// Orders two pre-release texts; the empty text (a release) is above every other.
std::strong_ordering compare_pre(std::string_view a, std::string_view b);

/// One comparison inside a requirement.
enum class Op : std::uint8_t {
  Exact,      // =V
  Greater,    // >V
  GreaterEq,  // >=V
  Less,       // <V
  LessEq,     // <=V
  Tilde,      // ~V
  Caret,      // ^V, and a version written without an operator
  Wildcard,   // I.* or I.J.*
};

/// One comparator: an operator and a full or partial version.
struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;  // absent in a partial version such as "1"
  std::optional<std::uint64_t> patch;  // absent in "1" and "1.2"
  std::string pre;                     // only with all three numbers

  /// Whether `version` satisfies this comparator alone (the pre-release rule of
  /// `Requirement::matches` aside).
  bool matches(const Version& version) const;
  std::string to_string() const;
  bool operator==(const Comparator&) const = default;
};

/// A list of comparators, all of which must hold; an empty list is "*".
struct Requirement {
  std::vector<Comparator> comparators;

  /// Reads comparators separated by commas, each an operator (=, >, >=, <, <=, ~, ^)
  /// with a full or partial version, a bare version (read as ^), or a wildcard (*, I.*,
  /// I.J.*; "x" and "X" stand for "*"). Whitespace around comparators and after an
  /// operator is allowed. None on any fault.
  [[nodiscard]] static std::optional<Requirement> parse(std::string_view text);

  /// True when every comparator matches `version`; a version with a pre-release tag
  /// matches only when some comparator names its major, minor and patch together with a
  /// pre-release tag of its own.
  bool matches(const Version& version) const;

  /// Comparators joined by ", ", or "*" for the empty list.
  std::string to_string() const;
  bool operator==(const Requirement&) const = default;
};

}  // namespace orrvik_core::semver
