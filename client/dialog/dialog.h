// The mod dialogs the session holds open, the inventory views they show, the client-side
// state of each dialog's widgets, and the events raised in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

/// Most dialogs open at once: a server's dialog under a new form name past it is not opened
/// (every open dialog is laid out every frame, so their number is the frame's cost).
inline constexpr std::size_t kMaxOpenDialogs = 64;

/// Most dialog events waiting to be sent; a frame's events past it are dropped.
inline constexpr std::size_t kMaxRaised = 256;
/// Longest text a text input keeps, in bytes (the server takes no longer one).
inline constexpr std::size_t kMaxTextBytes = 512;
/// Longest widget or view name an event may carry, in bytes (the server takes no longer one).
inline constexpr std::size_t kMaxNameBytes = 128;

/// What a dialog holds that its frames cost: its widgets, the inventory slots it shows (an
/// item slot one, an item grid its count) and the bytes of all its texts.
struct Weight {
  std::size_t widgets = 0;
  std::size_t slots = 0;
  std::size_t text = 0;

  bool operator==(const Weight&) const = default;
};

/// What all open dialogs may hold together, beside each tree's own limits. Every open
/// dialog is painted every frame, so this bounds a frame's work and the memory dialogs
/// take: four trees at the widget limit, eight full item grids, and a quarter of what one
/// dialog message may carry as text.
inline constexpr Weight kOpenLimits{.widgets = 16384, .slots = 8192, .text = 262144};

/// One open dialog, as the server sent it.
struct Screen {
  orrvik_core::ui::tree::Tree tree;  // its widgets, children after their parent
  bool compact = false;              // a small window sized to its contents, else a sheet
  Weight weight{};                   // what `admit` found the tree to hold

  bool operator==(const Screen&) const = default;
};

/// What `tree` holds.
Weight weigh(const orrvik_core::ui::tree::Tree& tree);

/// A dialog not opened or updated because the open dialogs would hold too much.
struct OverOpenLimits {
  std::string form;
  std::string_view what;  // "widgets", "item slots" or "bytes of text"
  std::size_t found = 0;
  std::size_t limit = 0;

  /// "dialog `{form}`: open dialogs would hold {found} {what}, over the limit of {limit}"
  std::string message() const;
};

/// Opens `screen` under `form`, or replaces the dialog open under it, once its texts are
/// made valid UTF-8 (each ill-formed sequence becomes U+FFFD here, so that no frame meets
/// it) and its weight is taken. Errors: OverOpenLimits when the open dialogs, this one
/// counted as `screen` instead of what it replaces, would pass `kOpenLimits`; `open` is then
/// left as it was.
[[nodiscard]] std::expected<void, OverOpenLimits> admit(std::map<std::string, Screen>& open,
                                                        const std::string& form, Screen screen);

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
  ByName<std::uint32_t> turns;    // quarter turns, 0..3
  bool long_name_logged = false;  // a name too long to send was reported once
};

/// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

}  // namespace client::dialog
