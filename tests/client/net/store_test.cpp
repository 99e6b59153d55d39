// The store of a model table's decoded files: what it charges, when it refuses, and what it
// lets go of, driven directly (the session's use of it is in the session and flood tests).
#include "client/net/store.h"

#include <gtest/gtest.h>

#include "tests/client/texture/png_writer.h"

namespace client::net {
namespace {

using Kind = ContentStore::Kind;
using orrvik_core::proto::ModelDef;

texture::Image of_bytes(std::size_t bytes) {
  return texture::Image{1, static_cast<std::uint32_t>(bytes / 4), std::vector<std::uint8_t>(bytes)};
}

std::vector<std::string> warnings(const ContentStore::Outcome& outcome) {
  std::vector<std::string> out;
  for (const Event& e : outcome.events) {
    if (const auto* w = std::get_if<Event::Warning>(&e.value)) out.push_back(w->text);
  }
  return out;
}

/// A store of 1 MiB whose files are named by `table`, none of them at hand yet.
ContentStore::Outcome adopt_absent(ContentStore& store, std::vector<ModelDef> table) {
  return store.adopt(std::move(table), [](Kind, const Hash&) { return ContentStore::Seen{}; })
      .value();
}

TEST(PngHeader, StatesTheDecodedSizeOrNothing) {
  const auto png = texture::test_png::write_png({.width = 2048, .height = 1024});
  EXPECT_EQ(png_decoded_bytes(png), std::uint64_t{8} << 20);
  auto broken = png;
  broken[12] = 'X';  // the first chunk is not the header
  EXPECT_EQ(png_decoded_bytes(broken), std::nullopt);
  EXPECT_EQ(png_decoded_bytes(std::span(png).first(23)), std::nullopt);
}

TEST(ContentStore, FilesPastTheBudgetAreRefusedWhenTheyArriveOrProveLargerWithOneWarning) {
  ContentStore store(1 << 20);
  const Hash a{1}, b{2}, c{3};
  adopt_absent(store, {{"m:a", "m", std::nullopt, 1.0f, a},
                       {"m:b", "m", std::nullopt, 1.0f, b},
                       {"m:c", "m", std::nullopt, 1.0f, c}});
  // A file said to take 100 KiB that decodes to 700 KiB is kept: the total fits.
  auto started = store.arrived(a, {{Kind::Image, 100 << 10}});
  ASSERT_EQ(started.jobs.size(), 1u);
  auto done = store.finish(started.jobs[0], of_bytes(700 << 10));
  ASSERT_EQ(done.events.size(), 1u);
  EXPECT_EQ(std::get<Event::ModelTextureReady>(done.events[0].value).model_id, "m:a");
  // One whose header says 400 KiB would pass the budget: refused before any decode.
  const auto refused = store.arrived(b, {{Kind::Image, 400 << 10}});
  EXPECT_TRUE(refused.jobs.empty());
  EXPECT_EQ(warnings(refused), std::vector<std::string>{over_budget_text(
                                   "model table", (1100 << 10) + sizeof(texture::Image) + 0,
                                   1 << 20, "the models past that are not drawn")});
  // One said to take nothing that decodes past it is refused alone, and not told again.
  started = store.arrived(c, {{Kind::Image, 0}});
  ASSERT_EQ(started.jobs.size(), 1u);
  done = store.finish(started.jobs[0], of_bytes(400 << 10));
  EXPECT_TRUE(done.events.empty());
  EXPECT_LE(store.used(), std::uint64_t{1} << 20);
}

TEST(ContentStore, ANewTableLetsGoOfWhatItDoesNotNameAndALateResultIsDropped) {
  ContentStore store;
  const Hash a{1}, b{2};
  auto first = store.adopt({{"m:a", "m", std::nullopt, 1.0f, a}}, [](Kind, const Hash&) {
    return ContentStore::Seen{true, 64};
  });
  ASSERT_TRUE(first);
  ASSERT_EQ(first->jobs.size(), 1u);
  // The table changes while the decode runs: its result is for nobody.
  adopt_absent(store, {{"m:b", "m", std::nullopt, 1.0f, b}});
  EXPECT_EQ(store.files(), 1u);
  EXPECT_TRUE(store.finish(first->jobs[0], of_bytes(64)).events.empty());
  // Named again, the file is decoded anew; the stale job still changes nothing.
  auto again = store.adopt({{"m:a", "m", std::nullopt, 1.0f, a}}, [](Kind, const Hash&) {
    return ContentStore::Seen{true, 64};
  });
  ASSERT_EQ(again->jobs.size(), 1u);
  EXPECT_TRUE(store.finish(first->jobs[0], of_bytes(64)).events.empty());
  const auto done = store.finish(again->jobs[0], of_bytes(64));
  ASSERT_EQ(done.events.size(), 1u);
  EXPECT_EQ(store.files(), 1u);
  EXPECT_EQ(store.used(), decoded_bytes(of_bytes(64)));
  // The same table once more sends its ids and nothing else.
  const auto same = store.adopt({{"m:a", "m", std::nullopt, 1.0f, a}}, [](Kind, const Hash&) {
    return ContentStore::Seen{true, 64};
  });
  ASSERT_EQ(same->events.size(), 1u);
  EXPECT_TRUE(same->jobs.empty());
  // An empty table lets go of everything.
  adopt_absent(store, {});
  EXPECT_EQ(store.files(), 0u);
  EXPECT_EQ(store.used(), 0u);
}

TEST(ContentStore, EachScaleOfAModelIsOneSharedCopyChargedWithIt) {
  ContentStore store;
  const Hash m{7};
  orrvik_core::model::Model model;
  model.vertices.resize(2);
  model.vertices[1].position = {1, 2, 3};
  auto adopted = store.adopt({{"m:a", "m", m, 2.0f, std::nullopt},
                              {"m:b", "m", m, 2.0f, std::nullopt},
                              {"m:c", "m", m, 1.0f, std::nullopt}},
                             [](Kind, const Hash&) {
                               return ContentStore::Seen{true, 10};
                             });
  ASSERT_TRUE(adopted);
  ASSERT_EQ(adopted->jobs.size(), 1u);
  const auto done = store.finish(adopted->jobs[0], model);
  ASSERT_EQ(done.events.size(), 3u);
  std::map<std::string, std::shared_ptr<const orrvik_core::model::Model>> by_id;
  for (const Event& e : done.events) {
    const auto& ready = std::get<Event::ModelReady>(e.value);
    by_id[ready.model_id] = ready.model;
  }
  EXPECT_EQ(by_id["m:a"], by_id["m:b"]);
  EXPECT_EQ(by_id["m:a"]->vertices[1].position, (std::array<float, 3>{2, 4, 6}));
  EXPECT_EQ(by_id["m:c"]->vertices[1].position, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(store.used(), 2 * decoded_bytes(model));
  // A table past the budget changes nothing and says what it would need.
  ContentStore small(100);
  const auto refused = small.adopt({{"m:a", "m", m, 1.0f, std::nullopt}}, [](Kind, const Hash&) {
    return ContentStore::Seen{true, 101};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 101u);
  EXPECT_EQ(small.files(), 0u);
}

}  // namespace
}  // namespace client::net
