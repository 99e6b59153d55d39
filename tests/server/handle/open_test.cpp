// Opening the world and loading the mods: the start errors' texts, the stored world
// options, the mods step with its messages, the material id check and the world lock.
#include <sqlite3.h>

#include <fstream>

#include "core/persist/schema.h"
#include "net/transport/quic.h"
#include "tests/server/handle/start_fixture.h"

namespace orrvik_server::handle {
namespace {

using testing::StartFixture;
namespace persist = orrvik_core::persist;

TEST(StartErrorTest, TextsAndSources) {
  // The arguments are the name, the id the script VM expects (2) and the id the engine assigned
  // (3). The text names them in the opposite order, so swapping the two numbers would still read
  // well but blame the wrong side.
  const auto mismatch = StartError(start_error::MaterialIdMismatch{"m:stone", 2, 3});
  EXPECT_EQ(
      mismatch.message(),
      "material `m:stone` was assigned id 3 by the engine but 2 by the script VM \u2014 every "
      "block this mod places would be the wrong material");
  EXPECT_EQ(mismatch.source(), nullptr);

  // Three errors are nested here, and the chain prints one line for each, outermost first: the
  // start error with its path, the world error, then the SQL error's own text.
  const auto world = StartError::world(
      "w/world.sqlite", persist::WorldError(orrvik_core::sqlite::SqlError(14, "nope")));
  EXPECT_EQ(orrvik_core::format_error_chain(world),
            "world database at `w/world.sqlite`\ncaused by: world database error\ncaused by: nope");

  const auto thread = StartError::thread(
      "simulation", std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_EQ(thread.message(), "could not start the simulation thread");
  ASSERT_NE(thread.source(), nullptr);

  namespace host_error = orrvik_core::script::host::host_error;
  const auto mods = StartError::mods(orrvik_core::script::host::HostError(host_error::Resolve{}));
  EXPECT_EQ(mods.message(), "could not load mods");
  ASSERT_NE(mods.source(), nullptr);

  // The transparent wrappers show the wrapped error's text and source.
  const auto bound = transport::quic::TransportError::bind(
      "127.0.0.1:9", std::make_error_code(std::errc::address_in_use));
  const auto transport = StartError::transport(bound);
  EXPECT_EQ(transport.message(), "could not bind 127.0.0.1:9");
  EXPECT_EQ(orrvik_core::format_error_chain(transport), orrvik_core::format_error_chain(bound));
}

// Writes databases by hand with plain SQLite, so that a test can hand read_world_options tables
// and value types of its own choosing.
class OpenTest : public StartFixture {
 protected:
  // Creates world/world.sqlite holding `sql`.
  void make_db(const std::string& sql) {
    // The ASSERT checks below return from this helper only, and the calling test goes on after a
    // failure. A second call adds to the same file, so `sql` must not create a table that an
    // earlier call already made.
    std::filesystem::create_directories(dir_.path() / "world");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "world" / "world.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The connection is closed before the code under test opens the file, so no handle of the
    // test's own is open on it during the read.
    sqlite3_close(db);
  }
  // A BLOB column in SQLite does not convert what is put into it: a quoted string stays text. That
  // is why the well-formed options below need a CAST, and why a plain string can stand for a value
  // of the wrong type.
  static constexpr const char* kMeta = "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB);";
};

TEST_F(OpenTest, StoredOptionsReplaceTheGivenOnesAndParseLineByLine) {
  Settings s = settings();
  s.world_options = {{"given:key", "1"}};
  // No database file (and a directory of that name): the given options.
  EXPECT_EQ(*read_world_options(s), s.world_options);
  // A directory at the database's path counts as no database, so the given options still apply
  // instead of an open error.
  std::filesystem::create_directories(dir_.path() / "world" / "world.sqlite");
  EXPECT_EQ(*read_world_options(s), s.world_options);
  // The directory has to go before make_db, because SQLite cannot create a file where a directory
  // stands.
  std::filesystem::remove(dir_.path() / "world" / "world.sqlite");

  // A file without a `meta` table: no options, no error.
  make_db("CREATE TABLE other (x);");
  // The result is empty and not the given options: once a database file exists, the given ones no
  // longer count, even if nothing is stored.
  EXPECT_EQ(*read_world_options(s), WorldOptions{});

  // a TAB b CR LF, c, TAB d, e TAB f TAB g without a final line feed.
  make_db(std::string(kMeta) +
          "INSERT INTO meta VALUES ('world_options', CAST('a' || char(9) || 'b' || char(13, 10) || "
          "'c' || char(10) || char(9) || 'd' || char(10) || 'e' || char(9) || 'f' || char(9) || "
          "'g' AS BLOB));");
  // Of the four lines two survive. The first loses its carriage return and gives a=b; "c" has no
  // tab and is skipped; the third has an empty key and is skipped. The last splits at its first
  // tab only, so its value keeps the second one, and it counts without a final line feed.
  EXPECT_EQ(*read_world_options(s), (WorldOptions{{"a", "b"}, {"e", "f\tg"}}));
}

TEST_F(OpenTest, StoredOptionsThatCannotBeReadFailOrWarn) {
  Settings s = settings();
  // No CAST here, so the value is stored as text. Reading it is an error that carries the database
  // path, not a warning.
  make_db(std::string(kMeta) + "INSERT INTO meta VALUES ('world_options', 'text, not a blob');");
  auto text = read_world_options(s);
  ASSERT_FALSE(text.has_value());
  ASSERT_TRUE(text.error().is<start_error::World>());
  EXPECT_EQ(text.error().get<start_error::World>()->path, s.world_path / "world.sqlite");

  // The old file already has a `meta` table, and creating it again would fail, so the whole
  // directory is removed first.
  std::filesystem::remove_all(dir_.path() / "world");
  // The bytes are "a", 0xff, a tab and "b". The line would split into key and value, but 0xff
  // cannot occur in UTF-8, so the whole value is dropped with a warning and the start goes on.
  make_db(std::string(kMeta) + "INSERT INTO meta VALUES ('world_options', x'61ff0962');");
  s.world_options = {{"given:key", "1"}};
  EXPECT_EQ(*read_world_options(s), WorldOptions{});
  EXPECT_TRUE(log_.contains("warning the stored world options are not UTF-8 text"));
}

TEST_F(OpenTest, NoModsPathMeansNoModsAndTwoMaterials) {
  Settings s = settings(/*with_mods=*/false);
  // None of these directories exists yet; preparing the world has to create the whole path.
  s.world_path = dir_.path() / "deep" / "er" / "world";
  // The registry begins with the engine's two materials. "x:one" and "x:two" add one each, the
  // repeated "x:one" adds nothing, and "engine:air" is refused with a logged error that does not
  // stop the start: 2 + 2 = 4.
  s.extra_materials = {"x:one", "engine:air", "x:one", "x:two"};
  auto prepared = prepare_world(s, counting_init());
  ASSERT_TRUE(prepared.has_value()) << orrvik_core::format_error_chain(prepared.error());
  EXPECT_TRUE(std::filesystem::is_regular_file(s.world_path / "world.sqlite"));
  EXPECT_EQ(prepared->materials.size(), 4u);
  // Without a mods path no script host is created at all, so code that uses the prepared mods must
  // expect a null host.
  EXPECT_EQ(prepared->mods.host, nullptr);
  EXPECT_TRUE(prepared->mods.mod_list.empty());
  EXPECT_TRUE(prepared->mods.content.items.empty());
  EXPECT_EQ(world_inits_, 0);
  EXPECT_FALSE(log_.contains("mods loaded and registries frozen"));
  // Every start without a mod says what that world will lack.
  EXPECT_EQ(log_.count("warning no mods loaded: the world will have no blocks or terrain"), 1u);
  EXPECT_EQ(log_.count("error could not register material `engine:air`: "), 1u);
  // The tables are built and logged even when they are empty. The material line shows 4, the count
  // worked out above, because names from the settings get an entry too.
  for (const char* line :
       {"info action table built actions=0", "info mod setting table built settings=0",
        "info sound table built sounds=0", "info font table built fonts=0",
        "info picture table built pictures=0", "info model table built models=0",
        "info theme chosen theme=none", "info cloud deck built clouds=false",
        "info cue bindings built bindings=0", "info HUD script table built hud_scripts=0",
        "info material table built materials=4 textured=0",
        "info inventory views registered views=0",
        "info breaking rules built hardness=0 tools=0"}) {
    EXPECT_TRUE(log_.contains(line)) << line;
  }
  EXPECT_FALSE(log_.contains("a mod registered a sky"));
  EXPECT_FALSE(log_.contains("main inventory"));
  EXPECT_FALSE(log_.contains("grains"));
  // The engine's two materials have the defaults of a material without rules.
  const auto& air = prepared->tables.materials.at(0);
  EXPECT_EQ(air.name, "engine:air");
  EXPECT_TRUE(air.is_block);
  EXPECT_EQ(air.friction, 1.0f);
  EXPECT_FALSE(air.texture.has_value());
}

TEST_F(OpenTest, AnEmptySelectionLoadsNothingAndWarns) {
  write_mod("alpha", "game.register_block{id = 'stone'}");
  Settings s = settings();
  // An empty list is a selection of nothing, which differs from an unset list: "alpha" lies in the
  // mods directory and is still not loaded.
  s.enabled_mods = std::vector<std::string>{};
  orrvik_core::material::Registry materials;
  auto mods = load_mods(s, {}, materials);
  ASSERT_TRUE(mods.has_value());
  // The loading step did run here, so its summary appears with zeros, unlike a start without a
  // mods path, where that line is absent. The warning that follows is also a different text, one
  // that points at the directory and the selection.
  EXPECT_TRUE(log_.contains(
      "info mods loaded and registries frozen mods=0 disabled=0 blocks=0 content_items=0 "
      "content_bytes=0"));
  EXPECT_TRUE(log_.contains(
      "warning no mods loaded \u2014 this world will have no terrain, no tools, and anything "
      "already "
      "saved in it will draw as the missing-texture chequer. Check that the mod directory is "
      "beside the working directory and that the mods are not all disabled. path="));
  EXPECT_EQ(materials.size(), 2u);
}

TEST_F(OpenTest, EachSelectedIdThatMatchesNoModIsWarnedAboutByName) {
  write_mod("alpha", "game.register_block{id = 'stone'}");
  Settings s = settings();
  // Four entries, two warnings: "alpha" matches, the repeated "alpa" is reported once, and "beta"
  // with its line feed is reported with the control character escaped.
  s.enabled_mods = std::vector<std::string>{"alpa", "alpha", "beta\n", "alpa"};
  orrvik_core::material::Registry materials;
  auto mods = load_mods(s, {}, materials);
  ASSERT_TRUE(mods.has_value()) << orrvik_core::format_error_chain(mods.error());
  EXPECT_EQ(log_.count("warning `enabled_mods` names `alpa`, but no mod with that id was found "
                       "path="),
            1u);
  // A control character in the configured text cannot forge a log line.
  EXPECT_EQ(log_.count("warning `enabled_mods` names `beta\\x0a`, but no mod"), 1u);
  EXPECT_EQ(log_.count("`enabled_mods` names"), 2u);
  EXPECT_EQ(mods->mod_list.size(), 1u);
  EXPECT_FALSE(log_.contains("no mods loaded"));
}

// What counts for the warning is how many mods work, not how many were found: one mod is on disk
// here, but it fails.
TEST_F(OpenTest, ModsThatAllFailedToLoadAreWarnedAboutAsNone) {
  write_mod("broken", "error('boom')");
  orrvik_core::material::Registry materials;
  auto mods = load_mods(settings(), {}, materials);
  ASSERT_TRUE(mods.has_value()) << orrvik_core::format_error_chain(mods.error());
  EXPECT_EQ(log_.count("warning no mods loaded: the world will have no blocks or terrain"), 1u);

  write_mod("alpha", "game.register_block{id = 'stone'}");
  // A new capture is needed because log_ already holds the warning from the first load. The broken
  // mod fails again in this second load, yet one working mod is enough to keep the warning away.
  orrvik_core::log::Capture again;
  orrvik_core::material::Registry more;
  ASSERT_TRUE(load_mods(settings(), {}, more).has_value());
  EXPECT_FALSE(again.contains("no mods loaded"));
}

TEST_F(OpenTest, AFailingInitLuaDisablesItsModWhichStaysListedAndIndexed) {
  write_mod("alpha", "game.register_block{id = 'stone'}");
  write_mod("broken", "error('boom')");
  // The picture belongs to the mod that fails, so that its content index can be checked below.
  dir_.write("mods/broken/pic.png", "png bytes");
  orrvik_core::material::Registry materials;
  auto mods = load_mods(settings(), {}, materials);
  ASSERT_TRUE(mods.has_value()) << orrvik_core::format_error_chain(mods.error());
  EXPECT_EQ(log_.count("failed to load"), 1u);  // once, with its cause
  EXPECT_TRUE(log_.contains(
      "error mod failed to load and is disabled; the rest of the set continues mod_id=broken "
      "error=\"mod `broken` errored in init.lua\" detail=\"broken/init.lua:1: boom\""));
  // The count of mods includes the disabled one: 2 found, 1 of them disabled, and the single block
  // comes from "alpha".
  EXPECT_TRUE(log_.contains("mods loaded and registries frozen mods=2 disabled=1 blocks=1"));
  ASSERT_EQ(mods->mod_list.size(), 2u);
  EXPECT_EQ(mods->mod_list[1].id, "broken");
  EXPECT_EQ(mods->mod_list[1].version, "1.2.3");
  EXPECT_NE(mods->mod_list[1].digest, orrvik_core::proto::Bytes32{});
  // Files of a disabled mod stay in the index, and its id, version and digest stay in the list.
  EXPECT_TRUE(mods->content.hash_of("broken", "pic.png").has_value());
  // Ids 0 and 1 belong to the engine's two materials, so the first block of a mod gets 2.
  EXPECT_EQ(materials.id_of("alpha:stone"), orrvik_core::MaterialId{2});
  EXPECT_TRUE(mods->host->frozen);
}

TEST_F(OpenTest, ARefusedBlockNameShiftsTheNextBlockIntoAMismatch) {
  // The engine refuses "engine:air"; the VM numbered it 2, so "engine:stone" (3 in the
  // VM) is given 2 by the registry.
  write_mod("engine", "game.register_block{id = 'air'} game.register_block{id = 'stone'}");
  orrvik_core::material::Registry materials;
  auto mods = load_mods(settings(), {}, materials);
  ASSERT_FALSE(mods.has_value());
  const auto* mismatch = mods.error().get<start_error::MaterialIdMismatch>();
  ASSERT_NE(mismatch, nullptr) << mods.error().message();
  EXPECT_EQ(mismatch->name, "engine:stone");
  EXPECT_EQ(mismatch->expected, 3);
  EXPECT_EQ(mismatch->assigned, 2);
  // Refusing the name is only logged. What makes the load fail is the shift it causes, since every
  // later block would carry a wrong id. In the test without mods the same refusal is harmless, as
  // no script VM has numbered anything.
  EXPECT_EQ(log_.count("error could not register material `engine:air`: "), 1u);
}

TEST_F(OpenTest, AnUnreadableModsDirectoryFailsWithMods) {
  Settings s = settings();
  s.mods_path = dir_.path() / "no such directory";
  orrvik_core::material::Registry materials;
  auto mods = load_mods(s, {}, materials);
  ASSERT_FALSE(mods.has_value());
  EXPECT_TRUE(mods.error().is<start_error::Mods>());
  EXPECT_NE(mods.error().source(), nullptr);
}

TEST_F(OpenTest, AWorldPathThatIsAFileCannotBeCreated) {
  Settings s = settings(false);
  // A plain file takes the name that the world directory needs, so creating the directory fails
  // before SQLite can open anything.
  dir_.write("world", "a plain file");
  orrvik_core::material::Registry materials;
  auto opened = open_world_db(s, materials);
  ASSERT_FALSE(opened.has_value());
  ASSERT_TRUE(opened.error().is<start_error::World>());
  const std::string chain = orrvik_core::format_error_chain(opened.error());
  EXPECT_NE(chain.find("caused by: could not create world directory: "), std::string::npos)
      << chain;
  // The SQL error sits two levels down, below the start error and the world error, so source() is
  // followed twice. The cast is checked for null before its code is read.
  const auto* sql =
      dynamic_cast<const orrvik_core::sqlite::SqlError*>(opened.error().source()->source());
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->primary_code(), 14);
}

TEST_F(OpenTest, OneWorldHasOneServer) {
  Settings s = settings(false);
  orrvik_core::material::Registry materials;
  auto first = open_world_db(s, materials);
  ASSERT_TRUE(first.has_value()) << orrvik_core::format_error_chain(first.error());
  // The first world is still open in `first`, which is what makes this second open fail, although
  // both calls come from the same process.
  auto second = open_world_db(s, materials);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<start_error::World>());
  EXPECT_NE(
      orrvik_core::format_error_chain(second.error()).find("another server has this world open"),
      std::string::npos);
  // Assigning an error destroys the world held in `first` and so releases its lock. The next open
  // succeeds, which shows that the lock lasts as long as the object and leaves nothing behind that
  // blocks a later start.
  first = std::unexpected(StartError(start_error::Mods{}));  // closes the first
  EXPECT_TRUE(open_world_db(s, materials).has_value());
}

}  // namespace
}  // namespace orrvik_server::handle
