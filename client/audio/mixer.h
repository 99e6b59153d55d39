// The mixer's volumes, as the settings keep them. The mixer itself comes with the sound
// output.
#pragma once

#include <map>
#include <string>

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

}  // namespace client::audio::mixer
