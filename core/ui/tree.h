// The widget tree of a mod dialog as it travels inside the dialog messages: a flat list
// of nodes, node 0 the root, each node's children a contiguous run of later nodes. The
// declaration order below is the wire order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/base/fields.h"
#include "core/world/material.h"

namespace orrvik_core::ui::tree {

/// Unmultiplied red, green, blue, alpha.
using Rgba = std::array<std::uint8_t, 4>;
/// A picture's 32-byte content hash.
using PictureHash = std::array<std::uint8_t, 32>;

/// Main axis of a container.
enum class Direction : std::uint8_t { Row, Column };
constexpr std::uint32_t variant_count(Direction) {
  return 2;
}

/// Cross-axis placement of a container's children.
enum class Align : std::uint8_t { Start, Center, End, Stretch };
constexpr std::uint32_t variant_count(Align) {
  return 4;
}

/// A node's optional look.
struct Style {
  std::optional<Rgba> background;         // fill behind the widget
  std::optional<Rgba> border;             // outline colour
  std::optional<PictureHash> nine_slice;  // picture drawn as a nine-slice frame
  std::optional<Rgba> text_colour;
  std::optional<std::uint16_t> text_size;  // points
  std::optional<std::string> font;         // font name as the client's fonts know it
  static constexpr Fields<&Style::background, &Style::border, &Style::nine_slice,
                          &Style::text_colour, &Style::text_size, &Style::font>
      fields{};
  bool operator==(const Style&) const = default;
};

namespace widget {

/// Lays out its children along `direction`.
struct Container {
  Direction direction = Direction::Row;
  std::uint16_t gap = 0;      // space between consecutive children
  std::uint16_t padding = 0;  // inset on all four sides
  Align align = Align::Start;
  static constexpr Fields<&Container::direction, &Container::gap, &Container::padding,
                          &Container::align>
      fields{};
  bool operator==(const Container&) const = default;
};
struct Label {
  std::string text;
  static constexpr Fields<&Label::text> fields{};
  bool operator==(const Label&) const = default;
};
struct Button {
  std::string text;
  static constexpr Fields<&Button::text> fields{};
  bool operator==(const Button&) const = default;
};
struct Image {
  PictureHash hash{};
  static constexpr Fields<&Image::hash> fields{};
  bool operator==(const Image&) const = default;
};
struct TextInput {
  std::string initial;  // the starting text
  std::string placeholder;
  static constexpr Fields<&TextInput::initial, &TextInput::placeholder> fields{};
  bool operator==(const TextInput&) const = default;
};
struct Checkbox {
  std::string text;
  bool checked = false;
  static constexpr Fields<&Checkbox::text, &Checkbox::checked> fields{};
  bool operator==(const Checkbox&) const = default;
};
struct Slider {
  std::int32_t min = 0;
  std::int32_t max = 0;
  std::int32_t value = 0;
  static constexpr Fields<&Slider::min, &Slider::max, &Slider::value> fields{};
  bool operator==(const Slider&) const = default;
};
struct Dropdown {
  std::vector<std::string> options;
  std::uint16_t selected = 0;  // 0-based index into `options`
  static constexpr Fields<&Dropdown::options, &Dropdown::selected> fields{};
  bool operator==(const Dropdown&) const = default;
};
struct ItemSlot {
  std::string view;         // name of a container view
  std::uint16_t index = 0;  // 0-based slot in that view
  static constexpr Fields<&ItemSlot::view, &ItemSlot::index> fields{};
  bool operator==(const ItemSlot&) const = default;
};
struct ItemGrid {
  std::string view;
  std::uint16_t columns = 0;
  std::uint16_t first = 0;  // 0-based first slot shown
  std::uint16_t count = 0;  // slots shown
  static constexpr Fields<&ItemGrid::view, &ItemGrid::columns, &ItemGrid::first, &ItemGrid::count>
      fields{};
  bool operator==(const ItemGrid&) const = default;
};
struct Scroll {
  static constexpr Fields<> fields{};
  bool operator==(const Scroll&) const = default;
};
struct Spacer {
  static constexpr Fields<> fields{};
  bool operator==(const Spacer&) const = default;
};
struct Progress {
  std::uint16_t permille = 0;  // 0..=1000
  static constexpr Fields<&Progress::permille> fields{};
  bool operator==(const Progress&) const = default;
};
struct ShapeEditor {
  std::uint32_t shape = 0;        // 27-bit occupancy mask of the block's cells
  MaterialId material = 0;        // the block's material when `cells` is empty, and the
                                  // material put back into cleared cells
  std::vector<MaterialId> cells;  // empty, or one material per cell (27; 0 is air)
  static constexpr Fields<&ShapeEditor::shape, &ShapeEditor::material, &ShapeEditor::cells>
      fields{};
  bool operator==(const ShapeEditor&) const = default;
};

}  // namespace widget

/// A widget kind with its fields; the variant index is the wire tag.
struct Widget {
  using Container = widget::Container;
  using Label = widget::Label;
  using Button = widget::Button;
  using Image = widget::Image;
  using TextInput = widget::TextInput;
  using Checkbox = widget::Checkbox;
  using Slider = widget::Slider;
  using Dropdown = widget::Dropdown;
  using ItemSlot = widget::ItemSlot;
  using ItemGrid = widget::ItemGrid;
  using Scroll = widget::Scroll;
  using Spacer = widget::Spacer;
  using Progress = widget::Progress;
  using ShapeEditor = widget::ShapeEditor;

  std::variant<Container, Label, Button, Image, TextInput, Checkbox, Slider, Dropdown, ItemSlot,
               ItemGrid, Scroll, Spacer, Progress, ShapeEditor>
      value;

  static constexpr Fields<&Widget::value> fields{};
  bool operator==(const Widget&) const = default;
};

/// A node's run of children.
struct Children {
  std::uint32_t first = 0;  // index of the first child
  std::uint32_t count = 0;
  static constexpr Fields<&Children::first, &Children::count> fields{};
  bool operator==(const Children&) const = default;
};

/// One widget of the tree.
struct Node {
  Widget widget;
  std::string name;                    // reported by dialog events; may be empty
  std::optional<std::string> tooltip;  // shown on hover
  Style style;
  std::uint16_t grow = 0;                   // share of a container's spare main-axis space
  std::optional<std::uint16_t> size;        // fixed extent along the parent's main axis
  std::optional<std::uint16_t> cross_size;  // fixed extent along the parent's cross axis
  Children children;
  static constexpr Fields<&Node::widget, &Node::name, &Node::tooltip, &Node::style, &Node::grow,
                          &Node::size, &Node::cross_size, &Node::children>
      fields{};
  bool operator==(const Node&) const = default;
};

/// A dialog's widgets; node 0 is the root.
struct Tree {
  std::vector<Node> nodes;

  /// The distinct content hashes of the pictures the widgets show (an image widget's
  /// picture, then a nine-slice frame's), in node order, each at its first appearance.
  std::vector<PictureHash> content() const;

  static constexpr Fields<&Tree::nodes> fields{};
  bool operator==(const Tree&) const = default;
};

/// The nested form a dialog is described in before it travels: a node (its `children`
/// run is ignored) and the builds of its children in order.
struct Build {
  Node node;
  std::vector<Build> children;

  /// The flat tree, breadth first: root first, then level by level, each node's
  /// children a run of later nodes in child order. Never fails.
  Tree flatten() const;
};

}  // namespace orrvik_core::ui::tree
