// Structured logging: a message plus named fields written as key=value.
// spdlog stays behind this header so that it is not pulled into every source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orrvik_core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

/// A script's text given as a field value: written as `quote_script_text` writes it (with
/// no marks), so that a field cannot carry a whole megabyte of it.
struct ScriptText {
  std::string_view text;
};

/// One named field of an event. Values are formatted on construction.
struct Field {
  Field(std::string_view key, std::string_view value);
  Field(std::string_view key, ScriptText value);
  Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, const char* value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, std::int64_t value);
  Field(std::string_view key, std::uint64_t value);
  Field(std::string_view key, int value) : Field(key, static_cast<std::int64_t>(value)) {}
  Field(std::string_view key, unsigned value) : Field(key, static_cast<std::uint64_t>(value)) {}
  Field(std::string_view key, long long value) : Field(key, static_cast<std::int64_t>(value)) {}
  Field(std::string_view key, unsigned long long value)
      : Field(key, static_cast<std::uint64_t>(value)) {}
  Field(std::string_view key, double value);
  Field(std::string_view key, bool value);

  std::string_view key;
  std::string value;  // already escaped: control characters never reach a log raw
};

using Fields = std::initializer_list<Field>;

/// Where formatted lines go.
enum class Output { Stderr, Stdout };

/// Sets up the default logger once per process (the first call wins): lines with time
/// stamp, level and target to `output`; level filter from SPDLOG_LEVEL (info when it is
/// unset or does not parse); colour unless NO_COLOR is set to a non-empty value.
void init(Output output = Output::Stderr);

/// Sets up the default logger like `init` (the first set-up wins), but in file mode: each
/// line goes to standard error and then to the file at `path`, neither coloured. The file
/// is created when missing and emptied unless `append`. Returns false, setting nothing
/// up, when the file cannot be opened.
bool init_with_file(const std::filesystem::path& path, bool append);

/// What an event is about, shown on its line: "server", "orrvik_server::shutdown".
struct Target {
  std::string_view name;
};
/// The target of events that name none.
inline constexpr Target kDefaultTarget{"orrvik"};

/// Whether events of `level` are written: for events whose text is costly to build.
bool enabled(Level level);

/// Writes one event. Cheap when the level is filtered out.
void write_fields(Level level, Target target, std::string_view message,
                  std::span<const Field> fields);
inline void write(Level level, Target target, std::string_view message, Fields fields = {}) {
  write_fields(level, target, message, {fields.begin(), fields.size()});
}
inline void write(Level level, std::string_view message, Fields fields = {}) {
  write(level, kDefaultTarget, message, fields);
}

inline void trace(std::string_view m, Fields f = {}) { write(Level::Trace, m, f); }
inline void debug(std::string_view m, Fields f = {}) { write(Level::Debug, m, f); }
inline void info(std::string_view m, Fields f = {}) { write(Level::Info, m, f); }
inline void warn(std::string_view m, Fields f = {}) { write(Level::Warn, m, f); }
inline void error(std::string_view m, Fields f = {}) { write(Level::Error, m, f); }
inline void info(Target t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void warn(Target t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void error(Target t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }

/// The text of one event as it is logged: message, then " key=value" per field.
std::string format_event(std::string_view message, std::span<const Field> fields);
inline std::string format_event(std::string_view message, Fields fields) {
  return format_event(message, std::span<const Field>{fields.begin(), fields.size()});
}

/// Escapes what could break a line, drive a terminal or close a quoted field, so that
/// outside text cannot forge log lines: control bytes, backslash and double quote as
/// "\x{hex}" ("\n" becomes "\x0a"), the C1 controls and the line and paragraph
/// separators as "\u{hex}" (U+2028 becomes "\u2028"), a byte that starts no well-formed
/// UTF-8 character as "\x{hex}".
std::string escape_control(std::string_view text);

/// `text` escaped as by `escape_control` in at most `limit` bytes (at least 6): a longer
/// one is cut at a character boundary, never inside an escape, and ends in "…".
std::string escape_control_capped(std::string_view text, std::size_t limit);

/// The most bytes of a script's text an engine message quotes (after escaping).
inline constexpr std::size_t kQuotedScriptText = 200;

/// A script's text as a log line quotes it: escaped as by `escape_control` and also
/// "=" as "\x3d", so that it can forge no field; at most `limit` bytes between two
/// `mark`s, and when it had to be cut, followed by " ({n} bytes)" with its full length:
/// "`aaaa…` (1048576 bytes)".
std::string quote_script_text(std::string_view text, std::string_view mark = "`",
                              std::size_t limit = kQuotedScriptText);

/// For tests: while alive, every event at any level is also recorded here.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  /// Each recorded event as "LEVEL message key=value ..." (LEVEL lower-case).
  std::vector<std::string> lines() const;
  /// True when some recorded line contains `needle`.
  bool contains(std::string_view needle) const;
  /// The number of recorded lines that contain `needle`.
  std::size_t count(std::string_view needle) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrvik_core::log
