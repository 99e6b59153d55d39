#include "client/front/front.h"

namespace client::front {

Action Front::take_action() {
  if (queued.empty()) return std::monostate{};
  Action next = std::move(queued.front());
  queued.pop_front();
  return next;
}

}  // namespace client::front

namespace client {

void draw_front(front::Front& menu, front::Action& action, bool& /*settings_changed*/,
                std::optional<AnsweredSettings>& /*answered*/,
                std::optional<launcher::Catalogue>& /*catalogue*/) {
  action = menu.take_action();
}

}  // namespace client
