// Lightning paths, the star catalogue, the client's binning of it (`bin_stars`: at most
// 3 ms for the 2,048 stars), and one sanitiser pass over each script record.
// The sanitisers must not allocate: a counting operator new shows allocations per pass.
#include <benchmark/benchmark.h>

#include <limits>

#include "client/render/stars.h"
#include "core/world/atmosphere.h"
#include "core/world/lightning.h"
#include "core/world/particle.h"
#include "core/world/sky.h"
#include "core/world/sound.h"
#include "counting_new.h"

namespace bench_sky {

namespace {

using namespace orrvik_core;

// Every ordered comparison with NaN is false, so a range check written as `x < lo || x > hi` lets
// it through. That makes it a different case from infinity, which such a check catches, and the
// records below mix both.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs `pass` once per iteration and reports the allocations it made per pass.
template <class Pass>
void count_allocations(benchmark::State& state, Pass pass) {
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // The counter is read on both sides of the pass, so only the difference counts: setup before
    // the loop and the benchmark library's own allocations stay out. Relaxed order is enough for
    // allocations made on this thread, which sees its own increments in order. Whatever the pass
    // does to reset its input is counted too, so those resets must not allocate.
    const std::uint64_t before = orrvik_bench::g_allocations.load(std::memory_order_relaxed);
    pass();
    allocations += orrvik_bench::g_allocations.load(std::memory_order_relaxed) - before;
  }
  // Divided by hand after the loop, when the iteration count is final; the counter has no flags,
  // so the library prints it as it is, and 0 means no pass allocated.
  state.counters["allocs_per_pass"] = benchmark::Counter(static_cast<double>(allocations) /
                                                         static_cast<double>(state.iterations()));
}

// Everything but the seed is fixed, so bolts from different callers differ only in what the seed
// decides.
lightning::Lightning sample_bolt(std::uint64_t seed) {
  return {.from = {10.5, 180.0, -3.25},
          .to = {40.0, 20.0, 12.0},
          .seed = seed,
          .colour = {0.85f, 0.8f, 1.0f},
          .width = 0.4f,
          .branches = 8,
          .ticks = 30};
}

void BM_BuildPath(benchmark::State& state) {
  std::uint64_t seed = 1;
  for (auto _ : state) {
    // A new seed each time spreads the measurement over many paths instead of timing a single one
    // again and again.
    auto path = lightning::build_path(sample_bolt(seed++));
    benchmark::DoNotOptimize(path.data());
  }
}
BENCHMARK(BM_BuildPath);

void BM_Brightness(benchmark::State& state) {
  const auto bolt = sample_bolt(7);
  float t = 0;
  count_allocations(state, [&] {
    benchmark::DoNotOptimize(lightning::brightness(bolt, t));
    // Walks the bolt's 30 ticks in steps of 0.37 and one step beyond: 81 steps give 29.97, the
    // 82nd gives about 30.34, which is still evaluated once before `t` returns to 0. The time
    // therefore covers the whole life of the bolt and a moment after it.
    t = t > 30 ? 0 : t + 0.37f;
  });
}
BENCHMARK(BM_Brightness);

void BM_StarCatalog(benchmark::State& state) {
  std::uint64_t seed = 1;
  for (auto _ : state) {
    auto stars = sky::star_catalog(seed++);
    benchmark::DoNotOptimize(stars.data());
  }
  // Counts stars rather than catalogues, so the reported rate is stars per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sky::kStarCount));
}
BENCHMARK(BM_StarCatalog);

void BM_StarInView(benchmark::State& state) {
  // Built once, outside the timed loop, so only the lookup is measured.
  const auto stars = sky::star_catalog(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sky::star_in_view(stars, sky::UniversalPos{1, 2, 3}, {0.3f, -0.5f, 0.8f}, 0.7f));
  }
}
BENCHMARK(BM_StarInView);

// A new observer each pass, as when the player crosses into another domain.
void BM_BinStars(benchmark::State& state) {
  const auto stars = sky::star_catalog(3);
  std::int64_t step = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto binned = client::render::clouds::bin_stars(stars, sky::UniversalPos{step++, -5, 9});
    // `binned` dies with the iteration, so its size is kept here; the counter shows the value of
    // the last observer, not a mean.
    entries = binned.list.size();
    benchmark::DoNotOptimize(binned.list.data());
  }
  state.counters["entries"] = double(entries);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sky::kStarCount));
}
BENCHMARK(BM_BinStars)->Unit(benchmark::kMillisecond);

// Mixes NaN, infinities and finite but extreme numbers, so one pass meets several kinds of bad
// value. The emission and precipitation benchmarks share it.
particle::Burst hostile_burst() {
  particle::Burst b;
  b.pos = {std::numeric_limits<double>::quiet_NaN(), 5, 1e300};
  b.count = 60000;
  b.size = kNaN;
  b.lifetime = -kInf;
  b.velocity = {100, -100, kNaN};
  b.spread = 1e9f;
  b.area = {-1, 20, kInf};
  b.gravity = kNaN;
  b.texture = particle::ContentHash{};
  return b;
}

void BM_SanitiseEmission(benchmark::State& state) {
  // The long name exceeds the usual small-string buffer, so a sanitiser that copied the string
  // instead of moving it would show up in the allocation count.
  particle::Emission e{.domain = "a_domain_name_long_enough_to_live_on_the_heap",
                       .burst = hostile_burst(),
                       .radius = kNaN,
                       .player = identity::PlayerUuid{}};
  count_allocations(state, [&] {
    // The record is moved in and the result assigned back, so the same string buffer can travel
    // through every pass.
    e = particle::sanitise(std::move(e));
    benchmark::DoNotOptimize(e);
    // Only this field is spoiled again. From the second pass on, the other fields hold what the
    // previous pass returned.
    e.burst.size = kNaN;
  });
}
BENCHMARK(BM_SanitiseEmission);

void BM_SanitiseSound(benchmark::State& state) {
  sound::Sound s{.entity = 3,
                 .sound = "a_mod_with_a_long_name:a_sound_with_a_long_name",
                 .pos = {1e300, std::numeric_limits<double>::infinity(), 0},
                 .radius = -5,
                 .gain = kNaN,
                 .player = {}};
  count_allocations(state, [&] {
    s = sound::sanitise(std::move(s));
    benchmark::DoNotOptimize(s);
    // Writing a float back allocates nothing, so the reset leaves the count untouched.
    s.gain = kNaN;
  });
}
BENCHMARK(BM_SanitiseSound);

void BM_SanitiseLoop(benchmark::State& state) {
  sound::LoopRequest l{.id = "a_loop_id_long_enough_to_live_on_the_heap_too",
                       .sound = "a_mod_with_a_long_name:a_sound_with_a_long_name",
                       .pos = {kNaN, 2, 3},
                       .radius = kInf,
                       .gain = 100,
                       .fade_ticks = 99999,
                       .everywhere = false,
                       .player = {}};
  count_allocations(state, [&] {
    l = sound::sanitise_loop(std::move(l));
    benchmark::DoNotOptimize(l);
    l.radius = kInf;
  });
}
BENCHMARK(BM_SanitiseLoop);

void BM_SanitiseSkyModifier(benchmark::State& state) {
  atmosphere::SkyModifier m{.intensity = kNaN,
                            .sky = {kInf, -1, 3},
                            .sky_mix = 2,
                            .fog_distance = 0,
                            .saturation = 10,
                            .stars = kInf,
                            .light_floor = 3.0f,
                            .ease_ticks = 9999};
  count_allocations(state, [&] { benchmark::DoNotOptimize(atmosphere::sanitise(m)); });
}
BENCHMARK(BM_SanitiseSkyModifier);

void BM_SanitisePrecipitation(benchmark::State& state) {
  atmosphere::Precipitation p{
      .burst = hostile_burst(), .rate = 1e9f, .above = kNaN, .ease_ticks = 9999};
  count_allocations(state,
                    [&] { benchmark::DoNotOptimize(atmosphere::sanitise_precipitation(p)); });
}
BENCHMARK(BM_SanitisePrecipitation);

void BM_SanitiseCloudLayer(benchmark::State& state) {
  atmosphere::CloudLayer c;
  c.base = kNaN;
  c.frequency = 0;
  c.detail = 0;
  c.octaves = 9;
  c.colour = {kInf, 3, -1};
  count_allocations(state, [&] { benchmark::DoNotOptimize(atmosphere::sanitise_clouds(c)); });
}
BENCHMARK(BM_SanitiseCloudLayer);

void BM_SanitiseClouds(benchmark::State& state) {
  // Being const, the input cannot change between passes: each one meets the same out-of-range
  // values without a reset.
  const atmosphere::Clouds c{.cover = 2,
                             .darkness = kNaN,
                             .base = kNaN,
                             .ease_ticks = 5000,
                             .stratocumulus = -1,
                             .altocumulus = kInf,
                             .cumulonimbus = 0.5f};
  count_allocations(state, [&] { benchmark::DoNotOptimize(atmosphere::sanitise_cloud_state(c)); });
}
BENCHMARK(BM_SanitiseClouds);

void BM_SanitiseCloudMap(benchmark::State& state) {
  atmosphere::CloudMap map;
  map.cell = 4;
  map.size = 20;
  // The three vectors are allocated here, before counting starts.
  map.cover.assign(256, 1);
  map.darkness.assign(256, 2);
  map.cumulonimbus.assign(256, 3);
  count_allocations(state, [&] {
    auto kept = atmosphere::sanitise_cloud_map(std::move(map));
    // The map was moved from, so the result has to go back into it, or the next pass would not
    // start from a full map. After the first pass the input is thus an already sanitised map.
    map = std::move(*kept);
    benchmark::DoNotOptimize(map);
  });
}
BENCHMARK(BM_SanitiseCloudMap);

void BM_SanitiseLightning(benchmark::State& state) {
  lightning::Strike s{.domain = "a_domain_name_long_enough_to_live_on_the_heap",
                      .bolt = sample_bolt(1),
                      .radius = kNaN,
                      .player = {}};
  s.bolt.to = {kNaN, 1e9, -1e9};
  s.bolt.width = kNaN;
  s.bolt.ticks = 0;
  count_allocations(state, [&] {
    s = lightning::sanitise_lightning(std::move(s));
    benchmark::DoNotOptimize(s);
    // Makes one end coordinate extreme again; the NaN, width and ticks set above reach only the
    // first pass in that form.
    s.bolt.to[1] = 1e9;
  });
}
BENCHMARK(BM_SanitiseLightning);

}  // namespace

}  // namespace bench_sky
