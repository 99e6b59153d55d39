// A strict TOML reader: a document is read into plain values field by field, and every
// unknown key, missing key and wrong type is refused with the texts users see in
// configuration errors ("missing field `name`", "unknown field `x`, expected ...",
// "invalid type: string \"x\", expected a boolean"). The parser behind it stays in the
// .cpp file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core::toml_reader {

/// A place in the text, 1-based; 0 when unknown.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

/// The most dots a line may hold outside strings and comments. Every dot of a dotted key
/// is one more level of tables, which the parser builds and walks recursively; values
/// themselves nest at most 256 deep in the parser.
inline constexpr std::size_t kMaxLineDots = 128;

namespace toml_error {
/// The text is not UTF-8; checked before anything is parsed.
struct NotUtf8 {
  std::size_t offset;  // byte offset of the first ill-formed sequence
  std::string message() const;
};
/// A line holds more dotted key parts than `kMaxLineDots`: tables nested that deep would
/// exhaust the parser's stack, so such text is refused before it is parsed.
struct TooDeep {
  Position at;  // the line
  std::string message() const;
};
/// The text is not a TOML document (a syntax fault, or a key given twice).
struct Syntax {
  std::string description;  // the parser's words
  Position at;
  std::string message() const;
};
/// A required key is absent from a table.
struct MissingField {
  std::string field;
  Position at;  // where the table starts
  std::string message() const;
};
/// A table holds a key its record does not have.
struct UnknownField {
  std::string field;
  std::vector<std::string> expected;  // the record's keys in declaration order
  Position at;
  std::string message() const;
};
/// A value of another TOML type than the record wants.
struct InvalidType {
  std::string unexpected;  // what was found, e.g. "string \"x\"" or "map"
  std::string expected;    // what was wanted, e.g. "a boolean" or "struct Theme"
  Position at;
  std::string message() const;
};
/// A value of the right type that the record cannot hold (an integer out of range).
struct InvalidValue {
  std::string unexpected;
  std::string expected;
  Position at;
  std::string message() const;
};
/// A value a record's own reading refused, in that reading's words (a name outside an
/// enumeration, an address that does not parse), reported where the value stands.
struct Refused {
  std::string text;
  Position at;
  std::string message() const;
};
}  // namespace toml_error

struct TomlError : ErrorOf<toml_error::NotUtf8, toml_error::TooDeep, toml_error::Syntax,
                           toml_error::MissingField, toml_error::UnknownField,
                           toml_error::InvalidType, toml_error::InvalidValue, toml_error::Refused> {
  using ErrorOf::ErrorOf;
};

template <class T>
using TomlResult = std::expected<T, TomlError>;

/// One key of a record: its name and whether the table must hold it.
struct Field {
  std::string_view name;
  bool required = false;
};

class Value;
/// Reads the value of field `index` (an index into the record's field list).
using FieldVisitor = std::function<TomlResult<void>(std::size_t index, const Value& value)>;
/// Reads one key and its value of a free-form table.
using EntryVisitor = std::function<TomlResult<void>(std::string_view key, const Value& value)>;
/// Reads one element of an array.
using ElementVisitor = std::function<TomlResult<void>(const Value& element)>;

/// A view of one value inside a `Document`; valid while the document lives.
class Value {
 public:
  Position position() const;

  /// Errors: InvalidType ("a string") for any other type.
  [[nodiscard]] TomlResult<std::string> string() const;
  /// Errors: InvalidType ("a boolean") for any other type.
  [[nodiscard]] TomlResult<bool> boolean() const;
  /// Errors: InvalidType ("u32") for a non-integer; InvalidValue for an integer outside
  /// 0 to 4,294,967,295.
  [[nodiscard]] TomlResult<std::uint32_t> u32() const;
  /// Errors: InvalidType ("u8") for a non-integer; InvalidValue for an integer outside 0
  /// to 255.
  [[nodiscard]] TomlResult<std::uint8_t> u8() const;
  /// Errors: InvalidType ("u64") for a non-integer; InvalidValue for a negative integer
  /// (TOML integers stop at 2^63 - 1).
  [[nodiscard]] TomlResult<std::uint64_t> u64() const;
  /// A TOML float or integer as the nearest f32 (inf and nan as such).
  /// Errors: InvalidType ("f32") for any other type.
  [[nodiscard]] TomlResult<float> f32() const;
  /// An array of strings. Errors: InvalidType ("a sequence") for a non-array, and the
  /// first element's error.
  [[nodiscard]] TomlResult<std::vector<std::string>> strings() const;
  /// Visits each element of an array in order. Errors: InvalidType ("a sequence") for a
  /// non-array, and the first error `each` returns.
  [[nodiscard]] TomlResult<void> elements(const ElementVisitor& each) const;
  /// Visits each key of a table that maps free-form keys to values, in the order of the
  /// text. Errors: InvalidType ("a map") for a non-table, and the first error `each`
  /// returns.
  [[nodiscard]] TomlResult<void> entries(const EntryVisitor& each) const;
  /// Reads a table as the record `struct_name` with exactly `fields`: the keys are
  /// visited in the order of the text; then the required fields are checked in
  /// declaration order. Errors: InvalidType ("struct {struct_name}") for a non-table;
  /// UnknownField for a key outside `fields`; the first error `visit` returns;
  /// MissingField for the first absent required field.
  [[nodiscard]] TomlResult<void> record(std::string_view struct_name,
                                        std::span<const Field> fields,
                                        const FieldVisitor& visit) const;

 private:
  friend class Document;
  explicit Value(const void* node) : node_(node) {}
  const void* node_;  // the parser's node
};

/// A parsed TOML document.
class Document {
 public:
  /// Refuses text that is not UTF-8 (NotUtf8) or that nests keys too deep (TooDeep)
  /// before parsing it; a syntax fault or a key given twice gives Syntax.
  [[nodiscard]] static TomlResult<Document> parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  /// The top-level table.
  Value root() const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrvik_core::toml_reader
