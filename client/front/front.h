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
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/discovery.h"
#include "client/launcher/library.h"
#include "client/looks/pictures.h"
#include "client/looks/rows.h"
#include "client/looks/theme.h"
#include "client/render/clouds.h"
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
inline constexpr std::string_view kNoWorlds = "No worlds yet. Name one below and press Create.";
inline constexpr std::string_view kNotListening = "not listening — another program has the port";
inline constexpr std::string_view kDifferentMods = "Different mods";
/// The notice's colour, opaque.
inline constexpr std::uint8_t kNoticeRgb[3] = {230, 170, 90};

/// Where each labelled widget of the last frame was drawn (tests click by label).
using Seen = rows::Seen;

/// The update line's width of its progress bar, in points.
inline constexpr float kProgressWidth = 240.0f;
/// A size as the update line shows it: whole mebibytes, rounded up ("151 MB").
std::string size_text(std::uint64_t bytes);
/// How full the download bar is: `received` of `total`, 0 when `total` is 0, at most 1.
float progress_fraction(std::uint64_t received, std::uint64_t total);

/// The update checker as the update line uses it. The menu reads its own `updates`; a test
/// sets statuses of its own in front of the line.
class UpdateFeed {
 public:
  virtual ~UpdateFeed() = default;
  virtual void check() = 0;
  virtual update::Status status() const = 0;
  virtual void download() = 0;
};

/// A mod's row: its on/off checkbox with its name, its id and its description, both dimmed.
/// Answers whether the checkbox changed `listing.on` this frame.
bool listing_row(gui::Toolkit& ui, launcher::Listing& listing, Seen* seen = nullptr);

/// One row of a choice: `title` in a cell of 120 × 18 points, then a button per label, the
/// one at `current` drawn selected. Answers the index clicked this frame.
std::optional<std::size_t> choice_buttons(gui::Toolkit& ui, std::string_view title,
                                          std::span<const std::string_view> labels,
                                          std::optional<std::size_t> current, Seen* seen);

/// A choice row over `values` editing `field`: a click on another value than the field's sets
/// it and `changed`; a click on the current one changes nothing.
template <class Value>
void choice(gui::Toolkit& ui, std::string_view title,
            std::span<const std::pair<Value, std::string_view>> values, Value& field, bool& changed,
            Seen* seen = nullptr) {
  std::vector<std::string_view> labels;
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < values.size(); ++i) {
    labels.push_back(values[i].second);
    if (values[i].first == field) current = i;
  }
  const auto clicked = choice_buttons(ui, title, labels, current, seen);
  if (clicked && values[*clicked].first != field) {
    field = values[*clicked].first;
    changed = true;
  }
}

/// The Settings tab's graphics rows: "Lighting", "Shadows", "Draw", "Clouds" with the
/// clouds' explanation, "Wait for the display" and "field of view".
void graphics_settings(gui::Toolkit& ui, config::Config& config, bool& changed,
                       Seen* seen = nullptr);
/// The explanation drawn under the "Clouds" row for `quality`.
std::string_view clouds_explanation(render::clouds::Quality quality);

class Front {
 public:
  /// A menu over copies of the library's entries and of the catalogue, listening on the
  /// local network (absent when the port cannot be had).
  Front(std::vector<launcher::Entry> entries, launcher::Catalogue catalogue);
  /// The same with the listener given (tests give none, or one on their own socket) and
  /// the program's update service (none: one of this menu's own, for this client).
  Front(std::vector<launcher::Entry> entries, launcher::Catalogue catalogue,
        std::optional<discovery::Discovery> listener,
        std::shared_ptr<update::Updates> shared_updates = nullptr);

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

  /// The Mods tab: the heading of what it edits, "Everything", each mod with its world
  /// options and settings, the reference mods apart.
  void mods_tab(gui::Toolkit& ui);
  /// The world options of `listing` when it is on, under a header closed at first; a value
  /// missing from `values` is stored as the option's default.
  void world_option_rows(gui::Toolkit& ui, const launcher::Listing& listing,
                         std::map<std::string, std::uint32_t>& values, bool local_selected);
  /// The settings of `listing` when it is on, shown from `answers`; answers the (key, value)
  /// pairs the player changed this frame, in row order.
  std::vector<std::pair<std::string, std::uint32_t>> setting_rows(
      gui::Toolkit& ui, const launcher::Listing& listing,
      const std::map<std::string, std::uint32_t>& answers);
  /// The Settings tab: edits `config` in place and sets `settings_changed` when it changed.
  void settings_tab(gui::Toolkit& ui, config::Config& config);
  /// The update line: checks, shows the status, offers the download and the restart.
  void draw_update(gui::Toolkit& ui, Action& action);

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
  std::shared_ptr<update::Updates> updates;  // the program's one, shared by every menu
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
  Seen* seen = nullptr;
  /// When set, the update line reads and asks this instead of `updates` (tests).
  UpdateFeed* update_feed = nullptr;

 private:
  void body(gui::Toolkit& ui, config::Config& config, Action& action);
  void play_tab(gui::Toolkit& ui, Action& action);
  void network_list(gui::Toolkit& ui, Action& action);
  std::optional<Action> confirmation(gui::Toolkit& ui);
  void pick(std::size_t index);
  std::optional<std::size_t> index_of(const std::string& name) const;
  bool button(gui::Toolkit& ui, const std::string& label);
  void remember(std::string_view label);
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
