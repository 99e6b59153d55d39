#include "core/release/reader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.h"

namespace orrvik_core::release {

namespace {

using nlohmann::json;

/// What the next value must be.
enum class Want : std::uint8_t {
  U32,        // unsigned integer of 32 bits
  U64,        // unsigned integer of 64 bits
  Text,       // string
  MaybeText,  // string or null
  Artifacts,  // array of artifacts
  Urls,       // array of strings
  Manifest,   // object or array of the manifest's fields
  Artifact,   // object or array of an artifact's fields
  Any,        // the value of an unknown key: anything, skipped
};

struct FieldSpec {
  std::string_view name;
  Want want;
};

// Declaration order: the order of the array form and of "missing field" checks.
constexpr FieldSpec kManifestFields[] = {
    {"schema", Want::U32},         {"channel", Want::Text},       {"version", Want::Text},
    {"commit", Want::MaybeText},   {"released", Want::Text},      {"protocol", Want::U32},
    {"key", Want::Text},           {"next_key", Want::MaybeText}, {"notes", Want::MaybeText},
    {"artifacts", Want::Artifacts}};
constexpr FieldSpec kArtifactFields[] = {{"target", Want::Text},
                                         {"name", Want::Text},
                                         {"size", Want::U64},
                                         {"hash", Want::Text},
                                         {"urls", Want::Urls}};
// Fields that may be absent; every other one is required.
constexpr bool optional_field(Want want) {
  return want == Want::MaybeText;
}

/// One open array or object.
struct Frame {
  enum class Kind : std::uint8_t {
    ManifestMap,   // the manifest as an object
    ManifestSeq,   // the manifest as an array of its field values
    ArtifactMap,   // an artifact as an object (always artifacts.back())
    ArtifactSeq,   // an artifact as an array
    ArtifactList,  // the `artifacts` array
    UrlList,       // an artifact's `urls` array
    Skip,          // inside an ignored value
  };
  Kind kind;
  int field = kNone;       // maps: index of the field whose value comes next
  std::size_t count = 0;   // arrays: values begun so far
  std::uint32_t seen = 0;  // maps: bit per field already given

  static constexpr int kNone = -1;     // no key read yet
  static constexpr int kUnknown = -2;  // a key that names no field: its value is skipped
};

/// Reading position: the lexer pulls bytes through this iterator, which records how far
/// it got, so errors raised from the callbacks (which know no position) can name one.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char* base, std::size_t* furthest)
      : at_(at), base_(base), furthest_(furthest) {}
  reference operator*() const {
    *furthest_ = std::max(*furthest_, static_cast<std::size_t>(at_ - base_) + 1);
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++at_;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* furthest_ = nullptr;
};

std::string quoted_text(std::string_view text) {
  return fmt::format("string \"{}\"", log::escape_control_capped(text, 100));
}

class ManifestSax {
 public:
  explicit ManifestSax(std::string_view text) : text_(text) {}

  std::size_t* consumed() { return &consumed_; }
  Manifest& manifest() { return manifest_; }
  const std::string& error() const { return error_; }

  bool null() {
    lookahead_ = false;
    return scalar(Scalar{Scalar::Null, 0, 0, {}});
  }
  bool boolean(bool value) {
    lookahead_ = false;
    return scalar(Scalar{Scalar::Bool, value ? 1u : 0u, 0, {}});
  }
  bool number_integer(json::number_integer_t value) {
    step_back_from_number();
    return scalar(Scalar{Scalar::Negative, 0, value, {}});
  }
  bool number_unsigned(json::number_unsigned_t value) {
    step_back_from_number();
    return scalar(Scalar{Scalar::Unsigned, value, 0, {}});
  }
  bool number_float(json::number_float_t, const std::string& raw) {
    step_back_from_number();
    return scalar(Scalar{Scalar::Float, 0, 0, raw});
  }
  bool string(std::string& value) {
    lookahead_ = false;
    return scalar(Scalar{Scalar::String, 0, 0, std::move(value)});
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }

  bool key(std::string& name) {
    lookahead_ = false;
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::Skip) return true;
    const auto fields = fields_of(top.kind);
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const FieldSpec& f) { return f.name == name; });
    if (found == fields.end()) {
      top.field = Frame::kUnknown;
      return true;
    }
    const int index = static_cast<int>(found - fields.begin());
    if (top.seen & (1u << index)) return fail(fmt::format("duplicate field `{}`", name));
    top.seen |= 1u << index;
    top.field = index;
    return true;
  }

  bool end_object() {
    lookahead_ = false;
    const Frame top = stack_.back();
    if (top.kind != Frame::Kind::Skip) {
      const auto fields = fields_of(top.kind);
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!(top.seen & (1u << i)) && !optional_field(fields[i].want)) {
          return fail(fmt::format("missing field `{}`", fields[i].name));
        }
      }
    }
    return close();
  }

  bool end_array() {
    lookahead_ = false;
    const Frame top = stack_.back();
    if (top.kind == Frame::Kind::ManifestSeq || top.kind == Frame::Kind::ArtifactSeq) {
      const auto fields = fields_of(top.kind);
      if (top.count < fields.size()) return fail(invalid_length(top.kind, top.count));
    }
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    lookahead_ = false;
    if (done_) return fail("trailing characters");
    // The library's text is "[json.exception...] parse error at line L, column C: syntax
    // error while parsing value - {what}"; the position is given our own way.
    std::string_view what = ex.what();
    if (const auto at = what.rfind(" - "); at != std::string_view::npos) {
      what.remove_prefix(at + 3);
    } else if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    return fail(std::string(what));
  }

  bool done() const { return done_; }

 private:
  struct Scalar {
    enum Kind : std::uint8_t { Null, Bool, Negative, Unsigned, Float, String } kind;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    std::string text;

    /// How the reader names a value it did not want.
    std::string describe() const {
      switch (kind) {
        case Null:
          return "null";
        case Bool:
          return fmt::format("boolean `{}`", unsigned_value ? "true" : "false");
        case Negative:
          return fmt::format("integer `{}`", signed_value);
        case Unsigned:
          return fmt::format("integer `{}`", unsigned_value);
        case Float:
          return fmt::format("floating point `{}`", text);
        case String:
          return quoted_text(text);
      }
      return {};
    }
  };

  static std::span<const FieldSpec> fields_of(Frame::Kind kind) {
    if (kind == Frame::Kind::ManifestMap || kind == Frame::Kind::ManifestSeq) {
      return kManifestFields;
    }
    return kArtifactFields;
  }

  static std::string invalid_length(Frame::Kind kind, std::size_t count) {
    const bool manifest = kind == Frame::Kind::ManifestSeq;
    return fmt::format("invalid length {}, expected struct {} with {} elements", count,
                       manifest ? "Manifest" : "Artifact",
                       manifest ? std::size(kManifestFields) : std::size(kArtifactFields));
  }

  static std::string_view expectation(Want want) {
    switch (want) {
      case Want::U32:
        return "u32";
      case Want::U64:
        return "u64";
      case Want::Text:
      case Want::MaybeText:
        return "a string";
      case Want::Artifacts:
      case Want::Urls:
        return "a sequence";
      case Want::Manifest:
        return "struct Manifest";
      case Want::Artifact:
        return "struct Artifact";
      case Want::Any:
        return "any value";
    }
    return {};
  }

  /// The number lexer reads one byte past a number before it knows the number ended; an
  /// error about the number names the number's last byte.
  void step_back_from_number() {
    lookahead_ = consumed_ > 0 && (text_[consumed_ - 1] < '0' || text_[consumed_ - 1] > '9');
  }

  /// What the value now beginning must be, and where it goes: the field index within
  /// the top frame (or -1 for a whole value such as the manifest or a list element).
  /// False (with the error set) when an array form has too many values.
  bool slot(Want& want, int& field) {
    field = -1;
    if (stack_.empty()) {
      want = Want::Manifest;
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Kind::ManifestMap:
      case Frame::Kind::ArtifactMap:
        field = top.field;
        top.field = Frame::kNone;
        want = field == Frame::kUnknown ? Want::Any : fields_of(top.kind)[field].want;
        return true;
      case Frame::Kind::ManifestSeq:
      case Frame::Kind::ArtifactSeq: {
        const auto fields = fields_of(top.kind);
        if (top.count >= fields.size()) return fail(invalid_length(top.kind, top.count + 1));
        field = static_cast<int>(top.count++);
        want = fields[field].want;
        return true;
      }
      case Frame::Kind::ArtifactList:
        want = Want::Artifact;
        return true;
      case Frame::Kind::UrlList:
        want = Want::Text;
        return true;
      case Frame::Kind::Skip:
        want = Want::Any;
        return true;
    }
    return true;
  }

  bool scalar(Scalar value) {
    Want want = Want::Any;
    int field = -1;
    if (!slot(want, field)) return false;
    switch (want) {
      case Want::Any:
        break;
      case Want::U32:
      case Want::U64: {
        const std::uint64_t max = want == Want::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                    : std::numeric_limits<std::uint64_t>::max();
        if (value.kind == Scalar::Negative ||
            (value.kind == Scalar::Unsigned && value.unsigned_value > max)) {
          return fail(
              fmt::format("invalid value: {}, expected {}", value.describe(), expectation(want)));
        }
        if (value.kind != Scalar::Unsigned) return wrong_type(value.describe(), want);
        store_number(field, value.unsigned_value);
        break;
      }
      case Want::MaybeText:
        if (value.kind == Scalar::Null) break;
        [[fallthrough]];
      case Want::Text:
        if (value.kind != Scalar::String) return wrong_type(value.describe(), want);
        store_text(field, std::move(value.text));
        break;
      default:
        return wrong_type(value.describe(), want);
    }
    return true;
  }

  bool open(bool array) {
    lookahead_ = false;
    Want want = Want::Any;
    int field = -1;
    if (!slot(want, field)) return false;
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Frame::Kind kind;
    switch (want) {
      case Want::Any:
        kind = Frame::Kind::Skip;
        break;
      case Want::Manifest:
        kind = array ? Frame::Kind::ManifestSeq : Frame::Kind::ManifestMap;
        break;
      case Want::Artifact:
        kind = array ? Frame::Kind::ArtifactSeq : Frame::Kind::ArtifactMap;
        manifest_.artifacts.emplace_back();
        break;
      case Want::Artifacts:
      case Want::Urls:
        if (!array) return wrong_type("map", want);
        kind = want == Want::Artifacts ? Frame::Kind::ArtifactList : Frame::Kind::UrlList;
        break;
      default:
        return wrong_type(array ? "sequence" : "map", want);
    }
    stack_.push_back(Frame{.kind = kind});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  void store_number(int field, std::uint64_t value) {
    const Frame::Kind kind = stack_.back().kind;
    if (kind == Frame::Kind::ManifestMap || kind == Frame::Kind::ManifestSeq) {
      if (field == 0) manifest_.schema = static_cast<std::uint32_t>(value);
      if (field == 5) manifest_.protocol = static_cast<std::uint32_t>(value);
    } else if (kind == Frame::Kind::ArtifactMap || kind == Frame::Kind::ArtifactSeq) {
      if (field == 2) manifest_.artifacts.back().size = value;
    }
  }

  void store_text(int field, std::string value) {
    const Frame::Kind kind = stack_.back().kind;
    if (kind == Frame::Kind::UrlList) {
      manifest_.artifacts.back().urls.push_back(std::move(value));
      return;
    }
    if (kind == Frame::Kind::ManifestMap || kind == Frame::Kind::ManifestSeq) {
      switch (field) {
        case 1:
          manifest_.channel = std::move(value);
          break;
        case 2:
          manifest_.version = std::move(value);
          break;
        case 3:
          manifest_.commit = std::move(value);
          break;
        case 4:
          manifest_.released = std::move(value);
          break;
        case 6:
          manifest_.key = std::move(value);
          break;
        case 7:
          manifest_.next_key = std::move(value);
          break;
        case 8:
          manifest_.notes = std::move(value);
          break;
        default:
          break;
      }
      return;
    }
    Artifact& artifact = manifest_.artifacts.back();
    switch (field) {
      case 0:
        artifact.target = std::move(value);
        break;
      case 1:
        artifact.name = std::move(value);
        break;
      case 3:
        artifact.hash = std::move(value);
        break;
      default:
        break;
    }
  }

  bool wrong_type(std::string_view found, Want want) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expectation(want)));
  }

  bool fail(std::string reason) {
    std::size_t line = 1, column = 0;
    const std::size_t end = consumed_ - (lookahead_ ? 1 : 0);
    for (std::size_t i = 0; i < end && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {} column {}", reason, line, column);
    return false;
  }

  std::string_view text_;
  std::size_t consumed_ = 0;  // bytes the lexer has read
  bool lookahead_ = false;    // the current callback is a number's: the last byte read is past it
  std::vector<Frame> stack_;
  Manifest manifest_;
  std::string error_;
  bool done_ = false;
};

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  ManifestSax sax(text);
  // The library would skip a byte-order mark; the document is plain UTF-8 JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  const CountingIterator first(text.data(), text.data(), sax.consumed());
  const CountingIterator last(text.data() + text.size(), text.data(), sax.consumed());
  if (!json::sax_parse(first, last, &sax) || !sax.done()) {
    if (sax.error().empty()) return std::unexpected("unexpected end of input");
    return std::unexpected(sax.error());
  }
  return std::move(sax.manifest());
}

}  // namespace orrvik_core::release
