/*
 * Appends chat lines with their arrival time, oldest first, without limit.
 */
#include "client/chat.h"

#include <utility>

namespace client::chat {

void ChatLog::say(std::string line, Instant at) {
  lines_.push_back({std::move(line), at});
}

}  // namespace client::chat
