// The session task against a scripted server over real QUIC: the handshake, the ways a
// connection ends, the content requests and slices that decide the join, the join
// deadline on an injected clock, commands, the leave, and the connection handle's stop.
#include "client/net/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "client/dialog/dialog.h"
#include "client/net/connection.h"
#include "core/base/frame.h"
#include "core/modload/content.h"
#include "core/proto/validate.h"
#include "tests/client/net/scripted_server.h"
#include "tests/client/support/counting_new.h"
#include "tests/client/support/resident.h"
#include "tests/core/support/temp_dir.h"
#include "tests/server/support/threads.h"

namespace client::net {
namespace {

using namespace std::chrono_literals;
namespace sm = orrvik_core::proto::server_message;
namespace cm = orrvik_core::proto::client_message;
using orrvik_core::content::hash_bytes;
using orrvik_core::proto::MaterialDef;
using orrvik_server::runtime::RecvError;
using testing::framed;

std::vector<std::uint8_t> squeeze(std::span<const std::uint8_t> raw) {
  return orrvik_core::persist::compress_frame(raw).value();
}

MaterialDef block_material(orrvik_core::MaterialId id, std::optional<Hash> texture) {
  MaterialDef def;
  def.id = id;
  def.name = "m:block" + std::to_string(id);
  def.texture = texture;
  return def;
}

/// Decoders for the session's assets: images are 1 × 1 with the file's first byte as red;
/// an image decode waits while `hold` is set, until `release`. The decoders share this
/// state, so a decode abandoned by a stopped runtime may outlive the test's fixture.
struct TestDecoders {
  struct State {
    std::atomic<bool> hold = false;
    std::atomic<bool> holding = false;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::shared_ptr<const Decoders> table() const {
    auto d = std::make_shared<Decoders>();
    d->image = [state = state](std::span<const std::uint8_t> b) -> Decoded<texture::Image> {
      if (state->hold) {
        state->holding = true;
        state->released.wait();
      }
      return texture::Image{1, 1, {b.empty() ? std::uint8_t{0} : b[0], 0, 0, 255}};
    };
    d->model = [](std::span<const std::uint8_t>, const ModelLimits&) {
      return Decoded<orrvik_core::model::Model>(orrvik_core::model::Model{});
    };
    d->sound = [](std::span<const std::uint8_t>, const audio::ingest::Limits&) {
      return Decoded<audio::ingest::Decoded>(audio::ingest::Decoded{{0.0f}, 8000, 1});
    };
    return d;
  }
};

/// What a flood may add to the resident set. The client as a whole stays under 1 GiB; a
/// sanitizer's quarantine holds freed buffers for a while besides.
#if ORRVIK_ALLOC_COUNTING
constexpr std::uint64_t kFloodGrowthKib = 512 * 1024;
#else
constexpr std::uint64_t kFloodGrowthKib = 1024 * 1024;
#endif

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(std::chrono::milliseconds idle = std::chrono::seconds(3)) : server_(idle) {}
  ~SessionTest() override {
    decoders_.state->release.set_value();
    if (connection_) std::move(*connection_).shutdown();
  }

  void open() {
    std::array<std::uint8_t, 32> seed{1, 2, 3};
    auto opened = Connection::open_with(
        server_.at(), orrvik_core::identity::Identity::from_seed(seed), "tester", cache_,
        std::nullopt, {}, SessionSeams{decoders_.table(), clock_});
    ASSERT_TRUE(opened) << opened.error().message();
    connection_.emplace(std::move(*opened));
    auto connected = take<Event::Connected>();
    EXPECT_EQ(connected.fingerprint, trust::to_hex(server_.fingerprint()));
    EXPECT_FALSE(connected.newly_pinned);
  }
  /// Opens and answers the handshake.
  void open_authenticated() {
    open();
    auto hello = server_.authenticate();
    EXPECT_EQ(hello.protocol, 90u);
    EXPECT_EQ(hello.display_name, "tester");
  }

  /// The next event, waiting for it.
  Event next() {
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      auto event = connection_->poll();
      if (event) return std::move(*event);
      if (event.error() == RecvError::Closed) throw std::runtime_error("the channel closed");
      std::this_thread::sleep_for(1ms);
    }
    throw std::runtime_error("no event came");
  }
  /// The next event, which must be an `E`.
  template <class E>
  E take() {
    Event event = next();
    E* one = std::get_if<E>(&event.value);
    if (one == nullptr) {
      const auto* warning = std::get_if<Event::Warning>(&event.value);
      const auto* closed = std::get_if<Event::Closed>(&event.value);
      throw std::runtime_error("event " + std::to_string(event.value.index()) + " came instead" +
                               (warning ? ": " + warning->text : "") +
                               (closed ? ": closed: " + closed->text : ""));
    }
    return std::move(*one);
  }
  std::string warning() { return take<Event::Warning>().text; }
  /// The next `n` events, in any order of kinds.
  std::vector<Event> take_n(std::size_t n) {
    std::vector<Event> out;
    while (out.size() < n) out.push_back(next());
    return out;
  }
  template <class E>
  static std::size_t count(const std::vector<Event>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
      return std::holds_alternative<E>(e.value);
    }));
  }
  /// Expects `Closed` with `text` and then the end of the channel.
  void expect_closed(const std::string& text) {
    EXPECT_EQ(take<Event::Closed>().text, text);
    EXPECT_TRUE(orrvik_server::testing::eventually(
        [&] { return connection_->poll().error() == RecvError::Closed; }));
  }

  Hash cached(std::vector<std::uint8_t> bytes) {
    const Hash hash = hash_bytes(bytes);
    EXPECT_TRUE(cache_.put(hash, bytes));
    return hash;
  }
  /// Sends `raw` as slices of `piece` bytes, in order.
  void send_slices(const Hash& hash, const std::vector<std::uint8_t>& raw, std::size_t piece) {
    for (std::size_t at = 0; at < raw.size(); at += piece) {
      const auto part = std::span(raw).subspan(at, std::min(piece, raw.size() - at));
      server_.send(sm::ContentSlice{hash, at, raw.size(), squeeze(part)});
    }
  }

  orrvik_core::testing::TempDir dir_;
  cache::ContentCache cache_ = cache::ContentCache::open(dir_.path() / "content").value();
  testing::ScriptedServer server_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestDecoders decoders_;
  std::optional<Connection> connection_;
};

TEST_F(SessionTest, AVersionMismatchEndsTheSessionWithOneClosedAndNothingWrittenBack) {
  open();
  server_.next_as<cm::Hello>();
  server_.send(sm::Disconnect{{orrvik_core::proto::DisconnectReason::VersionMismatch{90, 89}}});
  expect_closed(
      "this server speaks protocol v90 and this client speaks v89. One of you needs updating.");
  EXPECT_FALSE(server_.read());                       // the stream ends without another message
  connection_->send(Command::Chat{"after the end"});  // dropped, does not block
}

/// A clock that breaks when read: a fault inside the session task.
class BrokenClock final : public JoinClock {
 public:
  Clock::time_point now() const override { throw std::runtime_error("the clock broke"); }
  std::optional<Clock::time_point> wake_at(Clock::time_point) const override { return {}; }
  void watch(orrvik_server::runtime::Wake*) override {}
};

TEST_F(SessionTest, AFaultInsideTheTaskEndsItWithOneClosedThatSaysSo) {
  auto opened = Connection::open_with(
      server_.at(), orrvik_core::identity::Identity::from_seed(std::array<std::uint8_t, 32>{7}),
      "tester", cache_, std::nullopt, {},
      SessionSeams{decoders_.table(), std::make_shared<BrokenClock>()});
  ASSERT_TRUE(opened);
  connection_.emplace(std::move(*opened));
  take<Event::Connected>();
  expect_closed("the connection failed: the clock broke");
}

TEST_F(SessionTest, TheWaysAStreamEndsGiveTheirSentence) {
  const std::string too_long(orrvik_core::proto::kMaxChat + 1, 'x');
  const orrvik_core::proto::ServerMessage invalid{sm::Chat{std::nullopt, too_long}};
  const struct {
    std::string name;
    std::function<void(testing::ScriptedServer&)> act;
    std::string closed;
  } cases[] = {
      {"zero-length frame",
       [](auto& s) {
         s.send_raw({0, 0, 0, 0});
       },
       "connection lost: peer declared an empty message"},
      {"clean end between frames", [](auto& s) { s.finish(); }, "the server closed the connection"},
      {"end inside a frame",
       [](auto& s) {
         s.send_raw({0, 0, 0, 9, 1});
         s.finish();
       },
       "the server closed the connection"},
      {"largest declared length",
       [](auto& s) {
         s.send_raw({0xff, 0xff, 0xff, 0xff});
       },
       "connection lost: peer declared a 4294967295-byte message, over the 1048576-byte limit"},
      {"invalid before the challenge", [&](auto& s) { s.send(invalid); },
       "the server sent a message that failed validation: " +
           orrvik_core::proto::validate_server_message(invalid).error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server;
    auto opened = Connection::open_with(
        server.at(), orrvik_core::identity::Identity::from_seed(std::array<std::uint8_t, 32>{9}),
        "tester", cache_, std::nullopt, {}, SessionSeams{decoders_.table(), clock_});
    ASSERT_TRUE(opened);
    connection_.emplace(std::move(*opened));
    take<Event::Connected>();
    server.next_as<cm::Hello>();
    c.act(server);
    expect_closed(c.closed);
    std::move(*connection_).shutdown();
    connection_.reset();
  }
}

TEST_F(SessionTest, CachedTexturesJoinRightAfterTheMaterialTableBeforeLaterTables) {
  const Hash stone = cached({'s', 't', 'o', 'n', 'e'});
  open_authenticated();
  server_.send(sm::MaterialTable{{block_material(1, stone), block_material(2, std::nullopt)}});
  server_.send(sm::ToolTable{});
  server_.next_as<cm::JoinWorld>();  // no content request before it
  auto atlas = take<Event::AtlasReady>();
  EXPECT_EQ(atlas.materials.size(), 2u);
  ASSERT_EQ(atlas.textures.size(), 1u);
  EXPECT_EQ(atlas.textures.at(1).pixels[0], 's');
  take<Event::Tools>();
}

TEST_F(SessionTest, AnEmptyMaterialTableJoinsAtOnce) {
  open_authenticated();
  server_.send(sm::MaterialTable{});
  server_.next_as<cm::JoinWorld>();
  EXPECT_TRUE(take<Event::AtlasReady>().materials.empty());
}

TEST_F(SessionTest, SlicesInOrderCompleteTheTextureAndTheJoinFollows) {
  std::vector<std::uint8_t> raw(3000, 'g');
  const Hash grass = hash_bytes(raw);
  open_authenticated();
  server_.send(sm::MaterialTable{{block_material(4, grass)}});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes, std::vector<Hash>{grass});
  send_slices(grass, raw, 1000);
  server_.next_as<cm::JoinWorld>();
  auto atlas = take<Event::AtlasReady>();
  EXPECT_EQ(atlas.textures.at(4).pixels[0], 'g');
  EXPECT_TRUE(cache_.get(grass));  // stored for the next visit
}

TEST_F(SessionTest, ASliceOutOfOrderDiscardsTheTextureAndItsLateFirstSliceIsUnasked) {
  std::vector<std::uint8_t> raw(2000, 'd');
  const Hash dirt = hash_bytes(raw);
  open_authenticated();
  server_.send(sm::MaterialTable{{block_material(4, dirt)}});
  server_.next_as<cm::ContentRequest>();
  server_.send(sm::ContentSlice{dirt, 1000, 2000, squeeze(std::span(raw).subspan(1000))});
  EXPECT_EQ(warning(),
            "the server sent content slices out of order (offset 1000 with 0 bytes held); that "
            "asset was discarded.");
  // The refusal settled the only awaited texture: the join does not wait for the deadline.
  server_.next_as<cm::JoinWorld>();
  EXPECT_TRUE(take<Event::AtlasReady>().textures.empty());
  server_.send(sm::ContentSlice{dirt, 0, 2000, squeeze(std::span(raw).first(1000))});
  EXPECT_EQ(warning(), "the server sent content this client did not ask for; it was discarded.");
}

TEST_F(SessionTest, AnOversizedTotalAndABombAreRefusedAndSettleTheirTextures) {
  const Hash big{1}, bomb{2};
  open_authenticated();
  server_.send(sm::MaterialTable{{block_material(1, big), block_material(2, bomb)}});
  server_.next_as<cm::ContentRequest>();
  server_.send(sm::ContentSlice{big, 0, 16'777'217, squeeze(std::vector<std::uint8_t>(10, 1))});
  EXPECT_EQ(warning(),
            "the server offered a 16777217-byte asset, over the 16777216-byte limit; it was "
            "refused before anything was allocated for it.");
  server_.send(
      sm::ContentSlice{bomb, 0, 4000, squeeze(std::vector<std::uint8_t>(std::size_t{1} << 20, 0))});
  EXPECT_EQ(warning(),
            "the server sent a content slice that would not decompress: the slice expands past "
            "the asset's declared size");
  server_.next_as<cm::JoinWorld>();
  EXPECT_TRUE(take<Event::AtlasReady>().textures.empty());
}

TEST_F(SessionTest, FifteenHundredMissingTexturesAreAskedForInTwoRequestsInOrder) {
  std::vector<MaterialDef> materials;
  std::set<Hash> hashes;
  for (std::uint16_t i = 0; i < 1500; ++i) {
    Hash hash{};
    hash[0] = static_cast<std::uint8_t>(i >> 8);
    hash[1] = static_cast<std::uint8_t>(i);
    hash[31] = 1;
    hashes.insert(hash);
    materials.push_back(block_material(i, hash));
  }
  materials.push_back(block_material(1500, *hashes.begin()));  // named twice, asked for once
  open_authenticated();
  server_.send(sm::MaterialTable{materials});
  auto first = server_.next_as<cm::ContentRequest>().hashes;
  auto second = server_.next_as<cm::ContentRequest>().hashes;
  EXPECT_EQ(first.size(), 1024u);
  EXPECT_EQ(second.size(), 476u);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, std::vector<Hash>(hashes.begin(), hashes.end()));
}

TEST_F(SessionTest, ATextureNamedTwiceIsAwaitedOnceAndOneCompletionJoins) {
  std::vector<std::uint8_t> raw(100, 'w');
  const Hash wood = hash_bytes(raw);
  open_authenticated();
  server_.send(sm::MaterialTable{{block_material(1, wood), block_material(2, wood)}});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes, std::vector<Hash>{wood});
  send_slices(wood, raw, 100);
  server_.next_as<cm::JoinWorld>();
  EXPECT_EQ(take<Event::AtlasReady>().textures.size(), 2u);
}

TEST_F(SessionTest, ASoundCompletingFirstDoesNotSettleAMissingTexture) {
  std::vector<std::uint8_t> texture(100, 't'), sound(200, 'a');
  const Hash t = hash_bytes(texture), s = hash_bytes(sound);
  open_authenticated();
  server_.send(sm::MaterialTable{{block_material(1, t)}});
  server_.next_as<cm::ContentRequest>();
  server_.send(sm::SoundTable{{{"m:ding", "m", s, 1.0f, 0.0f}}});
  server_.next_as<cm::ContentRequest>();
  take<Event::Sounds>();
  send_slices(s, sound, 200);
  EXPECT_EQ(take<Event::SoundReady>().hash, s);
  send_slices(t, texture, 100);
  server_.next_as<cm::JoinWorld>();  // only after the texture
  EXPECT_EQ(take<Event::AtlasReady>().textures.at(1).pixels[0], 't');
}

TEST_F(SessionTest, ALoneMaterialTableJoinsAtTheDeadlineWithTheCountStillAwaited) {
  open_authenticated();
  server_.send(sm::MaterialTable{{block_material(1, Hash{5}), block_material(2, Hash{6})}});
  server_.next_as<cm::ContentRequest>();
  clock_->advance(19s);
  server_.send(sm::TimeOfDay{0.5f});
  take<Event::TimeOfDay>();  // no warning before the deadline
  clock_->advance(1s);
  EXPECT_EQ(warning(),
            "2 of this server's textures did not arrive in time; those blocks will draw as "
            "missing-texture placeholders.");
  server_.next_as<cm::JoinWorld>();
  EXPECT_TRUE(take<Event::AtlasReady>().textures.empty());
}

TEST_F(SessionTest, WithoutAMaterialTableTheDeadlineNeverAsksToJoin) {
  open_authenticated();
  clock_->advance(60s);
  server_.send(sm::TimeOfDay{0.25f});
  take<Event::TimeOfDay>();
  connection_->send(Command::Leave{});
  server_.next_as<cm::Disconnect>();  // not JoinWorld
}

TEST_F(SessionTest, ImpairingTheLinkDropsMessagesAndADigWithoutTargetCancels) {
  open_authenticated();
  connection_->send(Command::Impair{{0, 1, 100}});
  connection_->send(Command::Chat{"lost"});
  connection_->send(Command::Impair{{0, 1, 0}});
  connection_->send(Command::Dig{std::nullopt});
  server_.next_as<cm::CancelDig>();  // the chat never came
}

TEST_F(SessionTest, LeavingSaysGoodbyeClosesWithByeAndEndsWithYouLeft) {
  open_authenticated();
  connection_->send(Command::Leave{});
  server_.next_as<cm::Disconnect>();
  const auto closed = server_.closed();
  const auto* app = closed.get<quic::connection_error::ApplicationClosed>();
  ASSERT_NE(app, nullptr) << closed.message();
  EXPECT_EQ(app->reason, "bye");
  expect_closed("you left");
}

TEST_F(SessionTest, ShutdownSaysGoodbyeBeforeTheRuntimeStops) {
  // Shutting down right after the leave used to stop the runtime first: the server kept the
  // player until its idle timeout.
  open_authenticated();
  std::move(*connection_).shutdown();
  connection_.reset();
  server_.next_as<cm::Disconnect>();
  const auto closed = server_.closed();
  const auto* app = closed.get<quic::connection_error::ApplicationClosed>();
  ASSERT_NE(app, nullptr) << closed.message();
  EXPECT_EQ(app->reason, "bye");
}

TEST_F(SessionTest, ShutdownReturnsWhileTheSessionWaitsOnAFullStreamAndItsReaderOnAFullChannel) {
  // The way a close can find the session on a loaded machine: the session task waits in a
  // write that the server does not take, so it never reaches the leave, and the reader
  // waits for room in its full channel. The stop then destroys both tasks where they wait.
  open_authenticated();
  const std::string line(60'000, 'a');
  // Over the stream's window and the send buffer together: the server reads none of it.
  for (int i = 0; i < 110; ++i) connection_->send(Command::Chat{line});
  // More than the reader's channel holds, while the session is stuck and takes none.
  for (int i = 0; i < 400; ++i) server_.send(sm::TimeOfDay{0.5f});
  // Returning at all is the point (the test's time limit catches a hang); the bound on how
  // long it takes is the decoder case's.
  std::move(*connection_).shutdown();
  connection_.reset();
  EXPECT_EQ(orrvik_server::testing::threads_named("orrvik-client-n"), 0u);
  // The session was still in its write: what reached the server ends without a goodbye.
  for (auto message = server_.read(); message; message = server_.read()) {
    EXPECT_FALSE(std::holds_alternative<cm::Disconnect>(message->value));
  }
}

TEST_F(SessionTest, ADialogShowsAtOnceAndItsPicturesComeCachedOrFetched) {
  const Hash near = cached({'n'});
  const std::vector<std::uint8_t> far_bytes{'f', 'a', 'r'};
  const Hash far = hash_bytes(far_bytes);
  open_authenticated();
  server_.send(sm::ShowDialog{"m:first", framed(near), true});
  auto events = take_n(2);  // the dialog, and its cached picture from the pool
  EXPECT_EQ(count<Event::DialogShown>(events), 1u);
  ASSERT_EQ(count<Event::PictureReady>(events), 1u);

  server_.send(sm::UpdateDialog{"m:first", framed(far), false});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes, std::vector<Hash>{far});
  // The update no longer shows the first picture, which nothing else names.
  EXPECT_EQ(take<Event::PicturesGone>().hashes, std::vector<Hash>{near});
  auto shown = take<Event::DialogShown>();  // shown before its picture arrives
  EXPECT_EQ(shown.form, "m:first");
  EXPECT_EQ(shown.compact, 0);
  send_slices(far, far_bytes, 3);
  EXPECT_EQ(take<Event::PictureReady>().hash, far);
}

// The current picture table and every open dialog name pictures: one is let go when the
// last of them stops naming it, and named again it is decoded again.
TEST_F(SessionTest, APictureIsLetGoWhenNothingNamesItAndDecodedAgainWhenNamedAgain) {
  const Hash a = cached({'a'}), b = cached({'b'}), c = cached({'c'});
  open_authenticated();
  server_.send(sm::PictureTable{{{"m:a", "m", a}, {"m:b", "m", b}, {"m:a2", "m", a}}});
  EXPECT_EQ(count<Event::PictureReady>(take_n(2)), 2u);
  server_.send(sm::ShowDialog{"m:d", framed(b), true});
  take<Event::DialogShown>();  // its picture was decoded already
  server_.send(sm::PictureTable{{{"m:c", "m", c}}});
  EXPECT_EQ(take<Event::PicturesGone>().hashes, std::vector<Hash>{a});  // the dialog shows b
  EXPECT_EQ(take<Event::PictureReady>().hash, c);
  server_.send(sm::CloseDialog{"m:d"});
  EXPECT_EQ(take<Event::PicturesGone>().hashes, std::vector<Hash>{b});
  EXPECT_EQ(take<Event::DialogClosed>().form, "m:d");
  server_.send(sm::CloseDialog{"m:d"});  // not open: nothing to let go
  take<Event::DialogClosed>();
  server_.send(sm::PictureTable{{{"m:a", "m", a}, {"m:c", "m", c}}});
  EXPECT_EQ(take<Event::PictureReady>().hash, a);  // c stayed named: not decoded again
  server_.send(sm::TimeOfDay{0.5f});
  take<Event::TimeOfDay>();
}

// A server opening dialogs without end: past the open limit, which the in-world session
// keeps too, a new dialog's pictures are neither fetched nor decoded; once one closes, a
// new one's are.
TEST_F(SessionTest, PastTheOpenDialogLimitANewDialogsPicturesAreNotFetched) {
  open_authenticated();
  for (std::size_t i = 0; i < dialog::kMaxOpenDialogs; ++i) {
    server_.send(
        sm::ShowDialog{"m:d" + std::to_string(i), framed(cached({'d', std::uint8_t(i)})), true});
  }
  auto events = take_n(2 * dialog::kMaxOpenDialogs);
  EXPECT_EQ(count<Event::PictureReady>(events), dialog::kMaxOpenDialogs);
  const std::vector<std::uint8_t> late_bytes{'l', 'a', 't', 'e'};
  const Hash late = hash_bytes(late_bytes);
  server_.send(sm::ShowDialog{"m:over", framed(late), true});
  take<Event::DialogShown>();  // the in-world session does not open it either
  connection_->send(Command::Chat{"next"});
  EXPECT_EQ(server_.next_as<cm::Chat>().text, "next");  // and no request before it
  server_.send(sm::CloseDialog{"m:d0"});
  take<Event::PicturesGone>();
  take<Event::DialogClosed>();
  server_.send(sm::UpdateDialog{"m:over", framed(late), true});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes, std::vector<Hash>{late});
  take<Event::DialogShown>();
  send_slices(late, late_bytes, 4);
  EXPECT_EQ(take<Event::PictureReady>().hash, late);
}

TEST_F(SessionTest, ACompletedAssetIsOfferedToEveryKeptDefinitionThatNamesIt) {
  const std::vector<std::uint8_t> font{'f', 'o', 'n', 't'}, script{'r', 'e', 't', 'u', 'r', 'n'},
      model{'g', 'l', 'b'}, skin{'s', 'k', 'i', 'n'}, picture{'p', 'i', 'c'};
  const Hash f = hash_bytes(font), s = hash_bytes(script), m = hash_bytes(model),
             t = hash_bytes(skin), p = hash_bytes(picture);
  open_authenticated();
  server_.send(sm::FontTable{{{"m:serif", "m", f}}});
  server_.next_as<cm::ContentRequest>();
  server_.send(sm::HudScriptTable{{{"m", s, 40}, {"n", std::nullopt, 90}}});
  server_.next_as<cm::ContentRequest>();
  EXPECT_EQ(take<Event::HudReserve>().reserve, 90);
  server_.send(sm::ModelTable{{{"m:cow", "m", m, 2.0f, t}}});
  EXPECT_EQ(take<Event::Models>().ids, std::vector<std::string>{"m:cow"});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes.size(), 2u);
  server_.send(sm::PictureTable{{{"m:icon", "m", p}}});
  server_.next_as<cm::ContentRequest>();
  server_.send(sm::PictureTable{{{"m:icon", "m", p}}});  // kept once
  server_.next_as<cm::ContentRequest>();

  send_slices(f, font, 100);
  send_slices(s, script, 100);
  send_slices(m, model, 100);
  send_slices(t, skin, 100);
  send_slices(p, picture, 100);
  auto events = take_n(5);
  EXPECT_EQ(count<Event::FontReady>(events), 1u);
  EXPECT_EQ(count<Event::HudScriptReady>(events), 1u);
  EXPECT_EQ(count<Event::ModelReady>(events), 1u);
  EXPECT_EQ(count<Event::ModelTextureReady>(events), 1u);
  EXPECT_EQ(count<Event::PictureReady>(events), 1u);
  server_.send(sm::TimeOfDay{0.75f});
  take<Event::TimeOfDay>();  // and no second picture before it
}

TEST_F(SessionTest, ShutdownReturnsWhileADecoderSleepsAndLeavesNoNetworkThread) {
  const Hash picture = cached({'p'});
  decoders_.state->hold = true;
  open_authenticated();
  server_.send(sm::PictureTable{{{"m:pic", "m", picture}}});
  ASSERT_TRUE(orrvik_server::testing::eventually([&] { return decoders_.state->holding.load(); }));
  const auto begun = std::chrono::steady_clock::now();
  std::move(*connection_).shutdown();
  connection_.reset();
  // Bounded by the goodbye's wait and the runtime's stop limit, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kLeaveLimit + kRuntimeStopLimit + 1s);
  EXPECT_EQ(orrvik_server::testing::threads_named("orrvik-client-n"), 0u);
  decoders_.state->release.set_value();
  decoders_.state = std::make_shared<TestDecoders::State>();  // the fixture releases this one
  EXPECT_TRUE(orrvik_server::testing::eventually(
      [] { return orrvik_server::testing::threads_named("abandoned-job") == 0; }));
}

// The flood cases keep the client's network thread decompressing and hashing for seconds
// under the sanitizers on a loaded machine, long enough for a short idle timeout to end the
// connection; none of them waits on that timeout.
class SessionFloodTest : public SessionTest {
 protected:
  SessionFloodTest() : SessionTest(std::chrono::seconds(30)) {}
};

// A hostile server's asset flood: assets of 16 MiB completed one after another, then 64
// single slices of a few hundred bytes that each expand to 16 MiB and never complete. The
// completed ones used to stay held for the session and the partial ones until they
// completed (1 GiB and more); now completed bytes are dropped once offered and the
// partial ones are refused past the bound, naming the table that asked for them.
TEST_F(SessionFloodTest, AnAssetFloodStaysWithinItsBoundAndALaterTextureStillArrives) {
  constexpr std::size_t kBig = std::size_t{16} << 20;
  constexpr std::size_t kComplete = 4, kPartial = 64;
  std::vector<orrvik_core::proto::AssetDef> pictures;
  std::vector<Hash> complete;
  std::vector<std::vector<std::uint8_t>> complete_slices;
  {
    std::vector<std::uint8_t> content(kBig, 0);
    for (std::size_t i = 0; i < kComplete; ++i) {
      content.back() = static_cast<std::uint8_t>(i + 1);
      complete.push_back(hash_bytes(content));
      complete_slices.push_back(squeeze(content));
    }
  }
  const std::vector<std::uint8_t> expanding = squeeze(std::vector<std::uint8_t>(kBig - 1, 0));
  ASSERT_LT(expanding.size(), 2000u);
  std::vector<Hash> partial;
  for (std::size_t i = 0; i < kPartial; ++i) partial.push_back(Hash{0xee, std::uint8_t(i)});
  for (const Hash& hash : complete) pictures.push_back({"m:pic", "m", hash});
  for (const Hash& hash : partial) pictures.push_back({"m:pic", "m", hash});

  open_authenticated();
  server_.send(sm::PictureTable{pictures});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes.size(), kComplete + kPartial);
  const bool measured = testing::reset_peak();
  const std::uint64_t before = testing::current_kib();
  for (std::size_t i = 0; i < kComplete; ++i) {
    server_.send(sm::ContentSlice{complete[i], 0, kBig, complete_slices[i]});
  }
  EXPECT_EQ(count<Event::PictureReady>(take_n(kComplete)), kComplete);
  for (const Hash& hash : partial) server_.send(sm::ContentSlice{hash, 0, kBig, expanding});
  // Seven buffers of 16 MiB fit the 128 MiB bound; each later one is refused.
  const std::string refused =
      "an asset of the server's picture table was refused: the assets this client holds in "
      "transit would pass 134217728 bytes.";
  for (std::size_t i = 7; i < kPartial; ++i) EXPECT_EQ(warning(), refused);
  const std::uint64_t peak = testing::peak_kib();
  if (measured) {
    EXPECT_LT(peak - before, kFloodGrowthKib) << "peak " << peak << " KiB, before " << before;
  }
  std::cout << "asset flood: resident set grew by " << (peak - before) / 1024 << " MiB\n";

  // The session goes on: a texture asked for later arrives and the join follows.
  std::vector<std::uint8_t> raw(3000, 'g');
  const Hash grass = hash_bytes(raw);
  server_.send(sm::MaterialTable{{block_material(4, grass)}});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes, std::vector<Hash>{grass});
  send_slices(grass, raw, 1000);
  server_.next_as<cm::JoinWorld>();
  EXPECT_EQ(take<Event::AtlasReady>().textures.at(4).pixels[0], 'g');
}

// A dialog flood: 400 shows and updates of dialogs framed by one cached 4 MB picture while
// the decoder is busy. Each used to queue a decode with its own copy of the file (1.7 GB);
// now the picture is decoded once and the queued job holds no copy.
TEST_F(SessionFloodTest, ADialogFloodDecodesItsPictureOnceAndALaterPictureStillArrives) {
  std::vector<std::uint8_t> big(4'000'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + i / 977);
  const Hash picture = cached(big);
  big = {};
  decoders_.state->hold = true;
  open_authenticated();
  const bool measured = testing::reset_peak();
  const std::uint64_t before = testing::current_kib();
  for (int i = 0; i < 400; ++i) {
    const std::string form = "m:flood" + std::to_string(i % 8);
    if (i % 2 == 0) {
      server_.send(sm::ShowDialog{form, framed(picture), true});
    } else {
      server_.send(sm::UpdateDialog{form, framed(picture), false});
    }
  }
  EXPECT_EQ(count<Event::DialogShown>(take_n(400)), 400u);
  const std::uint64_t peak = testing::peak_kib();
  if (measured) {
    EXPECT_LT(peak - before, kFloodGrowthKib / 4) << "peak " << peak << " KiB, before " << before;
  }
  std::cout << "dialog flood: resident set grew by " << (peak - before) / 1024 << " MiB\n";
  decoders_.state->release.set_value();
  decoders_.state = std::make_shared<TestDecoders::State>();  // the fixture releases this one
  EXPECT_EQ(take<Event::PictureReady>().hash, picture);

  // The session goes on: a dialog with a picture to fetch gets it, and the flood's picture
  // was decoded once only.
  const std::vector<std::uint8_t> late_bytes{'l', 'a', 't', 'e'};
  const Hash late = hash_bytes(late_bytes);
  server_.send(sm::ShowDialog{"m:late", framed(late), true});
  EXPECT_EQ(server_.next_as<cm::ContentRequest>().hashes, std::vector<Hash>{late});
  take<Event::DialogShown>();
  send_slices(late, late_bytes, 4);
  EXPECT_EQ(take<Event::PictureReady>().hash, late);
}

}  // namespace
}  // namespace client::net
