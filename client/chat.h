// The chat lines shown over the world, with the line being typed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace client::chat {

using Instant = std::chrono::steady_clock::time_point;

/// One line and when it arrived (lines fade some time after).
struct Line {
  std::string text;
  Instant arrived;

  bool operator==(const Line&) const = default;
};

class ChatLog {
 public:
  /// Appends `line`, arrived at `at`.
  void say(std::string line, Instant at);

  const std::vector<Line>& lines() const { return lines_; }

  std::string input;  // the line being typed
  bool open = false;  // the chat box takes the keys

 private:
  std::vector<Line> lines_;  // oldest first
};

}  // namespace client::chat
