/*
 * Checks a TOML text, parses it with toml++ and hands the tree out as typed values, returning the
 * first fault it meets as a TomlError. Document::parse tests the encoding, then the dots on each
 * line, and only then runs the parser, whose parse exceptions become Syntax errors there. The
 * Document owns the tree, and a Value is just a pointer to one node in it. Nested data is read by
 * visitors: a visitor receives a child Value, calls its readers in turn, and its error ends the
 * walk. Errors hold their parts and form their text only when message() is called.
 */
#include "core/base/toml_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <toml++/toml.h>

#include "core/base/unicode.h"

namespace orrvik_core::toml_reader {
namespace {

std::string at_text(Position at) {
  if (at.line == 0) return "";
  return fmt::format(" at line {} column {}", at.line, at.column);
}

Position position_of(const toml::source_region& region) {
  return {region.begin.line, region.begin.column};
}

// Value keeps its node as a void pointer so that the header needs no parser type. The cast back is
// valid only if the pointer was a toml::node pointer when it was stored, not a pointer to a
// derived type such as toml::table.
const toml::node& node_of(const void* node) {
  return *static_cast<const toml::node*>(node);
}

/// A string the way a debug print quotes it: in double quotes, with quotes, backslashes
/// and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string float_text(double v) {
  // NaN and the infinities must leave first, since the last step would otherwise make "inf.0" of
  // them. Of the rest, 3.0 is formatted as "3" and becomes "3.0", while a text with an exponent
  // stays as it is.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", v);
  // A whole number still reads as a float.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

/// What was found, in the words of a type error: "string \"x\"", "integer `5`", "map".
std::string describe(const toml::node& node) {
  // Each dereference below relies on its case label: value<T>() returns an optional, which is
  // filled because the node has that type.
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quoted(*node.value<std::string_view>());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(*node.value<double>()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

/// The first line that holds more than `kMaxLineDots` dots outside strings and comments.
/// Dots inside quoted keys and strings are no key separators; a float or a time holds
/// one or two.
std::optional<std::uint32_t> too_deep_line(std::string_view text) {
  std::uint32_t line = 1;
  std::size_t dots = 0;
  std::size_t i = 0;
  // Moves i up to `end` while still counting line breaks, so a multi-line string keeps the line
  // number right. The bound on the text size also covers npos, from a comment on the last line,
  // and an `end` that a final backslash has pushed past the text.
  const auto skip_to = [&](std::size_t end) {
    for (; i < end && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        dots = 0;
      }
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      dots = 0;
      ++i;
    } else if (c == '#') {
      skip_to(text.find('\n', i));
    } else if (c == '"' || c == '\'') {
      const bool basic = c == '"';
      // Three quotes are looked for first, or the opening of a multi-line string would read as an
      // empty string and one more opening quote. Near the end of the text substr returns fewer
      // characters, which simply compare unequal.
      const bool multi = text.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''");
      const std::string_view close = multi ? (basic ? "\"\"\"" : "'''") : text.substr(i, 1);
      std::size_t end = i + close.size();
      while (end < text.size()) {
        // Only double-quoted strings have escapes. In single quotes a backslash is an ordinary
        // character, so 'C:\' ends at its second quote.
        if (basic && text[end] == '\\') {
          end += 2;  // an escaped character, perhaps a quote
          continue;
        }
        if (!multi && text[end] == '\n') break;  // unterminated: the parser refuses it
        if (text.substr(end, close.size()) == close) {
          end += close.size();
          break;
        }
        ++end;
      }
      skip_to(end);
    } else {
      // The count grows before it is compared: with a limit of 128, a line with 128 dots passes
      // and the 129th returns the line.
      if (c == '.' && ++dots > kMaxLineDots) return line;
      ++i;
    }
  }
  return std::nullopt;
}

TomlError invalid_type(const toml::node& node, std::string_view expected) {
  return TomlError(
      toml_error::InvalidType{describe(node), std::string(expected), position_of(node.source())});
}

}  // namespace

namespace toml_error {

std::string NotUtf8::message() const {
  return fmt::format("stream did not contain valid UTF-8 (at byte {})", offset);
}

std::string TooDeep::message() const {
  return fmt::format("keys nest more than {} tables deep{}", kMaxLineDots, at_text(at));
}

std::string Syntax::message() const {
  // The parser's sentences start with a capital; messages here start lower-case.
  std::string text = description;
  // Only an ASCII capital is changed, whatever the locale. The test for an empty text must come
  // before text[0] is read.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text + at_text(at);
}

std::string MissingField::message() const {
  return fmt::format("missing field `{}`{}", field, at_text(at));
}

std::string UnknownField::message() const {
  // The wording follows the number of known fields: two give "expected `a` or `b`", three give
  // "expected one of `a`, `b`, `c`", and an empty list needs its own sentence.
  std::string wanted;
  if (expected.empty()) {
    wanted = "there are no fields";
  } else if (expected.size() == 1) {
    wanted = fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    wanted = fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    wanted = "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) wanted += ", ";
      wanted += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown field `{}`, {}{}", field, wanted, at_text(at));
}

std::string InvalidType::message() const {
  return fmt::format("invalid type: {}, expected {}{}", unexpected, expected, at_text(at));
}

std::string InvalidValue::message() const {
  return fmt::format("invalid value: {}, expected {}{}", unexpected, expected, at_text(at));
}

std::string Refused::message() const {
  return text + at_text(at);
}

}  // namespace toml_error

Position Value::position() const {
  return position_of(node_of(node_).source());
}

TomlResult<std::string> Value::string() const {
  const toml::node& node = node_of(node_);
  if (!node.is_string()) return std::unexpected(invalid_type(node, "a string"));
  // The characters are copied out of the tree, so the result may outlive the Document, which the
  // Value itself may not.
  return std::string(*node.value<std::string_view>());
}

TomlResult<bool> Value::boolean() const {
  const toml::node& node = node_of(node_);
  if (!node.is_boolean()) return std::unexpected(invalid_type(node, "a boolean"));
  return *node.value<bool>();
}

namespace {
/// An integer node as an unsigned number of at most `max`, named `type` in errors.
TomlResult<std::uint64_t> unsigned_of(const toml::node& node, std::uint64_t max,
                                      std::string_view type) {
  if (!node.is_integer()) return std::unexpected(invalid_type(node, std::string(type)));
  const std::int64_t v = *node.value<std::int64_t>();
  // The sign is tested before the cast, because -1 would turn into 2^64 - 1 and pass the limit of
  // a u64. With a limit of 255, the integer 300 ends here as InvalidValue, while 3.0 has already
  // failed above as InvalidType.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return std::unexpected(TomlError(toml_error::InvalidValue{
        describe(node), std::string(type), position_of(node.source())}));
  }
  return static_cast<std::uint64_t>(v);
}
// Borrowed pointers into a toml::table, usable only while that table lives and keeps its entries.
struct Entry {
  const toml::key* key;
  const toml::node* value;
};

/// The parser keeps keys sorted; tables are visited in the order the text gives them, so
/// the first fault reported is the first one a reader of the file meets.
std::vector<Entry> in_text_order(const toml::table& table) {
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.push_back({&key, &value});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& pa = a.key->source().begin;
    const auto& pb = b.key->source().begin;
    return std::tuple(pa.line, pa.column, a.key->str()) <
           std::tuple(pb.line, pb.column, b.key->str());
  });
  return entries;
}
}  // namespace

TomlResult<std::uint8_t> Value::u8() const {
  // The limit of 255 has been enforced by the time of the cast, so narrowing loses nothing.
  return static_cast<std::uint8_t>(ORRVIK_TRY(unsigned_of(node_of(node_), 255, "u8")));
}

TomlResult<std::uint32_t> Value::u32() const {
  return static_cast<std::uint32_t>(
      ORRVIK_TRY(unsigned_of(node_of(node_), std::numeric_limits<std::uint32_t>::max(), "u32")));
}

TomlResult<std::uint64_t> Value::u64() const {
  // A TOML integer is held as a signed 64-bit number, so with this limit only the sign test can
  // fail.
  return unsigned_of(node_of(node_), std::numeric_limits<std::uint64_t>::max(), "u64");
}

TomlResult<float> Value::f32() const {
  const toml::node& node = node_of(node_);
  if (node.is_floating_point()) return static_cast<float>(*node.value<double>());
  // A whole number written without a point is accepted too. Above 2^24 not every integer has an
  // f32 of its own: 16777217 is read as 16777216.
  if (node.is_integer()) return static_cast<float>(*node.value<std::int64_t>());
  return std::unexpected(invalid_type(node, "f32"));
}

TomlResult<std::vector<std::string>> Value::strings() const {
  std::vector<std::string> out;
  // Elements read before a fault are dropped together with `out`, so the caller gets the whole
  // list or the first error. An empty array gives an empty vector.
  auto read = elements([&](const Value& element) -> TomlResult<void> {
    out.push_back(ORRVIK_TRY(element.string()));
    return {};
  });
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

TomlResult<void> Value::elements(const ElementVisitor& each) const {
  const toml::node& node = node_of(node_);
  const toml::array* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
  for (const toml::node& element : *array) {
    // A failed visit leaves the function at once and later elements are not visited. Whatever the
    // visitor stored for earlier ones is not undone.
    ORRVIK_TRY(each(Value(&element)));
  }
  return {};
}

TomlResult<void> Value::entries(const EntryVisitor& each) const {
  const toml::node& node = node_of(node_);
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, "a map"));
  for (const Entry& entry : in_text_order(*table)) {
    ORRVIK_TRY(each(entry.key->str(), Value(entry.value)));
  }
  return {};
}

TomlResult<void> Value::record(std::string_view struct_name, std::span<const Field> fields,
                               const FieldVisitor& visit) const {
  const toml::node& node = node_of(node_);
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    return std::unexpected(invalid_type(node, fmt::format("struct {}", struct_name)));
  }
  std::vector<bool> seen(fields.size(), false);
  for (const Entry& entry : in_text_order(*table)) {
    const std::string_view name = entry.key->str();
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field& f) { return f.name == name; });
    // An unknown key ends the read before missing fields are looked for, so a misspelt required
    // key is reported as unknown and not as missing.
    if (found == fields.end()) {
      std::vector<std::string> expected;
      for (const Field& f : fields) expected.emplace_back(f.name);
      return std::unexpected(TomlError(toml_error::UnknownField{
          std::string(name), std::move(expected), position_of(entry.key->source())}));
    }
    // The index counts in `fields`, not in the text. With fields name and size and a text that
    // gives size first, the visitor gets 1 and then 0.
    const auto index = static_cast<std::size_t>(found - fields.begin());
    seen[index] = true;
    ORRVIK_TRY(visit(index, Value(entry.value)));
  }
  // Reached only when every key was known and its visit succeeded. An absent optional field causes
  // neither an error nor a visit, so the caller must have set its default beforehand.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(TomlError(
          toml_error::MissingField{std::string(fields[i].name), position_of(node.source())}));
    }
  }
  return {};
}

// Held on the heap, so moving a Document moves only a pointer: Values taken earlier stay valid and
// now depend on the new owner.
struct Document::Impl {
  toml::table table;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

TomlResult<Document> Document::parse(std::string_view text) {
  if (const auto bad = unicode::first_invalid_utf8(text)) {
    return std::unexpected(TomlError(toml_error::NotUtf8{*bad}));
  }
  if (const auto line = too_deep_line(text)) {
    // The scan knows only the line, so the column is given as 1.
    return std::unexpected(TomlError(toml_error::TooDeep{Position{*line, 1}}));
  }
  auto impl = std::make_unique<Impl>();
  // toml::parse reports a syntax fault by throwing; catching it here turns it into a returned
  // error. Exceptions of other types, such as a failed allocation, still pass through.
  try {
    impl->table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        TomlError(toml_error::Syntax{std::string(e.description()), position_of(e.source())}));
  }
  return Document(std::move(impl));
}

Value Document::root() const {
  // The table's address becomes a toml::node pointer before it turns into void, to match the cast
  // in node_of. A moved-from Document holds no table, so root() must not be called on one.
  return Value(static_cast<const toml::node*>(&impl_->table));
}

}  // namespace orrvik_core::toml_reader
