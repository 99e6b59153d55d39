// Offers against a real content cache: fonts and HUD scripts passed on or refused by size
// or encoding; pictures, models, model textures and sounds decoded on the runtime's pool by
// decoders that succeed, fail or throw; the block textures handed over with the materials;
// and the outbox that keeps the closing event last.
#include "client/net/offers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "client/net/connect.h"
#include "client/net/picture_names.h"
#include "client/texture/decode.h"
#include "tests/client/audio/sound_files.h"
#include "tests/net/support/runtime.h"

#include "core/modload/content.h"
#include "tests/core/support/temp_dir.h"

namespace client::net {
namespace {

using orrvik_core::content::hash_bytes;
using Hash = orrvik_core::proto::Bytes32;

// The order of the members matters: the cache lives inside `dir`, and the outbox is built from the
// sender in `channel`, so each is declared after what it needs and destroyed before it.
class OfferTest : public ::testing::Test {
 protected:
  orrvik_core::testing::TempDir dir;
  cache::ContentCache cache = cache::ContentCache::open(dir.path() / "content").value();
  std::pair<EventSender, orrvik_server::runtime::ThreadReceiver<Event>> channel =
      orrvik_server::runtime::thread_channel<Event>();
  Outbox outbox{channel.first};

  // Files are looked up by the hash of their contents, so storing the same bytes twice gives the
  // same hash. A failed write is reported, but the hash is still returned.
  Hash stored(const std::vector<std::uint8_t>& bytes) {
    const Hash hash = hash_bytes(bytes);
    EXPECT_TRUE(cache.put(hash, bytes).has_value());
    return hash;
  }
  // Does not wait: it takes what has arrived so far. That is complete for offers that answer on
  // the calling thread; for decoding jobs use `after_jobs`.
  std::vector<Event> drain() {
    std::vector<Event> out;
    while (auto e = channel.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::string only_warning() {
    auto events = drain();
    EXPECT_EQ(events.size(), 1u);
    // An `EXPECT` does not stop the function, so a wrong count returns here before `events[0]`
    // could be read from an empty list.
    if (events.size() != 1) return {};
    return std::get<Event::Warning>(events[0].value).text;
  }
};

TEST_F(OfferTest, AFontUpToTheLimitIsPassedOnAndALargerOneRefused) {
  // Exactly the limit, 2097152 bytes, which is still accepted; one byte more is refused below.
  const std::vector<std::uint8_t> fits(kMaxFontBytes, 'f');
  offer_font({"m:big", "m", stored(fits)}, cache, outbox);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Event::FontReady>(events[0].value).bytes, fits);

  offer_font({"m:huge", "m", stored(std::vector<std::uint8_t>(kMaxFontBytes + 1, 'f'))}, cache,
             outbox);
  EXPECT_EQ(only_warning(),
            "font `m:huge` is 2097153 bytes, over the 2097152 a font may be, and will not be "
            "loaded");
}

// A missing hash and a hash the cache does not hold are both passed over without a warning.
TEST_F(OfferTest, NothingHappensWithoutAHashOrCachedBytes) {
  offer_font({"m:none", "m", std::nullopt}, cache, outbox);
  offer_font({"m:absent", "m", Hash{1}}, cache, outbox);
  offer_hud_script({"m", Hash{2}, 0}, cache, outbox);
  EXPECT_TRUE(drain().empty());
}

TEST_F(OfferTest, AHudScriptMustBeSmallAndText) {
  const std::vector<std::uint8_t> lua{'r', 'e', 't', 'u', 'r', 'n'};
  offer_hud_script({"m", stored(lua), 10}, cache, outbox);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& ready = std::get<Event::HudScriptReady>(events[0].value);
  EXPECT_EQ(ready.mod_id, "m");
  EXPECT_EQ(ready.script, "return");

  // Spaces are valid text, so the size is the one reason left to refuse this script.
  offer_hud_script({"big", stored(std::vector<std::uint8_t>(kMaxHudScriptBytes + 1, ' ')), 0},
                   cache, outbox);
  EXPECT_EQ(only_warning(),
            "`big`'s HUD script is 65537 bytes, over the 65536 a client will              run; "
            "it is disabled");

  // Starts as plain text, but 0xff cannot occur in UTF-8. The script is short, so the size check
  // does not get in first.
  offer_hud_script({"bin", stored({'o', 'k', 0xff, 0xfe}), 0}, cache, outbox);
  EXPECT_EQ(only_warning(), "`bin`'s HUD script is not text and is disabled");
}

/// Decoders driven by the first byte of the file: 'o' decodes, 'f' fails, 't' throws,
/// 'w' waits for `release` first and then decodes.
struct ScriptedDecoders {
  // The promise is destroyed at once, which makes its future ready with an error. `wait` does not
  // throw that error but simply returns, so 'w' behaves like 'o' until a test puts a future of its
  // own here.
  std::shared_future<void> release = std::promise<void>().get_future().share();
  std::atomic<int> started = 0;   // jobs that reached their decoder
  std::atomic<int> finished = 0;  // jobs that returned
  // The limits last passed to the sound and model decoders, kept for the tests to check. They are
  // written on a pool thread, so read them after `finished` shows that the job is done.
  audio::ingest::Limits sound_limits{};
  ModelLimits model_limits{};

  // Shared by all three decoders; `value` is what a successful decode returns. The first byte
  // selects the outcome, and an empty file counts as 'o'.
  template <class T>
  Decoded<T> by_first_byte(std::span<const std::uint8_t> bytes, T value) {
    // Counted in a destructor so that failing and throwing decoders are counted too. This happens
    // before the caller sends its event, so a full count does not mean that the events have
    // arrived.
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{finished};
    ++started;
    switch (bytes.empty() ? 'o' : bytes[0]) {
      case 'b':
        // Only the sound result can be built from samples; for pictures and models 'b' is the same
        // as 'o'. 300,000 mono samples become 600,000 floats in stereo, or 2,400,000 bytes.
        if constexpr (std::is_same_v<T, audio::ingest::Decoded>) {
          return audio::ingest::Decoded{std::vector<float>(300'000, 0.0f), 48000, 1};
        }
        return value;
      case 'f':
        return std::unexpected(std::string("it is broken"));
      case 't':
        throw std::runtime_error("decoder bug");
      case 'w':
        release.wait();
        return value;
      default:
        return value;
    }
  }

  // The functions keep a pointer to this object, so it must outlive every job that uses the table.
  std::shared_ptr<const Decoders> table() {
    auto d = std::make_shared<Decoders>();
    // The second byte of the file becomes the red value of the single pixel, so a test can tell
    // from the picture which file it came from.
    d->image = [this](std::span<const std::uint8_t> b) {
      return by_first_byte(
          b, texture::Image{1, 1, {b.size() > 1 ? b[1] : std::uint8_t{0}, 0, 0, 255}});
    };
    d->model = [this](std::span<const std::uint8_t> b, const ModelLimits& limits) {
      model_limits = limits;
      return by_first_byte(b, orrvik_core::model::Model{});
    };
    d->sound = [this](std::span<const std::uint8_t> b, const audio::ingest::Limits& limits) {
      sound_limits = limits;
      return by_first_byte(b, audio::ingest::Decoded{{0.5f}, 48000, 1});
    };
    return d;
  }
};

class PoolOfferTest : public OfferTest {
 protected:
  // Declared before the runtime and so destroyed after it, because the jobs on the runtime's pool
  // call into this object.
  ScriptedDecoders scripted;
  orrvik_server::runtime::Runtime runtime = *start_runtime();
  // Separate from the `outbox` of the base class but feeding the same channel, so `drain` sees
  // what either one sends.
  std::shared_ptr<Outbox> shared = std::make_shared<Outbox>(channel.first);
  Decoding decoding{runtime.handle(), scripted.table(), shared, std::make_shared<DecodeQueue>()};

  // The first byte selects the outcome and the tag changes the hash, so files with different tags
  // are different assets. Equal arguments name the same file again.
  Hash file(char first, std::uint8_t tag = 0) { return stored({std::uint8_t(first), tag}); }
  /// Waits until `count` decoding jobs returned and `expected` events arrived (each is sent
  /// just after its decoder returns, which a loaded machine can delay), then takes every
  /// event, so one too many still shows.
  std::vector<Event> after_jobs(int count, std::size_t expected) {
    // `count` covers all jobs since the test began, while `expected` covers just the events not
    // yet taken. A second call after one job and two more therefore asks for 3 jobs and 2 events.
    EXPECT_TRUE(orrvik_server::testing::eventually([&] { return scripted.finished >= count; }));
    std::vector<Event> out;
    EXPECT_TRUE(orrvik_server::testing::eventually([&] {
      for (auto& e : drain()) out.push_back(std::move(e));
      return out.size() >= expected;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& e : drain()) out.push_back(std::move(e));
    return out;
  }
  // Gives a placeholder for other events instead of throwing, so a failed comparison prints what
  // went wrong.
  static std::string warning(const Event& event) {
    const auto* w = std::get_if<Event::Warning>(&event.value);
    return w == nullptr ? "(not a warning)" : w->text;
  }
};

TEST_F(PoolOfferTest, APictureIsDecodedOffTheCallerOrWarnsWithTheDecodersText) {
  const Hash good = file('o', 7);
  offer_picture(good, cache, decoding);
  auto events = after_jobs(1, 1);
  ASSERT_EQ(events.size(), 1u);
  const auto& ready = std::get<Event::PictureReady>(events[0].value);
  EXPECT_EQ(ready.hash, good);
  // 7 is the file's tag, so the pixels come from this file's own bytes.
  EXPECT_EQ(ready.image.pixels[0], 7);

  offer_picture(file('f'), cache, decoding);
  // The exception's own text, "decoder bug", does not reach the player; a fixed text takes its
  // place.
  offer_picture(file('t'), cache, decoding);
  offer_picture(Hash{9}, cache, decoding);  // not cached: nothing
  events = after_jobs(3, 2);
  ASSERT_EQ(events.size(), 2u);
  // A set, because the two jobs run on a pool and may end in either order.
  std::set<std::string> texts{warning(events[0]), warning(events[1])};
  EXPECT_EQ(texts,
            (std::set<std::string>{
                "a dialog's picture could not be decoded and will not be drawn: it is broken",
                "a dialog's picture could not be decoded and will not be drawn: the texture "
                "decoder panicked; this texture has been disabled"}));
}

TEST_F(PoolOfferTest, AModelTableDecodesEachFileOnceUnderTheModelLimitsForEveryModelNamingIt) {
  auto store = std::make_shared<ContentStore>();
  // Two files for three models: all three use `box`, and two of them use `skin`.
  const Hash box = file('o', 1), skin = file('o', 9);
  ASSERT_TRUE(offer_models({{"m:box", "m", box, 2.5f, std::nullopt},
                            {"m:crate", "m", box, 2.5f, skin},
                            {"m:tall", "m", box, 1.0f, skin}},
                           cache, decoding, store));
  // Six events: one with the ids, three models and two textures.
  auto events = after_jobs(2, 6);  // one decode of each file
  ASSERT_EQ(events.size(), 6u);
  // The ids come first, in the order of the table, so the receiver knows the names before any
  // model arrives.
  EXPECT_EQ(std::get<Event::Models>(events[0].value).ids,
            (std::vector<std::string>{"m:box", "m:crate", "m:tall"}));
  std::map<std::string, std::shared_ptr<const orrvik_core::model::Model>> models;
  std::map<std::string, std::shared_ptr<const texture::Image>> skins;
  for (auto& e : events) {
    if (auto* m = std::get_if<Event::ModelReady>(&e.value)) models[m->model_id] = m->model;
    if (auto* t = std::get_if<Event::ModelTextureReady>(&e.value)) skins[t->model_id] = t->image;
  }
  ASSERT_EQ(models.size(), 3u);
  ASSERT_EQ(skins.size(), 2u);
  // Pointers are compared here. `m:box` and `m:crate` share the scale 2.5 and so one model;
  // `m:tall` has scale 1 and needs its own, although the file is the same.
  EXPECT_EQ(models["m:box"], models["m:crate"]);  // one scaled copy for the scale they share
  EXPECT_NE(models["m:box"], models["m:tall"]);
  EXPECT_EQ(skins["m:crate"], skins["m:tall"]);
  EXPECT_EQ(skins["m:crate"]->pixels[0], 9);
  // The scripted decoder recorded these, so they are the limits the offer really passed along.
  // Changing a limit means changing it here too.
  EXPECT_EQ(scripted.model_limits.bytes, 2'097'152u);
  EXPECT_EQ(scripted.model_limits.vertices, 65'536u);
  EXPECT_EQ(scripted.model_limits.indices, 196'608u);
  EXPECT_EQ(scripted.model_limits.joints, 64u);
  EXPECT_EQ(scripted.model_limits.nodes, 1'024u);
  EXPECT_EQ(scripted.model_limits.clips, 32u);
  EXPECT_EQ(scripted.model_limits.channels, 512u);
  EXPECT_EQ(scripted.model_limits.keyframes, 4'096u);

  // The same table again decodes nothing and sends only the ids; files that fail are one
  // warning each, naming the first model that names them.
  ASSERT_TRUE(offer_models({{"m:box", "m", box, 2.5f, std::nullopt},
                            {"m:crate", "m", box, 2.5f, skin},
                            {"m:tall", "m", box, 1.0f, skin},
                            {"m:bad", "m", file('t', 2), 1.0f, file('f', 3)},
                            {"m:worse", "m", file('t', 2), 1.0f, file('f', 3)}},
                           cache, decoding, store));
  // Four jobs are the two from before plus the two broken files. `m:worse` names the same files as
  // `m:bad` and adds neither a job nor a warning, leaving three events: the ids and two warnings.
  events = after_jobs(4, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<Event::Models>(events[0].value).ids.size(), 5u);
  std::set<std::string> texts{warning(events[1]), warning(events[2])};
  EXPECT_EQ(texts,
            (std::set<std::string>{
                "`m`'s model `m:bad` would not load and nothing will be drawn for it: the model "
                "parser panicked",
                "`m`'s model `m:bad` has a texture that would not decode; it will be drawn matte "
                "white: it is broken"}));
}

TEST_F(PoolOfferTest, ASoundFileIsDecodedOnceAndItsLiveFramesServeLaterOffers) {
  // Holds the first decode open until `set_value`, so the second offer is certain to come while it
  // runs.
  std::promise<void> go;
  scripted.release = go.get_future().share();
  const Hash ding = file('w', 1);
  const std::vector<orrvik_core::proto::SoundDef> table{{"m:a", "m", ding, 1.0f, 0.0f},
                                                        {"m:b", "m", ding, 2.0f, 0.0f}};
  // The shelf ties the offers together: it knows which sounds are being decoded and which frames
  // are still in use. Every offer of this test must be given the same one.
  auto shelf = std::make_shared<audio::SoundShelf>();
  offer_sound(ding, table, cache, decoding, shelf);
  offer_sound(ding, table, cache, decoding, shelf);     // its decode still runs: not another
  offer_sound(Hash{9}, table, cache, decoding, shelf);  // no name uses it: nothing
  go.set_value();
  auto events = after_jobs(1, 1);
  ASSERT_EQ(events.size(), 1u);
  // Moved out of the list, so that `ready` is now what keeps the frames alive.
  auto ready = std::get<Event::SoundReady>(std::move(events[0].value));
  EXPECT_EQ(ready.hash, ding);
  EXPECT_EQ(ready.hertz, 48000u);
  EXPECT_EQ(*ready.frames, (std::vector<float>{0.5f, 0.5f}));  // mono on both sides
  // One sample for each of two sides at four bytes, 8 bytes in all.
  EXPECT_EQ(shelf->used(), 2 * sizeof(float));
  EXPECT_EQ(scripted.sound_limits.bytes, 4'194'304u);
  EXPECT_EQ(scripted.sound_limits.frames, 2'880'000u);
  EXPECT_EQ(scripted.sound_limits.hertz, 192'000u);
  EXPECT_EQ(scripted.sound_limits.channels, 8u);

  // While someone holds the frames, an offer hands them over at once.
  offer_sound(ding, table, cache, decoding, shelf);
  // No waiting is needed: frames that are still alive are sent from the calling thread, without a
  // job.
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Event::SoundReady>(events[0].value).frames, ready.frames);
  EXPECT_EQ(scripted.finished, 1);
  // Once nobody does, the weight is given back and the next offer decodes again.
  events.clear();
  // The event cleared above held the other reference, so this one is the last. The shelf does not
  // keep frames alive by itself, and its count falls back to 0.
  ready.frames.reset();
  EXPECT_EQ(shelf->used(), 0u);
  offer_sound(ding, table, cache, decoding, shelf);
  // Two jobs counted from the start of the test, so this offer did decode again.
  EXPECT_EQ(after_jobs(2, 1).size(), 1u);
}

TEST_F(PoolOfferTest, ASoundThatFailsOrOverflowsTheShelfIsAWarningReportedOncePerTable) {
  const std::vector<orrvik_core::proto::SoundDef> table{{"m:bad", "m", file('f', 2), 1.0f, 0.0f},
                                                        {"m:big", "m", file('b', 1), 1.0f, 0.0f},
                                                        {"m:big2", "m", file('b', 2), 1.0f, 0.0f},
                                                        {"m:big3", "m", file('b', 3), 1.0f, 0.0f},
                                                        {"m:big4", "m", file('b', 4), 1.0f, 0.0f}};
  // Room for 4 MiB, or 4,194,304 bytes. One big sound takes 2,400,000 and fits; two would take
  // 4,800,000 and do not.
  auto shelf = std::make_shared<audio::SoundShelf>(std::size_t{4} << 20);
  offer_sound(*table[0].hash, table, cache, decoding, shelf);
  auto events = after_jobs(1, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(warning(events[0]), "sound `m:bad` could not be decoded and is disabled: it is broken");

  // Each big file is 2.4 MB as stereo frames: the first fits, the others do not.
  offer_sound(*table[1].hash, table, cache, decoding, shelf);
  events = after_jobs(2, 1);
  ASSERT_EQ(events.size(), 1u);
  // Has to stay alive to the end of the test. If these frames were dropped, their weight would be
  // given back and the next big sound would fit.
  const Event::SoundReady kept = std::get<Event::SoundReady>(std::move(events[0].value));
  offer_sound(*table[2].hash, table, cache, decoding, shelf);
  events = after_jobs(3, 1);
  ASSERT_EQ(events.size(), 1u);
  const std::string over =
      "could not be decoded and is disabled: this server's sounds would take more than 4 MiB "
      "decoded; the sounds past that are disabled";
  EXPECT_EQ(warning(events[0]), "sound `m:big2` " + over);
  // The refused sound added nothing to the count.
  EXPECT_EQ(shelf->used(), kept.frames->size() * sizeof(float));
  // Later refusals are not reported again until a new table renews the note.
  offer_sound(*table[3].hash, table, cache, decoding, shelf);
  // This refusal sends no event to wait for, and the decoder's count rises before the shelf has
  // turned the sound away. Claiming the hash works once the job has let go of it; the claim must
  // then be released, or the sound would look as if it were still being decoded.
  EXPECT_TRUE(orrvik_server::testing::eventually([&] {
    const bool ended = shelf->claim(*table[3].hash);  // the job let go of it
    if (ended) shelf->release(*table[3].hash);
    return ended;
  }));
  EXPECT_TRUE(drain().empty());
  // Lets the next refusal be reported, as a new sound table would.
  shelf->renew_note();
  offer_sound(*table[4].hash, table, cache, decoding, shelf);
  // All five sounds of the table have been decoded by now; being refused by the shelf comes after
  // decoding.
  events = after_jobs(5, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(warning(events[0]), "sound `m:big4` " + over);
  EXPECT_FALSE(shelf->held(*table[2].hash));
}

// A finite value goes to the nearest bound, as 0.9 becomes 0.5 for the pitch. An infinite gain
// becomes 1, the default, and not the upper bound.
TEST(SoundValues, AreClampedIntoTheirRangesAndNonFiniteTakesTheDefault) {
  EXPECT_EQ(clamp_gain(-1.0f), 0.0f);
  EXPECT_EQ(clamp_gain(2.0f), 2.0f);
  EXPECT_EQ(clamp_gain(INFINITY), 1.0f);
  EXPECT_EQ(clamp_pitch_variance(0.9f), 0.5f);
  EXPECT_EQ(clamp_pitch_variance(-INFINITY), 0.0f);
}

TEST_F(PoolOfferTest, TheMaterialsCarryTheirTexturesAndABadOneIsTheMissingImage) {
  using orrvik_core::proto::MaterialDef;
  Pending pending;
  const Hash good{1}, bad{2}, never{3}, late{4};
  // The texture bytes are placed here directly. `emit_materials` reads them from `pending`, not
  // from the cache.
  pending.received[good] = {'o', 10};
  pending.received[bad] = {'f'};
  pending.received[late] = {'o', 20};
  auto material = [](orrvik_core::MaterialId id, std::string name, std::optional<Hash> texture) {
    MaterialDef def;
    def.id = id;
    def.name = std::move(name);
    def.texture = texture;
    return def;
  };
  // Five cases: a good texture, a broken one, none at all, one whose bytes did not arrive, and a
  // second definition of id 1.
  pending.materials = {material(1, "m:stone", good), material(2, "m:bad", bad),
                       material(3, "m:glass", std::nullopt), material(4, "m:lost", never),
                       material(1, "m:stone_again", late)};
  emit_materials(pending, *decoding.decoders, outbox);

  auto events = drain();
  // No waiting, because the textures are decoded before `emit_materials` returns. The warning goes
  // out ahead of the atlas.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(warning(events[0]),
            "`m:bad` has an unusable texture and will draw as a magenta checker: it is broken");
  const auto& atlas = std::get<Event::AtlasReady>(events[1].value);
  // Every definition is passed on, the repeated id included. Just the textures are reduced to one
  // for each id, and ids 3 and 4 get none.
  EXPECT_EQ(atlas.materials.size(), 5u);
  ASSERT_EQ(atlas.textures.size(), 2u);           // ids 1 and 2
  EXPECT_EQ(atlas.textures.at(1).pixels[0], 20);  // the later material of id 1 wins
  EXPECT_EQ(atlas.textures.at(2), texture::Image::missing());
  // What was handed over is taken out of `pending`, so a later table starts empty.
  EXPECT_TRUE(pending.materials.empty());
  EXPECT_TRUE(pending.received.empty());
}

TEST_F(PoolOfferTest, AThrowingTextureDecoderIsTheMissingImageWithThePanicText) {
  Pending pending;
  pending.received[Hash{1}] = {'t'};
  orrvik_core::proto::MaterialDef def;
  def.id = 5;
  def.name = "m:odd";
  def.texture = Hash{1};
  pending.materials = {def};
  emit_materials(pending, *decoding.decoders, outbox);
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  // The same fixed text as for a dialog's picture, even though this decoder runs on the calling
  // thread and not in a job.
  EXPECT_EQ(warning(events[0]),
            "`m:odd` has an unusable texture and will draw as a magenta checker: the texture "
            "decoder panicked; this texture has been disabled");
  EXPECT_EQ(std::get<Event::AtlasReady>(events[1].value).textures.at(5), texture::Image::missing());
}

TEST_F(PoolOfferTest, TheStandardDecodersAreTheEngines) {
  const Decoding standard{runtime.handle(), Decoders::standard(), shared,
                          std::make_shared<DecodeQueue>()};
  // Only the first bytes of a PNG signature: too short for a picture, and neither a sound nor a
  // model. One file thus makes all three decoders fail.
  const std::vector<std::uint8_t> not_png{0x89, 'P', 'N', 'G'};
  const Hash png = stored(not_png);
  offer_picture(png, cache, standard);
  const std::vector<orrvik_core::proto::SoundDef> png_sound{{"m:s", "m", png, 1.0f, 0.0f}};
  offer_sound(png, png_sound, cache, standard, std::make_shared<audio::SoundShelf>());
  offer_models({{"m:x", "m", png, 1.0f, std::nullopt}}, cache, standard,
               std::make_shared<ContentStore>());
  std::vector<Event> events;
  // The scripted counters do not move with the standard decoders, so the wait is for events: three
  // warnings and the list of model ids.
  EXPECT_TRUE(orrvik_server::testing::eventually([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() == 4;
  }));
  std::set<std::string> texts;
  for (const auto& e : events) {
    if (!std::holds_alternative<Event::Models>(e.value)) texts.insert(warning(e));
  }
  // The picture and model texts are taken from the decoders themselves, called on the same bytes,
  // which shows that the offers use those decoders and pass on their words.
  EXPECT_EQ(texts,
            (std::set<std::string>{
                "a dialog's picture could not be decoded and will not be drawn: " +
                    texture::decode_png(not_png).error().message(),
                "sound `m:s` could not be decoded and is disabled: not a readable Ogg stream: not "
                "an Ogg or WAV container",
                "`m`'s model `m:x` would not load and nothing will be drawn for it: " +
                    orrvik_core::model::ingest::load(not_png, kModelLimits).error().message()}));
  // A WAV arrives decoded by the engine's sound decoder.
  namespace files = audio::sound_files;
  // One 16-bit mono sample at 8000 Hz. The bytes 0x00 0x40 are 0x4000 with the low byte first,
  // 16384, and 16384 / 32768 is the 0.5 expected on both sides.
  const Hash wav =
      stored(files::riff({{"fmt ", files::format_body(1, 1, 8000, 16)}, {"data", {0x00, 0x40}}}));
  const std::vector<orrvik_core::proto::SoundDef> wav_sound{{"m:w", "m", wav, 1.0f, 0.0f}};
  offer_sound(wav, wav_sound, cache, standard, std::make_shared<audio::SoundShelf>());
  events.clear();
  EXPECT_TRUE(orrvik_server::testing::eventually([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() == 1;
  }));
  ASSERT_EQ(events.size(), 1u);
  const auto& ready = std::get<Event::SoundReady>(events[0].value);
  EXPECT_EQ(ready.hash, wav);
  EXPECT_EQ(ready.hertz, 8000u);
  EXPECT_EQ(*ready.frames, (std::vector<float>{0.5f, 0.5f}));
  // A decoder that throws reads as the image decoder's own panic.
  EXPECT_EQ(kTexturePanicText, texture::texture_error::DecoderPanicked{}.message());
  EXPECT_EQ(kModelPanicText, orrvik_core::model::ingest::model_error::ParserPanicked{}.message());
}

TEST_F(PoolOfferTest, ADecoderStillRunningAfterTheCloseHasItsEventDropped) {
  std::promise<void> go;
  scripted.release = go.get_future().share();
  offer_picture(file('w'), cache, decoding);
  // Closes while the decode cannot have finished, since its file waits for `go`.
  shared->close("you left");
  go.set_value();
  // The one event is the close. `after_jobs` then waits a little longer, so a picture sent after
  // it would be caught.
  auto events = after_jobs(1, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Event::Closed>(events[0].value).text, "you left");
  // Sending after the close reports false, which tells the sender that the event was dropped.
  EXPECT_FALSE(shared->send(Event::Warning{"late"}));
}
// A decode that ends after its picture was let go sends nothing, so that no picture
// outlives the table that named it; the one still named arrives.
TEST_F(PoolOfferTest, ADecodeEndingAfterItsPictureWasLetGoSendsNothing) {
  std::promise<void> go;
  scripted.release = go.get_future().share();
  auto names = std::make_shared<PictureNames>();
  const Hash kept = file('w', 1), gone = file('w', 2);
  // `kept` is listed twice here and once in the next list, and still counts as named afterwards.
  const std::vector<Hash> both{kept, gone, kept};
  ASSERT_TRUE(names->name(std::nullopt, both, *shared));
  EXPECT_TRUE(offer_picture(kept, cache, decoding, names));
  EXPECT_TRUE(offer_picture(gone, cache, decoding, names));
  // Both decoding: a job that has not started when its picture is let go does not decode.
  ASSERT_TRUE(orrvik_server::testing::eventually([&] { return scripted.started == 2; }));
  const std::vector<Hash> one{kept};
  // The second list replaces the first, since both calls pass the same first argument. `gone` is
  // in the second no more, so it is announced as gone at once.
  ASSERT_TRUE(names->name(std::nullopt, one, *shared));
  EXPECT_FALSE(names->named(gone));
  go.set_value();
  // Both decoders finish, yet there are two events and not three: the decode of `gone` sends
  // nothing.
  auto events = after_jobs(2, 2);
  ASSERT_EQ(events.size(), 2u);
  // Comes first because it was sent while both decoders were still held.
  EXPECT_EQ(std::get<Event::PicturesGone>(events[0].value).hashes, std::vector<Hash>{gone});
  EXPECT_EQ(std::get<Event::PictureReady>(events[1].value).hash, kept);
}

TEST_F(PoolOfferTest, AFullQueueTurnsOffersAwayWithOneWarningUntilItEmpties) {
  std::promise<void> go;
  scripted.release = go.get_future().share();
  // A queue with room for two. Two waiting files fill it and keep it full until `go` is set.
  const Decoding two{runtime.handle(), scripted.table(), shared, std::make_shared<DecodeQueue>(2)};
  EXPECT_TRUE(offer_picture(file('w', 1), cache, two));
  EXPECT_TRUE(offer_picture(file('w', 2), cache, two));
  // Turned away at once instead of blocking the caller, and `false` tells it that nothing was
  // queued.
  EXPECT_FALSE(offer_picture(file('o', 3), cache, two));
  EXPECT_FALSE(offer_picture(file('o', 4), cache, two));  // told once
  EXPECT_FALSE(offer_picture(Hash{8}, cache, two));       // not cached: not queued, no word
  go.set_value();
  auto events = after_jobs(2, 3);
  // One warning and two pictures. The warning leads because the pictures were still held when it
  // was sent.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(warning(events[0]),
            "a dialog's picture could not be decoded and will not be drawn: 2 of this "
            "server's assets are already waiting to be decoded");
  // Emptied: taken again, and a later refusal would be told again.
  EXPECT_TRUE(
      orrvik_server::testing::eventually([&] { return offer_picture(file('o', 5), cache, two); }));
  // Asking for the file again gives the same hash, because the hash depends on the bytes alone.
  // `at` throws if no event came, where plain indexing would read past the end.
  EXPECT_EQ(std::get<Event::PictureReady>(after_jobs(3, 1).at(0).value).hash, file('o', 5));
}
}  // namespace
}  // namespace client::net
