// The client's sound output: the decoded sounds of the joined world by name, one-shot plays,
// loops under keys that placed loops re-aim at the listener every frame, and the player's
// volumes (a master and one per bus, folded into each sound's volume when it starts). With
// no audio device it is a silent mixer that accepts every call and plays nothing.
//
// Everything here runs on the main thread; the mixing itself runs on the audio device's
// thread (client/audio/voices.h), reached through a command queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/audio/sound.h"
#include "client/audio/voices.h"

namespace client::audio::mixer {

/// The mixer buses the session addresses by number (0 to 3).
inline constexpr const char* kBusNames[] = {"effects", "ambient", "music", "ui"};

/// The four buses; the name of each is its key in `Volumes::buses`.
enum class Bus : std::uint8_t { Effects = 0, Ambient = 1, Music = 2, Ui = 3 };

struct Volumes {
  /// Master 0.7; the four buses at 0.8 each.
  Volumes();

  float master;                        // scales every bus
  std::map<std::string, float> buses;  // bus name to volume, in byte order of the name

  bool operator==(const Volumes&) const = default;
};

/// How one play is heard.
struct Hearing {
  float gain = 1;     // linear amplitude factor, 0 = inaudible
  float pan = 0;      // -1 full left, 0 centre, 1 full right
  float clarity = 1;  // one-pole low-pass coefficient: 1 unfiltered, lower more muffled
};

/// Where a looping sound sits.
struct Placement {
  std::array<double, 3> position{};  // blocks
  float radius = 0;                  // blocks; at or beyond it the loop is inaudible
  float gain = 1;                    // before the distance law
};

/// One stored sound.
struct Loaded {
  Frames frames;            // the sound as stereo frames (what plays at clarity 1)
  std::uint32_t hertz = 0;  // sample rate
  float volume = 1;         // the sound's own linear volume (non-finite stored as 0)
  float spread = 0;         // width of the random playback-rate variation, 0 to 0.99
};

/// Most loops a mixer keeps: each holds a voice, and a silent mixer (no audio device) keeps
/// no more than one that plays, however many fresh keys a server starts loops under.
inline constexpr std::size_t kMaxLoops = Voices::kMaxVoices;

/// One looping sound under its key.
struct Running {
  std::optional<Placement> placement;
  std::string sound;
  std::optional<Handle> handle;  // absent on a silent mixer
  float gain = 1;                // the hearing gain it was last started or retuned with
  Bus bus = Bus::Effects;
};

/// The answer of `start_loop`.
enum class LoopOutcome { Started, Retuned, NotStarted };

/// The info line of a mixer that found no audio device.
inline constexpr std::string_view kNoDeviceText = "no audio device; the client will run silently";

/// Fade of a stop asked for with none.
inline constexpr std::chrono::milliseconds kDefaultStopFade{250};
/// Shortest glide of a loop start or retune.
inline constexpr std::chrono::milliseconds kShortestGlide{30};
/// Glide of `follow`'s per-frame updates.
inline constexpr std::chrono::milliseconds kFollowGlide{80};
/// Start volume of a loop that fades in.
inline constexpr float kFadeInDecibels = -60.0f;

/// `amplitude` in decibels: -80 at or below 0.00001 (and for a non-finite amplitude).
float decibels(float amplitude);
/// The bus's volume (1 when the map lacks it) times the master, clamped to 0..4.
float bus_factor(const Volumes& volumes, Bus bus);
/// The playback rate of the `count`-th randomised play (count from 1) of a sound of `spread`:
/// from the count-th output of SplitMix64 started at 0, within [1 - spread, 1 + spread).
double variation_rate(float spread, std::uint64_t count);
/// The frames to play of `sound` at `clarity` (clamped to 0..1, non-finite as 1): below 1
/// each side through y += k (x - y) from y = 0. Shares the sound's frames at clarity 1.
Frames frames_at(const Loaded& sound, float clarity);
/// A decoded sound as stereo frames: mono on both sides, the first two of more channels,
/// a trailing part frame dropped.
std::vector<float> stereo_frames(const ingest::Decoded& sound);
/// `stereo_frames` of `sound`, taking its samples over without a copy when it is stereo.
std::vector<float> stereo(ingest::Decoded sound);

class Mixer {
 public:
  /// Opens the default audio device; without one, logs `kNoDeviceText` at info level and
  /// answers a silent mixer. Never fails.
  static Mixer open(Volumes volumes);
  /// A silent mixer.
  static Mixer silent(Volumes volumes);
  /// A mixer whose mix the caller renders with `render` at `hertz` (tests, benchmarks).
  static Mixer rendered(Volumes volumes, std::uint32_t hertz);

  Mixer(Mixer&&) noexcept;
  Mixer& operator=(Mixer&&) noexcept;
  ~Mixer();

  /// Stores `sound` under `name`, replacing any earlier sound of that name.
  void insert(std::string name, ingest::Decoded sound, float volume, float spread);
  /// Stores stereo `frames` at `hertz` under `name`, shared with whoever else holds them.
  void insert(std::string name, Frames frames, std::uint32_t hertz, float volume, float spread);
  /// Drops every stored sound (a new sound table came); voices playing one play on.
  void forget_sounds() { sounds_.clear(); }
  /// Plays the sound once; true when the output accepted it.
  bool play(std::string_view name, Bus bus, const Hearing& hearing);
  /// Starts, or retunes, the loop under `key`; `fade` fades it in. A new key past
  /// `kMaxLoops` is not started.
  LoopOutcome start_loop(std::string key, std::string_view sound, Bus bus, const Hearing& hearing,
                         std::optional<Placement> placement, std::chrono::milliseconds fade);
  /// Stops the loop under `key` over `fade` (250 ms when zero); true when there was one.
  bool stop_loop(std::string_view key, std::chrono::milliseconds fade);
  /// Re-aims every placed loop at a listener at `position` facing `forward` with `right` to
  /// its right (unit vectors; `right` may be zero).
  void follow(const std::array<double, 3>& position, const std::array<float, 3>& forward,
              const std::array<float, 3>& right);

  /// True when nothing can be heard (no audio device).
  bool is_silent() const { return output_ == nullptr; }
  /// The loop under `key`, or null.
  const Running* loop(std::string_view key) const;
  /// How many loops run (or, silent, are recorded).
  std::size_t loop_count() const { return loops_.size(); }
  /// The sound under `name`, or null.
  const Loaded* sound(std::string_view name) const;
  /// The next frames of a `rendered` mixer's mix (stereo, interleaved); silence otherwise.
  void render(std::span<float> out);
  /// The voices of a `rendered` mixer after its last `render`.
  std::vector<VoiceView> playing() const;

  /// The volumes in force; the settings sheet replaces them in place.
  Volumes volumes;

 private:
  struct Output;
  Mixer(Volumes volumes, std::unique_ptr<Output> output);
  float finite_amplitude(const Loaded& sound, Bus bus, float gain) const;
  void end_loop(std::string_view key, std::chrono::milliseconds fade);

  std::unique_ptr<Output> output_;  // null when silent
  std::map<std::string, Loaded, std::less<>> sounds_;
  std::map<std::string, Running, std::less<>> loops_;
  std::uint64_t variations_ = 0;  // randomised plays so far
};

}  // namespace client::audio::mixer
