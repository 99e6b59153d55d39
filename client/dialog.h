// The mod dialogs the session holds open, and the events raised in them.
#pragma once

#include <cstddef>
#include <string>

#include "core/proto/client.h"
#include "core/ui/tree.h"

namespace client::dialog {

/// Most dialog events waiting to be sent; a frame's events past it are dropped.
inline constexpr std::size_t kMaxRaised = 256;

/// One open dialog, as the server sent it.
struct Screen {
  orrvik_core::ui::tree::Tree tree;  // its widgets, children after their parent
  bool compact = false;              // passed to the drawing unchanged

  bool operator==(const Screen&) const = default;
};

/// A dialog event waiting to be sent.
struct Raised {
  std::string form;  // the dialog's name
  orrvik_core::proto::DialogEvent event;

  bool operator==(const Raised&) const = default;
};

}  // namespace client::dialog
