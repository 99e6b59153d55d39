/*
 * Mixes playing voices into stereo blocks, resampling each sound by linear interpolation. Calls
 * that start, glide or stop a voice only queue commands; `render` swaps the queue out, applies it
 * in order, then has `mix` add each voice to a zeroed block. Volume, panning and the stop fade are
 * tweens that advance a segment at a time. Frames of ended voices travel back through `ended_` and
 * `retired_` to the next `start`, which frees them away from the audio thread.
 */
#include "client/audio/voices.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace client::audio::mixer {
namespace {

// Frames between two exact evaluations of a gliding volume; in between, the amplitude moves
// in a straight line, which keeps the decibel law off the per-frame path.
constexpr std::size_t kSegment = 32;

}  // namespace

// The negated comparison also sends NaN to silence. -20 dB gives 0.1.
float amplitude_of(float decibels) {
  if (!(decibels > kSilenceDecibels)) return 0.0f;
  return std::pow(10.0f, decibels / 20.0f);
}

// A zero length returns `to` before the division. From 0 to -20 over 100 frames with 50 done,
// `at(0)` is -10.
float Voices::Tween::at(std::uint32_t ahead) const {
  const std::uint64_t when = std::uint64_t{done} + ahead;
  if (when >= length) return to;
  return from + (to - from) * (static_cast<float>(when) / static_cast<float>(length));
}

// `from` must be taken first, while the old glide's fields still hold; that way a glide cut short
// goes on without a jump.
void Voices::Tween::retarget(float target, std::uint32_t frames) {
  from = at(0);
  to = target;
  done = 0;
  length = frames;
}

Voices::Voices(std::uint32_t hertz) : hertz_(hertz) {
  // Room for every voice, so the audio thread never grows these.
  voices_.reserve(kMaxVoices);
  ended_.reserve(kMaxVoices);
  retired_.reserve(kMaxVoices);
}

// Negative lengths count as 0; 50 ms at 48000 Hz is 2400 frames.
std::uint32_t Voices::frames_of(std::chrono::milliseconds length) const {
  const auto millis = std::max<std::int64_t>(0, length.count());
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(millis * hertz_ / 1000, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<Handle> Voices::start(VoiceStart voice) {
  if (!voice.frames || voice.frames->size() < 2 || voice.hertz == 0 || !(voice.rate > 0)) {
    return std::nullopt;
  }
  if (live_.load(std::memory_order_acquire) >= kMaxVoices) return std::nullopt;
  // Counted before it is queued, so voices the audio thread has not seen yet already take up room.
  live_.fetch_add(1, std::memory_order_acq_rel);
  // Declared before the lock, so it is destroyed after the unlock and sample memory is freed
  // without holding up `render`.
  std::vector<Frames> freed;
  std::lock_guard lock(mutex_);
  const Handle handle = next_handle_++;
  queued_.push_back(Start{handle, std::move(voice)});
  freed.swap(retired_);
  retired_.reserve(kMaxVoices);
  return handle;
}

void Voices::glide_volume(Handle handle, float decibels, std::chrono::milliseconds length) {
  std::lock_guard lock(mutex_);
  queued_.push_back(Glide{handle, true, decibels, length});
}

void Voices::glide_pan(Handle handle, float pan, std::chrono::milliseconds length) {
  std::lock_guard lock(mutex_);
  queued_.push_back(Glide{handle, false, pan, length});
}

void Voices::stop(Handle handle, std::chrono::milliseconds fade) {
  std::lock_guard lock(mutex_);
  queued_.push_back(Stop{handle, fade});
}

Voices::Voice* Voices::find(Handle handle) {
  const auto it = std::find_if(voices_.begin(), voices_.end(),
                               [handle](const Voice& v) { return v.handle == handle; });
  return it == voices_.end() ? nullptr : &*it;
}

void Voices::apply(Command& command) {
  if (auto* start = std::get_if<Start>(&command)) {
    VoiceStart& s = start->voice;
    Voice voice;
    voice.handle = start->handle;
    // A 44100 Hz sound at rate 1 on a 48000 Hz device steps 0.91875 sound frames per device frame.
    voice.step = static_cast<double>(s.hertz) * s.rate / hertz_;
    voice.rate = s.rate;
    voice.looping = s.looping;
    voice.decibels = Tween{s.decibels, s.decibels, 0, 0};
    voice.pan = Tween{s.pan, s.pan, 0, 0};
    voice.frames = std::move(s.frames);
    voices_.push_back(std::move(voice));
    return;
  }
  if (auto* glide = std::get_if<Glide>(&command)) {
    if (Voice* voice = find(glide->handle)) {
      (glide->volume ? voice->decibels : voice->pan).retarget(glide->to, frames_of(glide->length));
    }
    return;
  }
  const auto& stop = std::get<Stop>(command);
  Voice* voice = find(stop.handle);
  // A repeated stop is ignored, as a new fade would start from full gain again.
  if (voice == nullptr || voice->stopping) return;
  voice->stopping = true;
  // With a length of 0 the gain would drop to 0 at once; with 1 it starts at 1 and `mix` ramps it
  // down across the first segment.
  voice->fade = Tween{1.0f, 0.0f, 0, std::max<std::uint32_t>(1, frames_of(stop.fade))};
}

bool Voices::mix(Voice& voice, float* out, std::size_t frames) {
  const std::vector<float>& source = *voice.frames;
  const std::size_t length = source.size() / 2;
  const auto gain_at = [&voice](std::uint32_t ahead) {
    const float fade = voice.stopping ? voice.fade.at(ahead) : 1.0f;
    return amplitude_of(voice.decibels.at(ahead)) * fade;
  };
  const bool steady = !voice.decibels.moving() && !voice.stopping;
  const float steady_gain = steady ? gain_at(0) : 0.0f;
  for (std::size_t begin = 0; begin < frames; begin += kSegment) {
    const auto count = static_cast<std::uint32_t>(std::min(kSegment, frames - begin));
    const float g0 = steady ? steady_gain : gain_at(0);
    // The gain at this segment's end is the next one's `g0`, so the ramps join without a step.
    const float g1 = steady ? steady_gain : gain_at(count);
    const bool panning = voice.pan.moving();
    const float fixed_pan = voice.pan.at(0);
    float* into = out + 2 * begin;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (voice.position >= static_cast<double>(length)) {
        if (!voice.looping) return false;
        // The remainder keeps the fractional position across the loop, even when one step spans
        // several lengths.
        voice.position = std::fmod(voice.position, static_cast<double>(length));
      }
      const auto index = static_cast<std::size_t>(voice.position);
      const auto t = static_cast<float>(voice.position - static_cast<double>(index));
      std::size_t next = index + 1;
      // The last frame blends into the first when looping, otherwise into itself, so the read
      // stays inside the sound.
      if (next == length) next = voice.looping ? 0 : index;
      const float left = source[2 * index] + (source[2 * next] - source[2 * index]) * t;
      const float right =
          source[2 * index + 1] + (source[2 * next + 1] - source[2 * index + 1]) * t;
      const float gain = g0 + (g1 - g0) * (static_cast<float>(i) / static_cast<float>(count));
      const float pan = panning ? voice.pan.at(i) : fixed_pan;
      // Balance: the centre leaves both sides whole; a side is only ever turned down.
      into[2 * i] += left * gain * std::min(1.0f, 1.0f - pan);
      // A pan of 0.5 halves the left side and leaves the right whole.
      into[2 * i + 1] += right * gain * std::min(1.0f, 1.0f + pan);
      voice.position += voice.step;
    }
    for (Tween* tween : {&voice.decibels, &voice.pan, &voice.fade}) {
      tween->done = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(tween->length, std::uint64_t{tween->done} + count));
    }
    if (voice.stopping && !voice.fade.moving()) return false;
  }
  return true;
}

void Voices::render(std::span<float> out) {
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    // When the lock is taken, commands and ended frames simply wait for a later block.
    if (lock.owns_lock()) {
      taking_.swap(queued_);
      for (Frames& frames : ended_) retired_.push_back(std::move(frames));
      ended_.clear();
    }
  }
  for (Command& command : taking_) apply(command);
  taking_.clear();

  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t frames = out.size() / 2;
  for (std::size_t i = 0; i < voices_.size();) {
    if (mix(voices_[i], out.data(), frames)) {
      ++i;
      continue;
    }
    // Keeps the frames alive, since dropping a last reference here would free memory on the audio
    // thread.
    ended_.push_back(std::move(voices_[i].frames));
    // The last voice fills the gap, so `i` stays put and that voice is mixed next.
    voices_[i] = std::move(voices_.back());
    voices_.pop_back();
    live_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::vector<VoiceView> Voices::playing() const {
  std::vector<VoiceView> views;
  for (const Voice& v : voices_) {
    views.push_back({v.handle, v.rate, v.decibels.at(0), v.pan.at(0), v.looping, v.stopping});
  }
  return views;
}

}  // namespace client::audio::mixer
