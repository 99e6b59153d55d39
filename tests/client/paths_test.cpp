/*
 * Checks where the client keeps its data and finds its settings and game files, using real folders
 * under a temporary directory. The fixture points HOME and XDG_DATA_HOME into that directory, so
 * the data folder never depends on the user's own environment. A former data folder is moved,
 * while settings found in an installation are copied: the data folder's file wins, then the
 * installation's current version, then its previous one. Log captures check that each copy or
 * failure is reported. The InstallPaths tests need no fixture, as they pass their paths in
 * directly.
 */
#include "client/config/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/update/install_root.h"
#include "core/base/fileio.h"
#include "core/base/log.h"
#include "tests/client/support/scoped_env.h"
#include "tests/core/support/temp_dir.h"

namespace client::config {
namespace {

namespace fs = std::filesystem;
using orrvik_core::testing::TempDir;

using client::testing::ScopedEnv;

/// A temporary HOME and XDG data home, and an installation root with its two versions.
class DataFolder : public ::testing::Test {
 protected:
  // Members initialise in the order declared, and those below build on this path, so it has to
  // come first. It is also destroyed last, after the environment variables have been put back.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data_home = dir.path() / "xdg";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv xdg_env{"XDG_DATA_HOME", data_home.c_str()};
  fs::path root = dir.path() / "install";
  // No file is created here: the path alone, inside a folder named current, marks the root as an
  // installation.
  fs::path executable = root / "current" / "client";
  fs::path data = data_home / "orrvik";
};

TEST_F(DataFolder, DefaultFolderFollowsTheDataHome) {
  EXPECT_EQ(data_dir(), data);
  {
    // These overrides stack up, each narrowing the choice further: a relative data home falls back
    // to HOME, an empty HOME leaves a relative path, and an unset one gives a different name
    // altogether. Leaving the block restores them in reverse, which the last check relies on.
    ScopedEnv relative("XDG_DATA_HOME", "relative/xdg");  // only an absolute one counts
    EXPECT_EQ(data_dir(), home / ".local/share/orrvik");
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(data_dir(), fs::path(".local/share/orrvik"));
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(data_dir(), fs::path("orrvik-data"));
  }
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(data_dir(), home / ".local/share/orrvik");
}

TEST_F(DataFolder, FormerFolderIsAdoptedOnlyUnderTheTwoNames) {
  const fs::path base = dir.path() / "adopt";
  // The temporary directory's write takes a path relative to its root, hence the conversion. The
  // marker's text later shows that the contents came along.
  const auto make = [&](const fs::path& folder) {
    dir.write(fs::relative(folder / "marker", dir.path()), "kept");
  };
  // The default name and the homeless one take their former names along.
  for (const auto& [name, former] :
       {std::pair{"orrvik", "orrvek"}, std::pair{"orrvik-data", "orrvek-data"}}) {
    make(base / former);
    // The result is the folder that was moved, or nothing when no move took place.
    EXPECT_EQ(adopt_former_data_dir(base / name), base / former);
    EXPECT_EQ(orrvik_core::fileio::read_text(base / name / "marker").value(), "kept");
    EXPECT_FALSE(fs::exists(base / former));
  }
  // Both there: nothing moves.
  make(base / "orrvek");
  // The new folder is still there from the first round of the loop, so the former one must stay
  // put.
  EXPECT_EQ(adopt_former_data_dir(base / "orrvik"), std::nullopt);
  EXPECT_TRUE(fs::exists(base / "orrvek" / "marker"));
  // Another name never adopts, even beside a former folder.
  EXPECT_EQ(adopt_former_data_dir(base / "data"), std::nullopt);
  // The former folder still lies beside it, so only the name can have prevented the move.
  EXPECT_FALSE(fs::exists(base / "data"));
  // A former path that is a file is not moved.
  dir.write("files/orrvek", "a file");
  EXPECT_EQ(adopt_former_data_dir(dir.path() / "files" / "orrvik"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "files" / "orrvek"));
  EXPECT_FALSE(fs::exists(dir.path() / "files" / "orrvik"));
}

TEST_F(DataFolder, AFailedMoveIsLoggedAndLeavesTheFormerFolder) {
  // A dangling link in the data folder's place: it does not exist, yet no folder can be
  // renamed onto it.
  const fs::path base = dir.path() / "failing";
  dir.write("failing/orrvek/marker", "kept");
  // The existence check follows the link and finds nothing, so the move is attempted and then
  // fails in the file system.
  fs::create_symlink(dir.path() / "nowhere", base / "orrvik");
  orrvik_core::log::Capture capture;
  EXPECT_EQ(adopt_former_data_dir(base / "orrvik"), std::nullopt);
  EXPECT_TRUE(fs::exists(base / "orrvek" / "marker"));
  // The expected text stops at err= because the wording after it comes from the system.
  EXPECT_EQ(
      capture.count("warning could not carry the old data directory across from=" +
                    (base / "orrvek").string() + " to=" + (base / "orrvik").string() + " err="),
      1u);
}

TEST_F(DataFolder, SettingsAreCopiedOutOfTheInstallationCurrentFirst) {
  // The two versions differ in content, so the copied text tells which was chosen. The bindings
  // exist only in the previous version, which makes the search go on to it.
  dir.write("install/current/client.toml", "menu = false\n");
  dir.write("install/previous/client.toml", "menu = true\n");
  dir.write("install/previous/bindings.toml", "[bound]\n");
  orrvik_core::log::Capture capture;

  EXPECT_EQ(settings_file_for("client.toml", executable), data / "client.toml");
  EXPECT_EQ(orrvik_core::fileio::read_text(data / "client.toml").value(), "menu = false\n");
  EXPECT_EQ(settings_file_for("bindings.toml", executable), data / "bindings.toml");
  EXPECT_EQ(orrvik_core::fileio::read_text(data / "bindings.toml").value(), "[bound]\n");
  // The installation keeps its copies.
  EXPECT_TRUE(fs::exists(root / "current" / "client.toml"));
  EXPECT_TRUE(fs::exists(root / "previous" / "bindings.toml"));
  // The whole log is compared: one line for each copy, in the order of the calls, and nothing
  // else.
  const std::vector<std::string> expected = {
      "info settings moved out of the install, where an update would reset them from=" +
          (root / "current" / "client.toml").string() + " to=" + (data / "client.toml").string(),
      "info settings moved out of the install, where an update would reset them from=" +
          (root / "previous" / "bindings.toml").string() +
          " to=" + (data / "bindings.toml").string(),
  };
  EXPECT_EQ(capture.lines(), expected);

  // Once in the data folder, a newer installed copy is not looked at.
  dir.write("install/current/client.toml", "menu = true\nvsync = false\n");
  EXPECT_EQ(settings_file_for("client.toml", executable), data / "client.toml");
  EXPECT_EQ(orrvik_core::fileio::read_text(data / "client.toml").value(), "menu = false\n");
  // Still the two lines from before: finding the file already in the data folder logs nothing.
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST_F(DataFolder, SettingsFoundNowhereOrNotCopiedStartFromTheDefaults) {
  orrvik_core::log::Capture capture;
  // The path comes back even though no file is there, so a caller must cope with its absence.
  // Having no settings at all is normal and is not logged.
  EXPECT_EQ(settings_file_for("client.toml", executable), data / "client.toml");
  EXPECT_FALSE(fs::exists(data / "client.toml"));
  EXPECT_TRUE(capture.lines().empty());

  // A folder in the file's place exists but cannot be copied.
  fs::create_directories(root / "previous" / "bindings.toml");
  EXPECT_EQ(settings_file_for("bindings.toml", executable), data / "bindings.toml");
  // A failed copy must leave nothing behind, and the caller still gets the data folder's path.
  EXPECT_FALSE(fs::exists(data / "bindings.toml"));
  EXPECT_EQ(capture.count("warning could not move settings out of the install; starting from the "
                          "defaults from=" +
                          (root / "previous" / "bindings.toml").string() +
                          " to=" + (data / "bindings.toml").string() + " err="),
            1u);
}

TEST_F(DataFolder, WithoutAnInstallationSettingsLieBesideTheProgramOrInTheWorkingFolder) {
  // The program's folder is named bin, not current, so there is no installation root and the data
  // folder plays no part.
  const fs::path program = dir.path() / "bin" / "client";
  const fs::path working = fs::current_path();
  EXPECT_EQ(settings_file_for("client.toml", program), working / "client.toml");
  // An empty file is enough: existing beside the program is what makes it win over the working
  // folder.
  dir.write("bin/client.toml", "");
  EXPECT_EQ(settings_file_for("client.toml", program), dir.path() / "bin" / "client.toml");
  EXPECT_EQ(settings_file_for("client.toml", std::nullopt), working / "client.toml");
  // Looking up settings without an installation must not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(data));
}

TEST(InstallPaths, ResolveAgainstTheProgramThenTheWorkingFolder) {
  TempDir dir;
  const fs::path program = dir.path() / "client";
  const fs::path working = fs::current_path();
  // An absolute path is returned as it stands, whether or not it exists.
  EXPECT_EQ(resolve_install_path_for("/abs/game", program), fs::path("/abs/game"));
  // Nothing lies beside the program yet, so the working folder is the answer. Once the folder is
  // created below, the same call gives the one beside the program.
  EXPECT_EQ(resolve_install_path_for("game", program), working / "game");
  fs::create_directories(dir.path() / "game");
  EXPECT_EQ(resolve_install_path_for("game", program), dir.path() / "game");
  EXPECT_EQ(resolve_install_path_for("game", std::nullopt), working / "game");
}

TEST(InstallPaths, InstalledSettingsAskTheExistenceTestCurrentFirst) {
  std::vector<fs::path> asked;
  const auto answer = [&](std::vector<fs::path> present) {
    // The list is captured by copy because the parameter is gone once the outer lambda returns.
    // The record of questions is captured by reference, so all the calls share it.
    return [&asked, present](const fs::path& p) {
      asked.push_back(p);
      return std::find(present.begin(), present.end(), p) != present.end();
    };
  };
  const fs::path r = "/r";
  EXPECT_EQ(installed_settings(r, "a.toml", answer({r / "current/a.toml", r / "previous/a.toml"})),
            r / "current/a.toml");
  EXPECT_EQ(installed_settings(r, "a.toml", answer({r / "previous/a.toml"})),
            r / "previous/a.toml");
  EXPECT_EQ(installed_settings(r, "a.toml", answer({})), std::nullopt);
  // The first question ever asked was for the current version. No disk is involved, as the
  // predicate answers for made-up paths.
  EXPECT_EQ(asked.front(), r / "current/a.toml");
}

TEST(InstallPaths, InstallRootIsTheParentOfAFolderNamedCurrent) {
  struct Case {
    std::optional<fs::path> executable;
    std::optional<fs::path> root;
  };
  // The folder's name must match exactly, including case, and it must have a parent:
  // /current/client gives the root folder, while the relative current/client gives nothing.
  const Case cases[] = {
      {"/opt/orrvik/current/client", "/opt/orrvik"},
      {"/current/client", "/"},
      {"/opt/orrvik/previous/client", std::nullopt},
      {"/opt/orrvik/Current/client", std::nullopt},
      {"current/client", std::nullopt},  // the folder has no parent
      {"client", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::install_root_of(c.executable), c.root)
        << (c.executable ? c.executable->string() : "none");
  }
  // The test binary itself does not run from an installation.
  ASSERT_TRUE(update::current_executable());
  // This holds only while the test binary's own folder is not named current.
  EXPECT_EQ(update::install_root(), std::nullopt);
}

}  // namespace
}  // namespace client::config
