// Sound: decoding 60 s of 48 kHz stereo Ogg Vorbis (target: at most 300 ms), mixing 64
// voices into one 512-frame block (target: at most 0.3 ms), and `play` of a 60 s stereo
// sound, unfiltered (the sound's frames shared) and muffled (filtered into a copy), and
// muffled past the voice cap (refused without a copy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "bench/smoke.h"
#include "client/audio/ingest.h"
#include "client/audio/mixer.h"
#include "tests/client/audio/sound_files.h"

namespace bench_audio {

namespace {

namespace files = client::audio::sound_files;
namespace ingest = client::audio::ingest;
using namespace client::audio::mixer;

constexpr std::uint32_t kHertz = 48'000;

std::uint64_t seconds_of_frames(std::uint64_t seconds) {
  return orrvik_bench::smoke_sized<std::uint64_t>(seconds, 1) * kHertz;
}

// Two tones and a little noise: something like music to the encoder.
files::Signal music(std::uint64_t frames) {
  return {kHertz, 2, frames, [](std::uint64_t i, int c) {
            const double t = static_cast<double>(i) / kHertz;
            const auto noise = static_cast<float>((i * 2654435761u >> 16) % 1000) / 10'000.0f;
            return 0.3f *
                       static_cast<float>(std::sin(2 * std::numbers::pi * (220.0 + 110 * c) * t)) +
                   0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 1320.0 * t)) + noise;
          }};
}

void BM_DecodeVorbisStereo(benchmark::State& state) {
  const files::Bytes file = files::ogg_vorbis(music(seconds_of_frames(60)), 0.4f);
  const ingest::Limits limits{4'194'304, 2'880'000, 192'000, 8};
  for (auto _ : state) {
    auto sound = ingest::decode(file, limits);
    if (!sound) state.SkipWithError(sound.error().message().c_str());
    benchmark::DoNotOptimize(sound);
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_DecodeVorbisStereo)->Unit(benchmark::kMillisecond);

ingest::Decoded stereo_sine(std::uint64_t frames, double hertz) {
  ingest::Decoded sound{{}, kHertz, 2};
  sound.samples.resize(2 * frames);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const auto s = static_cast<float>(std::sin(2 * std::numbers::pi * hertz * i / kHertz));
    sound.samples[2 * i] = s;
    sound.samples[2 * i + 1] = s;
  }
  return sound;
}

void BM_Mix64Voices(benchmark::State& state) {
  Mixer mixer = Mixer::rendered(Volumes{}, kHertz);
  // Sounds at other rates, so every voice resamples; half are placed loops that glide.
  for (int s = 0; s < 4; ++s) {
    ingest::Decoded sound = stereo_sine(kHertz, 200.0 + 100 * s);
    sound.hertz = 44'100;
    mixer.insert(fmt::format("s{}", s), std::move(sound), 1.0f, 0.1f);
  }
  for (int v = 0; v < 64; ++v) {
    const std::string name = fmt::format("s{}", v % 4);
    if (v % 2 == 0) {
      mixer.start_loop(fmt::format("loop{}", v), name, Bus::Effects, {1, 0, 0.5f},
                       Placement{{double(v), 64, 0}, 80.0f, 1.0f}, std::chrono::milliseconds(0));
    } else {
      mixer.start_loop(fmt::format("loop{}", v), name, Bus::Ambient, {0.5f, 0, 1}, std::nullopt,
                       std::chrono::milliseconds(0));
    }
  }
  std::vector<float> block(2 * 512);
  double x = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mixer.follow({x, 64, 5}, {0, 0, 1}, {1, 0, 0});  // a frame's re-aiming, off the clock
    x += 0.01;
    state.ResumeTiming();
    mixer.render(block);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_Mix64Voices)->Unit(benchmark::kMicrosecond);

void BM_PlayLongStereo(benchmark::State& state) {
  const float clarity = static_cast<float>(state.range(0)) / 100.0f;
  const ingest::Decoded sound = stereo_sine(seconds_of_frames(60), 440.0);
  std::optional<Mixer> mixer;
  int plays = 0;
  for (auto _ : state) {
    if (plays == 0) {
      state.PauseTiming();
      mixer.emplace(Mixer::rendered(Volumes{}, kHertz));
      mixer->insert("long", sound, 1.0f, 0.0f);
      state.ResumeTiming();
    }
    if (!mixer->play("long", Bus::Music, {1, 0, clarity})) state.SkipWithError("not played");
    // A fresh mixer now and then: below the output's voices, and (for the copies) memory.
    plays = (plays + 1) % (clarity < 1.0f ? 4 : 128);
  }
}
BENCHMARK(BM_PlayLongStereo)->Arg(100)->Arg(50)->Unit(benchmark::kMicrosecond);

// A muffled `play` of the same sound once the output has all the voices it takes: refused
// before the filtered copy is made.
void BM_PlayLongStereoPastTheVoiceCap(benchmark::State& state) {
  Mixer mixer = Mixer::rendered(Volumes{}, kHertz);
  mixer.insert("long", stereo_sine(seconds_of_frames(60), 440.0), 1.0f, 0.0f);
  for (std::size_t i = 0; i < client::audio::mixer::Voices::kMaxVoices; ++i) {
    if (!mixer.play("long", Bus::Music, {})) state.SkipWithError("the voices did not start");
  }
  for (auto _ : state) {
    if (mixer.play("long", Bus::Music, {1, 0, 0.5f})) state.SkipWithError("played past the cap");
  }
}
BENCHMARK(BM_PlayLongStereoPastTheVoiceCap)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_audio
