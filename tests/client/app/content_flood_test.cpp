// A hostile server's content floods against the whole client path: a scripted server over
// real QUIC sends material and model tables whose many entries name few files, the real
// session decodes them with the engine's decoders (counted), and the in-world session takes
// them in. Each file is decoded once however many entries name it, every entry shares the
// one decoded value, a new model table lets go of what the old one named, and a table whose
// files would pass the budget for decoded content is refused with a notice naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/app/app.h"
#include "client/gui/toolkit.h"
#include "client/net/connection.h"
#include "client/net/store.h"
#include "client/render/null_renderer.h"
#include "core/modload/content.h"
#include "core/proto/validate.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/net/scripted_server.h"
#include "tests/client/support/resident.h"
#include "tests/client/texture/png_writer.h"
#include "tests/core/support/glb_builder.h"
#include "tests/core/support/temp_dir.h"
#include "tests/core/support/thread_clock.h"

namespace client::app {
namespace content_flood_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Hash = orrvik_core::proto::Bytes32;
using orrvik_core::content::hash_bytes;
namespace sm = orrvik_core::proto::server_message;
namespace cm = orrvik_core::proto::client_message;

/// The engine's decoders, counting their calls and the processor time of the threads that
/// ran them.
struct Counted {
  struct State {
    std::atomic<int> images = 0;
    std::atomic<int> models = 0;
    std::atomic<std::int64_t> nanoseconds = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::shared_ptr<const net::Decoders> table() const {
    auto engine = net::Decoders::standard();
    auto d = std::make_shared<net::Decoders>(*engine);
    const auto timed = [state = state](auto decode) {
      const auto began = orrvik_core::testing::ThreadClock::now();
      auto out = decode();
      state->nanoseconds += (orrvik_core::testing::ThreadClock::now() - began).count();
      return out;
    };
    d->image = [engine, state = state, timed](std::span<const std::uint8_t> bytes) {
      ++state->images;
      return timed([&] { return engine->image(bytes); });
    };
    d->model = [engine, state = state, timed](std::span<const std::uint8_t> bytes,
                                              const net::ModelLimits& limits) {
      ++state->models;
      return timed([&] { return engine->model(bytes, limits); });
    };
    return d;
  }
};

/// `png` with the bytes of `variant` after its end, which make each variant a file of its
/// own; the decoder never reads them.
Bytes with_tail(const Bytes& png, std::uint32_t variant) {
  Bytes out = png;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(variant >> shift));
  return out;
}

/// The largest texture the decoder takes, all zero: 8 KiB as a file, 8 MiB decoded.
Bytes large_png(std::uint8_t variant) {
  static const Bytes png = client::texture::test_png::write_png({.width = 2048, .height = 1024});
  return with_tail(png, variant);
}

/// A picture of 64 × 64 pixels, 16 KiB decoded.
Bytes small_png(std::uint32_t variant) {
  static const Bytes png = client::texture::test_png::write_png({.width = 64, .height = 64});
  return with_tail(png, variant);
}

Bytes triangle_glb() {
  orrvik_test::GlbBuilder glb;
  glb.primitive({{"POSITION", glb.positions(3)}});
  glb.doc["nodes"] = {{{"mesh", 0}}};
  return glb.bytes();
}

class ContentFlood : public ::testing::Test {
 protected:
  ContentFlood() {
    auto connection = net::Connection::open_with(
        server_.at(), orrvik_core::identity::Identity::from_seed(std::array<std::uint8_t, 32>{8}),
        "tester", cache_, std::nullopt, {}, net::SessionSeams{decoders_.table()});
    EXPECT_TRUE(connection) << connection.error().message();
    Seams seams;
    seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
      return std::unexpected("not in this test");
    };
    app_.emplace(App::with_seams({}, std::move(*connection),
                                 std::make_unique<render::NullRenderer>(), input::Bindings{},
                                 std::move(seams)));
    server_.authenticate();
    measured_ = testing::reset_peak();
    before_kib_ = testing::current_kib();
  }
  ~ContentFlood() override { std::move(*app_).shutdown(); }

  Hash cached(const Bytes& bytes) {
    const Hash hash = hash_bytes(bytes);
    EXPECT_TRUE(cache_.put(hash, bytes));
    return hash;
  }
  /// Applies the session's events until `done` or `limit`, keeping the connection awake.
  template <class Done>
  void pump_until(Done done, std::chrono::milliseconds limit = 20s) {
    auto heard = std::chrono::steady_clock::now();
    for (const auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until && !done();) {
      if (std::chrono::steady_clock::now() - heard > 500ms) {
        server_.send(sm::TimeOfDay{0.5f});
        heard = std::chrono::steady_clock::now();
      }
      ASSERT_TRUE(app_->pump_network());
      std::this_thread::sleep_for(2ms);
    }
  }
  /// The hashes of the pictures the in-world session holds.
  std::set<Hash> held() const {
    std::set<Hash> out;
    for (const auto& [hash, image] : app_->pictures.all()) out.insert(hash);
    return out;
  }
  bool noticed(std::string_view text) const {
    return std::ranges::any_of(app_->notices,
                               [&](const std::string& n) { return n.find(text) != n.npos; });
  }
  /// How far the peak resident set rose above the start (0 where it cannot be told).
  std::uint64_t growth_mib() const {
    if (!measured_) return 0;
    const std::uint64_t peak = testing::peak_kib();
    return (peak - std::min(peak, before_kib_)) >> 10;
  }
  void report(const char* what) const {
    std::printf(
        "[ flood    ] %s: %d image and %d model decodes, %.1f ms of decoding, %zu MiB "
        "peak resident growth\n",
        what, decoders_.state->images.load(), decoders_.state->models.load(),
        static_cast<double>(decoders_.state->nanoseconds.load()) / 1e6,
        static_cast<std::size_t>(growth_mib()));
    if (app_->pictures.all().empty() && app_->pictures.refused() == 0) return;
    std::printf("[ flood    ] %s: %zu pictures of %llu bytes held, %zu refused\n", what,
                app_->pictures.all().size(),
                static_cast<unsigned long long>(app_->pictures.bytes()), app_->pictures.refused());
  }
  static std::vector<orrvik_core::proto::ModelDef> models(const std::string& prefix,
                                                          std::size_t count,
                                                          std::optional<Hash> model,
                                                          std::optional<Hash> texture) {
    std::vector<orrvik_core::proto::ModelDef> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back({prefix + std::to_string(i), "m", model, 1.0f, texture});
    }
    return out;
  }

  orrvik_core::testing::TempDir dir_;
  cache::ContentCache cache_ = cache::ContentCache::open(dir_.path() / "content").value();
  // Long enough that the flood's work on a loaded machine never idles the connection out.
  testing::ScriptedServer server_{std::chrono::seconds(30)};
  Counted decoders_;
  std::optional<App> app_;
  bool measured_ = false;
  std::uint64_t before_kib_ = 0;
};

orrvik_core::proto::MaterialDef material(orrvik_core::MaterialId id, const Hash& texture) {
  orrvik_core::proto::MaterialDef def;
  def.id = id;
  def.name = "m:block" + std::to_string(id);
  def.texture = texture;
  return def;
}

// Used to be 200 decodes of 8 MiB each on the session task (8.5 s, 1.6 GiB).
TEST_F(ContentFlood, TwoHundredMaterialsNamingOneTextureDecodeItOnce) {
  const Hash texture = cached(large_png(0));
  std::vector<orrvik_core::proto::MaterialDef> table;
  for (orrvik_core::MaterialId id = 1; id <= 200; ++id) table.push_back(material(id, texture));
  server_.send(sm::MaterialTable{table});
  server_.next_as<cm::JoinWorld>();
  pump_until([&] { return app_->textured_materials == 200; });
  EXPECT_EQ(app_->textured_materials, 200u);
  EXPECT_EQ(decoders_.state->images, 1);
  report("200 materials, one 2048 x 1024 texture");
}

// Used to be 64 decodes of the texture, each kept per model id by the session, the icons and
// the renderer (596 MiB).
TEST_F(ContentFlood, SixtyFourModelsNamingOneTextureDecodeItOnceAndShareIt) {
  const Hash texture = cached(large_png(0));
  const Hash glb = cached(triangle_glb());
  server_.send(sm::ModelTable{models("m:cow", 64, glb, texture)});
  pump_until(
      [&] { return app_->icon_art.skins.size() == 64 && app_->icon_art.models.size() == 64; });
  ASSERT_EQ(app_->icon_art.skins.size(), 64u);
  ASSERT_EQ(app_->icon_art.models.size(), 64u);
  EXPECT_EQ(decoders_.state->images, 1);
  EXPECT_EQ(decoders_.state->models, 1);
  const auto& first = *app_->icon_art.skins.begin();
  for (const auto& [id, skin] : app_->icon_art.skins) EXPECT_EQ(skin, first.second) << id;
  const auto& model = *app_->icon_art.models.begin();
  for (const auto& [id, held] : app_->icon_art.models) EXPECT_EQ(held, model.second) << id;
  EXPECT_TRUE(app_->renderer->has_model("m:cow63"));
  report("64 models, one 2048 x 1024 texture");
}

// Used to keep every table's models and textures until the session ended: 0.5 GiB more with
// each table.
TEST_F(ContentFlood, SuccessiveModelTablesOfFreshIdsKeepOnlyTheCurrentTablesFiles) {
  constexpr int kTables = 8;
  std::weak_ptr<const texture::Image> before;
  for (int t = 0; t < kTables; ++t) {
    const Hash texture = cached(large_png(static_cast<std::uint8_t>(t)));
    const std::string prefix = "m:t" + std::to_string(t) + "-";
    server_.send(sm::ModelTable{models(prefix, 64, std::nullopt, texture)});
    pump_until([&] {
      const auto& skins = app_->icon_art.skins;
      return skins.size() == 64 && skins.begin()->first.starts_with(prefix);
    });
    const auto& skins = app_->icon_art.skins;
    ASSERT_EQ(skins.size(), 64u);
    EXPECT_TRUE(skins.begin()->first.starts_with(prefix));
    EXPECT_TRUE(before.expired()) << "table " << t;  // the last table's texture is freed
    before = skins.begin()->second;
    EXPECT_FALSE(app_->renderer->has_model(prefix + "0"));  // no model file: none drawn
  }
  EXPECT_EQ(decoders_.state->images, kTables);
  EXPECT_LT(growth_mib(), 256u);
  report("8 model tables of 64 fresh ids, a fresh texture each");
}

TEST_F(ContentFlood, ATablePastTheBudgetIsRefusedWithANoticeNamingIt) {
  // 40 distinct textures of 8 MiB decoded: 320 MiB, past the 256 MiB budget.
  constexpr std::size_t kFiles = 40;
  std::vector<Hash> textures;
  for (std::size_t i = 0; i < kFiles; ++i) {
    textures.push_back(cached(large_png(static_cast<std::uint8_t>(i))));
  }
  // A model table that fits comes first and stays.
  const Hash small = cached(client::texture::test_png::write_png({.width = 4, .height = 4}));
  server_.send(sm::ModelTable{models("m:kept", 2, std::nullopt, small)});
  pump_until([&] { return app_->icon_art.skins.size() == 2; });
  std::vector<orrvik_core::proto::ModelDef> heavy;
  for (std::size_t i = 0; i < kFiles; ++i) {
    heavy.push_back({"m:heavy" + std::to_string(i), "m", std::nullopt, 1.0f, textures[i]});
  }
  server_.send(sm::ModelTable{heavy});
  pump_until([&] { return noticed("model table was refused"); });
  EXPECT_TRUE(noticed(
      "the server's model table was refused: its files would take 320 MiB decoded, more than "
      "the 256 MiB this client keeps of a server's content; the models before it stay"));

  std::vector<orrvik_core::proto::MaterialDef> blocks;
  for (std::size_t i = 0; i < kFiles; ++i) {
    blocks.push_back(material(static_cast<orrvik_core::MaterialId>(i + 1), textures[i]));
  }
  server_.send(sm::MaterialTable{blocks});
  server_.next_as<cm::JoinWorld>();
  pump_until([&] { return noticed("material table was refused"); });
  EXPECT_TRUE(noticed(
      "the server's material table was refused: its files would take 320 MiB decoded, more "
      "than the 256 MiB this client keeps of a server's content; its blocks draw as magenta "
      "checkers"));
  pump_until([&] { return !app_->material_names.empty(); });
  EXPECT_EQ(app_->material_names.size(), kFiles);
  EXPECT_EQ(app_->textured_materials, 0u);

  EXPECT_EQ(decoders_.state->images, 1);  // the small one: nothing of the refused tables
  EXPECT_EQ(app_->icon_art.skins.size(), 2u);
  EXPECT_TRUE(app_->icon_art.skins.contains("m:kept0"));
  static_assert(net::kMaxDecodedContentBytes == std::uint64_t{256} << 20);
}

/// A picture table of `hashes`.
sm::PictureTable picture_table(const std::vector<Hash>& hashes) {
  sm::PictureTable table;
  for (const Hash& hash : hashes) {
    table.pictures.push_back({"m:p" + std::to_string(table.pictures.size()), "m", hash});
  }
  return table;
}

// Used to keep every table's pictures until the session ended: once the tables before it
// had filled the store, a current table's pictures were refused. A store of 2 MiB stands in
// for the 256 MiB one, which the same flood of 8 MiB pictures reaches after 33 decodes.
TEST_F(ContentFlood, SuccessivePictureTablesOfFreshPicturesKeepOnlyTheCurrentTables) {
  constexpr int kTables = 4;
  constexpr int kPerTable = 48;  // 768 KiB decoded
  app_->pictures = pictures::Pictures(std::uint64_t{2} << 20);
  for (int t = 0; t < kTables; ++t) {
    std::vector<Hash> table;
    for (int i = 0; i < kPerTable; ++i) {
      table.push_back(cached(small_png(static_cast<std::uint32_t>(t * kPerTable + i))));
    }
    const std::set<Hash> current(table.begin(), table.end());
    server_.send(picture_table(table));
    pump_until([&] { return held() == current; });
    ASSERT_EQ(held(), current) << "table " << t;
    EXPECT_EQ(app_->pictures.bytes(), std::uint64_t{kPerTable} * 64 * 64 * 4);
  }
  EXPECT_EQ(app_->pictures.refused(), 0u);
  EXPECT_FALSE(noticed("pictures take more"));
  EXPECT_EQ(decoders_.state->images, kTables * kPerTable);
  report("4 picture tables of 48 fresh 64 x 64 pictures, a store of 2 MiB");
}

// A picture an open dialog shows stays while the tables change, goes with the dialog, and
// named again is decoded again and drawn.
TEST_F(ContentFlood, ADialogsPictureStaysUntilTheDialogClosesAndComesBackWhenNamedAgain) {
  const Hash listed = cached(small_png(1)), shown = cached(small_png(2));
  server_.send(picture_table({listed}));
  server_.send(sm::ShowDialog{"m:d", testing::framed(shown), true});
  // The dialog's picture is offered for decoding before the dialog is queued, so a busy
  // machine can hold both pictures a frame before the dialog opens.
  pump_until([&] {
    return held() == std::set<Hash>{listed, shown} && app_->screens.contains("m:d");
  });
  gui::Toolkit ui;
  const auto drawn = app_->dialog_art(ui)["m:d"].get(shown);
  ASSERT_TRUE(drawn.has_value());

  server_.send(picture_table({}));
  pump_until([&] { return held() == std::set<Hash>{shown}; });
  EXPECT_EQ(held(), std::set<Hash>{shown});
  server_.send(sm::CloseDialog{"m:d"});
  pump_until([&] { return held().empty() && app_->screens.empty(); });
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(app_->pictures.bytes(), 0u);
  EXPECT_FALSE(ui.textures().describe(drawn->texture).has_value());

  server_.send(sm::ShowDialog{"m:d", testing::framed(shown), true});
  pump_until([&] { return held() == std::set<Hash>{shown}; });
  const auto again = app_->dialog_art(ui)["m:d"].get(shown);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->width, 64u);
  EXPECT_EQ(decoders_.state->images, 3);
}

// A hostile server replacing its picture table as fast as it can, each time with as many
// fresh pictures as a table holds: decodes of let-go pictures are skipped or, ending late,
// dropped, and only the last table's pictures stay.
TEST_F(ContentFlood, AFloodOfFullPictureTablesOfFreshPicturesKeepsOnlyTheLastOne) {
  constexpr int kTables = 6;
  constexpr std::size_t kPerTable = orrvik_core::proto::kMaxPictures;
  std::vector<std::vector<Hash>> tables(kTables);
  for (int t = 0; t < kTables; ++t) {
    for (std::size_t i = 0; i < kPerTable; ++i) {
      tables[t].push_back(cached(small_png(static_cast<std::uint32_t>(t * kPerTable + i))));
    }
  }
  for (const auto& table : tables) server_.send(picture_table(table));
  const std::set<Hash> last(tables.back().begin(), tables.back().end());
  pump_until([&] { return held() == last; });
  std::this_thread::sleep_for(50ms);  // a late event of a let-go picture would come now
  ASSERT_TRUE(app_->pump_network());
  EXPECT_EQ(held(), last);
  EXPECT_EQ(app_->pictures.bytes(), kPerTable * 64 * 64 * 4);
  EXPECT_EQ(app_->pictures.refused(), 0u);
  report("6 picture tables of 512 fresh 64 x 64 pictures, sent at once");
}

}  // namespace content_flood_test
}  // namespace client::app
