/*
 * Exercises the session's side of the interface: dialogs and the events they send back, icons made
 * from models, and mod fonts and themes handed to the toolkit. Each test makes its own Interface,
 * which keeps the far ends of an in-process connection, so network events can be fed in and
 * commands read out with no server. Dialog events wait in raised_events until flush_dialog_events
 * moves them to the command channel. Icon tests fill block_models and icon_art and then call
 * model_icons, which builds whatever has both its model and its skin. Font tests install the
 * client's own fonts first, offer files, and then call install_mod_fonts.
 */
#include "client/app/interface.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/app/app.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/looks/fonts.h"
#include "client/looks/icon_bake.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "tests/client/support/recording_renderer.h"
#include "tests/client/support/tiny_font.h"

namespace client::app {
namespace {

using orrvik_core::proto::DialogEvent;
namespace tree = orrvik_core::ui::tree;

// A session over an in-process connection whose commands the test reads, with its own
// interface toolkit.
struct Interface {
  Interface() {
    // The link has three parts, and each is moved out on its own: the test keeps the event sender
    // and the command receiver, the app takes the connection.
    auto link = net::Connection::in_process();
    events =
        std::make_unique<orrvik_server::runtime::ThreadSender<net::Event>>(std::move(link.events));
    commands = std::make_unique<orrvik_server::runtime::ThreadReceiver<net::Command>>(
        std::move(link.commands));
    Seams seams;
    // The factory answers with an error instead of a VM, since nothing here runs HUD scripts.
    seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
      return std::unexpected("none in these tests");
    };
    app.emplace(App::with_seams({}, std::move(link.connection),
                                std::make_unique<::client::test::RecordingRenderer>(),
                                input::Bindings{}, std::move(seams)));
  }

  // The dialog events the session sent so far, as (form, event).
  std::vector<net::Command::DialogEvent> sent() {
    std::vector<net::Command::DialogEvent> out;
    while (auto command = commands->try_recv()) {
      if (auto* event = std::get_if<net::Command::DialogEvent>(&command->value)) {
        out.push_back(std::move(*event));
      }
    }
    return out;
  }

  std::unique_ptr<orrvik_server::runtime::ThreadSender<net::Event>> events;
  // Held by pointer so that a test can reset it, which looks to the session as if the network side
  // had gone.
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<net::Command>> commands;
  // Optional because the app can be built only in the constructor's body, once the link has been
  // made.
  std::optional<App> app;
  gui::Toolkit ui;
};

DialogEvent closed() {
  return DialogEvent{DialogEvent::Closed{}};
}

DialogEvent pressed(std::string widget) {
  return DialogEvent{DialogEvent::Pressed{.widget = std::move(widget)}};
}

// Builds the smallest tree that shows the given pictures: a root container at node 0 and one image
// node for each hash behind it.
dialog::Screen showing(std::vector<tree::PictureHash> pictures = {}, bool compact = false) {
  dialog::Screen screen{.tree = {}, .compact = compact};
  tree::Node root;
  root.widget.value = tree::Widget::Container{};
  screen.tree.nodes.push_back(root);
  for (const auto& hash : pictures) {
    tree::Node image;
    image.widget.value = tree::Widget::Image{.hash = hash};
    screen.tree.nodes.push_back(std::move(image));
  }
  // Children are a range of nodes, first index and count: two pictures give {1, 2}, nodes 1 and 2,
  // and no pictures give the empty range {1, 0}.
  screen.tree.nodes[0].children = {1, static_cast<std::uint32_t>(pictures.size())};
  return screen;
}

// ---- Dialogs ----

TEST(Dialogs, ShowingAndUpdatingAreOneOperationAndACloseRemoves) {
  Interface s;
  App& app = *s.app;
  app.adopt_dialog("shop", showing({}, false));  // an update for a form not open opens it
  ASSERT_TRUE(app.screens.contains("shop"));
  // The second call replaces the whole screen, flag and tree: two nodes now, the root and one
  // image.
  app.adopt_dialog("shop", showing({{7}}, true));
  ASSERT_EQ(app.screens.size(), 1u);
  EXPECT_TRUE(app.screens.at("shop").compact);
  EXPECT_EQ(app.screens.at("shop").tree.nodes.size(), 2u);

  app.adopt_dialog("never-open", std::nullopt);  // ignored
  EXPECT_EQ(app.screens.size(), 1u);
  app.adopt_dialog("shop", std::nullopt);
  EXPECT_TRUE(app.screens.empty());
}

// Closing from the client is a request: it raises a Closed event for the top dialog and leaves the
// screen in place. With nothing open it returns false and raises nothing.
TEST(Dialogs, TheTopDialogIsTheNameSortingLastWhateverTheOpeningOrder) {
  Interface s;
  App& app = *s.app;
  EXPECT_FALSE(app.close_top_dialog());
  EXPECT_TRUE(app.raised_events.empty());

  // "b" opens first and "a" last, so a rule that went by opening order would pick "a" and fail
  // here.
  app.adopt_dialog("b", showing());
  app.adopt_dialog("a", showing());
  EXPECT_TRUE(app.close_top_dialog());
  EXPECT_TRUE(app.close_top_dialog());  // it stays open until the server closes it
  EXPECT_EQ(app.screens.size(), 2u);
  EXPECT_EQ(app.raised_events, (std::vector<dialog::Raised>{{"b", closed()}, {"b", closed()}}));

  app.flush_dialog_events();
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].form, "b");
  EXPECT_EQ(sent[0].event, closed());
  EXPECT_TRUE(app.raised_events.empty());
}

// Whether an event is still wanted is decided at the flush, not when it is raised. Presses for a
// dialog that has gone by then are dropped, but a Closed event is still sent.
TEST(Dialogs, EventsOfADialogTheServerClosedAreDroppedButItsClose) {
  Interface s;
  App& app = *s.app;
  app.adopt_dialog("chest", showing());
  app.adopt_dialog("menu", showing());
  app.raise_dialog_events({{"chest", pressed("take")}, {"menu", pressed("ok")}});
  app.close_top_dialog();  // "menu"
  app.raise_dialog_events({{"chest", closed()}});
  // The server closes both before the flush.
  app.adopt_dialog("chest", std::nullopt);
  app.adopt_dialog("menu", std::nullopt);
  app.flush_dialog_events();

  // Of the four events raised, the two presses are gone and the two closes remain in the order
  // they were raised: "menu" before "chest".
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].form, "menu");
  EXPECT_EQ(sent[0].event, closed());
  EXPECT_EQ(sent[1].form, "chest");
  EXPECT_EQ(sent[1].event, closed());
}

TEST(Dialogs, AtMost256EventsWaitAndTheRestOfTheBatchIsLost) {
  Interface s;
  App& app = *s.app;
  app.adopt_dialog("grid", showing());
  std::vector<dialog::Raised> batch;
  // Events 0 to 299 are offered. The first 256 are kept, 0 to 255, and the last 44 are lost, so
  // what the server sees is an unbroken beginning and not a mix.
  for (int i = 0; i < 300; ++i) batch.push_back({"grid", pressed(std::to_string(i))});
  app.raise_dialog_events(std::move(batch));
  ASSERT_EQ(app.raised_events.size(), 256u);
  EXPECT_EQ(app.raised_events.back().event, pressed("255"));
  // Full: even a close is dropped now.
  EXPECT_TRUE(app.close_top_dialog());
  EXPECT_EQ(app.raised_events.size(), 256u);

  app.flush_dialog_events();
  const auto sent = s.sent();
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(sent.front().event, pressed("0"));
  EXPECT_EQ(sent.back().event, pressed("255"));
}

// The bound holds for each flush: emptying the list makes room again, so every one of the three
// frames sends 256 and no leftovers carry over to the next.
TEST(Dialogs, TenThousandEventsInOneFrameStayBounded) {
  Interface s;
  App& app = *s.app;
  app.adopt_dialog("spam", showing());
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<dialog::Raised> batch(10'000, dialog::Raised{"spam", pressed("x")});
    app.raise_dialog_events(std::move(batch));
    EXPECT_EQ(app.raised_events.size(), 256u);
    app.flush_dialog_events();
    EXPECT_EQ(s.sent().size(), 256u);
  }
}

TEST(Dialogs, FlushingAfterTheConnectionWentSendsNothingAndEmptiesTheList) {
  Interface s;
  App& app = *s.app;
  app.adopt_dialog("x", showing());
  app.raise_dialog_events({{"x", pressed("a")}});
  s.commands.reset();  // the network task has gone
  // The sends have no receiver any more. The list must be emptied all the same, or events would
  // pile up until it was full.
  app.flush_dialog_events();
  EXPECT_TRUE(app.raised_events.empty());
}

TEST(Dialogs, OnlyDialogsShowingAnArrivedPictureGetArt) {
  Interface s;
  App& app = *s.app;
  // The hashes differ in their first byte, and their other bytes are zero.
  const pictures::Hash here{1}, missing{2};
  app.pictures.insert(here, texture::Image::solid(4, 2, {1, 2, 3, 255}));
  app.adopt_dialog("waiting", showing({missing}));
  // One picture that has not arrived and one that has, named twice: the art must hold a single
  // entry for it and leave the other out.
  app.adopt_dialog("shown", showing({missing, here, here}));
  app.adopt_dialog("plain", showing());

  // "waiting" has nothing to draw yet and "plain" names no picture, so neither appears in the
  // result.
  auto art = app.dialog_art(s.ui);
  ASSERT_EQ(art.size(), 1u);
  const auto drawable = art.at("shown").get(here);
  ASSERT_TRUE(drawable.has_value());
  EXPECT_EQ(drawable->width, 4u);
  EXPECT_EQ(drawable->height, 2u);
  EXPECT_EQ(art.at("shown").entries.size(), 1u);
  // The texture is made once, on first use.
  auto again = app.dialog_art(s.ui);
  EXPECT_EQ(again.at("shown").get(here)->texture, drawable->texture);
  // The texture is named after the whole hash in hex: 01 for its first byte and 62 zeros for the
  // other 31.
  EXPECT_EQ(s.ui.textures().named("mod-picture-01" + std::string(62, '0')).size(), 1u);

  app.pictures.insert(missing, texture::Image::solid(1, 1, {0, 0, 0, 255}));
  // Now "waiting" has a picture to show and joins "shown"; "plain" still has no entry.
  EXPECT_EQ(app.dialog_art(s.ui).size(), 2u);
}

/// A root container over `children`.
dialog::Screen holding(std::vector<tree::Node> children) {
  dialog::Screen screen = showing();
  // showing() leaves the root with an empty range, so the range is set here to cover the children
  // about to be appended from node 1 on.
  screen.tree.nodes[0].children = {1, static_cast<std::uint32_t>(children.size())};
  for (tree::Node& child : children) screen.tree.nodes.push_back(std::move(child));
  return screen;
}

// The decltype names the type of the widget's value member, so any kind of widget can be passed
// without spelling that type out.
tree::Node widget(decltype(tree::Widget{}.value) value) {
  tree::Node n;
  n.widget.value = std::move(value);
  return n;
}

// The limits count all open dialogs together, so dialogs that are fine one by one can still be
// refused. Each round fills a total exactly, goes one over it with a new dialog and then with an
// update, and last frees room by closing one.
TEST(Dialogs, AllOpenDialogsTogetherStayWithinTheOpenLimitsAndTheOneThatWouldPassIsRefused) {
  // Each case: a dialog that fills 1/`fit` of one total, and the refusal of the one after.
  struct Case {
    const char* total;
    dialog::Screen full;
    std::size_t fit;
    dialog::Screen one_more;
    const char* refusal;
  };
  const auto grid = [](std::uint16_t count) {
    return widget(
        tree::Widget::ItemGrid{.view = "chest", .columns = 8, .first = 0, .count = count});
  };
  const auto label = [](std::size_t bytes) {
    return widget(tree::Widget::Label{std::string(bytes, 'a')});
  };
  // Slots: 8 * 1024 = 8192, and one more makes 8193. Widgets: the root counts too, so 4 * (1 +
  // 4095) = 16384, and a bare root makes 16385. Text: 4 * 65536 = 262144 bytes, and one letter
  // more makes 262145.
  const std::vector<Case> cases{
      {"slots", holding({grid(1024)}), 8, holding({grid(1)}),
       "dialog `d8`: open dialogs would hold 8193 item slots, over the limit of 8192"},
      {"widgets", holding(std::vector<tree::Node>(4095, widget(tree::Widget::Spacer{}))), 4,
       showing(), "dialog `d4`: open dialogs would hold 16385 widgets, over the limit of 16384"},
      {"text", holding({label(65536)}), 4, holding({label(1)}),
       "dialog `d4`: open dialogs would hold 262145 bytes of text, over the limit of 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    // The capture starts before the session so that the refusal is in it when the text is looked
    // for.
    orrvik_core::log::Capture log;
    Interface s;
    App& app = *s.app;
    // Filling a total exactly must be accepted: a dialog is refused for passing the limit, not for
    // reaching it.
    for (std::size_t d = 0; d < c.fit; ++d) app.adopt_dialog("d" + std::to_string(d), c.full);
    ASSERT_EQ(app.screens.size(), c.fit);
    app.adopt_dialog("d" + std::to_string(c.fit), c.one_more);
    EXPECT_EQ(app.screens.size(), c.fit);
    EXPECT_TRUE(log.contains(c.refusal)) << ::testing::PrintToString(log.lines());
    // An update that would pass the total is refused too and leaves the dialog as it was.
    dialog::Screen grown = c.full;
    // The added node lands right behind the last child, so raising the root's count by one is
    // enough to take it in. In the widgets case it is an empty container, which adds one widget.
    grown.tree.nodes.push_back(c.one_more.tree.nodes.back());
    grown.tree.nodes[0].children.count += 1;
    app.adopt_dialog("d0", grown);
    EXPECT_EQ(app.screens.at("d0").tree, c.full.tree);
    // Closing one makes room again.
    app.adopt_dialog("d1", std::nullopt);
    // The same dialog that was refused above now fits, since closing "d1" gave back a whole share
    // of the total.
    app.adopt_dialog("d" + std::to_string(c.fit), c.one_more);
    EXPECT_EQ(app.screens.size(), c.fit);
    EXPECT_TRUE(app.screens.contains("d" + std::to_string(c.fit)));
  }
}

// Text is repaired when a dialog is adopted, in every text field tried here, so the stored tree
// already holds valid UTF-8. How many U+FFFD come out depends on the bytes: a sequence cut short
// gives one, while bytes that cannot begin a sequence give one each.
TEST(Dialogs, IllFormedTextIsMadeValidOnceWhenTheDialogArrives) {
  Interface s;
  App& app = *s.app;
  tree::Node text = widget(tree::Widget::Label{"ok\xFFno"});
  text.name = "\xC3";
  // E2 82 is the beginning of a three-byte character without its last byte: the two bytes together
  // become one replacement.
  text.tooltip = "tip\xE2\x82";
  // The literal is split because f is a hex digit: written in one piece, the escape would run on
  // into the word.
  text.style.font =
      "\x80"
      "font";
  // F0 9F is a cut four-byte character and gives one replacement. C0 can begin no valid character
  // and AF is a lone continuation byte, so that pair gives two.
  dialog::Screen screen = holding(
      {text, widget(tree::Widget::Dropdown{{"a", "\xF0\x9F"}, 0}),
       widget(tree::Widget::TextInput{"\xC0\xAF", "hint"}),
       widget(tree::Widget::ItemGrid{.view = "v\xFE", .columns = 1, .first = 0, .count = 1})});
  app.adopt_dialog("m:f", screen);
  const tree::Tree& kept = app.screens.at("m:f").tree;
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  // Node 0 is the root, so the widgets follow from 1 in the order given: label, dropdown, text
  // input, grid.
  EXPECT_EQ(std::get<tree::Widget::Label>(kept.nodes[1].widget.value).text, "ok" + bad + "no");
  EXPECT_EQ(kept.nodes[1].name, bad);
  EXPECT_EQ(kept.nodes[1].tooltip, "tip" + bad);
  EXPECT_EQ(kept.nodes[1].style.font, bad + "font");
  EXPECT_EQ(std::get<tree::Widget::Dropdown>(kept.nodes[2].widget.value).options,
            (std::vector<std::string>{"a", bad}));
  EXPECT_EQ(std::get<tree::Widget::TextInput>(kept.nodes[3].widget.value).initial, bad + bad);
  EXPECT_EQ(std::get<tree::Widget::ItemGrid>(kept.nodes[4].widget.value).view, "v" + bad);
  // What is valid stays as it came.
  EXPECT_EQ(std::get<tree::Widget::TextInput>(kept.nodes[3].widget.value).placeholder, "hint");
}

// ---- Model icons ----

// A unit cube, counter-clockwise outside.
orrvik_core::model::Model cube() {
  orrvik_core::model::Model model;
  const std::array<std::array<float, 3>, 8> corners{
      {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}};
  for (const auto& corner : corners) {
    model.vertices.push_back(orrvik_core::model::Vertex{.position = corner});
  }
  // Two triangles a face, twelve in all. The winding decides which faces count as turned to the
  // viewer: 0, 2, 1 on the z = 0 side has its normal along -z, out of the cube. Turning a triangle
  // round would change the 18 indices the icon tests expect.
  model.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                   3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
  return model;
}

// One colour all over, so a sampled point gives the same colour wherever the texture coordinates
// fall.
texture::Image skin() {
  return texture::Image::solid(2, 2, {200, 100, 50, 255});
}

// An icon needs both the model and its skin. A missing skin is an ordinary wait, so the material
// is left out without a log line, and the first call after the skin has come adds it.
TEST(ModelIcons, AModelWhoseTextureHasNotArrivedGetsNoIconUntilItDoes) {
  orrvik_core::log::Capture log;
  Interface s;
  App& app = *s.app;
  app.block_models.models = {{5, "chair"}};
  app.icon_art.models.emplace("chair", std::make_shared<const orrvik_core::model::Model>(cube()));
  // Making the session may log lines of its own, so the check compares counts instead of asking
  // for an empty log.
  const std::size_t lines = log.lines().size();
  EXPECT_TRUE(app.model_icons(s.ui)->empty());
  EXPECT_EQ(log.lines().size(), lines);  // nothing logged

  app.icon_art.skins.emplace("chair", std::make_shared<const texture::Image>(skin()));
  auto icons = app.model_icons(s.ui);
  ASSERT_TRUE(icons->contains(5));
  const icons::ModelIcon& icon = *icons->at(5);
  // Three faces of a cube face the viewer: six triangles, in the unit square.
  EXPECT_EQ(icon.indices.size(), 18u);
  for (const auto& vertex : icon.vertices) {
    // The small margin allows for rounding when the corners are projected and scaled.
    EXPECT_GE(vertex.position[0], -1e-5f);
    EXPECT_LE(vertex.position[0], 1 + 1e-5f);
    EXPECT_GE(vertex.position[1], -1e-5f);
    EXPECT_LE(vertex.position[1], 1 + 1e-5f);
  }
  EXPECT_EQ(icon.texture, app.icon_art.skin_textures.at("chair")->id());
}

TEST(ModelIcons, TheMaterialsOfOneModelShareItsOneIconAndTexture) {
  Interface s;
  App& app = *s.app;
  // A thousand materials drawn with one model: one icon, built once.
  for (std::uint16_t material = 1; material <= 1000; ++material) {
    app.block_models.models.emplace(material, "lamp");
  }
  app.icon_art.models.emplace("lamp", std::make_shared<const orrvik_core::model::Model>(cube()));
  app.icon_art.skins.emplace("lamp", std::make_shared<const texture::Image>(skin()));
  const std::size_t before = s.ui.textures().size();
  auto icons = app.model_icons(s.ui);
  ASSERT_EQ(icons->size(), 1000u);
  EXPECT_EQ(s.ui.textures().size(), before + 1);
  EXPECT_EQ(app.icon_art.by_model.size(), 1u);
  // A plain pointer to the cached icon, kept to compare identity: equal contents in a second copy
  // would not pass.
  const icons::ModelIcon* shared = app.icon_art.by_model.at("lamp").get();
  for (const auto& [material, icon] : *icons) ASSERT_EQ(icon.get(), shared) << material;
  const auto named = s.ui.textures().named("model-icon:lamp");
  ASSERT_EQ(named.size(), 1u);
  const auto texture = s.ui.textures().describe(named[0]);
  EXPECT_EQ(texture->options, (gui::TextureOptions{.magnify = gui::Filter::Nearest,
                                                   .minify = gui::Filter::Nearest,
                                                   .edges = gui::Edges::Clamp,
                                                   .mipmaps = false}));
  EXPECT_EQ(shared->texture, named[0]);

  // A new material table keeps the built icon: the materials are only looked up again.
  app.icon_art.icons = std::make_shared<const IconMap>();
  app.block_models.models = {{7, "lamp"}};
  EXPECT_EQ(app.model_icons(s.ui)->at(7).get(), shared);
}

// Model ids naming one texture file hold one decoded image: the interface gets one upload
// of it, kept while any of them still holds it.
TEST(ModelIcons, ModelsSharingOneDecodedSkinShareOneUpload) {
  Interface s;
  App& app = *s.app;
  // All 64 ids get this one pointer, while each has a model of its own: what they share is the
  // image alone.
  const auto image = std::make_shared<const texture::Image>(skin());
  for (std::uint16_t material = 1; material <= 64; ++material) {
    const std::string id = fmt::format("m{}", material);
    app.block_models.models.emplace(material, id);
    app.icon_art.models.emplace(id, std::make_shared<const orrvik_core::model::Model>(cube()));
    app.icon_art.skins.emplace(id, image);
  }
  const std::size_t before = s.ui.textures().size();
  ASSERT_EQ(app.model_icons(s.ui)->size(), 64u);
  EXPECT_EQ(s.ui.textures().size(), before + 1);
  const auto upload = app.icon_art.skin_textures.at("m1")->id();
  for (const auto& [id, handle] : app.icon_art.skin_textures) EXPECT_EQ(handle->id(), upload);
  // Each id holds a handle to the one upload, and the texture goes when the last handle does: 63
  // handles left keep it, none left free it.
  app.icon_art.skin_textures.erase("m1");  // one id letting go keeps it for the others
  EXPECT_EQ(s.ui.textures().size(), before + 1);
  app.icon_art.skin_textures.clear();
  EXPECT_EQ(s.ui.textures().size(), before);
}

// `triangles` copies of one upward triangle (all facing the viewer), corner uvs spread
// over the skin.
orrvik_core::model::Model detailed(std::size_t triangles) {
  orrvik_core::model::Model model;
  for (const auto& corner : std::array<std::array<float, 3>, 3>{
           {{-1.5f, 0, -1.5f}, {-1.5f, 0, 1.5f}, {1.5f, 0, -1.5f}}}) {
    model.vertices.push_back(orrvik_core::model::Vertex{.position = corner});
  }
  // The indices repeat the same three corners, so the triangle count grows as wanted while the
  // model keeps three vertices.
  for (std::size_t t = 0; t < triangles; ++t) model.indices.insert(model.indices.end(), {0, 1, 2});
  return model;
}

// The limit is tested from both sides: "bush" has exactly the most triangles a mesh may have and
// stays a mesh, "tree" has one more and becomes a picture on a quad.
TEST(ModelIcons, AModelTooDetailedToPaintAsAMeshIsBakedIntoAPicture) {
  Interface s;
  App& app = *s.app;
  app.block_models.models = {{3, "tree"}, {4, "tree"}, {5, "bush"}};
  app.icon_art.models.emplace("tree", std::make_shared<const orrvik_core::model::Model>(
                                          detailed(icons::kMostMeshTriangles + 1)));
  app.icon_art.skins.emplace("tree", std::make_shared<const texture::Image>(skin()));
  app.icon_art.models.emplace("bush", std::make_shared<const orrvik_core::model::Model>(
                                          detailed(icons::kMostMeshTriangles)));
  app.icon_art.skins.emplace("bush", std::make_shared<const texture::Image>(skin()));
  auto icons = app.model_icons(s.ui);
  // The bush is at the most a mesh may have: painted as its triangles.
  EXPECT_EQ(icons->at(5)->indices.size(), icons::kMostMeshTriangles * 3);
  // The tree is one quad over the unit square showing its picture.
  const auto named = s.ui.textures().named("model-icon:tree");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(*icons->at(3), icons::picture_icon(named[0]));
  // Comparing the shared pointers shows that materials 3 and 4 hold one icon, not two equal ones.
  EXPECT_EQ(icons->at(3), icons->at(4));
  const auto picture = s.ui.textures().describe(named[0]);
  EXPECT_EQ(picture->width, icons::kBakedIconPixels);
  EXPECT_EQ(picture->height, icons::kBakedIconPixels);
  EXPECT_FALSE(app.icon_art.skin_textures.contains("tree"));  // the skin itself is not needed
  // The picture is the triangle in the skin's colour: it lies between 0.5 and 0.75 down.
  bool drawn = false;
  s.ui.textures().with(named[0], [&](const gui::Texture& t) {
    // Row 40, column 32, at four bytes a pixel. In a picture 64 pixels high, row 40 is 0.625 of
    // the way down, inside the triangle. Offsets 0, 1 and 3 are red, green and alpha.
    const std::size_t at = (40 * t.width + 32) * 4;
    drawn = t.pixels[at] == 200 && t.pixels[at + 1] == 100 && t.pixels[at + 3] == 255;
  });
  EXPECT_TRUE(drawn);

  // A new model under the same id drops the picture and bakes its own.
  app.forget_model_icons("tree");
  EXPECT_TRUE(s.ui.textures().named("model-icon:tree").empty());
  EXPECT_FALSE(app.icon_art.icons->contains(3));
  app.icon_art.models.insert_or_assign("tree",
                                       std::make_shared<const orrvik_core::model::Model>(cube()));
  // The cube is far below the mesh limit, so the same id goes from a baked picture to a plain mesh
  // of 6 * 3 indices.
  EXPECT_EQ(app.model_icons(s.ui)->at(3)->indices.size(), 18u);
}

// Building is spread over frames by triangle count, so many detailed models arriving at once do
// not hold up a single frame. What was built stays, and later frames add the rest.
TEST(ModelIcons, OneFrameBuildsAboutOneDetailedModelsWorthOfIconsAndTheRestFollow) {
  Interface s;
  App& app = *s.app;
  // Three models of 40,000 triangles: the first two fill one frame's share (65,536).
  for (std::uint16_t m = 0; m < 3; ++m) {
    const std::string id = "m" + std::to_string(m);
    app.icon_art.models.emplace(
        id, std::make_shared<const orrvik_core::model::Model>(detailed(40'000)));
    app.icon_art.skins.emplace(id, std::make_shared<const texture::Image>(skin()));
    for (std::uint16_t k = 0; k < 100; ++k) {
      // Each model gets a hundred materials of its own: 0 to 99, 100 to 199 and 200 to 299. The
      // map sizes below therefore tell how many models are done.
      app.block_models.models.emplace(static_cast<std::uint16_t>(m * 100 + k), id);
    }
  }
  s.ui.begin_frame(640, 480, 1.0f / 60);
  auto first = app.model_icons(s.ui);
  // After the first model 40,000 triangles are spent, less than the share, so the second is still
  // begun. That makes 80,000, over the share, and the third has to wait.
  EXPECT_EQ(app.icon_art.by_model.size(), 2u);
  EXPECT_EQ(first->size(), 200u);  // the third model's materials paint as blocks meanwhile
  // The dialogs ask in the same frame as the HUD: nothing more is built.
  EXPECT_EQ(app.model_icons(s.ui).get(), first.get());
  (void)s.ui.end_frame();
  // A new toolkit frame brings a new share. Without begin_frame the next call would count as the
  // same frame and build nothing.
  s.ui.begin_frame(640, 480, 1.0f / 60);
  auto second = app.model_icons(s.ui);
  EXPECT_EQ(app.icon_art.by_model.size(), 3u);
  EXPECT_EQ(second->size(), 300u);
  EXPECT_EQ(app.model_icons(s.ui).get(), second.get());
  (void)s.ui.end_frame();
}

// A 2 by 2 image needs 2 * 2 * 4 = 16 bytes and this one has 3. It must be turned down before any
// upload, and on each call again, not just the first.
TEST(ModelIcons, ATextureOfTheWrongByteCountNeverGivesAnIcon) {
  Interface s;
  App& app = *s.app;
  app.block_models.models = {{4, "bad"}};
  app.icon_art.models.emplace("bad", std::make_shared<const orrvik_core::model::Model>(cube()));
  app.icon_art.skins.emplace("bad", std::make_shared<const texture::Image>(texture::Image{
                                        .width = 2, .height = 2, .pixels = {1, 2, 3}}));
  EXPECT_TRUE(app.model_icons(s.ui)->empty());
  EXPECT_TRUE(app.model_icons(s.ui)->empty());
  EXPECT_TRUE(app.icon_art.skin_textures.empty());
  // The refusal does not stick to the id: once a proper skin takes the place of the bad one, the
  // next call builds the icon with no need to forget anything first.
  app.icon_art.skins.insert_or_assign("bad", std::make_shared<const texture::Image>(skin()));
  EXPECT_TRUE(app.model_icons(s.ui)->contains(4));
}

// Painters keep a reference to the map while they draw, so a change makes a new map and swaps it
// in. The old one stays as it was for as long as somebody holds it.
TEST(ModelIcons, TheMapIsReplacedNeverChangedUnderAHolder) {
  Interface s;
  App& app = *s.app;
  app.block_models.models = {{1, "a"}, {2, "b"}};
  app.icon_art.models.emplace("a", std::make_shared<const orrvik_core::model::Model>(cube()));
  app.icon_art.skins.emplace("a", std::make_shared<const texture::Image>(skin()));
  auto painter = app.model_icons(s.ui);  // the HUD painter's reference
  // "b" has neither model nor skin yet, so its material is missing from the map and the block has
  // no model icon so far.
  ASSERT_EQ(painter->size(), 1u);
  EXPECT_EQ(app.model_icons(s.ui).get(), painter.get());  // complete: the same map

  app.icon_art.models.emplace("b", std::make_shared<const orrvik_core::model::Model>(cube()));
  app.icon_art.skins.emplace("b", std::make_shared<const texture::Image>(skin()));
  auto grown = app.model_icons(s.ui);
  EXPECT_NE(grown.get(), painter.get());
  EXPECT_EQ(grown->size(), 2u);
  EXPECT_EQ(painter->size(), 1u);  // the old map as it was

  // The current map loses material 1, but the copy held in `grown` keeps it.
  app.forget_model_icons("a");
  EXPECT_FALSE(app.icon_art.icons->contains(1));
  EXPECT_TRUE(grown->contains(1));
}

// Swapping the map has a cost for those who compare it, so forgetting must leave the same object
// in place when there is no icon to take out.
TEST(ModelIcons, ForgettingAModelWithoutIconsKeepsTheSameMap) {
  Interface s;
  App& app = *s.app;
  app.block_models.models = {{1, "a"}, {2, "b"}};
  app.icon_art.models.emplace("a", std::make_shared<const orrvik_core::model::Model>(cube()));
  app.icon_art.skins.emplace("a", std::make_shared<const texture::Image>(skin()));
  app.model_icons(s.ui);
  // Kept as an address, because the question is whether the map is the same object, not whether
  // its contents are equal.
  const auto* before = app.icon_art.icons.get();
  app.forget_model_icons("nobody");  // no material uses it
  app.forget_model_icons("b");       // its material has no icon yet
  app.forget_model_icons("A");       // compared as bytes
  EXPECT_EQ(app.icon_art.icons.get(), before);
  // Forgetting leaves the texture: the next call rebuilds from it.
  app.forget_model_icons("a");
  EXPECT_NE(app.icon_art.icons.get(), before);
  const auto texture = app.icon_art.skin_textures.at("a")->id();
  EXPECT_TRUE(app.model_icons(s.ui)->contains(1));
  EXPECT_EQ(app.icon_art.skin_textures.at("a")->id(), texture);
}

TEST(ModelIcons, AnAtlasAdoptionRebuildsEveryIconFromTheTexturesStillHeld) {
  Interface s;
  App& app = *s.app;
  app.block_models.models = {{1, "a"}};
  app.icon_art.models.emplace("a", std::make_shared<const orrvik_core::model::Model>(cube()));
  app.icon_art.skins.emplace("a", std::make_shared<const texture::Image>(skin()));
  app.model_icons(s.ui);
  const std::size_t textures = s.ui.textures().size();
  // What an adoption does to the icons (the material table itself is another test's).
  app.icon_art.icons = std::make_shared<const IconMap>();
  EXPECT_TRUE(app.model_icons(s.ui)->contains(1));
  // The icon was built again without a second upload: the count of textures is the one from before
  // the map was emptied.
  EXPECT_EQ(s.ui.textures().size(), textures);
}

TEST(ModelIcons, DroppingASkinTextureEntryFreesItsInterfaceTexture) {
  Interface s;
  App& app = *s.app;
  app.block_models.models = {{1, "a"}};
  app.icon_art.models.emplace("a", std::make_shared<const orrvik_core::model::Model>(cube()));
  app.icon_art.skins.emplace("a", std::make_shared<const texture::Image>(skin()));
  app.model_icons(s.ui);
  ASSERT_EQ(s.ui.textures().named("model-icon:a").size(), 1u);
  // This handle is the last one on the texture, so erasing the entry frees it at once, with no
  // frame in between.
  app.icon_art.skin_textures.erase("a");  // what a new model texture does
  EXPECT_TRUE(s.ui.textures().named("model-icon:a").empty());
}

// ---- Fonts and theme ----

TEST(ModFonts, NothingWaitingDoesNothing) {
  Interface s;
  install_fonts(s.ui);
  const auto families = s.ui.fonts().families.size();
  install_mod_fonts(*s.app, s.ui);
  EXPECT_EQ(s.ui.fonts().families.size(), families);
  EXPECT_TRUE(s.app->notices.empty());
}

// Fonts waiting together go to the toolkit as one batch, and one bad file spoils it for the
// others. Each font in it gets a notice, in the order offered and not sorted: "zeta" comes before
// "alpha".
TEST(ModFonts, EachFontOfABatchThatFailsIsNamedInItsOwnNotice) {
  orrvik_core::log::Capture log;
  Interface s;
  install_fonts(s.ui);
  App& app = *s.app;
  tiny_font::Spec symbol;
  symbol.encoding = 0;  // passes the font test, but the toolkit finds no Unicode map
  ASSERT_TRUE(app.fonts.offer("zeta", tiny_font::build(symbol)));
  // The same bytes as "good" further down, which installs well on its own: here they fail just for
  // being in one batch with "zeta".
  ASSERT_TRUE(app.fonts.offer("alpha", tiny_font::build()));
  install_mod_fonts(app, s.ui);
  EXPECT_EQ(app.notices,
            (std::vector<std::string>{
                "font `zeta` could not be loaded and its text will draw in the client's own",
                "font `alpha` could not be loaded and its text will draw in the client's own"}));
  EXPECT_TRUE(log.contains("font `zeta` could not be loaded"));
  // A batch that failed is not kept waiting, or every later call would fail on it again.
  EXPECT_FALSE(app.fonts.has_pending());

  app.notices.clear();
  ASSERT_TRUE(app.fonts.offer("good", tiny_font::build()));
  install_mod_fonts(app, s.ui);
  EXPECT_TRUE(app.notices.empty());
  EXPECT_TRUE(s.ui.fonts().families.contains("mod-font-good"));
  // The new family stands by itself: a mod's font must not slip into the family that the client's
  // own text uses.
  EXPECT_EQ(s.ui.fonts().families.at("proportional"), std::vector<std::string>{"orrvik-fallback"});
}

// A good font of its own bytes for each `n`.
std::vector<std::uint8_t> font_file(int n) {
  tiny_font::Spec spec;
  // The changed extent makes the bytes of each file different, and with them the file's identity;
  // the cast is needed because the field is 16 bits wide.
  spec.extent = static_cast<std::int16_t>(600 + n);
  return tiny_font::build(spec);
}

// Fonts are counted by file and not by name. Any number of fresh names for a known file costs the
// toolkit nothing, while new files are accepted up to a fixed most and refused after it.
TEST(ModFonts, FontTablesOfFreshNamesInstallEachFileOnceAndRefuseNewFilesPastTheMost) {
  Interface s;
  install_fonts(s.ui);
  App& app = *s.app;
  // One table: eight names, t<number>-0 to t<number>-7, all carrying the same file. They come in
  // as network events, so pump_network has to take them up before the fonts are installed.
  const auto table = [&](int number, int file) {
    for (int k = 0; k < 8; ++k) {
      s.events->send(net::Event{net::Event::FontReady{.font_id = fmt::format("t{}-{}", number, k),
                                                      .bytes = font_file(file)}});
    }
    ASSERT_TRUE(app.pump_network());
    s.ui.begin_frame(640, 480, 1.0f / 60);
    install_mod_fonts(app, s.ui);
    (void)s.ui.end_frame();
  };
  // Thirty tables of eight fresh names, all for one of two files.
  for (int number = 0; number < 30; ++number) table(number, number % 2);
  // 30 tables * 8 names = 240 names for two files. The toolkit therefore holds two mod families
  // beside two of the client's, and two font files beside one.
  EXPECT_EQ(app.fonts.installed().size(), 240u);
  EXPECT_EQ(app.fonts.families().size(), 2u);
  EXPECT_EQ(s.ui.fonts().families.size(), 4u);
  EXPECT_EQ(s.ui.fonts().data.size(), 3u);
  EXPECT_TRUE(app.notices.empty());

  // New files: up to the most, then each table is refused before the toolkit sees it.
  const std::size_t room = fonts::kMostFontFiles - 2;
  for (int file = 2; file < static_cast<int>(fonts::kMostFontFiles); ++file)
    table(100 + file, file);
  EXPECT_EQ(s.ui.fonts().families.size(), fonts::kMostFontFiles + 2);
  // A copy, not a reference: the comparison after the next table would otherwise look at the same
  // object twice.
  const auto definitions = s.ui.fonts().families;
  // File 50 has to be one not yet installed, which holds as long as kMostFontFiles is no more than
  // 50.
  table(200, 50);
  EXPECT_EQ(s.ui.fonts().families, definitions);
  EXPECT_EQ(app.fonts.refused().size(), 8u);
  ASSERT_FALSE(app.notices.empty());
  // Names are handled in the order sent, so the last notice is for the eighth name, t200-7.
  EXPECT_EQ(app.notices.back(),
            "font `t200-7` is not a font this client can read; its text will draw in the "
            "client's own");
  EXPECT_EQ(app.fonts.installed().size(), 240u + 8 * room);
}

TEST(Theme, TheDefaultThemeLeavesTheStyleAndHasNoArt) {
  Interface s;
  // Both the style and the text styles are copied before the theme is worn, so the comparison is
  // with the values from before.
  const ImGuiStyle before = s.ui.style();
  const gui::TextStyles text = s.ui.look(gui::Visuals::Dark).text;
  const theme::ThemeArt art = s.app->wear_theme(s.ui);
  EXPECT_EQ(art, theme::ThemeArt{});
  for (int i = 0; i < ImGuiCol_COUNT; ++i) {
    // Red and alpha stand for the whole colour here; green and blue are not compared.
    EXPECT_EQ(s.ui.style().Colors[i].x, before.Colors[i].x) << i;
    EXPECT_EQ(s.ui.style().Colors[i].w, before.Colors[i].w) << i;
  }
  EXPECT_EQ(s.ui.look(gui::Visuals::Dark).text, text);
}

TEST(Theme, ColoursFontsAndArtReachTheInterface) {
  Interface s;
  install_fonts(s.ui);
  App& app = *s.app;
  ASSERT_TRUE(app.fonts.offer("serif", tiny_font::build()));
  install_mod_fonts(app, s.ui);
  s.ui.begin_frame(100, 100, 0.016f);  // the font is bound from the next pass on
  s.ui.end_frame();
  const pictures::Hash button{3}, sheet{4};
  app.pictures.insert(button, texture::Image::solid(30, 30, {9, 9, 9, 255}));
  app.theme.mod_id = "looks";
  app.theme.text = IM_COL32(255, 0, 0, 255);
  app.theme.background = IM_COL32(0, 0, 255, 128);
  // "serif" is installed, so body text moves to its family. The heading font named next is not, so
  // headings must stay with the client's "proportional" instead of naming a family the toolkit
  // lacks.
  app.theme.text_font = "serif";
  app.theme.font = "not-installed";
  app.theme.button_art = button;
  app.theme.sheet_art = sheet;  // its picture has not arrived

  const theme::ThemeArt art = app.wear_theme(s.ui);
  const ImVec4 text = s.ui.style().Colors[ImGuiCol_Text];
  EXPECT_EQ(text.x, 1.0f);
  EXPECT_EQ(text.y, 0.0f);
  // The toolkit keeps colours as floats from 0 to 1, so an alpha of 128 arrives as 128 / 255,
  // about 0.502.
  EXPECT_EQ(s.ui.style().Colors[ImGuiCol_WindowBg].w, 128 / 255.0f);
  const gui::TextStyles& styles = s.ui.look(gui::Visuals::Dark).text;
  EXPECT_EQ(styles.at(gui::TextStyle::Body).family, "mod-font-serif");
  EXPECT_EQ(styles.at(gui::TextStyle::Heading).family, "proportional");
  ASSERT_TRUE(art.button.has_value());
  EXPECT_EQ(art.button->width, 30u);
  // Art whose picture is still on its way is left empty, and the button's art beside it is there
  // regardless.
  EXPECT_FALSE(art.sheet.has_value());
}

}  // namespace
}  // namespace client::app
