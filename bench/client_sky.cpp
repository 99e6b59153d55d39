// The client's sky each frame: the sample with 16 flashes and 16 bolts alive over a sky of
// 24 keyframes while the modifier eases, and the cloud map during a change (a blend of two
// 16 × 16 maps with all five channels, built anew) and once settled (the shared target).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/sky/weather.h"

namespace bench_client_sky {

namespace {

namespace sky = client::sky;
namespace atmosphere = orrvik_core::atmosphere;

sky::Sky day_sky() {
  std::vector<orrvik_core::proto::SkyFrame> frames(24);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].time = static_cast<float>(i) / 24.0f;
    frames[i].intensity = static_cast<float>(i % 12) / 12.0f;
    frames[i].stars = 1.0f - frames[i].intensity;
  }
  sky::Sky s = sky::Sky::new_(24000, std::move(frames), {});
  s.set_time(0.93f);  // the pair scan walks the whole list
  return s;
}

/// 16 × 16 cells with every channel, values from `seed`.
sky::SharedMap full_map(std::uint8_t seed) {
  atmosphere::CloudMap m;
  m.size = 16;
  m.cell = 8;
  for (auto* channel : {&m.cover, &m.darkness, &m.stratocumulus, &m.altocumulus, &m.cumulonimbus}) {
    channel->resize(256);
    for (std::size_t i = 0; i < 256; ++i) (*channel)[i] = static_cast<std::uint8_t>(i * seed);
  }
  return std::make_shared<const atmosphere::CloudMap>(std::move(m));
}

void BM_SkySampleFullWeather(benchmark::State& state) {
  sky::Sky s = day_sky();
  sky::Weather w;
  atmosphere::SkyModifier storm;
  storm.intensity = 0.4f;
  storm.stars = 0.0f;
  storm.light_floor = 0.1f;
  storm.ease_ticks = 2400;
  w.modifier.set(storm);
  for (std::uint64_t i = 0; i < sky::kMaxFlashes; ++i) {
    w.flashes.add({.intensity = 1, .colour = {1, 1, 1}, .attack_ticks = 100, .decay_ticks = 400});
    orrvik_core::lightning::Lightning bolt;
    bolt.to = {40, -200, 10};
    bolt.seed = i;
    bolt.branches = 8;
    bolt.ticks = 200;
    w.bolts.add(bolt);
  }
  for (auto _ : state) {
    // No time passes: the lists stay full and the modifier keeps easing.
    benchmark::DoNotOptimize(sky::sample(s, w, 0.0f));
  }
}
BENCHMARK(BM_SkySampleFullWeather);

void BM_CloudMapEasing(benchmark::State& state) {
  sky::EasedMap m;
  m.set(full_map(3), 0, {});
  m.set(full_map(7), 40, {});
  m.advance(0.7f);
  const atmosphere::Clouds deck;
  for (auto _ : state) benchmark::DoNotOptimize(m.current(deck));
}
BENCHMARK(BM_CloudMapEasing);

void BM_CloudMapSettled(benchmark::State& state) {
  sky::EasedMap m;
  m.set(full_map(7), 0, {});
  const atmosphere::Clouds deck;
  for (auto _ : state) benchmark::DoNotOptimize(m.current(deck));
}
BENCHMARK(BM_CloudMapSettled);

}  // namespace

}  // namespace bench_client_sky
