/*
 * Drives whole client starts through `run_with`, with starting an engine, connecting and running
 * the window loop replaced by `RunSeams` callbacks. The fixture builds a private file tree, and
 * the callbacks copy what they are handed into its members. A typical test writes settings, calls
 * `run_with`, then checks the result, the copies, the files left on disk and the captured log.
 * Working directory, environment and panic hook belong to the whole process, so they are changed
 * around a test and put back afterwards. The last test uses `connect_directly` and measures how
 * long a failing join takes.
 */
#include "client/shell/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/base/log.h"
#include "core/base/panic.h"
#include "tests/client/support/scoped_env.h"
#include "tests/core/support/temp_dir.h"
#include "tests/net/support/udp.h"

namespace client {
namespace {

namespace fs = std::filesystem;
using client::testing::ScopedEnv;
using orrvik_core::ErrorSource;
using orrvik_core::testing::TempDir;

/// A start in a folder of its own: the default data folder under a temporary data home, the
/// settings files and relative world folders in a temporary working folder. The seams
/// record what `run` asks of them and refuse or succeed as a test says.
class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist first, because making a missing one current throws. The tests put
    // `client.toml` and `bindings.toml` here, and the run finds them through the working
    // directory.
    fs::create_directories(work);
    fs::current_path(work);
    // The installed hook is read by swapping in an empty one and putting the returned hook
    // straight back. `saved_hook` keeps its copy, so `TearDown` can reinstall it whatever a run
    // has set in between.
    saved_hook = orrvik_core::panic::set_hook({});
    orrvik_core::panic::set_hook(saved_hook);
    // Records the request and then refuses, so a start that needs an embedded engine ends here
    // with a message the test can recognise.
    seams.start_local_world = [this](const LocalWorld& world)
        -> std::expected<orrvik_server::handle::ServerHandle, ErrorSource> {
      started.push_back(world);
      return std::unexpected(std::make_shared<orrvik_core::TextError>("the engine said no"));
    };
    // The identity and the content cache are left unnamed because no test looks at them. Failing
    // after the recording means no live connection is ever needed.
    seams.connect = [this](const JoinTarget& target, orrvik_core::identity::Identity,
                           std::string name,
                           cache::ContentCache) -> std::expected<net::Connection, ErrorSource> {
      targets.push_back(target);
      names.push_back(name);
      return std::unexpected(std::make_shared<orrvik_core::TextError>("nobody answered"));
    };
    // Takes the place of the window and returns success at once. The client is reached only
    // through this reference, so what the tests compare is copied out here. The expectations hold
    // for a start that arrives at the loop without a direct join.
    seams.event_loop = [this](Client& client) -> std::expected<void, ErrorSource> {
      ++loops;
      seen_data_dir = client.data_dir;
      seen_identity = client.identity_path;
      entries = client.library.world;
      EXPECT_FALSE(client.surface);
      EXPECT_FALSE(client.pending_connection);
      EXPECT_FALSE(client.server);
      EXPECT_EQ(client.teleport, Teleport::None);
      EXPECT_EQ(client.held, Held{});
      return {};
    };
  }
  // This runs before the members are destroyed, so the process has already left the temporary tree
  // when `dir` goes away.
  void TearDown() override {
    fs::current_path(previous_dir);
    orrvik_core::panic::set_hook(saved_hook);
  }

  // An existing file is replaced. The stream is a temporary, so the text is flushed and closed by
  // the end of the statement, before a following `run_with` reads it.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Declaration order matters: the paths below are built from `dir`, and the environment overrides
  // from those paths. Destruction runs the other way, so the variables are restored before `dir`
  // goes. `previous_dir` is read at construction, before `SetUp` moves away.
  TempDir dir;
  fs::path previous_dir = fs::current_path();
  fs::path work = dir.path() / "work";
  fs::path data_home = dir.path() / "xdg";
  fs::path data = data_home / "orrvik";
  // With both variables overridden, a lookup through either one lands inside `dir` and not in the
  // real user's folders.
  ScopedEnv home_env{"HOME", (dir.path() / "home").c_str()};
  ScopedEnv xdg_env{"XDG_DATA_HOME", data_home.c_str()};
  orrvik_core::panic::Hook saved_hook;
  RunSeams seams;

  std::vector<LocalWorld> started;
  std::vector<JoinTarget> targets;
  std::vector<std::string> names;
  int loops = 0;
  fs::path seen_data_dir;
  fs::path seen_identity;
  std::vector<launcher::Entry> entries;
};

TEST_F(Start, ADataPathMovesEveryFileButTheSettings) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  // The settings file itself names the data folder, so it has to be found in the working folder
  // and cannot move along with the data.
  write(work / "client.toml", "data_path = \"" + elsewhere.string() + "\"\n");
  ASSERT_TRUE(run_with(seams));
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(seen_data_dir, elsewhere);
  EXPECT_EQ(seen_identity, elsewhere / "identity.key");
  EXPECT_TRUE(fs::exists(elsewhere / "identity.key"));
  EXPECT_FALSE(fs::exists(data / "identity.key"));
}

TEST_F(Start, TheFormerDataFolderIsCarriedAcrossAndNamedInTheLog) {
  // The old folder is spelled `orrvek`, one letter away from `orrvik`. The key is 32 bytes long,
  // and the same size is looked for at the new place.
  write(data_home / "orrvek" / "identity.key", std::string(32, 'k'));
  orrvik_core::log::Capture log;
  ASSERT_TRUE(run_with(seams));
  EXPECT_EQ(seen_data_dir, data);
  EXPECT_FALSE(fs::exists(data_home / "orrvek"));
  EXPECT_EQ(fs::file_size(data / "identity.key"), 32u);
  EXPECT_TRUE(log.contains("carried the data directory across from the old name from=" +
                           (data_home / "orrvek").string() + " to=" + data.string()));
  EXPECT_TRUE(log.contains("identity ready uuid="));
}

TEST_F(Start, ALoneWorldFolderBecomesTheListsOneEntryOnce) {
  fs::create_directories(work / "singleplayer");
  ASSERT_TRUE(run_with(seams));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "singleplayer");
  // Stored whole, so that opening it from the list finds this folder and not one in the data
  // folder.
  EXPECT_EQ(std::get<launcher::Local>(entries[0].kind).path, work / "singleplayer");
  ASSERT_TRUE(fs::exists(data / "worlds.toml"));
  // The second run overwrites `entries`, so the first list is copied for comparison. By then
  // `worlds.toml` exists, and a repeated migration would show up as a changed list.
  const auto first = entries;

  ASSERT_TRUE(run_with(seams));
  EXPECT_EQ(entries, first);
}

TEST_F(Start, AnUnusableWorldListIsMovedAsideBeforeAnySave) {
  fs::create_directories(work / "singleplayer");
  write(data / "worlds.toml", "[[world]]\nname = \"mine\"\n");  // no kind: refused
  orrvik_core::log::Capture log;
  ASSERT_TRUE(run_with(seams));
  EXPECT_TRUE(log.contains("is not valid"));
  std::vector<fs::path> aside;
  // Only the start of the new file name is fixed, so the folder is searched by prefix. Exactly one
  // match is required before its contents are compared.
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("worlds.toml.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(log.contains("the unreadable world list was moved aside to=" + aside[0].string()));
  std::ifstream kept(aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "[[world]]\nname = \"mine\"\n");
  // Nothing is migrated over the player's list, and nothing written yet.
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(fs::exists(data / "worlds.toml"));
}

TEST_F(Start, NoLoneWorldWithoutItsFolderOrWithAList) {
  ASSERT_TRUE(run_with(seams));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(fs::exists(data / "worlds.toml"));
}

TEST_F(Start, AnUnreadableWorldListIsAWarningAndAnEmptyList) {
  // The folder is there on purpose: with it present, an empty list proves that migration was held
  // back, not that there was nothing to migrate.
  fs::create_directories(work / "singleplayer");
  write(data / "worlds.toml", "[[world]\n");
  orrvik_core::log::Capture log;
  ASSERT_TRUE(run_with(seams));
  EXPECT_TRUE(entries.empty());  // the file exists: nothing is migrated over it
  EXPECT_TRUE(log.contains("warning `" + (data / "worlds.toml").string() + "` is not valid"));
}

TEST(LoneWorld, NamedAfterTheFoldersLastComponent) {
  struct Case {
    fs::path world;
    std::string name;
  };
  // A trailing slash is ignored, so `saves/` gives "saves". The root and `..` have no usable last
  // component and fall back to "Singleplayer". The row with the byte 0xFF, which is never valid
  // UTF-8, is checked by its own branch below.
  const std::vector<Case> cases = {
      {"singleplayer", "singleplayer"},
      {"saves/old world", "old world"},
      {"saves/", "saves"},
      {"/", "Singleplayer"},
      {"..", "Singleplayer"},
      {"a/\xff", "a"},
  };
  for (const auto& c : cases) {
    const auto entry = lone_world_entry(c.world, {"hand"}, 99);
    if (c.world == "a/\xff") {
      EXPECT_EQ(entry.name, "\xEF\xBF\xBD");  // the replacement character
    } else {
      EXPECT_EQ(entry.name, c.name) << c.world;
    }
    EXPECT_TRUE(std::get<launcher::Local>(entry.kind).path.is_absolute()) << c.world;
    EXPECT_EQ(entry.mods, std::vector<std::string>{"hand"});
    EXPECT_EQ(entry.last_played, 99u);
  }
}

TEST(ViewDistances, ZeroIsRaisedAndFarIsCut) {
  // The two distances are limited separately, the first to 1 to 32 and the second to 1 to 16. So
  // 200 and 40 become 32 and 16, while values on the upper limits pass unchanged.
  EXPECT_EQ(clamp_view_distances(0, 0), (ViewDistances{1, 1}));
  EXPECT_EQ(clamp_view_distances(200, 40), (ViewDistances{32, 16}));
  EXPECT_EQ(clamp_view_distances(8, 12), (ViewDistances{8, 12}));
  EXPECT_EQ(clamp_view_distances(32, 16), (ViewDistances{32, 16}));
}

TEST_F(Start, AnEmbeddedDirectJoinStartsTheEngineWithTheClampedDistancesBeforeAnyWindow) {
  write(work / "client.toml",
        "menu = false\nserver = \"embedded\"\nworld_path = \"here\"\nview_distance = 0\n"
        "vertical_view_distance = 40\n");
  auto ran = run_with(seams);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error()->message(), "the engine said no");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].world, fs::path("here"));  // as written
  EXPECT_EQ(started[0].data_dir, data);
  // From the 0 and 40 in the settings: the first is raised to 1, the second cut to 16. The limits
  // are therefore applied before the engine is asked to start.
  EXPECT_EQ(started[0].distances, (ViewDistances{1, 16}));
  EXPECT_FALSE(started[0].open_to_network);
  EXPECT_FALSE(started[0].seed);
  // The engine's refusal ends the run, so neither the connection nor the loop is reached.
  EXPECT_TRUE(targets.empty());
  EXPECT_EQ(loops, 0);
}

TEST_F(Start, ARemoteDirectJoinPinsInTheKnownHostsAndAFailureShowsNoWindow) {
  write(work / "client.toml",
        "menu = false\nserver = \"127.0.0.1:47999\"\ndisplay_name = \"ada\"\n");
  auto ran = run_with(seams);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error()->message(), "nobody answered");
  EXPECT_TRUE(started.empty());
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].server.text(), "127.0.0.1:47999");
  // The known hosts file lives in the data folder, not beside the settings in the working folder.
  EXPECT_EQ(targets[0].known_hosts, data / "known-hosts");
  EXPECT_EQ(names, std::vector<std::string>{"ada"});
  EXPECT_EQ(loops, 0);
}

TEST_F(Start, BadSettingsEndTheStartBeforeAnythingIsCreated) {
  struct Case {
    fs::path file;
    std::string text;
  };
  // One file is valid TOML with a value of the wrong type, the other is broken TOML. Each is
  // removed before the next round, so the second failure can come only from `bindings.toml`.
  const std::vector<Case> cases = {{"client.toml", "menu = 3\n"}, {"bindings.toml", "[bound\n"}};
  for (const auto& c : cases) {
    write(work / c.file, c.text);
    EXPECT_FALSE(run_with(seams)) << c.file;
    fs::remove(work / c.file);
    EXPECT_FALSE(fs::exists(data / "identity.key")) << c.file;
  }
  EXPECT_EQ(loops, 0);
}

TEST_F(Start, TheWindowHandlersFatalErrorIsTheRunsError) {
  // The loop itself reports success here. The run still has to fail, with the error left in the
  // client, so `run_with` must look at `fatal_error` after the loop returns.
  seams.event_loop = [](Client& client) -> std::expected<void, ErrorSource> {
    client.fatal_error = std::make_shared<orrvik_core::TextError>("no GPU adapter");
    return {};
  };
  auto ran = run_with(seams);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error()->message(), "no GPU adapter");
}

// Slow: ten seconds of waiting, run by ctest on its own.
TEST(SilentServer, ADirectJoinToASilentAddressFailsAfterTheLimitWithoutAWindow) {
  using namespace std::chrono_literals;
  const orrvik_server::testing::SilentUdp silent;
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  ScopedEnv xdg{"XDG_DATA_HOME", (dir.path() / "xdg").c_str()};
  const auto hook = orrvik_core::panic::set_hook({});
  orrvik_core::panic::set_hook(hook);
  std::ofstream(dir.path() / "client.toml")
      << "menu = false\nserver = \"" << silent.at().to_string() << "\"\n";

  int loops = 0;
  // The engine callback can stay empty because the settings name a remote server.
  // `connect_directly` does the waiting that is measured below.
  RunSeams seams{.start_local_world = {},
                 .connect = connect_directly,
                 .event_loop = [&](Client&) -> std::expected<void, ErrorSource> {
                   ++loops;
                   return {};
                 }};
  const auto begun = std::chrono::steady_clock::now();
  auto ran = run_with(seams);
  const auto took = std::chrono::steady_clock::now() - begun;
  // Directory and hook are put back before the first `ASSERT`, which returns from the test on
  // failure and would leave them changed for later tests.
  fs::current_path(previous);
  orrvik_core::panic::set_hook(hook);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error()->message().starts_with("could not connect to "))
      << ran.error()->message();
  // The lower bound shows that the join really waited and did not fail early; the upper one allows
  // some slack above ten seconds.
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 12s);
  EXPECT_EQ(loops, 0);
}

}  // namespace
}  // namespace client
