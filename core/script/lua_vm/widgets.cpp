// Reading a mod's dialog description (nested widget tables) into the widget tree that
// travels to one player's client. The widget set is fixed and reading is strict: an
// unknown field or type, a value of the wrong kind or a nest too deep is refused.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/registration.h"
#include "core/ui/limits.h"
#include "core/base/unicode.h"

namespace orrvik_core::script::lua_vm {
namespace {

namespace tree = ui::tree;
using tree::Widget;

// One flat list serves the widgets of each type, so it catches misspelt names and not misplaced
// ones: `checked` on a label passes the check and is then left unread. A field that a reader below
// looks up must be listed here too, or `widget_build` refuses the table before that reader runs.
constexpr std::string_view kWidgetFields[] = {
    "type",        "name",    "tooltip", "style", "grow",     "size",     "cross_size", "children",
    "direction",   "gap",     "padding", "align", "permille", "text",     "hash",       "initial",
    "placeholder", "checked", "min",     "max",   "value",    "options",  "selected",   "view",
    "index",       "columns", "first",   "count", "shape",    "material", "cells"};
// The array takes its length from its initialiser, so this number has to change together with the
// list or the build stops.
static_assert(std::size(kWidgetFields) == 31);

// Checked against the nested `style` table, apart from the widget's own fields: `font` directly on
// a widget is refused, and so is `grow` inside a style.
constexpr std::string_view kStyleFields[] = {"font",       "border",     "text_size",
                                             "background", "nine_slice", "text_colour"};

// The shape a `shape_editor` gets when its table gives neither `cells` nor `shape`.
constexpr std::uint32_t kFullMask = kAllCells;

// The counters one read shares: widgets read so far, against the dialog's cap.
struct WidgetCount {
  // Passed by reference through the whole recursion, so the cap holds for the dialog as a whole
  // and not for each branch.
  std::size_t read = 0;
};

// Field `key` as UTF-8 text; none for nil. Errors: a conversion.
lua::Result<std::optional<std::string>> widget_text(lua_State* L, int table, std::string_view key) {
  auto text = ORRVIK_TRY(optional_text(L, table, key));
  // The test is whether a bad position exists, not its value, so text that goes wrong at byte 0 is
  // refused as well. Absent text has nothing to check and passes through as none.
  if (text)
    if (auto bad = unicode::first_invalid_utf8(*text))
      return lua::fail(fmt::format("`{}`: expected UTF-8 text, but byte {} is not", key, *bad));
  return text;
}

// Field `key` as UTF-8 text, `absent` for nil.
lua::Result<std::string> widget_text_or(lua_State* L, int table, std::string_view key,
                                        std::string_view absent) {
  auto text = ORRVIK_TRY(widget_text(L, table, key));
  return text ? *std::move(text) : std::string(absent);
}

// A required text field: nil is the conversion error.
lua::Result<std::string> widget_required_text(lua_State* L, int table, std::string_view key) {
  auto text = ORRVIK_TRY(widget_text(L, table, key));
  // Nil is the one case added here. An empty string passes, so `type = ""` gets as far as
  // `widget_of` and fails there as an unknown type.
  if (!text) return field_error(key, lua::Failure{LUA_ERRRUN, "expected a string, got nil"});
  return *std::move(text);
}

// Callers name `T` themselves: deduced from a literal such as 0 it would be `int`, and the field
// would be converted to the wrong width.
template <class T>
lua::Result<T> widget_integer(lua_State* L, int table, std::string_view key, T absent) {
  auto value = ORRVIK_TRY(optional_integer<T>(L, table, key));
  return value.value_or(absent);
}

// A field counted from 1 in Lua and stored from 0; 0 is read as 1, absent gives 0.
lua::Result<std::uint16_t> one_based(lua_State* L, int table, std::string_view key) {
  auto value = ORRVIK_TRY(optional_integer<std::uint16_t>(L, table, key));
  // Zero has to be caught before the subtraction, as 0 - 1 cast to 16 bits would become 65535. So
  // absent, 0 and 1 all give 0, while 9 gives 8.
  if (!value || *value == 0) return std::uint16_t{0};
  return static_cast<std::uint16_t>(*value - 1);
}

// Pushes field `key` and checks that it is a table; answers false (nil pushed) for nil.
// Errors: a conversion for any other value (nothing left pushed).
lua::Result<bool> widget_table_field(lua_State* L, int table, std::string_view key) {
  // The nil stays on the stack, so a caller pops one slot after false just as it does after true.
  if (!ORRVIK_TRY(push_field(L, table, key))) return false;
  if (lua_istable(L, -1)) return true;
  // The message is built before the pop because it reads the type of the value still on top of the
  // stack.
  auto failure =
      lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}", lua::type_name(L, -1))};
  lua_pop(L, 1);
  return field_error(key, failure);
}

// The shape comes from one of two sources. Without `cells` it is the given mask, or the full one;
// with `cells` the mask is worked out from the filled entries, and a given `shape` may merely
// agree with it. `material` and `shape` are converted first, so a bad value in either is an error
// in both cases.
lua::Result<Widget::ShapeEditor> shape_editor_of(lua_State* L, int table) {
  auto material = ORRVIK_TRY(optional_integer<MaterialId>(L, table, "material"));
  auto shape = ORRVIK_TRY(optional_integer<std::uint32_t>(L, table, "shape"));
  Widget::ShapeEditor editor;
  if (!ORRVIK_TRY(widget_table_field(L, table, "cells"))) {
    lua_pop(L, 1);
    editor.shape = shape.value_or(kFullMask);
    editor.material = material.value_or(1);
    return editor;
  }
  const int cells = lua_gettop(L);
  const auto length = lua_rawlen(L, cells);
  // The raw length is compared before anything is read, so the loop below can index a vector of
  // exactly 27 entries and use one mask bit for each.
  if (length != 27)
    return lua::fail(fmt::format(
        "shape_editor: `cells` has {} entries; it is one per cell of a block, 27", length));
  editor.cells.resize(27);
  std::uint32_t mask = 0;
  MaterialId smallest = 0;
  for (int i = 1; i <= 27; ++i) {
    lua_rawgeti(L, cells, i);
    auto id = lua::to_integer<MaterialId>(L, -1);
    lua_pop(L, 1);
    // Returning here leaves the `cells` table on the stack. That holds for the other early returns
    // in these readers too: `widget_tree` restores the stack height once for all of them.
    if (!id)
      return lua::fail(
          fmt::format("shape_editor: `cells[{}]` is a material id, or 0 for an empty cell", i));
    editor.cells[static_cast<std::size_t>(i - 1)] = *id;
    if (*id == 0) continue;
    // Lua entry i sets bit i - 1, so entries 1 and 3 filled alone give 0x5. The highest bit is 26,
    // which fits the 32-bit mask.
    mask |= 1u << (i - 1);
    // Zero can stand for "none yet" because empty cells were skipped above. Ids 7, 3 and 5 in turn
    // leave 3.
    if (smallest == 0 || *id < smallest) smallest = *id;
  }
  lua_pop(L, 1);
  // A `shape` of 0x5 is accepted when exactly entries 1 and 3 are filled; with entry 2 filled as
  // well the cells give 0x7 and the table is refused.
  if (shape && *shape != mask)
    return lua::fail(fmt::format(
        "shape_editor: `shape` is {:#x} but its cells fill {:#x}; with `cells` the shape is "
        "theirs and need not be given",
        *shape, mask));
  editor.shape = mask;
  // An explicit `material` wins even if no cell uses it. Otherwise the smallest id among the cells
  // is taken, or 1 when all 27 are empty, in which case the mask is 0.
  editor.material = material.value_or(smallest == 0 ? MaterialId{1} : smallest);
  return editor;
}

// Both names are matched exactly, case included, and an unmatched one is an error instead of
// falling back to the default.
lua::Result<Widget::Container> container_of(lua_State* L, int table) {
  Widget::Container container;
  const std::string direction = ORRVIK_TRY(widget_text_or(L, table, "direction", "column"));
  if (direction == "row")
    container.direction = tree::Direction::Row;
  else if (direction == "column")
    container.direction = tree::Direction::Column;
  else
    return lua::fail(
        fmt::format("container direction must be `row` or `column`, not `{}`", direction));
  container.gap = ORRVIK_TRY(widget_integer<std::uint16_t>(L, table, "gap", 0));
  container.padding = ORRVIK_TRY(widget_integer<std::uint16_t>(L, table, "padding", 0));
  const std::string align = ORRVIK_TRY(widget_text_or(L, table, "align", "start"));
  constexpr std::pair<std::string_view, tree::Align> kAligns[] = {
      {"start", tree::Align::Start},
      {"center", tree::Align::Center},
      {"end", tree::Align::End},
      {"stretch", tree::Align::Stretch}};
  // The projection compares `align` with the name in each pair, so supporting another alignment
  // takes a new row here and a change to the error text below.
  auto found = std::ranges::find(kAligns, align, &std::pair<std::string_view, tree::Align>::first);
  if (found == std::end(kAligns))
    return lua::fail(
        fmt::format("container align must be start, center, end or stretch, not `{}`", align));
  container.align = found->second;
  return container;
}

lua::Result<Widget::Dropdown> dropdown_of(lua_State* L, int table) {
  Widget::Dropdown dropdown;
  if (ORRVIK_TRY(widget_table_field(L, table, "options"))) {
    const int options = lua_gettop(L);
    // The list ends at the first nil, so `{"a", nil, "c"}` gives one option. Raw access means that
    // metamethods on the table are not consulted.
    for (lua_Integer i = 1;; ++i) {
      if (lua_rawgeti(L, options, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      auto text = lua::to_text(L, -1);
      lua_pop(L, 1);
      if (text)
        if (auto bad = unicode::first_invalid_utf8(*text))
          text = lua::fail(fmt::format("expected UTF-8 text, but byte {} is not", *bad));
      // The key carries the Lua index, so a bad third entry is reported as `options[3]`.
      if (!text) return field_error(fmt::format("options[{}]", i), text.error());
      dropdown.options.push_back(*std::move(text));
    }
  }
  // One pop serves both outcomes: it removes the options table, or the nil that stood in for it.
  lua_pop(L, 1);
  dropdown.selected = ORRVIK_TRY(one_based(L, table, "selected"));
  return dropdown;
}

// `widget_of`: the kind named by `type` with its fields read from the same table.
lua::Result<Widget> widget_of(lua_State* L, std::string_view type, int table) {
  // Each branch reads just the fields of its own type. `name`, `style`, `children` and the other
  // common ones are left to `widget_build`, which reads them whatever the type is.
  if (type == "container") return Widget{ORRVIK_TRY(container_of(L, table))};
  if (type == "label")
    return Widget{Widget::Label{ORRVIK_TRY(widget_text_or(L, table, "text", ""))}};
  if (type == "button")
    return Widget{Widget::Button{ORRVIK_TRY(widget_text_or(L, table, "text", ""))}};
  if (type == "image") return Widget{Widget::Image{ORRVIK_TRY(content_hash(L, table, "hash"))}};
  if (type == "text_input") {
    Widget::TextInput input;
    input.initial = ORRVIK_TRY(widget_text_or(L, table, "initial", ""));
    input.placeholder = ORRVIK_TRY(widget_text_or(L, table, "placeholder", ""));
    return Widget{std::move(input)};
  }
  if (type == "checkbox") {
    Widget::Checkbox box;
    box.text = ORRVIK_TRY(widget_text_or(L, table, "text", ""));
    // The answer of `push_field` is dropped on purpose: a nil field is pushed too, and reads as
    // unchecked.
    ORRVIK_TRY(push_field(L, table, "checked"));
    box.checked = lua::to_boolean(L, -1);
    lua_pop(L, 1);
    return Widget{std::move(box)};
  }
  if (type == "slider") {
    Widget::Slider slider;
    slider.min = ORRVIK_TRY(widget_integer<std::int32_t>(L, table, "min", 0));
    slider.max = ORRVIK_TRY(widget_integer<std::int32_t>(L, table, "max", 100));
    slider.value = ORRVIK_TRY(widget_integer<std::int32_t>(L, table, "value", 0));
    return Widget{slider};
  }
  if (type == "dropdown") return Widget{ORRVIK_TRY(dropdown_of(L, table))};
  if (type == "item_slot") {
    Widget::ItemSlot item;
    // `view` has no default, unlike the position fields next to it: leaving it out fails the whole
    // dialog.
    item.view = ORRVIK_TRY(widget_required_text(L, table, "view"));
    item.index = ORRVIK_TRY(one_based(L, table, "index"));
    return Widget{std::move(item)};
  }
  if (type == "item_grid") {
    Widget::ItemGrid grid;
    grid.view = ORRVIK_TRY(widget_required_text(L, table, "view"));
    grid.columns = ORRVIK_TRY(widget_integer<std::uint16_t>(L, table, "columns", 9));
    grid.first = ORRVIK_TRY(one_based(L, table, "first"));
    grid.count = ORRVIK_TRY(widget_integer<std::uint16_t>(L, table, "count", 0));
    return Widget{std::move(grid)};
  }
  // These two have no fields of their own; a scroll's content arrives as ordinary `children`.
  if (type == "scroll") return Widget{Widget::Scroll{}};
  if (type == "spacer") return Widget{Widget::Spacer{}};
  if (type == "progress")
    return Widget{
        Widget::Progress{ORRVIK_TRY(widget_integer<std::uint16_t>(L, table, "permille", 0))}};
  if (type == "shape_editor") return Widget{ORRVIK_TRY(shape_editor_of(L, table))};
  // Reached when no branch matched. A new widget type needs a branch above, and its fields need a
  // place in `kWidgetFields`.
  return lua::fail(fmt::format("dialog widget: unknown type `{}`", type));
}

lua::Result<tree::Style> widget_style(lua_State* L, int table) {
  tree::Style style;
  // An absent `style` gives a default-constructed one, not an error.
  if (!ORRVIK_TRY(widget_table_field(L, table, "style"))) {
    lua_pop(L, 1);
    return style;
  }
  const int at = lua_gettop(L);
  if (auto unknown = registration::unknown_key(L, at, kStyleFields))
    return lua::fail(fmt::format("dialog style: unknown field `{}`", *unknown));
  style.background = ORRVIK_TRY(colour(L, at, "background"));
  style.border = ORRVIK_TRY(colour(L, at, "border"));
  // Presence is tested first so that `content_hash` runs just for a value that is there; an absent
  // field leaves `nine_slice` as it was constructed. The probe's value is popped in both branches
  // because `content_hash` looks the field up again by name.
  if (ORRVIK_TRY(push_field(L, at, "nine_slice"))) {
    lua_pop(L, 1);
    style.nine_slice = ORRVIK_TRY(content_hash(L, at, "nine_slice"));
  } else {
    lua_pop(L, 1);
  }
  style.text_colour = ORRVIK_TRY(colour(L, at, "text_colour"));
  style.text_size = ORRVIK_TRY(optional_integer<std::uint16_t>(L, at, "text_size"));
  style.font = ORRVIK_TRY(widget_text(L, at, "font"));
  lua_pop(L, 1);
  return style;
}

// `widget_build`: one widget table (at `table`) and, depth first, its children.
lua::Result<tree::Build> widget_build(lua_State* L, int table, std::size_t depth,
                                      WidgetCount& count) {
  constexpr auto limits = ui::limits::kDialogLimits;
  // `depth` is 0 for the root, so depth + 1 is the level being read: with a limit of 4, depth 3
  // passes and depth 4 is refused. This is also what ends a table that contains itself.
  if (depth + 1 > limits.depth)
    return lua::fail(fmt::format("dialog nests deeper than {} widgets", limits.depth));
  // A table reached many times (shared, not a cycle) is read each time: the cap keeps
  // such a description from growing without bound.
  if (++count.read > limits.widgets)
    return lua::fail(
        fmt::format("dialog has {} widgets, over the limit of {}", count.read, limits.widgets));
  // Each level keeps its `children` table and the current child on the Lua stack while it
  // recurses, so room is reserved per level, with slots to spare for the field readers.
  // `lua_checkstack` reports failure by its result, which becomes an ordinary error here.
  if (!lua_checkstack(L, 8)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  if (auto unknown = registration::unknown_key(L, table, kWidgetFields))
    return lua::fail(fmt::format("dialog widget: unknown field `{}`", *unknown));

  tree::Build build;
  tree::Node& node = build.node;
  // Read before the other fields because it decides which of them `widget_of` looks at.
  const std::string type = ORRVIK_TRY(widget_required_text(L, table, "type"));
  node.widget = ORRVIK_TRY(widget_of(L, type, table));
  node.name = ORRVIK_TRY(widget_text_or(L, table, "name", ""));
  node.tooltip = ORRVIK_TRY(widget_text(L, table, "tooltip"));
  // An empty tooltip counts as no tooltip, so later code has one case to test for.
  if (node.tooltip && node.tooltip->empty()) node.tooltip.reset();
  node.style = ORRVIK_TRY(widget_style(L, table));
  node.grow = ORRVIK_TRY(widget_integer<std::uint16_t>(L, table, "grow", 0));
  // `size` and `cross_size` stay optional, which keeps an absent size distinct from a size of 0;
  // `grow` has no such distinction and defaults to 0.
  node.size = ORRVIK_TRY(optional_integer<std::uint16_t>(L, table, "size"));
  node.cross_size = ORRVIK_TRY(optional_integer<std::uint16_t>(L, table, "cross_size"));

  if (!ORRVIK_TRY(widget_table_field(L, table, "children"))) {
    lua_pop(L, 1);
    return build;
  }
  const int children = lua_gettop(L);
  // As with dropdown options, the first nil ends the list and later entries are not looked at.
  for (lua_Integer i = 1;; ++i) {
    const int type_of = lua_rawgeti(L, children, i);
    if (type_of == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type_of != LUA_TTABLE) {
      auto failure =
          lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}", lua::type_name(L, -1))};
      return field_error(fmt::format("children[{}]", i), failure);
    }
    // The child was just pushed, so the stack top is its absolute index and stays valid while the
    // recursion pushes more. Children are appended in Lua order.
    build.children.push_back(ORRVIK_TRY(widget_build(L, lua_gettop(L), depth + 1, count)));
    // Popping each child keeps the stack use bounded by the depth of the nest, not by the number
    // of siblings.
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return build;
}

}  // namespace

// Reads the table at `table` and its descendants into a nested build, then flattens that into the
// tree. The Lua stack is left at its former height on success and on error alike.
lua::Result<tree::Tree> widget_tree(lua_State* L, int table) {
  // A relative index such as -1 would point at something else after the first push, so it is made
  // absolute before any field is read.
  table = lua_absindex(L, table);
  const int top = lua_gettop(L);
  WidgetCount count;
  auto build = widget_build(L, table, 0, count);
  // Must come before the error return: a failed read can leave tables from several levels on the
  // stack. The result already lives in C++ values, so nothing in it depends on those slots.
  lua_settop(L, top);
  if (!build) return std::unexpected(std::move(build).error());
  return build->flatten();
}

}  // namespace orrvik_core::script::lua_vm
