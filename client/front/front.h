// The front menu: the screen while no world is joined. It keeps its own copies of the
// world list and the mod catalogue, draws the sheet with its tabs each frame and answers
// one action; the shell carries the action out and saves what the menu changed. The menu
// itself opens nothing and writes no file.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/discovery.h"
#include "client/launcher/library.h"
#include "client/pictures.h"
#include "client/theme.h"
#include "client/update/update.h"

namespace client::config {
struct Config;
}
namespace client::gui {
class Toolkit;
}

namespace client::front {

/// The tab shown, in the order of the tab bar.
enum class Tab : std::uint8_t { Play = 0, Mods = 1, Settings = 2 };

namespace action {
/// Nothing asked this frame.
using Nothing = std::monostate;
/// Open a listed world or a server.
struct Play {
  launcher::Entry entry;
};
/// Make a new local world and open it.
struct Create {
  std::optional<std::uint64_t> seed;                         // none: a random one
  std::string name;                                          // already free in the list
  std::vector<std::pair<std::string, std::string>> options;  // "{mod}:{option}" and its text
  std::map<std::string, std::uint32_t> settings;             // "{mod}:{setting}" answers
};
/// Put a remote server in the list.
struct Add {
  launcher::Entry entry;
};
/// Take a world out of the list (its folder stays).
struct Forget {
  std::string name;
};
/// End the program.
struct Quit {};
}  // namespace action

/// What the menu asks of the shell this frame.
using Action = std::variant<action::Nothing, action::Play, action::Create, action::Add,
                            action::Forget, action::Quit>;

/// A world's answered mod settings: its name and its whole settings map.
using AnsweredSettings = std::pair<std::string, std::map<std::string, std::uint32_t>>;

/// The texts the menu shows that tests and the shell compare against.
inline constexpr std::string_view kNoWorlds = "No worlds yet. Name one below and press New World.";
inline constexpr std::string_view kNotListening = "not listening — another program has the port";
inline constexpr std::string_view kDifferentMods = "Different mods";
/// The notice's colour, opaque.
inline constexpr std::uint8_t kNoticeRgb[3] = {230, 170, 90};

class Front {
 public:
  /// A menu over copies of the library's entries and of the catalogue, listening on the
  /// local network (absent when the port cannot be had).
  Front(std::vector<launcher::Entry> entries, launcher::Catalogue catalogue);
  /// The same with the listener given (tests give none, or one on their own socket).
  Front(std::vector<launcher::Entry> entries, launcher::Catalogue catalogue,
        std::optional<discovery::Discovery> listener);

  /// Draws one frame into `ui`'s current pass and answers the frame's action; the
  /// Settings tab may change `config`. `fallback` is the client's own font.
  Action draw(gui::Toolkit& ui, config::Config& config, std::span<const std::uint8_t> fallback);
  /// The world whose settings were answered since the last call and its whole settings,
  /// once; nothing when none (or its entry is gone).
  std::optional<AnsweredSettings> take_answered_settings();

  /// Stores a mod-setting answer: into the selected local world (naming it for the shell),
  /// nowhere for a remote server, else into the new world's answers. False when dropped.
  bool set_setting_answer(const std::string& key, std::uint32_t value);
  /// The world options of the mods that are on, as "{mod}:{option}" and the value's text.
  std::vector<std::pair<std::string, std::string>> chosen_world_options() const;

  Tab tab = Tab::Play;
  std::optional<std::size_t> selected;  // index into `worlds`
  std::vector<launcher::Entry> worlds;  // newest first, as the library keeps them
  launcher::Catalogue catalogue;        // only the `on` marks change here
  std::string new_name;
  std::string seed_text;
  std::string address_text;
  theme::ThemeArt worn_theme;  // this frame's art and heading colour
  theme::Local local_theme;    // what `wear` keeps between frames
  std::optional<std::string> notice;
  update::Updates updates;
  std::optional<std::pair<std::size_t, launcher::Mismatch>> pending;  // "Different mods"
  std::optional<float> scale_held;
  std::optional<discovery::Discovery> discovery;
  std::map<std::string, std::uint32_t> option_values;
  std::map<std::string, std::uint32_t> new_world_settings;
  std::optional<std::string> answered_world;
  bool settings_changed = false;
  bool catalogue_changed = false;
  bool open_to_lan = false;

  /// Scripted actions (tests of the shell): the first one replaces a frame's action.
  std::deque<Action> queued;
  /// When set, every button, row and checkbox drawn records its label and rectangle here
  /// (tests click by label; the last frame's rectangles).
  std::map<std::string, pictures::Rect, std::less<>>* seen = nullptr;

 private:
  void body(gui::Toolkit& ui, Action& action);
  void play_tab(gui::Toolkit& ui, Action& action);
  void network_list(gui::Toolkit& ui, Action& action);
  std::optional<Action> confirmation(gui::Toolkit& ui);
  void pick(std::size_t index);
  std::optional<std::size_t> index_of(const std::string& name) const;
  bool button(gui::Toolkit& ui, const std::string& label);
  void remember(const std::string& label);
};

}  // namespace client::front

namespace client {

/// The shell's four slots of a front-menu frame, filled in this order by `draw_front`.
struct FrontSlots {
  front::Action action;
  bool settings_changed = false;
  std::optional<launcher::Catalogue> catalogue;  // a copy, when a mark changed
  std::optional<front::AnsweredSettings> answered;
};

/// Runs the menu's frame inside the toolkit's pass and fills `slots`: the action, the
/// settings flag (taken), a catalogue copy when the marks changed (flag taken), and the
/// answered settings.
void draw_front(front::Front& menu, gui::Toolkit& ui, config::Config& config,
                std::span<const std::uint8_t> fallback, FrontSlots& slots);

}  // namespace client
