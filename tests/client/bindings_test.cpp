/*
 * Checks how input bindings are loaded from TOML, looked up against the known actions, searched
 * for conflicts and saved again. The tests share a fixture that writes a text and loads it, or
 * saves a map and returns the text, in a temporary directory. Together they pin the exact written
 * form, the refusal of a whole file for one bad entry, and which kind of error each failure gives.
 * GoogleTest builds a new fixture for each test, so files and registered actions do not carry
 * over.
 */
#include "client/input/bindings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/fileio.h"
#include "tests/core/support/temp_dir.h"

namespace client::input {
namespace {

using B = Input::Button;
using orrvik_core::testing::TempDir;

class BindingsFile : public ::testing::Test {
 protected:
  std::expected<Bindings, BindingsError> load_text(std::string_view text) {
    // Each call replaces the same file, so a loop can try many texts in one test.
    return Bindings::load_or_default(dir.write("bindings.toml", text));
  }
  std::string saved_text(const Bindings& b) {
    // A different name from the one load_text writes, so saving does not disturb the file under
    // load.
    const auto path = dir.path() / "saved.toml";
    EXPECT_TRUE(b.save(path));
    return orrvik_core::fileio::read_text(path).value();
  }

  TempDir dir;
  // Lookups fall back on the defaults held here; a test that needs mod actions registers them
  // itself.
  Actions actions = Actions::engine();
};

TEST_F(BindingsFile, MissingOrEmptyFilesHoldNoBindings) {
  auto none = Bindings::load_or_default(dir.path() / "absent.toml");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bound.empty());
  // With nothing bound, the lookup gives the action's own default, and nullopt where there is none
  // to give.
  EXPECT_EQ(none->get(actions, "engine:move_forward"), Input::key("KeyW"));
  EXPECT_EQ(none->get(actions, "engine:sneak_alt"), std::nullopt);
  EXPECT_EQ(none->get(actions, "nobody:knows"), std::nullopt);
  // No text, an empty table, a foreign table and a stray top-level value are valid files without
  // bindings, not errors.
  for (const std::string_view text : {"", "[bound]\n", "[other]\nx = 1\n", "top = 3\n"}) {
    auto loaded = load_text(text);
    ASSERT_TRUE(loaded) << text;
    EXPECT_TRUE(loaded->bound.empty()) << text;
  }
}

TEST_F(BindingsFile, WrittenFormsSortedByIdAndReadBack) {
  Bindings b;
  b.bound["engine:jump"] = Input::key("KeyJ");
  b.bound["mod:wave"] = Input::other_mouse(7);
  b.bound["engine:dig"] = Input::mouse(B::Middle);
  b.bound["plain_id"] = Input::mouse(B::Forward);
  const std::string text = saved_text(b);
  // Entries come out in id order, not in the order they were added. A named button is a string,
  // while a numbered one is a table of its own, hence the .mouse in its header. Ids with a colon
  // need quotes; plain_id is a valid bare TOML key.
  EXPECT_EQ(text,
            "[bound.\"engine:dig\"]\n"
            "mouse = \"Middle\"\n"
            "\n"
            "[bound.\"engine:jump\"]\n"
            "key = \"KeyJ\"\n"
            "\n"
            "[bound.\"mod:wave\".mouse]\n"
            "Other = 7\n"
            "\n"
            "[bound.plain_id]\n"
            "mouse = \"Forward\"\n");
  EXPECT_EQ(load_text(text).value(), b);
  EXPECT_EQ(saved_text(Bindings{}), "[bound]\n");

  // Any order in, sorted out; another table is dropped; unknown ids stay.
  auto loaded = load_text(
      "[extra]\nx = 1\n[bound]\n\"z:z\" = { key = \"KeyZ\" }\n\"a:a\" = { mouse = { Other = 65535 "
      "} }\n\"engine:chat\" = { mouse = \"Back\" }\n");
  ASSERT_TRUE(loaded) << orrvik_core::format_error_chain(loaded.error());
  // Inline tables come back in the headed form, so saving brings a hand-edited file to one layout.
  // 65535 is accepted here, while 70000 is refused in a later test.
  EXPECT_EQ(saved_text(*loaded),
            "[bound.\"a:a\".mouse]\nOther = 65535\n\n[bound.\"engine:chat\"]\nmouse = "
            "\"Back\"\n\n[bound.\"z:z\"]\nkey = \"KeyZ\"\n");
}

// Ids come from files and from servers' mods: whatever bytes of UTF-8 they hold, the
// written file reads back as the same map and holds no other table.
TEST_F(BindingsFile, HostileIdsAreQuotedAndReadBackUnchanged) {
  // Written without escapes, the first id would close its own header and open a table named evil.
  // The others try backslashes, control characters, dots that would split a key, and an empty key.
  Bindings b;
  for (const std::string_view id :
       {"a\"]\n[evil]\nkey = \"x", "back\\slash", "tab\tand\x7f", "dots.and spaces", "",
        "\xe2\x80\xae\xf0\x9f\x98\x80", "ctl\x01\x1f"}) {
    b.bound[std::string(id)] = Input::key("KeyQ");
  }
  const std::string text = saved_text(b);
  // The escaped id still contains the characters [evil], so the search is for them at the start of
  // a line, where they would open a table.
  EXPECT_EQ(text.find("\n[evil]"), std::string::npos) << text;
  EXPECT_EQ(load_text(text).value(), b);
}

TEST_F(BindingsFile, RefusedEntriesRefuseTheWholeFile) {
  // The cases cover values that are not tables, tables with no input, two inputs or an unknown
  // field, names in the wrong case, and numbers out of range or not whole. Near the end, a valid
  // entry beside a bad one does not save the file, and the last text is not TOML at all.
  const std::string_view refused[] = {
      "[bound]\n\"engine:jump\" = \"KeyJ\"\n",
      "[bound]\n\"engine:jump\" = 5\n",
      "[bound]\n\"engine:jump\" = [\"KeyJ\"]\n",
      "[bound]\n\"engine:jump\" = 1979-05-27\n",
      "[bound]\n\"engine:jump\" = {}\n",
      "[bound]\n\"engine:jump\" = { key = \"KeyJ\", mouse = \"Left\" }\n",
      "[bound]\n\"engine:jump\" = { button = \"Left\" }\n",
      "[bound]\n\"engine:jump\" = { key = \"keyw\" }\n",
      "[bound]\n\"engine:jump\" = { key = 87 }\n",
      "[bound]\n\"engine:jump\" = { mouse = 1 }\n",
      "[bound]\n\"engine:jump\" = { mouse = \"left\" }\n",
      "[bound]\n\"engine:jump\" = { mouse = \"Other\" }\n",
      "[bound]\n\"engine:jump\" = { mouse = { Other = 70000 } }\n",
      "[bound]\n\"engine:jump\" = { mouse = { Other = -1 } }\n",
      "[bound]\n\"engine:jump\" = { mouse = { Other = 1.5 } }\n",
      "[bound]\n\"engine:jump\" = { mouse = { Other = 1, More = 2 } }\n",
      "[bound]\n\"engine:jump\" = { mouse = { Another = 1 } }\n",
      "bound = 3\n",
      "[bound]\n\"ok\" = { key = \"KeyA\" }\n\"engine:jump\" = { key = \"Nope\" }\n",
      "[bound\n",
  };
  // The path load_text writes to, repeated here because the message quotes it.
  const auto path = dir.path() / "bindings.toml";
  for (const std::string_view text : refused) {
    auto loaded = load_text(text);
    // Must stop the test, since error() may not be called on a successful result.
    ASSERT_FALSE(loaded) << text;
    ASSERT_TRUE(loaded.error().is<bindings_error::Parse>()) << loaded.error().message();
    const std::string prefix = "bindings file `" + path.string() + "` is not valid: ";
    EXPECT_EQ(loaded.error().message(), prefix + loaded.error().source()->message());
  }
}

TEST_F(BindingsFile, ReadFailures) {
  // A directory exists but cannot be read as a file, and the byte 0xff cannot occur in UTF-8. Both
  // are Read errors rather than Parse, and neither passes for a missing file, which would load as
  // empty.
  for (const auto& path : {dir.path(), dir.write("bad.toml", "[bound]\n\"\xff\" = 1\n")}) {
    auto loaded = Bindings::load_or_default(path);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<bindings_error::Read>());
    EXPECT_EQ(loaded.error().message(),
              "bindings file `" + path.string() + "`: " + loaded.error().source()->message());
  }
}

TEST_F(BindingsFile, GetResetAndConflicts) {
  Bindings b;
  b.bound["engine:chat"] = Input::key("KeyW");
  b.bound["gone:mod"] = Input::key("KeyW");  // no action holds it: no conflict
  EXPECT_EQ(b.get(actions, "engine:chat"), Input::key("KeyW"));
  // m:hit has the same default as engine:dig, so the two clash with nothing bound. m:dash has no
  // default and can clash only while it is bound.
  ASSERT_TRUE(
      actions.register_action(Action{"m:hit", "hit", Source::mod("m"), Input::mouse(B::Left)}));
  ASSERT_TRUE(actions.register_action(Action{"m:dash", "dash", Source::mod("m"), std::nullopt}));
  b.bound["m:dash"] = Input::key("KeyW");

  using Conflicts = std::vector<std::pair<Input, std::vector<std::string>>>;
  // Conflicts are judged on the input in effect: engine:move_forward holds KeyW by default, the
  // other two by binding. The order of inputs and of ids is part of the expectation.
  EXPECT_EQ(b.conflicts(actions),
            (Conflicts{{Input::key("KeyW"), {"engine:move_forward", "engine:chat", "m:dash"}},
                       {Input::mouse(B::Left), {"engine:dig", "m:hit"}}}));

  // A reset removes the entry, so the default KeyT shows again; resetting an id that has no entry
  // does nothing.
  b.reset("engine:chat");
  b.reset("engine:nothing_bound");
  EXPECT_EQ(b.get(actions, "engine:chat"), Input::key("KeyT"));
  b.reset("m:dash");
  EXPECT_EQ(b.get(actions, "m:dash"), std::nullopt);
  // KeyW is now left to engine:move_forward alone, so only the clash of defaults remains.
  EXPECT_EQ(b.conflicts(actions), (Conflicts{{Input::mouse(B::Left), {"engine:dig", "m:hit"}}}));
  EXPECT_EQ(b.bound.size(), 1u);  // the unknown id stays
}

TEST_F(BindingsFile, SaveFailures) {
  Bindings b;
  b.bound["engine:jump"] = Input::key("KeyJ");
  // Saving does not create the parent directory. The failure is of kind Read although the call was
  // a save; Write is the kind expected below for an id that cannot be put into the file.
  const auto missing = dir.path() / "missing" / "bindings.toml";
  auto saved = b.save(missing);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<bindings_error::Read>());
  EXPECT_EQ(saved.error().message(),
            "bindings file `" + missing.string() + "`: " + saved.error().source()->message());

  // An id that is not UTF-8 cannot be written: Write, and the former file stays.
  const auto path = dir.path() / "bindings.toml";
  // This save has to succeed, so that the refused one has a former file to leave alone.
  ASSERT_TRUE(b.save(path));
  b.bound["bad\xff"] = Input::key("KeyA");
  auto refused = b.save(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<bindings_error::Write>());
  EXPECT_TRUE(refused.error().message().starts_with("bindings could not be written to `" +
                                                    path.string() + "`: "));
  // Only the first binding is there, so the refused save neither emptied the file nor left part of
  // the new text.
  EXPECT_EQ(orrvik_core::fileio::read_text(path).value(),
            "[bound.\"engine:jump\"]\nkey = \"KeyJ\"\n");
}

}  // namespace
}  // namespace client::input
