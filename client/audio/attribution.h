// The sound attribution list of the settings sheet: the server's sounds grouped by the mod
// that registered them, each flagged when the server has no file for it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/proto/records.h"

namespace client::audio {

/// One mod's sounds, borrowed from the sound table, in table order.
struct ModSounds {
  std::string_view mod_id;
  std::vector<const orrvik_core::proto::SoundDef*> sounds;
};

/// The table's sounds grouped by mod id (exact bytes), groups in the order each mod first
/// appears. Borrows from `sounds`, which must outlive the result.
std::vector<ModSounds> by_mod(std::span<const orrvik_core::proto::SoundDef> sounds);

}  // namespace client::audio

namespace client {

/// The toolkit identity of the list's collapsing header: its open state outlives any title.
inline constexpr std::string_view kSoundAttributionId = "sound-attribution";

/// Draws the attribution list of `sounds` into the toolkit's current window: a separator, a
/// header (closed until opened) titled with the number of sounds, inside it each mod's id
/// over one row per sound ("file missing" in light red beside a sound without a file), and a
/// closing separator. Reads nothing else and changes nothing.
void draw_sound_attribution(std::span<const orrvik_core::proto::SoundDef> sounds);

}  // namespace client
