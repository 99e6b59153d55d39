// The mixer rendered into buffers: volumes and buses, the decibel law, the variation of
// playback rates, the clarity filter, loops and their fades, placed loops following the
// listener, the silent mixer, numbers from the server that are not finite, and the real
// output through SDL's dummy and file-writing drivers.
#include "client/audio/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include "core/base/log.h"
#include "tests/client/support/counting_new.h"
#include "tests/core/support/temp_dir.h"

namespace client::audio::mixer {
namespace {

using namespace std::chrono_literals;

// Sounds and rendered mixers share this rate unless a test says otherwise, so a voice without
// variation moves one sound frame per output frame. One millisecond is 48 frames.
constexpr std::uint32_t kHertz = 48'000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// With a value of 1 the output samples are the gains themselves, which is why most level checks
// use this sound.
ingest::Decoded constant(float value, std::size_t frames, std::uint16_t channels = 1) {
  return {std::vector<float>(frames * channels, value), kHertz, channels};
}

// 1000 Hz at 48 kHz repeats every 48 frames. Lengths that are multiples of 48 hold whole periods,
// so their RMS is the amplitude over the square root of two.
ingest::Decoded sine(std::size_t frames, float amplitude = 1.0f) {
  ingest::Decoded out{{}, kHertz, 1};
  for (std::size_t i = 0; i < frames; ++i) {
    out.samples.push_back(amplitude *
                          static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                      static_cast<double>(i) / kHertz)));
  }
  return out;
}

// Every bus and the master at 1: what is heard is the sound's volume times the gain.
Volumes unity() {
  // The loop only touches buses already in the default map; one missing there would count as 1
  // anyway.
  Volumes v;
  v.master = 1.0f;
  for (auto& [name, volume] : v.buses) volume = 1.0f;
  return v;
}

// Output is interleaved stereo, so left samples sit at even indexes and right ones at odd. Zero
// frames is a valid request, used below before playing() is read.
std::vector<float> render(Mixer& mixer, std::size_t frames) {
  std::vector<float> out(2 * frames);
  mixer.render(out);
  return out;
}

// Steps by two to read the left side only. The span must hold at least one frame, since the sum is
// divided by the frame count.
double rms_left(std::span<const float> stereo) {
  double sum = 0;
  for (std::size_t i = 0; i < stereo.size(); i += 2) sum += double{stereo[i]} * stereo[i];
  return std::sqrt(sum / static_cast<double>(stereo.size() / 2));
}

// 30 ms gives 1440 frames. Callers double the result when they index into the stereo buffer.
std::size_t frames_in(std::chrono::milliseconds t) {
  return static_cast<std::size_t>(t.count()) * kHertz / 1000;
}

TEST(MixerLaws, DecibelsBusFactorAndFrames) {
  EXPECT_EQ(decibels(1.0f), 0.0f);
  // A gain of 0.00001 would be -100 dB, so this shows the floor at -80. 0.1 is 20 * log10(0.1) =
  // -20 and lies above it.
  EXPECT_EQ(decibels(0.00001f), -80.0f);
  EXPECT_NEAR(decibels(0.1f), -20.0f, 1e-5);
  // Infinity goes to the floor as well: a broken number makes silence, never full volume.
  for (const float silent : {0.0f, -1.0f, kNaN, kInf}) EXPECT_EQ(decibels(silent), -80.0f);

  Volumes loud;
  loud.master = 1.0f;
  loud.buses["effects"] = 8.0f;
  loud.buses.erase("music");
  loud.buses["ambient"] = kNaN;
  EXPECT_EQ(bus_factor(loud, Bus::Effects), 4.0f);  // not 8
  EXPECT_EQ(bus_factor(loud, Bus::Music), 1.0f);    // a missing bus counts as 1
  EXPECT_EQ(bus_factor(loud, Bus::Ambient), 0.0f);  // not a number: silence
  // The default master and Ui bus multiply to 0.56, a factor the sine test below relies on for the
  // Effects bus.
  EXPECT_FLOAT_EQ(bus_factor(Volumes{}, Bus::Ui), 0.56f);

  // Mono on both sides; of six channels the first two; a part frame dropped.
  EXPECT_EQ(stereo_frames({{1, 2}, kHertz, 1}), (std::vector<float>{1, 1, 2, 2}));
  // Thirteen samples of six channels are two whole frames and one sample over. The second frame
  // starts at the seventh sample, hence 7 and 8.
  EXPECT_EQ(stereo_frames({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, kHertz, 6}),
            (std::vector<float>{1, 2, 7, 8}));
}

TEST(MixerLaws, VariationRatesFollowSplitMix64FromZero) {
  // The rate depends only on the spread and the play's number, so it can be compared exactly. A
  // change to the generator, its seed or the rounding breaks these values.
  EXPECT_EQ(variation_rate(0.2f, 1), 1.1533243656158447);
  EXPECT_EQ(variation_rate(0.2f, 2), 0.9726111888885498);
  EXPECT_EQ(variation_rate(0.2f, 3), 0.8105735182762146);
  // For a spread of 0.2 the rates lie from 0.8 up to but not including 1.2.
  for (std::uint64_t n = 1; n < 200; ++n) {
    const double rate = variation_rate(0.2f, n);
    EXPECT_GE(rate, 0.8f);
    EXPECT_LT(rate, 1.2f);
  }
}

TEST(Mixer, ASineAtTheDefaultVolumesHasItsRmsScaledByBusAndMaster) {
  Mixer mixer = Mixer::rendered(Volumes{}, kHertz);
  // The last two arguments are the sound's volume and its spread. A spread of 0 keeps the rate at
  // exactly 1.
  mixer.insert("s", sine(kHertz), 1.0f, 0.0f);
  // A hearing is gain, pan and clarity; {1, 0, 1} is full gain, centred and unfiltered.
  ASSERT_TRUE(mixer.play("s", Bus::Effects, {1, 0, 1}));
  const auto out = render(mixer, kHertz);
  // A full sine has an RMS of 0.7071, and times 0.56 that is about 0.396. One percent is allowed
  // either way.
  EXPECT_NEAR(rms_left(out), 0.70710678 * 0.56, 0.70710678 * 0.56 * 0.01);
  // Played to its end, the voice is gone.
  render(mixer, 16);
  EXPECT_TRUE(mixer.playing().empty());
}

TEST(Mixer, ClarityFiltersEachSideFromZero) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("one", constant(1.0f, 100), 1.0f, 0.0f);
  ASSERT_TRUE(mixer.play("one", Bus::Ui, {1, 0, 0.25f}));
  const auto out = render(mixer, 4);
  // Each output moves a quarter of the way from the last one to the input of 1, starting at 0:
  // 0.25, then 0.25 + 0.25 * 0.75 = 0.4375, then 0.4375 + 0.25 * 0.5625 = 0.578125. These are
  // exact in binary, so == holds.
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], 0.25f);
  EXPECT_EQ(out[2], 0.4375f);
  EXPECT_EQ(out[4], 0.578125f);
  // A clarity that is not a number plays unfiltered; one above 1 too.
  for (const float clarity : {kNaN, 3.0f}) {
    Mixer plain = Mixer::rendered(unity(), kHertz);
    plain.insert("one", constant(1.0f, 100), 1.0f, 0.0f);
    ASSERT_TRUE(plain.play("one", Bus::Ui, {1, 0, clarity}));
    EXPECT_EQ(render(plain, 1)[0], 1.0f);
  }
}

TEST(Mixer, OnlyRandomisedPlaysMoveTheVariationCounter) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("varied", constant(0.5f, 1000), 1.0f, 0.2f);
  mixer.insert("plain", constant(0.5f, 1000), 1.0f, 0.0f);
  ASSERT_TRUE(mixer.play("plain", Bus::Effects, {}));
  ASSERT_TRUE(mixer.play("varied", Bus::Effects, {}));
  ASSERT_TRUE(mixer.play("plain", Bus::Effects, {}));
  ASSERT_TRUE(mixer.play("varied", Bus::Effects, {}));
  ASSERT_TRUE(mixer.play("varied", Bus::Effects, {}));
  // Zero frames are enough to bring the new voices into playing() without moving any of them on.
  render(mixer, 0);
  std::vector<double> rates;
  for (const VoiceView& v : mixer.playing()) rates.push_back(v.rate);
  // Sorted, so that the check does not depend on the order in which voices are listed.
  std::sort(rates.begin(), rates.end());
  // The three varied plays got the rates numbered 1, 2 and 3 even though a plain play came between
  // them. Had the plain plays counted too, later numbers would appear here.
  EXPECT_EQ(rates, (std::vector<double>{0.8105735182762146, 0.9726111888885498, 1.0, 1.0,
                                        1.1533243656158447}));
}

TEST(Mixer, WhatCannotBeHeardIsNotPlayed) {
  Volumes muted = unity();
  muted.buses["effects"] = 0.0f;
  Mixer mixer = Mixer::rendered(muted, kHertz);
  mixer.insert("s", constant(1.0f, 100), 1.0f, 0.0f);
  mixer.insert("broken", constant(1.0f, 100), kInf, 0.0f);
  mixer.insert("empty", {{}, kHertz, 1}, 1.0f, 0.0f);
  EXPECT_FALSE(mixer.play("missing", Bus::Ui, {}));
  EXPECT_FALSE(mixer.play("s", Bus::Effects, {}));  // bus at 0
  EXPECT_FALSE(mixer.play("s", Bus::Ui, {0, 0, 1}));
  EXPECT_FALSE(mixer.play("s", Bus::Ui, {kNaN, 0, 1}));
  // An infinite gain is refused rather than cut down to some maximum.
  EXPECT_FALSE(mixer.play("s", Bus::Ui, {kInf, 0, 1}));
  EXPECT_FALSE(mixer.play("broken", Bus::Ui, {}));
  EXPECT_FALSE(mixer.play("empty", Bus::Ui, {}));
  // A loop on a muted bus still runs, at -80 dB.
  EXPECT_EQ(mixer.start_loop("k", "s", Bus::Effects, {}, std::nullopt, 0ms), LoopOutcome::Started);
  render(mixer, 1);
  ASSERT_EQ(mixer.playing().size(), 1u);
  EXPECT_EQ(mixer.playing()[0].decibels, -80.0f);
  // -80 dB as a factor would be 0.0001, but the floor counts as true silence and gives exactly 0.
  EXPECT_EQ(render(mixer, 1)[0], 0.0f);
}

TEST(Mixer, ASpreadFromTheServerIsClampedSoEveryRateStaysAboveZero) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("wild", constant(1.0f, 100), 1.0f, 7.0f);
  mixer.insert("nan", constant(1.0f, 100), 1.0f, kNaN);
  // With a spread of at most 0.99 the lowest rate is 1 - 0.99 = 0.01. At a rate of zero or less a
  // voice would never reach the end of its sound.
  EXPECT_EQ(mixer.sound("wild")->spread, 0.99f);
  // A NaN spread means no variation, not the largest one.
  EXPECT_EQ(mixer.sound("nan")->spread, 0.0f);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mixer.play("wild", Bus::Ui, {}));
  render(mixer, 0);
  for (const VoiceView& v : mixer.playing()) EXPECT_GT(v.rate, 0.0);
}

TEST(Mixer, PanTurnsTheOtherSideDown) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("s", constant(1.0f, 100), 1.0f, 0.0f);
  ASSERT_TRUE(mixer.play("s", Bus::Ui, {1, 0.5f, 1}));
  auto out = render(mixer, 1);
  // A positive pan leans right: the left side is scaled by 1 - 0.5 and the right keeps its full
  // level, so panning never makes a side louder.
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 1.0f);
  Mixer centred = Mixer::rendered(unity(), kHertz);
  centred.insert("s", constant(1.0f, 100), 1.0f, 0.0f);
  // A pan that is not a number counts as centred.
  ASSERT_TRUE(centred.play("s", Bus::Ui, {1, kNaN, 1}));
  out = render(centred, 1);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f);
}

TEST(Mixer, ResamplesFromTheSoundsRateToTheDevicesRate) {
  // A ramp at 24 kHz plays at half a sound frame per device frame, interpolated.
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("ramp", {{0.0f, 0.5f, 1.0f}, 24'000, 1}, 1.0f, 0.0f);
  ASSERT_TRUE(mixer.play("ramp", Bus::Ui, {}));
  const auto out = render(mixer, 7);
  const std::vector<float> left{out[0], out[2], out[4], out[6], out[8], out[10], out[12]};
  // The read positions are 0, 0.5, 1 and so on. At 2.5 there is no next frame to blend with, so
  // the last one is held at 1.0; at 3.0 the sound is over and the output is silent.
  EXPECT_EQ(left, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 0.0f}));
}

TEST(Mixer, StartingALoopAgainRetunesItWithoutARestart) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("hum", constant(1.0f, 480), 1.0f, 0.0f);
  mixer.insert("buzz", constant(1.0f, 480), 1.0f, 0.0f);
  EXPECT_EQ(mixer.start_loop("k", "hum", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::Started);
  render(mixer, 100);
  // Handles tell voices apart: the same handle after the second start means the sound went on from
  // where it was.
  const Handle first = *mixer.loop("k")->handle;
  EXPECT_EQ(mixer.start_loop("k", "hum", Bus::Ambient, {0.5f, 0.2f, 0.1f}, std::nullopt, 0ms),
            LoopOutcome::Retuned);
  EXPECT_EQ(*mixer.loop("k")->handle, first);
  EXPECT_EQ(mixer.loop("k")->gain, 0.5f);
  // Gain and pan are read only after 30 ms, which leaves time for a gradual change to arrive.
  render(mixer, frames_in(30ms));
  ASSERT_EQ(mixer.playing().size(), 1u);
  EXPECT_EQ(mixer.playing()[0].handle, first);
  EXPECT_NEAR(mixer.playing()[0].decibels, decibels(0.5f), 1e-4);
  EXPECT_FLOAT_EQ(mixer.playing()[0].pan, 0.2f);
  // The clarity of a retuned loop does not change: still unfiltered.
  const auto out = render(mixer, 1);
  // Gain 0.5 times 1 - 0.2 for the pan gives 0.4 on the left.
  EXPECT_NEAR(out[0], 0.5f * 0.8f, 1e-5);

  // Another sound under the key: the first fades out over 250 ms while the second starts.
  EXPECT_EQ(mixer.start_loop("k", "buzz", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::Started);
  // 240 ms is still inside the fade, so both voices are listed. The 20 ms after it go past 250,
  // and only the new voice is left.
  render(mixer, frames_in(240ms));
  EXPECT_EQ(mixer.playing().size(), 2u);
  render(mixer, frames_in(20ms));
  ASSERT_EQ(mixer.playing().size(), 1u);
  EXPECT_NE(mixer.playing()[0].handle, first);
  // A sound that is not loaded stops what ran under the key.
  EXPECT_EQ(mixer.start_loop("k", "missing", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::NotStarted);
  // A failed start leaves no record behind, so the key is free again.
  EXPECT_EQ(mixer.loop("k"), nullptr);
}

TEST(Mixer, ALoopFadesInFromMinusSixtyDecibelsOverAtLeastThirtyMilliseconds) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("one", constant(1.0f, 4800), 1.0f, 0.0f);
  // The 10 ms asked for are raised to the 30 ms minimum, which the checks below measure.
  ASSERT_EQ(mixer.start_loop("k", "one", Bus::Ambient, {}, std::nullopt, 10ms),
            LoopOutcome::Started);
  const auto out = render(mixer, frames_in(40ms));
  EXPECT_NEAR(out[0], 0.001f, 1e-6);                        // -60 dB
  // The fade is linear in decibels, not in amplitude: halfway is -30 dB, or 10^-1.5 = 0.0316,
  // where a straight amplitude ramp would be near 0.5.
  EXPECT_NEAR(out[2 * frames_in(15ms)], 0.0316228f, 1e-3);  // halfway: -30 dB
  // 64 frames before the end about 2.7 dB are still missing, so a fade that finished early would
  // fail here.
  EXPECT_LT(out[2 * (frames_in(30ms) - 64)], 0.99f);        // still on its way
  EXPECT_EQ(out[2 * frames_in(30ms)], 1.0f);                // there at 30 ms
  // With no fade it starts at its volume.
  Mixer direct = Mixer::rendered(unity(), kHertz);
  direct.insert("one", constant(1.0f, 4800), 1.0f, 0.0f);
  ASSERT_EQ(direct.start_loop("k", "one", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::Started);
  EXPECT_EQ(render(direct, 1)[0], 1.0f);
}

TEST(Mixer, StoppingALoopFadesItOutAndAnswersWhetherOneRan) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("one", constant(1.0f, 480), 1.0f, 0.0f);
  EXPECT_FALSE(mixer.stop_loop("k", 0ms));
  mixer.start_loop("k", "one", Bus::Ambient, {}, std::nullopt, 0ms);
  render(mixer, 10);
  EXPECT_TRUE(mixer.stop_loop("k", 0ms));  // zero: 250 ms
  // The key is given up at the moment of the stop, while the voice is still fading, so a second
  // stop finds nothing.
  EXPECT_FALSE(mixer.stop_loop("k", 0ms));
  auto out = render(mixer, frames_in(125ms));
  // The last left sample, at 125 of 250 ms, is at half level: fading out is linear in amplitude,
  // unlike fading in.
  EXPECT_NEAR(out[out.size() - 2], 0.5f, 0.01f);
  // The one extra frame takes rendering past the end of the fade, after which the voice is
  // dropped.
  render(mixer, frames_in(125ms) + 1);
  EXPECT_TRUE(mixer.playing().empty());
  mixer.start_loop("j", "one", Bus::Ambient, {}, std::nullopt, 0ms);
  EXPECT_TRUE(mixer.stop_loop("j", 50ms));
  render(mixer, frames_in(50ms) + 1);
  EXPECT_TRUE(mixer.playing().empty());
}

TEST(Mixer, PlacedLoopsFollowTheListener) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("one", constant(1.0f, 480), 1.0f, 0.0f);
  mixer.insert("two", constant(1.0f, 480), 1.0f, 0.0f);
  // Starts a loop with a range of 10 and returns its handle, since playing() lists voices by
  // handle and not by key.
  const auto place = [&](std::string key, std::array<double, 3> at) {
    mixer.start_loop(key, "one", Bus::Effects, {}, Placement{at, 10.0f, 1.0f}, 0ms);
    return *mixer.loop(key)->handle;
  };
  const Handle near = place("near", {100.3, 64, 0});
  const Handle edge = place("edge", {110, 64, 0});
  const Handle side = place("side", {105, 64, 0});
  // A position that is not a number must end up silent and centred, without upsetting the other
  // loops.
  const Handle lost = place("lost", {kNaN, 64, 0});
  mixer.start_loop("everywhere", "two", Bus::Ambient, {0.5f, 0, 1}, std::nullopt, 0ms);
  // The arguments are the listener's position, forward and right. "side" lies 5 to the right, half
  // the range, so it gets half the gain and full pan.
  mixer.follow({100, 64, 0}, {0, 0, 1}, {1, 0, 0});
  render(mixer, frames_in(80ms));
  std::map<Handle, VoiceView> by;
  for (const VoiceView& v : mixer.playing()) by[v.handle] = v;
  // Only 0.3 away, this loop is too close to have a side, although it lies to the right. Its gain
  // is 1 - 0.3 / 10 = 0.97.
  EXPECT_EQ(by[near].pan, 0.0f);
  EXPECT_NEAR(by[near].decibels, decibels(0.97f), 1e-4);
  // At 10, the full range, the gain reaches 0 and shows as the floor.
  EXPECT_EQ(by[edge].decibels, -80.0f);
  EXPECT_EQ(by[edge].pan, 0.0f);
  EXPECT_NEAR(by[side].decibels, decibels(0.5f), 1e-4);
  EXPECT_FLOAT_EQ(by[side].pan, 1.0f);
  EXPECT_EQ(by[lost].decibels, -80.0f);
  EXPECT_EQ(by[lost].pan, 0.0f);
  // A loop heard everywhere keeps its own volume.
  EXPECT_NEAR(by[*mixer.loop("everywhere")->handle].decibels, decibels(0.5f), 1e-4);
  // At 45 degrees ahead the side's pan is turned down by 0.3 of the forward part.
  mixer.follow({105 - 3, 64, -3}, {0, 0, 1}, {1, 0, 0});
  render(mixer, frames_in(80ms));
  for (const VoiceView& v : mixer.playing()) by[v.handle] = v;
  const float u = 1.0f / std::sqrt(2.0f);
  EXPECT_NEAR(by[side].pan, u * (1.0f - 0.3f * u), 1e-5);
}

TEST(Mixer, ASilentMixerRecordsLoopsAndPlaysNothing) {
  Mixer mixer = Mixer::silent(Volumes{});
  EXPECT_TRUE(mixer.is_silent());
  mixer.insert("one", constant(1.0f, 10), 1.0f, 0.2f);
  EXPECT_FALSE(mixer.play("one", Bus::Ui, {}));
  EXPECT_EQ(mixer.start_loop("k", "one", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::Started);
  // The loop is on record, so callers get the same answers as with a device, but it has no voice
  // and therefore no handle.
  EXPECT_FALSE(mixer.loop("k")->handle.has_value());
  EXPECT_EQ(mixer.start_loop("k", "one", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::Retuned);
  mixer.follow({0, 0, 0}, {0, 0, 1}, {1, 0, 0});
  EXPECT_TRUE(mixer.stop_loop("k", 0ms));
  EXPECT_FALSE(mixer.stop_loop("k", 0ms));
  // Four frames of zeros: rendering a silent mixer is allowed and fills the whole buffer.
  EXPECT_EQ(render(mixer, 4), std::vector<float>(8, 0.0f));
}

TEST(Mixer, ASilentMixerKeepsNoMoreLoopsThanOneThatPlays) {
  // A server starting loops under ever fresh keys at a client without an audio device.
  Mixer mixer = Mixer::silent(Volumes{});
  mixer.insert("one", constant(1.0f, 10), 1.0f, 0.0f);
  std::size_t started = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto outcome =
        mixer.start_loop("fresh:" + std::to_string(i), "one", Bus::Ambient, {}, std::nullopt, 0ms);
    if (outcome == LoopOutcome::Started) ++started;
  }
  // Starts past the cap are refused, so the table stays bounded however many keys arrive.
  EXPECT_EQ(started, kMaxLoops);
  EXPECT_EQ(mixer.loop_count(), kMaxLoops);
  // A held key still retunes, and one stopped makes room for another.
  EXPECT_EQ(mixer.start_loop("fresh:0", "one", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::Retuned);
  // Stopping frees the place at once, so the next start under a new key succeeds.
  EXPECT_TRUE(mixer.stop_loop("fresh:1", 0ms));
  EXPECT_EQ(mixer.start_loop("late", "one", Bus::Ambient, {}, std::nullopt, 0ms),
            LoopOutcome::Started);
}

TEST(Mixer, TheOutputRefusesVoicesBeyondItsCapacity) {
  Mixer mixer = Mixer::rendered(unity(), kHertz);
  mixer.insert("one", constant(1.0f, 480), 1.0f, 0.0f);
  mixer.insert("long", constant(1.0f, 48'000), 1.0f, 0.0f);
  // Fills every voice with a short sound of 480 frames. One-shots and loops draw on the same
  // voices, so both are refused next.
  for (std::size_t i = 0; i < Voices::kMaxVoices; ++i) ASSERT_TRUE(mixer.play("one", Bus::Ui, {}));
  EXPECT_FALSE(mixer.play("one", Bus::Ui, {}));
  EXPECT_EQ(mixer.start_loop("k", "one", Bus::Ui, {}, std::nullopt, 0ms), LoopOutcome::NotStarted);
  // The refused loop must not stay on record, or the next start under that key would be taken for
  // a retune.
  EXPECT_EQ(mixer.loop("k"), nullptr);
  // A muffled start that the cap refuses never copies the sound to filter it.
  const Hearing muffled{1.0f, 0.0f, 0.5f};
  // Collects the allocations made while the two refused starts run.
  const auto refused = client::testing::watch_allocations([&] {
    EXPECT_FALSE(mixer.play("long", Bus::Ui, muffled));
    EXPECT_EQ(mixer.start_loop("m", "long", Bus::Ui, muffled, std::nullopt, 0ms),
              LoopOutcome::NotStarted);
  });
  if (ORRVIK_ALLOC_COUNTING) {
    // The "long" sound as stereo floats takes 48,000 * 2 * 4 = 384,000 bytes. A largest allocation
    // below that shows that no such copy was made. The check applies only where the build counts
    // allocations.
    EXPECT_LT(refused.largest, 48'000 * 2 * sizeof(float));
  }
  // One frame more than the sound's 480, so that every voice has ended and its place is free
  // again.
  render(mixer, 481);  // all played out
  EXPECT_TRUE(mixer.play("one", Bus::Ui, {}));
}

// SDL reads its driver from the environment when its audio part starts.
class SdlDriver {
 public:
  // Make this before Mixer::open, which is what starts SDL's audio, and declare it ahead of the
  // mixer so that it is destroyed after it.
  SdlDriver(const char* driver) { setenv("SDL_AUDIODRIVER", driver, 1); }
  // Environment variables belong to the whole process, so both are removed here, the file name
  // included, to keep them from reaching later tests.
  ~SdlDriver() {
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
  }
};

TEST(MixerDevice, WithoutADeviceTheMixerIsSilentAndSaysSo) {
  SdlDriver driver("no-such-driver");
  // Must exist before the mixer is opened, because the line is logged during open.
  orrvik_core::log::Capture capture;
  Mixer mixer = Mixer::open(Volumes{});
  EXPECT_TRUE(mixer.is_silent());
  EXPECT_EQ(capture.count("info no audio device; the client will run silently"), 1u);
}

TEST(MixerDevice, TheDefaultDeviceOrTheSilentMixerWithItsLine) {
  // The build machines have no sound card: there this is the silent mixer.
  orrvik_core::log::Capture capture;
  Mixer mixer = Mixer::open(Volumes{});
  // Ties the log line to the state in both directions, so the test holds on machines with and
  // without a sound card.
  EXPECT_EQ(capture.count("no audio device; the client will run silently"),
            mixer.is_silent() ? 1u : 0u);
  EXPECT_FALSE(mixer.play("nothing", Bus::Ui, {}));
}

TEST(MixerDevice, TheDummyDriverOpensADevice) {
  SdlDriver driver("dummy");
  Mixer mixer = Mixer::open(Volumes{});
  EXPECT_FALSE(mixer.is_silent());
  mixer.insert("s", sine(480), 1.0f, 0.0f);
  EXPECT_TRUE(mixer.play("s", Bus::Effects, {}));
}

TEST(MixerDevice, TheFileDriverRecordsWhatTheBufferRenders) {
  // Declared first, so the directory is still there when the mixer closes its file.
  orrvik_core::testing::TempDir dir;
  const auto file = dir.path() / "mix.raw";
  SdlDriver driver("disk");
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  // 4800 frames, or 100 ms, which the 400 ms sleep below leaves ample time to play.
  const ingest::Decoded sound = sine(kHertz / 10, 0.9f);
  {
    // The inner block closes the mixer, and with it the output file, before the recording is read.
    Mixer mixer = Mixer::open(Volumes{});
    ASSERT_FALSE(mixer.is_silent());
    ASSERT_TRUE(mixer.play("missing", Bus::Effects, {}) == false);
    mixer.insert("s", sound, 1.0f, 0.0f);
    ASSERT_TRUE(mixer.play("s", Bus::Effects, {}));
    std::this_thread::sleep_for(400ms);
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<float> recorded;
  float sample = 0;
  while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) recorded.push_back(sample);
  // The played stretch: from the first sound on.
  std::size_t first = 0;
  while (first < recorded.size() && recorded[first] == 0.0f) ++first;
  // Moves back to an even index, so that the stretch starts on a left sample. Otherwise rms_left
  // would measure the right side.
  first -= first % 2;
  // Two floats per frame: the mono sound is recorded on both sides.
  ASSERT_GE(recorded.size(), first + 2 * sound.samples.size());
  const std::span played(recorded.data() + first, 2 * sound.samples.size());

  // The same sound at the same volumes, rendered straight into a buffer, is what the recording is
  // measured against.
  Mixer buffer = Mixer::rendered(Volumes{}, kHertz);
  buffer.insert("s", sound, 1.0f, 0.0f);
  ASSERT_TRUE(buffer.play("s", Bus::Effects, {}));
  const auto rendered = render(buffer, sound.samples.size());
  // RMS is compared instead of single samples: the stretch starts at the first sample that is not
  // zero, and a sine begins with a zero, so the two runs are one frame apart.
  EXPECT_NEAR(rms_left(played), rms_left(rendered), rms_left(rendered) * 0.01);
}

}  // namespace
}  // namespace client::audio::mixer
