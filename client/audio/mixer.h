// The mixer's volumes, as the settings keep them, and the mixer the session plays through.
// This build has no sound output: the mixer is silent.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/audio/sound.h"

namespace client::audio::mixer {

/// The mixer buses the session addresses by number (0 to 3).
inline constexpr const char* kBusNames[] = {"effects", "ambient", "music", "ui"};

struct Volumes {
  /// Master 0.7; the four buses at 0.8 each.
  Volumes();

  float master;                        // scales every bus
  std::map<std::string, float> buses;  // bus name to volume, in byte order of the name

  bool operator==(const Volumes&) const = default;
};

/// How one sound plays.
struct Play {
  float gain = 1;     // times the sound's own gain and the bus volume
  float pan = 0;      // -1 left to 1 right
  float clarity = 1;  // 0 to 1; below 1 muffles
};

/// The audio output. Without a device every operation does nothing.
class Mixer {
 public:
  /// A mixer at `volumes`; never fails.
  static Mixer open(Volumes volumes);

  /// Keeps `sound` under `id` for later playing, replacing a sound of that id.
  void insert(std::string id, DecodedSound sound, float gain, float pitch_variance);
  /// Plays sound `id` once on bus `bus` (0 effects, 1 ambient, 2 music, 3 ui).
  void play(std::string_view id, std::uint8_t bus, Play settings);
  /// Loops sound `sound_id` under `loop_id`, stopping any loop already under that id.
  void start_loop(std::string loop_id, std::string sound_id, bool everywhere, Play settings,
                  std::optional<std::array<double, 3>> position, float fade_in_seconds);
  /// Fades the loop under `loop_id` out and drops it.
  void stop_loop(std::string_view loop_id, float fade_out_seconds);
  /// Moves the listener (blocks) and its forward and right directions.
  void follow(std::array<double, 3> position, std::array<float, 3> forward,
              std::array<float, 3> right);

  /// The volumes in force.
  Volumes volumes;

 private:
  explicit Mixer(Volumes volumes_in) : volumes(std::move(volumes_in)) {}
};

}  // namespace client::audio::mixer
