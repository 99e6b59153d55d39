// The launcher hand-over and the clean-start record, through a copy of a small client
// installed in root/current/ beside a fake launcher that prints what it was given.
#include "client/handover.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/core/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace client::handover;
using orrvik_core::testing::TempDir;

/// Prints its program name, each argument and ORRVIK_HANDED_OVER, one per line.
constexpr std::string_view kFakeLauncher =
    "#!/bin/sh\n"
    "echo \"launcher $0\"\n"
    "for a in \"$@\"; do echo \"arg [$a]\"; done\n"
    "echo \"handed over [$ORRVIK_HANDED_OVER]\"\n";

// Gives each test a temporary root laid out like an install, with the client in a folder under it
// and the launcher beside that folder. A test places files with install() and launcher_at(), then
// run() starts the program as a real process and returns what it printed. The launcher script and
// the probe print different lines, so the output tells whether the process became the launcher or
// went on alone.
class HandOver : public ::testing::Test {
 protected:
  // This only names the folder. It comes into being when install() or launcher_at() creates the
  // parents of the file it places.
  fs::path root() const { return dir_.path() / "root"; }

  /// Installs the probe as root/<folder>/client.
  fs::path install(const std::string& folder = "current") const {
    const fs::path program = root() / folder / "client";
    fs::create_directories(program.parent_path());
    // A second name for the same file where the file system allows (the sanitized probe is
    // large); the running program sees the name it was started by either way.
    std::error_code linked;
    // Passing an error code keeps a refused link, such as one across file systems, from throwing;
    // the copy on the next line then takes its place.
    fs::create_hard_link(ORRVIK_HANDOVER_PROBE, program, linked);
    if (linked) fs::copy_file(ORRVIK_HANDOVER_PROBE, program, fs::copy_options::overwrite_existing);
    return program;
  }
  // By default the owner may run the script. A test can pass a narrower mode to get a launcher
  // that exists but cannot be started.
  void launcher_at(const fs::path& relative, fs::perms mode = fs::perms::owner_all) const {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing before anything runs it.
    std::ofstream(path, std::ios::binary) << kFakeLauncher;
    fs::permissions(path, mode);
  }

  /// Runs `program` with `args` in an environment of PATH, NO_COLOR and `env`; its standard
  /// output and error together.
  static std::string run(const fs::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) {
    // These strings own the bytes that argv and envp point into. Both vectors are filled before
    // any pointer is taken, because growing them could move the strings.
    std::vector<std::string> strings = {program.string()};
    strings.insert(strings.end(), args.begin(), args.end());
    // The environment is built from scratch, so ORRVIK variables set for the test process itself
    // do not reach the child.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "NO_COLOR=1"};
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and error share one pipe, so a warning lands in the same string as the printed lines,
    // and an exact comparison also proves that no warning was given.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end must be closed by now: read() reports the end only when no writer is
    // left.
    std::string output;
    char buffer[4096];
    // The pipe is drained before waiting for the child. The other way round, a child that filled
    // the pipe would block while the parent waited for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(pipe_fds[0]);
    // Without a child pid is no use to waitpid(), where -1 would mean any child.
    if (rc != 0) return "spawn failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
  }

  TempDir dir_;
};

TEST_F(HandOver, AnInstalledClientStartedDirectlyBecomesTheLauncher) {
  const fs::path program = install();
  launcher_at("orrvik");
  // The bytes ff and fe never occur in UTF-8, so this argument arrives intact only if arguments
  // are passed on as raw bytes.
  const std::string odd = "\xff\xfe not utf-8";
  // The launcher receives "--" first and then the client's three arguments in order, and finds
  // ORRVIK_HANDED_OVER set to 1.
  EXPECT_EQ(run(program, {"--config", "x", odd}), "launcher " + (root() / "orrvik").string() +
                                                      "\narg [--]\narg [--config]\narg [x]\narg [" +
                                                      odd + "]\nhanded over [1]\n");
  // An empty ORRVIK_LAUNCHED counts as absent.
  EXPECT_EQ(run(program, {}, {{"ORRVIK_LAUNCHED", ""}}),
            "launcher " + (root() / "orrvik").string() + "\narg [--]\nhanded over [1]\n");
}

TEST_F(HandOver, TheBundledLauncherIsPreferred) {
  const fs::path program = install();
  launcher_at("orrvik");
  launcher_at("Orrvik.app/Contents/MacOS/orrvik");
  EXPECT_EQ(run(program, {"a"}), "launcher " +
                                     (root() / "Orrvik.app/Contents/MacOS/orrvik").string() +
                                     "\narg [--]\narg [a]\nhanded over [1]\n");
  // The list is in order of preference, bundle first, and no file under /r needs to exist. With
  // the flag true it holds just the .exe path.
  EXPECT_EQ(launcher_candidates("/r", false),
            (std::vector<fs::path>{"/r/Orrvik.app/Contents/MacOS/orrvik", "/r/orrvik"}));
  EXPECT_EQ(launcher_candidates("/r", true), (std::vector<fs::path>{"/r/orrvik.exe"}));
}

TEST_F(HandOver, ASymbolicLinkToTheLauncherCounts) {
  const fs::path program = install();
  launcher_at("elsewhere/real-launcher");
  fs::create_symlink(root() / "elsewhere/real-launcher", root() / "orrvik");
  // The script prints the path it was started by, so this also shows that the link is run under
  // its own name, not its target's.
  EXPECT_EQ(run(program, {}),
            "launcher " + (root() / "orrvik").string() + "\narg [--]\nhanded over [1]\n");
}

TEST_F(HandOver, NoHandOverAndNoWordWhenItDoesNotApply) {
  // A working launcher is in place throughout, so its absence cannot be what prevents the
  // hand-over.
  launcher_at("orrvik");
  const fs::path installed = install();
  EXPECT_EQ(run(installed, {}, {{"ORRVIK_LAUNCHED", "1"}}), "started on its own\n");
  // The hand-over sets this variable for the launcher, so a client started with that environment
  // does not hand over again and the two cannot loop.
  EXPECT_EQ(run(installed, {}, {{"ORRVIK_HANDED_OVER", "1"}}), "started on its own\n");
  // The same program under root/build instead of root/current does not count as installed.
  const fs::path elsewhere = install("build");
  EXPECT_EQ(run(elsewhere, {}), "started on its own\n");
}

TEST_F(HandOver, WithoutALauncherTheClientStartsWithAWarning) {
  const fs::path program = install();
  fs::create_directories(root() / "orrvik");  // a folder is no launcher
  const std::string output = run(program, {});
  EXPECT_NE(output.find("no launcher beside this install; starting without it"), std::string::npos)
      << output;
  // The warning comes first in the joined output, so only the end is compared.
  EXPECT_TRUE(output.ends_with("started on its own\n")) << output;
}

TEST_F(HandOver, ALauncherThatCannotRunIsReported) {
  const fs::path program = install();
  // The file can be read but not executed, so it is found as a launcher and the failure comes only
  // when it is started.
  launcher_at("orrvik", fs::perms::owner_read | fs::perms::owner_write);
  const std::string output = run(program, {});
  EXPECT_NE(output.find("could not hand over to the launcher; starting without it launcher=" +
                        (root() / "orrvik").string() + " err=\"Permission denied\""),
            std::string::npos)
      << output;
  EXPECT_TRUE(output.ends_with("started on its own\n")) << output;
}

TEST_F(HandOver, TheFirstReportClearsTheCountAndLaterOnesDoNothing) {
  const fs::path program = install();
  // The second key is there to show that a rewrite keeps what it does not change.
  std::ofstream(root() / "install.json") << R"({"failed_starts": 3, "channel": "stable"})";
  // The probe prints the record after its first report, then puts 5 back and reports again.
  EXPECT_EQ(run(program, {"report-twice"}, {{"ORRVIK_LAUNCHED", "1"}}),
            "started on its own\n{\n  \"channel\": \"stable\",\n  \"failed_starts\": 0\n}\n");
  // A second rewrite would have left 0 in the indented form. The 5 on one line shows that the
  // later report did not touch the file.
  EXPECT_EQ(dir_.read("root/install.json"), R"({"failed_starts": 5})");
  EXPECT_FALSE(fs::exists(root() / "install.json.started"));
}

TEST_F(HandOver, AReportThatCannotWriteWarnsOnce) {
  const fs::path program = install();
  const std::string record = R"({"failed_starts": 3})";
  std::ofstream(root() / "install.json") << record;
  // The file the rewrite goes through cannot be written (a folder holds its name).
  fs::create_directories(root() / "install.json.started");
  const std::string output = run(program, {"report-twice"}, {{"ORRVIK_LAUNCHED", "1"}});
  EXPECT_NE(output.find(record), std::string::npos) << "install.json is untouched: " << output;
  std::size_t warnings = 0;
  // Each search starts one past the last match, so the loop counts every occurrence and stops at
  // npos.
  for (std::size_t at = 0; (at = output.find("could not record a clean start in install.json err=",
                                             at)) != std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << output;
  // The count in the file is still not zero, so this direct call attempts the rewrite and returns
  // the error behind the warning.
  const auto failed = clear_failed_starts(root());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::is_a_directory);
}

TEST_F(HandOver, AClientThatIsNotInstalledReportsNothing) {
  const fs::path program = install("build");
  fs::create_directories(root());
  std::ofstream(root() / "install.json") << R"({"failed_starts": 3})";
  EXPECT_EQ(run(program, {"report-twice"}, {{"ORRVIK_LAUNCHED", "1"}}), "started on its own\n");
  // The record lies in the folder above build, where an installed client would look, yet it stays
  // as written.
  EXPECT_EQ(dir_.read("root/install.json"), R"({"failed_starts": 3})");
}

TEST(ClearFailedStarts, MissingOrUnreadableRecordsAreLeftAlone) {
  TempDir dir;
  // A missing record counts as success, and none is created in its place.
  EXPECT_TRUE(clear_failed_starts(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "install.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "install.json.started"));
}

TEST(ClearedFailedStarts, RewritesOnlyWhenTheCountIsNotZero) {
  struct Case {
    std::string in;
    // Without a value, the record is to be left as it is.
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {R"({"failed_starts": 0, "b": 1})", std::nullopt},
      {R"({"channel": "stable"})", std::nullopt},
      {"not json", std::nullopt},
      {R"([{"failed_starts": 3}])", std::nullopt},
      {"", std::nullopt},
      {R"({"failed_starts": "many"})", "{\n  \"failed_starts\": 0\n}"},
      {R"({"failed_starts": null})", "{\n  \"failed_starts\": 0\n}"},
      {R"({"failed_starts": -1})", "{\n  \"failed_starts\": 0\n}"},
      {R"({"failed_starts": 0.0})", "{\n  \"failed_starts\": 0\n}"},
      {R"({"failed_starts": -0})", "{\n  \"failed_starts\": 0\n}"},
      {R"({"z": {"y": [1, 2.5], "b": "\u00e9"}, "failed_starts": 2, "B": true, "a": null})",
       "{\n  \"B\": true,\n  \"a\": null,\n  \"failed_starts\": 0,\n  \"z\": {\n    \"b\": "
       "\"\xc3\xa9\",\n    \"y\": [\n      1,\n      2.5\n    ]\n  }\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleared_failed_starts(c.in), c.out) << c.in;
}

}  // namespace
