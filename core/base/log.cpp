/*
 * Sends each event through one process-wide spdlog logger, set up once by whichever set-up call
 * comes first. An event passes the level check, becomes a single line of text in format_event, and
 * is then laid out by each sink on the calling thread. The event's target has no place in spdlog's
 * message, so write_fields leaves it in a thread-local that the pattern's custom flag reads back.
 * Field values are escaped when a Field is built, so format_event only joins them. Capture hooks
 * an extra sink into the same logger for as long as it lives.
 */
#include "core/base/log.h"

#include <spdlog/details/file_helper.h>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/log_file.h"
#include "core/base/utf8.h"

namespace orrvik_core::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators, which is treated as info.
  return spdlog::level::info;
}

std::once_flag g_init_once;

// The target of the event being formatted: sinks format on the writing thread.
thread_local std::string_view t_target = kDefaultTarget.name;

// Prints the thread's current target where the pattern has "%*". It holds no state, so a clone is
// simply a new one; spdlog clones the formatter when a logger has several sinks.
class TargetFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    dest.append(t_target.data(), t_target.data() + t_target.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TargetFlag>();
  }
};

// Order matters here: the flag is added before the pattern is set, because setting the pattern
// compiles it, and the info level comes before the environment so that SPDLOG_LEVEL can override
// it. Times are in UTC because the pattern ends them in a literal "Z".
void install(std::shared_ptr<spdlog::logger> logger, bool colour) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<TargetFlag>('*').set_pattern(
      colour ? "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %*: %v" : "%Y-%m-%dT%H:%M:%S.%fZ %l %*: %v");
  logger->set_formatter(std::move(formatter));
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL; a value that does not parse leaves info
}

void do_init(Output output) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  const bool out = output == Output::Stdout;
  install(colour ? (out ? spdlog::stdout_color_mt("orrvik") : spdlog::stderr_color_mt("orrvik"))
                 : (out ? spdlog::stdout_logger_mt("orrvik") : spdlog::stderr_logger_mt("orrvik")),
          colour);
}

// Records formatted payloads; used by Capture.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds around sink_it_, so the copy never sees a line half
  // added.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(spdlog::level::to_string_view(msg.level).data(),
                     spdlog::level::to_string_view(msg.level).size());
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// A file sink that writes at most `cap` bytes of lines, then one note, then nothing.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CappedFileSink(const std::filesystem::path& path, bool append, std::uint64_t cap)
      : name_(path.filename().string()), cap_(cap) {
    // The second argument asks for truncation. When appending, bytes already in the file do not
    // count towards the cap, since written_ starts at 0.
    file_.open(path.string(), !append);  // throws spdlog_ex when it cannot
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (full_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // written_ never exceeds cap_, so the subtraction cannot wrap, while adding the two sizes
    // could with a cap of UINT64_MAX. With a cap of 100 and 80 written, a 20-byte line still fits
    // and a 21-byte one brings the note.
    if (line.size() <= cap_ - written_) {
      written_ += line.size();
      file_.write(line);
      return;
    }
    // Set for good: a later line short enough to fit is dropped too, so the note stays the last
    // thing in the file.
    full_ = true;
    const std::string note = fmt::format(
        "{} reached its cap of {} bytes for this run; later lines go to standard error only",
        name_, cap_);
    // The message only views the text of `note`, which must therefore live until formatting is
    // done.
    const spdlog::details::log_msg noted(msg.time, msg.source, msg.logger_name,
                                         spdlog::level::warn, note);
    // The note is about the log itself, so it carries the default target; the event's own target
    // is put back for sinks that format the event after this one.
    const std::string_view target = std::exchange(t_target, kDefaultTarget.name);
    spdlog::memory_buf_t out;
    formatter_->format(noted, out);
    t_target = target;
    file_.write(out);
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::details::file_helper file_;
  std::string name_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  bool full_ = false;
};

}  // namespace

Field::Field(std::string_view k, std::string_view v) : key(k), value(escape_control(v)) {}
Field::Field(std::string_view k, ScriptText v) : key(k), value(quote_script_text(v.text, "")) {}
Field::Field(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
Field::Field(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}
// fmt writes the shortest text that reads back as the same double, so 0.1 gives "0.1" rather than
// the "0.100000" of std::to_string.
Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
Field::Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}

namespace {

// The well-formed UTF-8 character at the start of `text`: its length and value, or a
// length of 0 when the bytes there start none.
struct LeadChar {
  std::size_t size = 0;
  char32_t value = 0;
};
// `text` must not be empty. ASCII and stray continuation bytes both give size 1 and so an empty
// result; the caller deals with ASCII beforehand.
LeadChar lead_char(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (size == 1 || text.size() < size ||
      !is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), size}))
    return {};
  // The mask keeps the lead byte's payload bits, and each following byte adds six. For E2 80 A8
  // the size is 3 and the mask 0x0F, so the value goes 0x2, 0x80, 0x2028.
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {size, value};
}

// Writes exactly `digits` hex digits, highest first and padded with zeros: 'x', 0x0A and 2 give
// "\x0a".
void append_escape(std::string& out, char kind, std::uint32_t value, int digits) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// `escape_control`, with "=" escaped too when `equals`.
std::string escaped(std::string_view text, bool equals) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    // Backslash is escaped as well, so a backslash in the result always starts an escape, which
    // escaped_capped relies on when it cuts.
    if (u < 0x80) {
      if (u < 0x20 || u == 0x7F || u == '\\' || u == '"' || (equals && u == '='))
        append_escape(out, 'x', u, 2);
      else
        out += text[i];
      ++i;
      continue;
    }
    const LeadChar c = lead_char(text.substr(i));
    // Only the one bad byte is consumed, so a good character right after it survives: E2 followed
    // by "A" becomes "\xe2A".
    if (c.size == 0) {
      append_escape(out, 'x', u, 2);
      ++i;
      continue;
    }
    // The C1 controls drive terminals; U+0085, U+2028 and U+2029 end lines in some readers.
    if (c.value <= 0x9F || c.value == 0x2028 || c.value == 0x2029)
      append_escape(out, 'u', c.value, 4);
    else
      out.append(text.substr(i, c.size));
    i += c.size;
  }
  return out;
}

// `escaped` in at most `limit` bytes, ending in "…" when cut; `cut` says whether it was.
std::string escaped_capped(std::string_view text, std::size_t limit, bool equals, bool& cut) {
  constexpr std::string_view kCut = "…";
  // Escaping never shortens, so the first `limit` bytes hold all that can be kept; a
  // character split there is escaped byte by byte and cut off below.
  std::string out = escaped(text.substr(0, limit), equals);
  // A text within the limit can still outgrow it by escaping: 150 newlines become 600 bytes.
  cut = text.size() > limit || out.size() > limit;
  if (!cut) return out;
  // Leaves room for the three bytes of the ellipsis; a limit below 3 would wrap around here.
  std::size_t end = utf8_cut(out, limit - kCut.size());
  // Every backslash in `out` starts an escape (x and two hex digits, or u and four):
  // keep it whole or not at all.
  if (const auto slash = out.rfind('\\', end == 0 ? 0 : end - 1); slash != std::string::npos) {
    // With a limit of 10, "abcd" and two newlines escape to 12 bytes and `end` is 7. The last
    // escape starting before that is at 4 and runs to 8, so `end` drops back to 4 and the result
    // is "abcd…".
    const std::size_t size = slash + 1 < out.size() && out[slash + 1] == 'u' ? 6 : 4;
    if (slash + size > end) end = slash;
  }
  out.resize(end);
  out += kCut;
  return out;
}

}  // namespace

std::string escape_control(std::string_view text) {
  return escaped(text, false);
}

std::string escape_control_capped(std::string_view text, std::size_t limit) {
  bool cut = false;
  return escaped_capped(text, limit, false, cut);
}

// `limit` bounds the escaped text alone; the marks and the byte count come on top. The count is of
// the original text, before escaping.
std::string quote_script_text(std::string_view text, std::string_view mark, std::size_t limit) {
  bool cut = false;
  std::string out(mark);
  out += escaped_capped(text, limit, true, cut);
  out += mark;
  if (cut) out += fmt::format(" ({} bytes)", text.size());
  return out;
}

// The message and the keys are copied as they stand; only field values have been escaped, so
// outside text belongs in a value.
std::string format_event(std::string_view message, std::span<const Field> fields) {
  std::string out(message);
  for (const Field& f : fields) {
    out += ' ';
    out.append(f.key);
    out += '=';
    // Values with spaces are quoted so the fields stay parseable.
    if (f.value.empty() || f.value.find(' ') != std::string::npos) {
      // A double quote inside the value is already "\x22", so the closing quote cannot be
      // mistaken. An empty value becomes key="".
      out += '"';
      out += f.value;
      out += '"';
    } else {
      out += f.value;
    }
  }
  return out;
}

void init(Output output) { std::call_once(g_init_once, do_init, output); }

bool init_with_file(const std::filesystem::path& path, bool append) {
  return init_with_capped_file(path, append, UINT64_MAX);
}

// Opens the file before touching the once-flag, so after a failure a later init can still set up
// the log. True means that the file opened, not that this call's set-up won.
bool init_with_capped_file(const std::filesystem::path& path, bool append, std::uint64_t cap) {
  std::shared_ptr<CappedFileSink> file;
  try {
    file = std::make_shared<CappedFileSink>(path, append, cap);
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  std::call_once(g_init_once, [&] {
    auto logger = std::make_shared<spdlog::logger>(
        "orrvik", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stderr_sink_mt>(), file});
    // A crash must not lose the lines before it.
    logger->flush_on(spdlog::level::trace);
    install(std::move(logger), false);
  });
  return true;
}

bool enabled(Level level) {
  init();
  return spdlog::default_logger_raw()->should_log(to_spdlog(level));
}

// The level is checked before the text is built, which keeps filtered events cheap.
void write_fields(Level level, Target target, std::string_view message,
                  std::span<const Field> fields) {
  init();
  auto* logger = spdlog::default_logger_raw();
  const auto lvl = to_spdlog(level);
  if (!logger->should_log(lvl)) return;
  t_target = target.name;
  // The text is passed as an argument, not as the format string, so braces in it are printed
  // literally.
  logger->log(lvl, "{}", format_event(message, fields));
  t_target = kDefaultTarget.name;
}

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  spdlog::level::level_enum previous_level = spdlog::level::info;
};

// Lowering the logger's level would also open the other sinks, so they first take over the old
// level as their own. The sink list is changed without a lock: no other thread may log while a
// Capture is made or destroyed.
Capture::Capture() : impl_(std::make_unique<Impl>()) {
  init();
  auto* logger = spdlog::default_logger_raw();
  impl_->previous_level = logger->level();
  // Capture everything, but keep the console as quiet as it was.
  for (auto& s : logger->sinks()) s->set_level(impl_->previous_level);
  impl_->sink->set_level(spdlog::level::trace);
  logger->sinks().push_back(impl_->sink);
  logger->set_level(spdlog::level::trace);
}

Capture::~Capture() {
  auto* logger = spdlog::default_logger_raw();
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
  logger->set_level(impl_->previous_level);
}

std::vector<std::string> Capture::lines() const {
  return impl_->sink->snapshot();
}

bool Capture::contains(std::string_view needle) const {
  return count(needle) > 0;
}

// Counts lines, not occurrences: a line holding `needle` twice counts once, and an empty `needle`
// matches every line.
std::size_t Capture::count(std::string_view needle) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

}  // namespace orrvik_core::log
