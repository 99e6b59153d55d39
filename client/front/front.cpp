#include "client/front/front.h"

namespace client::front {

Action Front::take_action() {
  if (queued.empty()) return std::monostate{};
  Action next = std::move(queued.front());
  queued.pop_front();
  return next;
}

}  // namespace client::front
