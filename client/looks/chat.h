// The chat: the bounded log of received lines with their fade times, and the panel at the
// bottom-left corner of the in-world screen that shows the recent lines and, while the chat
// is open, the line being typed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/looks/pictures.h"

namespace client::gui {
class Toolkit;
}

namespace client::chat {

using Instant = std::chrono::steady_clock::time_point;

/// Most lines the log keeps; a newer one drops the oldest.
inline constexpr std::size_t kMaxLines = 200;
/// How long a line stays at full strength, how much longer an older one stays once a newer
/// one arrived, and how long it takes to fade out.
inline constexpr std::chrono::milliseconds kFullStrength{5000};
inline constexpr std::chrono::milliseconds kCutShort{900};
inline constexpr std::chrono::milliseconds kFadeOut{700};
/// Lines the panel shows while closed and while open.
inline constexpr std::size_t kClosedLines = 5;
inline constexpr std::size_t kOpenLines = 12;

/// One received line.
struct Line {
  std::string text;  // as the server sent it
  Instant fade_at;   // when it starts to fade out

  bool operator==(const Line&) const = default;
};

class ChatLog {
 public:
  /// Appends `text`, received at `now`; every older line fades at most 0.9 s from now.
  void say(std::string text, Instant now);
  /// The lines still visible at `now`, oldest first, each with its opacity (0 to 1).
  std::vector<std::pair<std::string_view, float>> fading(Instant now) const;

  const std::deque<Line>& lines() const { return lines_; }

 private:
  std::deque<Line> lines_;  // oldest first, at most kMaxLines
};

/// What the panel is given for one frame.
struct ChatView {
  std::vector<std::pair<std::string, float>> lines;  // (text, opacity), oldest first
  std::string* input = nullptr;                      // the line being typed, edited here
  bool open = false;
  bool focus = false;  // the input line takes the keyboard focus this frame
};

/// What the panel did this frame.
struct ChatOutcome {
  std::optional<pictures::Rect> input_rect;  // the input line, while shown
  pictures::Rect rect;                       // the whole panel
  bool submitted = false;                    // Enter in the input line
  bool cancelled = false;                    // Escape while the input line was shown
};

/// Paints the panel into the toolkit frame begun on `ui`.
ChatOutcome draw(const gui::Toolkit& ui, const ChatView& view);

}  // namespace client::chat
