/*
 * Groups the sound table by mod and draws the groups under a collapsing header. The grouping is
 * rebuilt in each draw that finds the header open, then discarded. It holds views and pointers
 * into the caller's table, not copies.
 */
#include "client/audio/attribution.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

namespace client::audio {

std::vector<ModSounds> by_mod(std::span<const orrvik_core::proto::SoundDef> sounds) {
  std::vector<ModSounds> groups;
  for (const auto& sound : sounds) {
    const std::string_view mod = sound.sound_mod_id;
    // A linear search keeps first-appearance order: sounds of mods a, b, a give group a with two
    // sounds, then b.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [mod](const ModSounds& g) { return g.mod_id == mod; });
    // Growing the vector may invalidate `group`, so it takes the iterator that insert returns.
    if (group == groups.end()) group = groups.insert(groups.end(), ModSounds{mod, {}});
    group->sounds.push_back(&sound);
  }
  return groups;
}

}  // namespace client::audio

namespace client {
namespace {

// Width of the cell that holds a sound's id.
constexpr float kSoundIdCell = 300.0f;
// Problems are light red.
const ImVec4 kMissingColour{1.0f, 128.0f / 255.0f, 128.0f / 255.0f, 1.0f};

void text(std::string_view s) {
  // The explicit end means the view needs no terminating null.
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
}

}  // namespace

void draw_sound_attribution(std::span<const orrvik_core::proto::SoundDef> sounds) {
  ImGui::Separator();
  const std::string title =
      sounds.empty() ? std::string("sounds \u2014 none; this server's mods make no noise")
                     : fmt::format("sounds ({})", sounds.size());
  // "###" keeps the header's identity apart from its title.
  const std::string label = fmt::format("{}###{}", title, kSoundAttributionId);
  if (ImGui::CollapsingHeader(label.c_str())) {
    for (const audio::ModSounds& group : audio::by_mod(sounds)) {
      text(group.mod_id);
      for (const orrvik_core::proto::SoundDef* sound : group.sounds) {
        const float start = ImGui::GetCursorPosX();
        // Wrapping at the cell's edge keeps a long id from running under the flag drawn there.
        ImGui::PushTextWrapPos(start + kSoundIdCell);
        text(sound->sound_id);
        ImGui::PopTextWrapPos();
        if (!sound->hash) {
          ImGui::SameLine(start + kSoundIdCell);
          ImGui::PushStyleColor(ImGuiCol_Text, kMissingColour);
          text("file missing");
          ImGui::PopStyleColor();
        }
      }
      ImGui::Separator();
    }
  }
  ImGui::Separator();
}

}  // namespace client
