/*
 * Builds real mod folders and selection files under a temporary directory, scans them into a
 * Catalogue and checks the result. ModsFolder writes the input and passes the same two paths to
 * each scan, so a save to selection() is what the next scan reads. The tests follow that loop
 * through ordering, switched-off ids and broken mods, then make saving fail on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/launcher/library.h"
#include "core/base/fileio.h"
#include "tests/core/support/temp_dir.h"

namespace client::launcher {
namespace {

namespace fs = std::filesystem;
using orrvik_core::testing::TempDir;

/// A mods folder holding the given mods, each a minimal valid mod.
struct ModsFolder {
  TempDir dir;
  fs::path mods() const { return dir.path() / "mods"; }
  fs::path selection() const { return dir.path() / "data" / "mods.toml"; }
  // `extra` goes last because it may open TOML tables, and a key after a table header belongs to
  // that table. `reference = true` written after it would no longer be a top-level key.
  void add(const std::string& id, bool reference = false, const std::string& extra = "") const {
    dir.write("mods/" + id + "/mod.toml",
              "id = \"" + id + "\"\nname = \"Mod " + id + "\"\nversion = \"1.0.0\"\n" +
                  (reference ? "reference = true\n" : "") + extra);
    dir.write("mods/" + id + "/init.lua", "");
  }
  // The text is stored as given, so a test can also hand over malformed TOML.
  void select(const std::string& text) const { dir.write("data/mods.toml", text); }
  Catalogue scan() const { return Catalogue::scan(mods(), selection()); }
};

// Keeps the catalogue's own order, so comparing the result checks the sorting too.
std::vector<std::string> ids(const Catalogue& c) {
  std::vector<std::string> out;
  for (const Listing& l : c.listings) out.push_back(l.id);
  return out;
}

TEST(CatalogueScan, SelectionFilesThatSwitchNothingOff) {
  ModsFolder folder;
  folder.add("b");
  folder.add("a");
  // No file, then every unusable form of one.
  EXPECT_EQ(folder.scan().enabled(), (std::vector<std::string>{"a", "b"}));
  // In order: a number, a repeated key, an array with one wrong element, a syntax error and a bare
  // string. The third shows that a list counts as a whole or not at all: its valid "a" stays
  // enabled because of the 1 beside it.
  const std::vector<std::string> unusable{
      "disabled = 3\n",
      "disabled = [\"a\"]\ndisabled = [\"b\"]\n",
      "disabled = [\"a\", 1]\n",
      "not toml at all [",
      "disabled = \"a\"\n",
  };
  for (const std::string& text : unusable) {
    folder.select(text);
    EXPECT_EQ(folder.scan().enabled(), (std::vector<std::string>{"a", "b"})) << text;
  }
}

TEST(CatalogueScan, DisabledIdsCountOnceAndUninstalledOnesAreDroppedAtTheNextSave) {
  ModsFolder folder;
  folder.add("a");
  folder.add("b");
  // "b" is named twice and "gone" has no folder. The save below writes one "b" and drops both
  // "gone" and the unknown key `other`.
  folder.select("other = 1\ndisabled = [\"b\", \"gone\", \"b\"]\n");
  Catalogue catalogue = folder.scan();
  EXPECT_EQ(catalogue.enabled(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(catalogue.save(folder.selection()).has_value());
  EXPECT_EQ(orrvik_core::fileio::read_text(folder.selection()).value_or(""),
            "disabled = [\"b\"]\n");
  // `on` is what a save turns into the list. With every mod on, the file keeps an empty list
  // rather than disappearing.
  for (Listing& l : catalogue.listings) l.on = true;
  ASSERT_TRUE(catalogue.save(folder.selection()).has_value());
  EXPECT_EQ(orrvik_core::fileio::read_text(folder.selection()).value_or(""), "disabled = []\n");
  EXPECT_EQ(folder.scan().enabled(), (std::vector<std::string>{"a", "b"}));
}

TEST(CatalogueScan, ReferenceModsComeAfterOrdinaryOnesAndFieldsAreCopied) {
  ModsFolder folder;
  // As a reference mod, "a" sorts behind "m" and "z" despite its name. The indices used below, 1
  // for z and 2 for a, depend on that.
  folder.add("a", true);
  folder.add("z", false,
             "description = \"Zed.\"\n[[world_option]]\nid = \"big\"\nname = \"Big\"\n"
             "[[setting]]\nid = \"loud\"\nname = \"Loud\"\n");
  folder.add("m");
  const Catalogue catalogue = folder.scan();
  EXPECT_EQ(ids(catalogue), (std::vector<std::string>{"m", "z", "a"}));
  EXPECT_FALSE(catalogue.problem.has_value());
  const Listing& z = catalogue.listings[1];
  EXPECT_EQ(z.name, "Mod z");
  EXPECT_EQ(z.description, "Zed.");
  ASSERT_EQ(z.world_options.size(), 1u);
  EXPECT_EQ(z.world_options[0].id, "big");
  ASSERT_EQ(z.settings.size(), 1u);
  EXPECT_EQ(z.settings[0].id, "loud");
  EXPECT_EQ(z.dir, folder.mods() / "z");
  EXPECT_TRUE(catalogue.listings[2].reference);
  // A copy is deep and equal.
  Catalogue copy = catalogue;
  copy.listings[0].on = false;
  EXPECT_TRUE(catalogue.listings[0].on);
}

TEST(CatalogueScan, ABrokenModHidesEveryModAndItsSelectionIsNotSaved) {
  ModsFolder folder;
  folder.add("a");
  folder.add("c");
  folder.dir.write("mods/b/mod.toml", "id = \"b\"\n");  // no name, no version
  folder.select("disabled = [\"a\"]\n");
  const Catalogue catalogue = folder.scan();
  EXPECT_TRUE(catalogue.listings.empty());
  ASSERT_TRUE(catalogue.problem.has_value());
  EXPECT_NE(catalogue.problem->find("mod.toml"), std::string::npos) << *catalogue.problem;
  // Saving the empty listing would erase the player's "a is off".
  auto saved = catalogue.save(folder.selection());
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(orrvik_core::fileio::read_text(folder.selection()).value_or(""),
            "disabled = [\"a\"]\n");

  // A mods folder that does not exist, or a path that is a plain file, is no problem, unlike a
  // folder holding a broken mod.
  const Catalogue none = Catalogue::scan(folder.dir.path() / "no-mods", folder.selection());
  EXPECT_TRUE(none.listings.empty());
  EXPECT_FALSE(none.problem.has_value());
  folder.dir.write("a-file", "");
  const Catalogue file = Catalogue::scan(folder.dir.path() / "a-file", folder.selection());
  EXPECT_FALSE(file.problem.has_value());
}

TEST(CatalogueSave, FailuresNameTheFile) {
  ModsFolder folder;
  folder.add("a");
  const Catalogue catalogue = folder.scan();
  folder.dir.write("file", "x");
  // The parent of this path is a plain file, so no folder can be made there.
  auto parent = catalogue.save(folder.dir.path() / "file" / "mods.toml");
  ASSERT_FALSE(parent.has_value());
  EXPECT_TRUE(parent.error().starts_with("could not create `")) << parent.error();
  // A folder that is not empty cannot be replaced by a file, so here the parent is fine and the
  // write itself fails.
  fs::create_directories(folder.dir.path() / "taken.toml" / "inside");
  auto taken = catalogue.save(folder.dir.path() / "taken.toml");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().starts_with("could not write `")) << taken.error();
}

}  // namespace
}  // namespace client::launcher
