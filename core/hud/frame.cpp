/*
 * Collects one HUD frame's draw commands within its limits and turns an anchor with offsets into a
 * point on the virtual screen. `push` goes through `admits`, so a caller that asks first gets the
 * same answer. Sizes of `commands` and `hidden` noted earlier serve as the mark for `rewind`.
 */
#include "core/hud/frame.h"

#include <fmt/format.h>

#include <iterator>

namespace orrvik_core::hud::frame {

namespace hud_error {
std::string TooManyCommands::message() const {
  return fmt::format("this frame already has {} draw commands, which is all it may have", limit);
}
std::string TextTooLong::message() const {
  return fmt::format("that text is {} bytes, over the {} a HUD string may be", len, limit);
}
}  // namespace hud_error

Point place(Anchor anchor, std::int16_t x, std::int16_t y, double width) {
  const auto number = static_cast<unsigned>(anchor);
  const double height = kScreenHeight;
  Point point;
  // BottomRight is 8, so column 2 and row 2: with width 1920, offsets (10, 20) give (1910, 1060).
  switch (number % 3) {
    case 0:
      point.x = x;
      break;
    case 1:
      point.x = width / 2 + x;
      break;
    default:
      point.x = width - x;
      break;
  }
  switch (number / 3) {
    case 0:
      point.y = y;
      break;
    case 1:
      point.y = height / 2 + y;
      break;
    default:
      point.y = height - y;
      break;
  }
  return point;
}

std::expected<void, HudError> Frame::admits(std::size_t text_bytes) const {
  // The count is tested first, so a full frame reports TooManyCommands even for an overlong text.
  if (commands.size() >= max_commands)
    return std::unexpected(HudError(hud_error::TooManyCommands{max_commands}));
  if (text_bytes > max_text_bytes)
    return std::unexpected(HudError(hud_error::TextTooLong{text_bytes, max_text_bytes}));
  return {};
}

std::expected<void, HudError> Frame::push(Command command) {
  // Kinds without text count as 0 bytes, so only the command limit can refuse them.
  const auto* text = std::get_if<Text>(&command);
  if (auto admitted = admits(text != nullptr ? text->text.size() : 0); !admitted) return admitted;
  commands.push_back(std::move(command));
  return {};
}

void Frame::rewind(std::size_t command_count, std::size_t hidden_count) {
  // The guard keeps the iterator within the vector; at equal sizes the erased range is empty.
  if (commands.size() >= command_count)
    commands.erase(commands.begin() + static_cast<std::ptrdiff_t>(command_count), commands.end());
  if (hidden.size() > hidden_count)
    hidden.erase(std::next(hidden.begin(), static_cast<std::ptrdiff_t>(hidden_count)),
                 hidden.end());
}

void Frame::clear() {
  commands.clear();
  hidden.clear();
}

}  // namespace orrvik_core::hud::frame
