// Small drawing pieces the front menu's tabs share, most of them the client's shared rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/front/front.h"
#include "client/looks/rows.h"

namespace client::front::parts {

/// The width of the menus' single-line text fields, in points.
inline constexpr float kFieldWidth = 220.0f;

using rows::option_combo;
using rows::remember;
using rows::text_checkbox;
using rows::text_selectable;

}  // namespace client::front::parts
