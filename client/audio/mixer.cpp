#include "client/audio/mixer.h"

namespace client::audio::mixer {

// Out of line: GCC 12 at -O3 takes the map of a temporary built inline from a list for
// uninitialised when the temporary dies.
Volumes::Volumes() : master(0.7f) {
  for (const char* bus : kBusNames) buses.emplace(bus, 0.8f);
}

}  // namespace client::audio::mixer
