/*
 * Stores sounds as shared stereo frames and plays them as one-shots or keyed loops, through an SDL
 * device, into a caller's buffer, or nowhere. `play` and `start_loop` look a sound up by name,
 * fold its volume, the bus factor and the hearing gain into one amplitude, filter the frames for
 * clarity and start a voice. `follow` later glides the placed loops to a new distance and
 * direction. The mode lies in `output_`: null is silent, device 0 is rendered by the caller, and
 * another device number means the SDL callback pulls the mix.
 */
#include "client/audio/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <SDL.h>

#include "core/base/log.h"
#include "core/base/rng.h"

namespace client::audio::mixer {
namespace {

// The frames of one device block the output asks for.
constexpr Uint16 kDeviceBlock = 512;
// The rate asked of the device; it may answer its own.
constexpr int kDeviceHertz = 48'000;
// Widest spread: keeps every playback rate above 0.
constexpr float kMaxSpread = 0.99f;
// Distance within which a placed sound is heard from the centre.
constexpr float kCentredWithin = 0.5f;
// Most a distance gain may be.
constexpr float kMaxDistanceGain = 4.0f;
constexpr float kMaxBusFactor = 4.0f;

float clamped_pan(float pan) {
  return std::isfinite(pan) ? std::clamp(pan, -1.0f, 1.0f) : 0.0f;
}

// A zero or very short fade still glides for 30 ms, so a retune does not step the volume at once.
std::chrono::milliseconds glide_for(std::chrono::milliseconds fade) {
  return std::max(fade, kShortestGlide);
}

const char* bus_name(Bus bus) {
  return kBusNames[static_cast<std::size_t>(bus)];
}

}  // namespace

// Out of line: GCC 12 at -O3 takes the map of a temporary built inline from a list for
// uninitialised when the temporary dies.
Volumes::Volumes() : master(0.7f) {
  for (const char* bus : kBusNames) buses.emplace(bus, 0.8f);
}

// The guard keeps zero, negative and NaN amplitudes away from the logarithm. An amplitude of 1
// gives 0 dB, 0.5 about -6 dB.
float decibels(float amplitude) {
  if (!std::isfinite(amplitude) || amplitude <= 0.00001f) return kSilenceDecibels;
  return 20.0f * std::log10(amplitude);
}

// With the default volumes each bus comes to 0.8 × 0.7 = 0.56.
float bus_factor(const Volumes& volumes, Bus bus) {
  const auto it = volumes.buses.find(bus_name(bus));
  const float factor = (it == volumes.buses.end() ? 1.0f : it->second) * volumes.master;
  // A non-finite volume from the settings file is silence, not a blast.
  return std::isfinite(factor) ? std::clamp(factor, 0.0f, kMaxBusFactor) : 0.0f;
}

// `count` starts at 1, which is why `play` increments its counter before the call; 0 would wrap in
// the subtraction.
double variation_rate(float spread, std::uint64_t count) {
  // SplitMix64 from state 0: the count-th output mixes count × gamma.
  const std::uint64_t output = orrvik_core::detgen::mix((count - 1) * orrvik_core::detgen::kGamma);
  // 24 bits fit a float exactly, so the conversion does not round up to 2^24 and the upper bound
  // stays excluded.
  const auto u = static_cast<float>(output >> 40);  // the top 24 bits
  // Maps u from 0..2^24-1 onto -1 up to just below 1. With spread 0.1, u = 0 gives 0.9 and u =
  // 2^23 gives exactly 1.
  const float rate = 1.0f + spread * (u * 0x1p-23f - 1.0f);
  return static_cast<double>(rate);
}

std::vector<float> stereo_frames(const ingest::Decoded& sound) {
  std::vector<float> frames;
  const std::size_t channels = sound.channels;
  if (channels == 0) return frames;
  // Whole frames only: 7 samples of 3 channels make 2 frames, taken from samples 0, 1 and 3, 4.
  const std::size_t count = sound.samples.size() / channels;
  frames.resize(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const float* frame = sound.samples.data() + i * channels;
    frames[2 * i] = frame[0];
    frames[2 * i + 1] = channels == 1 ? frame[0] : frame[1];
  }
  return frames;
}

Frames frames_at(const Loaded& sound, float clarity) {
  const float k = std::isfinite(clarity) ? std::clamp(clarity, 0.0f, 1.0f) : 1.0f;
  if (!sound.frames || sound.frames->empty()) return nullptr;
  if (k >= 1.0f) return sound.frames;
  // The stored frames are shared, perhaps with running voices, so the filter works on a copy.
  auto filtered = std::make_shared<std::vector<float>>(*sound.frames);
  float left = 0;
  float right = 0;
  for (std::size_t i = 0; i + 1 < filtered->size(); i += 2) {
    // At k = 0.5 a steady input of 1 comes out as 0.5, 0.75, 0.875; at k = 0 the output stays 0.
    left += k * ((*filtered)[i] - left);
    right += k * ((*filtered)[i + 1] - right);
    (*filtered)[i] = left;
    (*filtered)[i + 1] = right;
  }
  return filtered;
}

// The voices, and the device that renders them (none for a mixer the caller renders).
struct Mixer::Output {
  std::unique_ptr<Voices> voices;
  // Stays 0 for a caller-rendered mixer; `render` and `playing` tell the two kinds apart by it.
  SDL_AudioDeviceID device = 0;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (device == 0) return;
    // Closing comes first, while `voices` still exists: members are destroyed after this body, and
    // the callback must have ended by then. The quit balances the init in `open`.
    SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  static void callback(void* user, Uint8* stream, int length) {
    auto* voices = static_cast<Output*>(user)->voices.get();
    auto* samples = reinterpret_cast<float*>(stream);
    // SDL gives the length in bytes: 512 stereo frames are 4096 bytes, so 1024 floats.
    const auto count = static_cast<std::size_t>(length) / sizeof(float);
    if (voices == nullptr) {
      std::fill(samples, samples + count, 0.0f);
      return;
    }
    voices->render({samples, count});
  }
};

Mixer::Mixer(Volumes volumes, std::unique_ptr<Output> output)
    : volumes(std::move(volumes)), output_(std::move(output)) {}
// Defaulted here rather than in the header because `unique_ptr` needs the complete `Output` to
// destroy it.
Mixer::Mixer(Mixer&&) noexcept = default;
Mixer& Mixer::operator=(Mixer&&) noexcept = default;
Mixer::~Mixer() = default;

Mixer Mixer::silent(Volumes volumes) {
  return Mixer(std::move(volumes), nullptr);
}

Mixer Mixer::rendered(Volumes volumes, std::uint32_t hertz) {
  auto output = std::make_unique<Output>();
  output->voices = std::make_unique<Voices>(hertz);
  return Mixer(std::move(volumes), std::move(output));
}

Mixer Mixer::open(Volumes volumes) {
  const auto silently = [&volumes] {
    orrvik_core::log::info(kNoDeviceText);
    return silent(std::move(volumes));
  };
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return silently();
  auto output = std::make_unique<Output>();
  SDL_AudioSpec wanted{};
  wanted.freq = kDeviceHertz;
  wanted.format = AUDIO_F32SYS;
  wanted.channels = 2;
  wanted.samples = kDeviceBlock;
  wanted.callback = &Output::callback;
  // The heap address of the `Output`, which stays the same when the `Mixer` that owns it is moved.
  wanted.userdata = output.get();
  SDL_AudioSpec got{};
  // The device opens paused: the callback does not run until the voices exist.
  output->device = SDL_OpenAudioDevice(
      nullptr, 0, &wanted, &got, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
  if (output->device == 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return silently();
  }
  // Uses the rate the device answered, not the one asked for. Format and channel count were not
  // allowed to change, so the callback can count on stereo floats.
  output->voices = std::make_unique<Voices>(static_cast<std::uint32_t>(got.freq));
  SDL_PauseAudioDevice(output->device, 0);
  if (SDL_GetAudioDeviceStatus(output->device) != SDL_AUDIO_PLAYING) {
    // Runs the destructor, which closes the device and quits the subsystem, before the silent
    // mixer is answered.
    output.reset();
    return silently();
  }
  return Mixer(std::move(volumes), std::move(output));
}

std::vector<float> stereo(ingest::Decoded sound) {
  if (sound.channels != 2) return stereo_frames(sound);
  // Already stereo frames: kept as they are, a trailing part frame dropped.
  sound.samples.resize(sound.samples.size() / 2 * 2);
  return std::move(sound.samples);
}

void Mixer::insert(std::string name, ingest::Decoded sound, float volume, float spread) {
  // Read before the call below, whose arguments may be evaluated in any order, with `sound` moved
  // from first.
  const std::uint32_t hertz = sound.hertz;
  insert(std::move(name), std::make_shared<const std::vector<float>>(stereo(std::move(sound))),
         hertz, volume, spread);
}

void Mixer::insert(std::string name, Frames frames, std::uint32_t hertz, float volume,
                   float spread) {
  Loaded loaded;
  loaded.frames = std::move(frames);
  loaded.hertz = hertz;
  loaded.volume = std::isfinite(volume) ? volume : 0.0f;
  loaded.spread = std::isfinite(spread) ? std::clamp(spread, 0.0f, kMaxSpread) : 0.0f;
  // Running loops refer to sounds by name, so `follow` uses the new volume from its next call on.
  sounds_.insert_or_assign(std::move(name), std::move(loaded));
}

float Mixer::finite_amplitude(const Loaded& sound, Bus bus, float gain) const {
  // The gain arrives unchecked, so the product may be infinite or NaN. A negative one passes
  // through: `play` refuses it and `decibels` makes it silence.
  const float amplitude = sound.volume * bus_factor(volumes, bus) * gain;
  return std::isfinite(amplitude) ? amplitude : 0.0f;
}

bool Mixer::play(std::string_view name, Bus bus, const Hearing& hearing) {
  const auto found = sounds_.find(name);
  if (found == sounds_.end()) return false;
  const Loaded& sound = found->second;
  const float amplitude = finite_amplitude(sound, bus, hearing.gain);
  if (!(amplitude > 0.0f)) return false;
  double rate = 1.0;
  // Counted before the silent and room checks, so a play refused by those still uses up one number
  // of the sequence.
  if (sound.spread > 0.0f) rate = variation_rate(sound.spread, ++variations_);
  if (is_silent()) return false;
  // Before the frames: a muffled play copies the whole sound, wasted when it is refused.
  if (!output_->voices->has_room()) return false;
  Frames frames = frames_at(sound, hearing.clarity);
  if (!frames) return false;
  return output_->voices
      ->start({std::move(frames), sound.hertz, decibels(amplitude), rate, clamped_pan(hearing.pan),
               /*looping=*/false})
      .has_value();
}

void Mixer::end_loop(std::string_view key, std::chrono::milliseconds fade) {
  const auto found = loops_.find(key);
  if (found == loops_.end()) return;
  if (found->second.handle && output_) {
    // The voice fades out by itself; the entry goes at once, so the key is free for a new loop.
    output_->voices->stop(*found->second.handle, fade.count() > 0 ? fade : kDefaultStopFade);
  }
  loops_.erase(found);
}

LoopOutcome Mixer::start_loop(std::string key, std::string_view sound_name, Bus bus,
                              const Hearing& hearing, std::optional<Placement> placement,
                              std::chrono::milliseconds fade) {
  const auto found = sounds_.find(sound_name);
  if (found == sounds_.end()) {
    // A name that is not stored still ends the loop that held the key, over the default 250 ms.
    end_loop(key, {});
    return LoopOutcome::NotStarted;
  }
  const Loaded& sound = found->second;
  const float amplitude = finite_amplitude(sound, bus, hearing.gain);
  const auto glide = glide_for(fade);
  const float pan = clamped_pan(hearing.pan);
  // The same sound on the same bus keeps its voice and position and only glides. Clarity is not
  // applied again, since it was filtered into the frames at the start.
  if (const auto running = loops_.find(key); running != loops_.end() &&
                                             running->second.sound == sound_name &&
                                             running->second.bus == bus) {
    Running& loop = running->second;
    loop.placement = placement;
    loop.gain = hearing.gain;
    if (loop.handle && output_) {
      output_->voices->glide_volume(*loop.handle, decibels(amplitude), glide);
      output_->voices->glide_pan(*loop.handle, pan, glide);
    }
    return LoopOutcome::Retuned;
  }
  // Ended before the count is checked, so replacing a loop works even at `kMaxLoops`. If a later
  // step refuses, the key is left without a loop.
  end_loop(key, {});
  if (loops_.size() >= kMaxLoops) return LoopOutcome::NotStarted;
  if (output_ && !output_->voices->has_room()) return LoopOutcome::NotStarted;
  Frames frames = frames_at(sound, hearing.clarity);
  if (!frames) return LoopOutcome::NotStarted;
  Running loop{placement, std::string(sound_name), std::nullopt, hearing.gain, bus};
  // Recorded without a handle, so retunes, stops and the loop count work as they do with a device.
  if (is_silent()) {
    loops_.insert_or_assign(std::move(key), std::move(loop));
    return LoopOutcome::Started;
  }
  const bool fading = fade.count() > 0;
  Voices& voices = *output_->voices;
  loop.handle = voices.start({std::move(frames), sound.hertz,
                              fading ? kFadeInDecibels : decibels(amplitude), 1.0, pan,
                              /*looping=*/true});
  if (!loop.handle) return LoopOutcome::NotStarted;
  // Rises from -60 dB to the target; a fade of 10 ms is stretched to 30 ms.
  if (fading) voices.glide_volume(*loop.handle, decibels(amplitude), glide);
  loops_.insert_or_assign(std::move(key), std::move(loop));
  return LoopOutcome::Started;
}

bool Mixer::stop_loop(std::string_view key, std::chrono::milliseconds fade) {
  if (!loops_.contains(key)) return false;
  end_loop(key, fade);
  return true;
}

void Mixer::follow(const std::array<double, 3>& position, const std::array<float, 3>& forward,
                   const std::array<float, 3>& right) {
  if (is_silent()) return;
  for (const auto& [key, loop] : loops_) {
    // Unplaced loops keep the volume and pan they were last given.
    if (!loop.handle || !loop.placement) continue;
    const auto sound = sounds_.find(loop.sound);
    if (sound == sounds_.end()) continue;
    const Placement& place = *loop.placement;
    std::array<float, 3> offset{};
    for (std::size_t i = 0; i < 3; ++i) {
      // Subtracted as doubles before narrowing: 16777217 - 16777216 gives 1, while both rounded to
      // float first would give 0.
      offset[i] = static_cast<float>(place.position[i] - position[i]);
    }
    const float d =
        std::sqrt(offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2]);
    // Out of range, or no distance to speak of (a NaN position among them): silent and centred.
    float g = 0.0f;
    float pan = 0.0f;
    if (place.radius > 0.0f && d < place.radius) {
      // Falls linearly with distance: gain 1 and radius 16 at distance 4 give 0.75.
      g = std::min(kMaxDistanceGain, std::max(0.0f, place.gain * (1.0f - d / place.radius)));
      if (!std::isfinite(g)) g = 0.0f;
      if (d >= kCentredWithin) {
        const auto dot = [&offset, d](const std::array<float, 3>& v) {
          return (offset[0] * v[0] + offset[1] * v[1] + offset[2] * v[2]) / d;
        };
        // The sideways share sets the pan, drawn in by up to 30 percent as the sound nears the
        // line of sight. Straight to the right gives 1, 45 degrees ahead on the right about 0.56,
        // and a zero `right` gives 0.
        pan = clamped_pan(dot(right) * (1.0f - 0.3f * std::abs(dot(forward))));
      }
    }
    // Takes the placement's gain, not the hearing gain, and reads the bus factor afresh, so
    // changed volumes reach placed loops here.
    const float amplitude = sound->second.volume * g * bus_factor(volumes, loop.bus);
    output_->voices->glide_volume(*loop.handle, decibels(amplitude), kFollowGlide);
    output_->voices->glide_pan(*loop.handle, pan, kFollowGlide);
  }
}

// The pointer holds until this key's loop is stopped or replaced; a retune changes the entry in
// place.
const Running* Mixer::loop(std::string_view key) const {
  const auto found = loops_.find(key);
  return found == loops_.end() ? nullptr : &found->second;
}

const Loaded* Mixer::sound(std::string_view name) const {
  const auto found = sounds_.find(name);
  return found == sounds_.end() ? nullptr : &found->second;
}

void Mixer::render(std::span<float> out) {
  // With an open device the voices are rendered on its thread, so rendering here too would take
  // frames from its mix.
  if (output_ == nullptr || output_->device != 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  output_->voices->render(out);
}

std::vector<VoiceView> Mixer::playing() const {
  if (output_ == nullptr || output_->device != 0) return {};
  return output_->voices->playing();
}

}  // namespace client::audio::mixer
