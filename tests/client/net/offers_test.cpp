// Font and HUD script offers against a real content cache: passed on, refused by size or
// encoding with a warning naming the asset, or nothing while the asset is not there.
#include "client/net/offers.h"

#include <gtest/gtest.h>

#include "core/modload/content.h"
#include "tests/core/support/temp_dir.h"

namespace client::net {
namespace {

using orrvik_core::content::hash_bytes;
using Hash = orrvik_core::proto::Bytes32;

class OfferTest : public ::testing::Test {
 protected:
  orrvik_core::testing::TempDir dir;
  cache::ContentCache cache = cache::ContentCache::open(dir.path() / "content").value();
  std::pair<EventSender, orrvik_server::runtime::ThreadReceiver<Event>> channel =
      orrvik_server::runtime::thread_channel<Event>();

  Hash stored(const std::vector<std::uint8_t>& bytes) {
    const Hash hash = hash_bytes(bytes);
    EXPECT_TRUE(cache.put(hash, bytes).has_value());
    return hash;
  }
  std::vector<Event> drain() {
    std::vector<Event> out;
    while (auto e = channel.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::string only_warning() {
    auto events = drain();
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1) return {};
    return std::get<Event::Warning>(events[0].value).text;
  }
};

TEST_F(OfferTest, AFontUpToTheLimitIsPassedOnAndALargerOneRefused) {
  const std::vector<std::uint8_t> fits(kMaxFontBytes, 'f');
  offer_font({"m:big", "m", stored(fits)}, cache, channel.first);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Event::FontReady>(events[0].value).bytes, fits);

  offer_font({"m:huge", "m", stored(std::vector<std::uint8_t>(kMaxFontBytes + 1, 'f'))}, cache,
             channel.first);
  EXPECT_EQ(only_warning(),
            "font `m:huge` is 2097153 bytes, over the 2097152 a font may be, and will not be "
            "loaded");
}

TEST_F(OfferTest, NothingHappensWithoutAHashOrCachedBytes) {
  offer_font({"m:none", "m", std::nullopt}, cache, channel.first);
  offer_font({"m:absent", "m", Hash{1}}, cache, channel.first);
  offer_hud_script({"m", Hash{2}, 0}, cache, channel.first);
  EXPECT_TRUE(drain().empty());
}

TEST_F(OfferTest, AHudScriptMustBeSmallAndText) {
  const std::vector<std::uint8_t> lua{'r', 'e', 't', 'u', 'r', 'n'};
  offer_hud_script({"m", stored(lua), 10}, cache, channel.first);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& ready = std::get<Event::HudScriptReady>(events[0].value);
  EXPECT_EQ(ready.mod_id, "m");
  EXPECT_EQ(ready.script, "return");

  offer_hud_script({"big", stored(std::vector<std::uint8_t>(kMaxHudScriptBytes + 1, ' ')), 0},
                   cache, channel.first);
  EXPECT_EQ(only_warning(),
            "`big`'s HUD script is 65537 bytes, over the 65536 a client will              run; "
            "it is disabled");

  offer_hud_script({"bin", stored({'o', 'k', 0xff, 0xfe}), 0}, cache, channel.first);
  EXPECT_EQ(only_warning(), "`bin`'s HUD script is not text and is disabled");
}

}  // namespace
}  // namespace client::net
