// The mod dialogs the session holds open, the inventory views they show, the client-side
// state of each dialog's widgets, and the events raised in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto/client.h"
#include "core/proto/records.h"
#include "core/ui/tree.h"
#include "core/world/block.h"

namespace client::dialog {

/// Most dialog events waiting to be sent; a frame's events past it are dropped.
inline constexpr std::size_t kMaxRaised = 256;
/// Longest text a text input keeps, in bytes (the server takes no longer one).
inline constexpr std::size_t kMaxTextBytes = 512;
/// Longest widget or view name an event may carry, in bytes (the server takes no longer one).
inline constexpr std::size_t kMaxNameBytes = 128;

/// One open dialog, as the server sent it.
struct Screen {
  orrvik_core::ui::tree::Tree tree;  // its widgets, children after their parent
  bool compact = false;              // a small window sized to its contents, else a sheet

  bool operator==(const Screen&) const = default;
};

/// The contents of one inventory view the server keeps the client informed of.
struct ViewContents {
  std::vector<std::optional<orrvik_core::proto::StackDef>> slots;  // absent: an empty slot
  std::optional<orrvik_core::proto::StackDef> carried;             // the stack carried

  bool operator==(const ViewContents&) const = default;
};

/// Open views by name.
using Views = std::map<std::string, ViewContents>;

/// A dialog event waiting to be sent.
struct Raised {
  std::string form;  // the dialog's name
  orrvik_core::proto::DialogEvent event;

  bool operator==(const Raised&) const = default;
};

/// A shape editor's shape as the server last sent it.
struct SeenShape {
  std::uint32_t shape = 0;
  std::vector<orrvik_core::MaterialId> cells;  // empty, or 27

  bool operator==(const SeenShape&) const = default;
};

/// The client's state of one open dialog's widgets, kept from its first frame until it
/// closes; a server's update of the dialog leaves it alone. Keyed by widget name, except
/// the scroll offsets (by node index).
struct Local {
  template <class Value>
  using ByName = std::map<std::string, Value, std::less<>>;

  std::map<std::uint32_t, float> scroll_offsets;
  ByName<std::string> texts;
  ByName<std::int32_t> slider_values;
  ByName<std::uint16_t> choices;
  ByName<bool> checks;
  ByName<std::uint32_t> chisel_masks;
  ByName<orrvik_core::CellMaterials> chisel_cells;  // only while the shape is mixed
  ByName<SeenShape> seen_shapes;
  ByName<std::uint32_t> turns;  // quarter turns, 0..3
  bool long_name_logged = false;  // a name too long to send was reported once
};

/// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

}  // namespace client::dialog
