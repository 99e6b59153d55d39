// The mixer's audio-thread side: the playing voices and the routine that mixes them into a
// block of stereo float frames. The main thread starts, glides and stops voices through a
// command queue; the audio device's callback (or a test) renders blocks. Rendering takes the
// queue's lock only when it is free, so a block never waits for the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace client::audio::mixer {

/// Stereo frames (left, right, left, ...), shared by the sound that owns them and every voice
/// playing them, never written once made.
using Frames = std::shared_ptr<const std::vector<float>>;

/// Names one started voice; never reused within one `Voices`.
using Handle = std::uint64_t;

/// Volumes at or below this are silence.
inline constexpr float kSilenceDecibels = -80.0f;

/// What a voice starts with.
struct VoiceStart {
  Frames frames;            // at least one frame
  std::uint32_t hertz = 0;  // the frames' sample rate
  float decibels = 0;       // start volume
  double rate = 1;          // playback rate, above 0 (1 = as recorded)
  float pan = 0;            // -1 full left .. 1 full right
  bool looping = false;     // over the whole sound, until stopped
};

/// A voice as the audio thread holds it, for tests that render on their own thread.
struct VoiceView {
  Handle handle = 0;
  double rate = 1;
  float decibels = 0;  // now
  float pan = 0;       // now
  bool looping = false;
  bool stopping = false;
};

/// The voices of one output, and the queue that feeds them.
class Voices {
 public:
  /// Most voices playing at once; a start beyond it is refused.
  static constexpr std::size_t kMaxVoices = 256;

  /// Voices mixed for a device of `hertz` frames a second.
  explicit Voices(std::uint32_t hertz);

  // Main thread.

  /// Queues a voice; null when `kMaxVoices` voices are playing or queued.
  std::optional<Handle> start(VoiceStart voice);
  /// True when a `start` now would not be refused for want of room (`kMaxVoices`).
  bool has_room() const { return live_.load(std::memory_order_acquire) < kMaxVoices; }
  /// Moves the volume linearly (in decibels) to `decibels` over `length`, from where it is.
  void glide_volume(Handle handle, float decibels, std::chrono::milliseconds length);
  /// Moves the panning linearly to `pan` over `length`, from where it is.
  void glide_pan(Handle handle, float pan, std::chrono::milliseconds length);
  /// Fades the voice out over `fade` (at least one frame) and then ends it.
  void stop(Handle handle, std::chrono::milliseconds fade);

  // Audio thread.

  /// Applies the queued commands and writes `out.size() / 2` stereo frames of the mix.
  void render(std::span<float> out);
  /// The voices after the last render (only from the thread that renders).
  std::vector<VoiceView> playing() const;

  std::uint32_t hertz() const { return hertz_; }

 private:
  struct Glide {
    Handle handle;
    bool volume;  // else the panning
    float to;
    std::chrono::milliseconds length;
  };
  struct Stop {
    Handle handle;
    std::chrono::milliseconds fade;
  };
  struct Start {
    Handle handle;
    VoiceStart voice;
  };
  using Command = std::variant<Start, Glide, Stop>;

  // A value moving linearly from `from` to `to` over `length` frames.
  struct Tween {
    float from = 0;
    float to = 0;
    std::uint32_t done = 0;
    std::uint32_t length = 0;
    float at(std::uint32_t ahead) const;
    bool moving() const { return done < length; }
    void retarget(float target, std::uint32_t frames);
  };
  struct Voice {
    Handle handle = 0;
    Frames frames;
    double position = 0;  // in the sound's frames
    double step = 1;      // sound frames a device frame
    double rate = 1;
    bool looping = false;
    Tween decibels;
    Tween pan;
    bool stopping = false;
    Tween fade;  // amplitude factor, 1 down to 0 while stopping
  };

  std::uint32_t frames_of(std::chrono::milliseconds length) const;
  void apply(Command& command);
  Voice* find(Handle handle);
  // Adds `frames` frames of `voice` into `out`; false when the voice has ended.
  bool mix(Voice& voice, float* out, std::size_t frames);

  const std::uint32_t hertz_;

  // Shared between the threads, under `mutex_`.
  std::mutex mutex_;
  std::vector<Command> queued_;  // main thread appends, audio thread takes
  std::vector<Frames> retired_;  // audio thread hands ended voices' frames back to free
  Handle next_handle_ = 1;

  // Voices started and not yet ended, counted by the main thread up and the audio thread down.
  std::atomic<std::size_t> live_{0};

  // Audio thread only.
  std::vector<Command> taking_;
  std::vector<Voice> voices_;
  std::vector<Frames> ended_;  // frames of ended voices not yet handed back
};

/// The amplitude factor of a volume in decibels: 0 at or below `kSilenceDecibels`.
float amplitude_of(float decibels);

}  // namespace client::audio::mixer
