// The front menu as the client shell drives it: the world list and the mod catalogue it
// shows, the notice of the last failed open, the open-to-network choice, and what the
// player chose this frame. No menu is drawn yet: a frame gives the action queued by the
// caller (none by default).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/launcher/library.h"

namespace client::front {

namespace action {
/// Play a listed world or server.
struct Open {
  launcher::Entry entry;
};
/// Make a new local world and play it.
struct Create {
  std::optional<std::uint64_t> seed;
  std::string name;                                          // as typed
  std::vector<std::pair<std::string, std::string>> options;  // world options
  std::map<std::string, std::uint32_t> settings;             // mod setting id to option index
};
/// Put an entry in the list.
struct Add {
  std::unique_ptr<launcher::Entry> entry;
};
/// Take an entry out of the list.
struct Forget {
  std::string name;
};
struct Quit {};
}  // namespace action

/// What the front menu asks of the client this frame; `std::monostate` for nothing.
using Action = std::variant<std::monostate, action::Open, action::Create, action::Add,
                            action::Forget, action::Quit>;

class Front {
 public:
  Front(std::vector<launcher::Entry> entries, launcher::Catalogue catalogue)
      : entries(std::move(entries)), catalogue(std::move(catalogue)) {}

  /// The next queued action, or none.
  Action take_action();

  std::vector<launcher::Entry> entries;  // the world list as shown
  launcher::Catalogue catalogue;         // the installed mods as shown
  std::optional<std::string> notice;     // the last failed open, shown until replaced
  bool open_to_network = false;          // the player's choice for local worlds
  std::deque<Action> queued;             // actions waiting for the next frames
};

}  // namespace client::front

namespace client {

/// A world's mod settings as the menu answered them: the world's name and the settings.
using AnsweredSettings = std::pair<std::string, std::map<std::string, std::uint32_t>>;

/// Runs the front menu for one frame: the action chosen (none by default), whether the
/// settings changed, a world's answered mod settings and a new catalogue when mods were
/// switched on or off. Nothing is drawn yet: the action is the menu's next queued one.
void draw_front(front::Front& menu, front::Action& action, bool& settings_changed,
                std::optional<AnsweredSettings>& answered,
                std::optional<launcher::Catalogue>& catalogue);

}  // namespace client
