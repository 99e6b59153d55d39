/*
 * Finds repeated default inputs in one pass, checking each action against a map of those before
 * it.
 */
#include "client/app/shared_defaults.h"

#include <map>

namespace client::app {

std::vector<std::pair<std::string, std::string>> shared_defaults(
    std::span<const input::Action> actions) {
  // Points into `actions`, so ids are copied only into pairs.
  std::map<input::Input, const std::string*> first;  // input to the first id defaulting to it
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const input::Action& action : actions) {
    if (!action.default_input) continue;
    // An input already present keeps its entry, so `held` is the first action's.
    const auto [held, added] = first.try_emplace(*action.default_input, &action.id);
    if (!added) pairs.emplace_back(*held->second, action.id);
  }
  return pairs;
}

}  // namespace client::app
