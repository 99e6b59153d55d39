/*
 * Checks what the client does around its main loop: it turns panics and escaped exceptions into
 * crash records, caps the client log and prints an error with its causes. The panic and log cases
 * set process-wide state and end the process, so their bodies run in death-test children, and the
 * parent then reads the file a child left behind. The remaining cases call the formatting
 * functions directly and compare whole strings.
 */
#include "client/shell/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fileio.h"
#include "core/base/log.h"
#include "core/base/panic.h"
#include "tests/client/support/crash_log.h"
#include "tests/core/support/temp_dir.h"

namespace client {
namespace {

namespace fs = std::filesystem;
namespace panic = orrvik_core::panic;
using orrvik_core::testing::TempDir;
using testing::CrashLog;
using testing::lines_of;

// Whole seconds, the same resolution as the number in a record's head line, so readings before and
// after can bracket it without a tolerance.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST_F(CrashLog, AReportedPanicAppendsOneRecordAfterThePreviousHookRan) {
  const auto before = unix_now();
  // The child passes this to the report and the parent compares it with the record, so the
  // expected file, line and column follow this statement when the test moves.
  const auto where = std::source_location::current();
  // The hook in place before writes first, so its line leads the file.
  EXPECT_EXIT(
      {
        panic::set_hook([this](const panic::Info&) {
          std::ofstream(crash, std::ios::app) << "previous hook\n";
        });
        log_panics_to(crash);
        panic::report({"the chunk index went past its end", where});
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  const auto after = unix_now();

  const auto lines = lines_of(crash_text());
  // Asserted rather than expected because the checks below index up to lines[4]. The six are the
  // hook's line, the head, the message, the place, at least one frame and the closing blank line.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "previous hook");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[1], m, std::regex(R"(---- Orrvik 0\.4\.2 on linux x86_64 at unix (\d+) ----)")));
  // The child ran between the two clock readings, so its second lies in that closed range; all
  // three may be equal when the run fits in one second.
  const auto at = std::stoull(m[1].str());
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(lines[2], "the chunk index went past its end");
  EXPECT_EQ(lines[3], "at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                          ":" + std::to_string(where.column()));
  EXPECT_FALSE(lines[4].empty());  // the first frame of the backtrace
  EXPECT_TRUE(crash_text().ends_with("\n\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 1);
}

// An exception leaving a thread's function calls std::terminate, so the join never returns and the
// child dies by SIGABRT. Both children append to the same file, which is why the parent expects
// two records.
TEST_F(CrashLog, AnExceptionEscapingAThreadAppendsOneRecordAndAborts) {
  // A thrown value that is no text carries no message; the default hook still reports it.
  EXPECT_EXIT(
      {
        panic::install_terminate_handler();
        log_panics_to(crash);
        std::thread([] { throw 42; }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "panicked at .*\n\\(no message\\)");
  EXPECT_EXIT(
      {
        panic::install_terminate_handler();
        log_panics_to(crash);
        std::thread([] { throw std::runtime_error("lost the world lock"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "lost the world lock");

  const std::string text = crash_text();
  const auto lines = lines_of(text);
  const std::regex head(R"(---- Orrvik 0\.4\.2 on linux x86_64 at unix \d+ ----)");
  std::vector<std::size_t> heads;
  // Heads are found by pattern, not by a fixed index, because the backtrace between two records
  // has no known length.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (std::regex_match(lines[i], head)) heads.push_back(i);
  ASSERT_EQ(heads.size(), 2u) << text;
  EXPECT_EQ(lines[heads[0] + 1], "(no message)");
  EXPECT_EQ(lines[heads[1] + 1], "lost the world lock");
  for (const auto h : heads) EXPECT_TRUE(lines[h + 2].starts_with("at ")) << lines[h + 2];
  // Each block ends in one blank line, right before the next one starts.
  EXPECT_EQ(lines[heads[1] - 1], "");
  EXPECT_TRUE(text.ends_with("\n\n"));
}

// The parent folder does not exist, so the file cannot be created. Exit code 0 shows that report
// came back to the next statement, and the message on standard error that the earlier hook still
// ran.
TEST_F(CrashLog, ARecordThatCannotBeWrittenIsLostQuietly) {
  const fs::path nowhere = dir.path() / "missing" / "crash.log";
  EXPECT_EXIT(
      {
        log_panics_to(nowhere);
        panic::report({"nothing to write to", std::source_location::current()});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "nothing to write to");
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST(ClientLog, AFloodStopsAtTheCapOfTheRunWithOneNote) {
  // The child runs this test again in a fresh process, where the log is not set up yet; it
  // writes into the parent's folder, named in the environment it inherits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDir = "ORRVIK_TEST_CLIENT_LOG_DIR";
  std::optional<TempDir> made;
  // The parent finds the variable unset and makes the folder. The re-run child inherits it, skips
  // this block and so neither makes nor deletes a folder.
  if (std::getenv(kDir) == nullptr) {
    made.emplace();
    ::setenv(kDir, made->path().c_str(), 1);
  }
  const fs::path dir = std::getenv(kDir);
  constexpr std::uint64_t kCap = 64 * 1024;
  EXPECT_EXIT(
      {
        start_logging(dir, kCap);
        const std::string line(1000, 'x');
        for (int i = 0; i < 1000; ++i) orrvik_core::log::info(line);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDir);
  // A missing file reads as empty text, which fails the lower size bound below instead of
  // dereferencing nothing.
  const std::string text = orrvik_core::fileio::read_text(dir / "client.log").value_or("");
  // A megabyte was logged: the file holds the lines that fit, then the one note.
  EXPECT_LE(text.size(), kCap + 256);
  // 65536 - 1100 leaves room for one refused line: 1000 characters plus its prefix. The 256 bytes
  // above the cap are for the note.
  EXPECT_GE(text.size(), kCap - 1100);
  const auto lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(std::string(1000, 'x')), std::string::npos);
  EXPECT_NE(lines.back().find("client.log reached its cap of 65536 bytes for this run; later "
                              "lines go to standard error only"),
            std::string::npos)
      << lines.back();
  std::size_t notes = 0;
  // The bool adds 0 or 1, so this counts the lines that hold the note; one note per refused line
  // would give hundreds.
  for (const std::string& line : lines) notes += line.find("reached its cap") != std::string::npos;
  EXPECT_EQ(notes, 1u);
}

// With or without a final newline in the backtrace, the record must end in two: the first call has
// to gain one newline, the second two.
TEST(CrashRecord, EndsTheBacktraceWithOneBlankLine) {
  const auto where = std::source_location::current();
  const std::string prefix = "---- Orrvik 0.4.2 on linux x86_64 at unix 17 ----\nboom\nat " +
                             std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                             ":" + std::to_string(where.column()) + "\n";
  EXPECT_EQ(crash_record("boom", where, 17, "frame 0\nframe 1\n"), prefix + "frame 0\nframe 1\n\n");
  EXPECT_EQ(crash_record("boom", where, 17, "frame 0"), prefix + "frame 0\n\n");
}

// A standard exception gives its what(), a std::string or C string gives itself. A double has no
// text and a null pointer holds no exception, so both give the placeholder.
TEST(PanicMessage, TextPayloadsAreKeptAndOthersHaveNone) {
  EXPECT_EQ(panic::message_of(std::make_exception_ptr(std::logic_error("bad slot"))), "bad slot");
  EXPECT_EQ(panic::message_of(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic::message_of(std::make_exception_ptr("static")), "static");
  EXPECT_EQ(panic::message_of(std::make_exception_ptr(3.5)), "(no message)");
  EXPECT_EQ(panic::message_of(nullptr), "(no message)");
}

// Errors are printed from the outermost inwards, each cause indented on its own line: two causes
// make three lines, none makes one.
TEST(PrintFailure, OneLinePerErrorInTheChain) {
  using orrvik_core::TextError;
  struct Case {
    std::shared_ptr<const TextError> error;
    std::string printed;
  };
  const auto inner = std::make_shared<const TextError>("permission denied");
  const auto middle = std::make_shared<const TextError>("could not read `bindings.toml`", inner);
  const std::vector<Case> cases = {
      {std::make_shared<const TextError>("no window"), "orrvik client: no window\n"},
      {std::make_shared<const TextError>("key bindings unusable", middle),
       "orrvik client: key bindings unusable\n  caused by: could not read `bindings.toml`\n"
       "  caused by: permission denied\n"},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    print_failure(out, *c.error);
    // A stream must be repositioned between writing and reading; this also goes back to the first
    // byte.
    std::rewind(out);
    std::string printed(256, '\0');
    // Cuts the buffer to what was read. The longest expected text is 112 bytes, so surplus output
    // would still fit and show up as a mismatch.
    printed.resize(std::fread(printed.data(), 1, printed.size(), out));
    std::fclose(out);
    EXPECT_EQ(printed, c.printed);
  }
}

}  // namespace
}  // namespace client
