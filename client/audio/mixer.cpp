#include "client/audio/mixer.h"

#include <utility>

#include "core/base/log.h"

namespace client::audio::mixer {

// Out of line: GCC 12 at -O3 takes the map of a temporary built inline from a list for
// uninitialised when the temporary dies.
Volumes::Volumes() : master(0.7f) {
  for (const char* bus : kBusNames) buses.emplace(bus, 0.8f);
}

// No sound output is built in yet: every mixer is the silent one.
Mixer Mixer::open(Volumes volumes) {
  orrvik_core::log::warn(orrvik_core::log::Target{"client::audio::mixer"},
                         "no audio device; the client will run silently");
  return Mixer(std::move(volumes));
}

void Mixer::insert(std::string /*id*/, DecodedSound /*sound*/, float /*gain*/,
                   float /*pitch_variance*/) {}

void Mixer::play(std::string_view /*id*/, std::uint8_t /*bus*/, Play /*settings*/) {}

void Mixer::start_loop(std::string /*loop_id*/, std::string /*sound_id*/, bool /*everywhere*/,
                       Play /*settings*/, std::optional<std::array<double, 3>> /*position*/,
                       float /*fade_in_seconds*/) {}

void Mixer::stop_loop(std::string_view /*loop_id*/, float /*fade_out_seconds*/) {}

void Mixer::follow(std::array<double, 3> /*position*/, std::array<float, 3> /*forward*/,
                   std::array<float, 3> /*right*/) {}

}  // namespace client::audio::mixer
