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
  return spdlog::level::info;
}

std::once_flag g_init_once;

// The target of the event being formatted: sinks format on the writing thread.
thread_local std::string_view t_target = kDefaultTarget.name;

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
    file_.open(path.string(), !append);  // throws spdlog_ex when it cannot
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (full_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (line.size() <= cap_ - written_) {
      written_ += line.size();
      file_.write(line);
      return;
    }
    full_ = true;
    const std::string note = fmt::format(
        "{} reached its cap of {} bytes for this run; later lines go to standard error only",
        name_, cap_);
    const spdlog::details::log_msg noted(msg.time, msg.source, msg.logger_name,
                                         spdlog::level::warn, note);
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
Field::Field(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
Field::Field(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}
Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
Field::Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_control_capped(std::string_view text, std::size_t limit) {
  constexpr std::string_view kCut = "…";
  // Escaping never shortens, so the first `limit` bytes hold all that can be kept.
  std::string out = escape_control(text.substr(0, limit));
  if (text.size() <= limit && out.size() <= limit) return out;
  std::size_t end = utf8_cut(out, limit - kCut.size());
  // Every backslash in `out` starts a four-byte escape: keep it whole or not at all.
  if (const auto slash = out.rfind('\\', end == 0 ? 0 : end - 1);
      slash != std::string::npos && slash + 4 > end)
    end = slash;
  out.resize(end);
  out += kCut;
  return out;
}

std::string format_event(std::string_view message, Fields fields) {
  std::string out(message);
  for (const Field& f : fields) {
    out += ' ';
    out.append(f.key);
    out += '=';
    // Values with spaces are quoted so the fields stay parseable.
    if (f.value.empty() || f.value.find(' ') != std::string::npos) {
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

void write(Level level, Target target, std::string_view message, Fields fields) {
  init();
  auto* logger = spdlog::default_logger_raw();
  const auto lvl = to_spdlog(level);
  if (!logger->should_log(lvl)) return;
  t_target = target.name;
  logger->log(lvl, "{}", format_event(message, fields));
  t_target = kDefaultTarget.name;
}

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  spdlog::level::level_enum previous_level = spdlog::level::info;
};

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

std::size_t Capture::count(std::string_view needle) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

}  // namespace orrvik_core::log
