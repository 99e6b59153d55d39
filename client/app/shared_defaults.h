// Which actions share a default input: shown to the player under "keys shared by default"
// and logged when a server's actions arrive.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/input/actions.h"

namespace client::app {

/// Pairs (first action's id, later action's id) of actions whose defaults are the same
/// input, in the order of the later action; actions without a default take no part. Three
/// actions on one input give (first, second) and (first, third).
std::vector<std::pair<std::string, std::string>> shared_defaults(
    std::span<const input::Action> actions);

}  // namespace client::app
