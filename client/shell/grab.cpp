// The cursor grab: while the player looks around in a world the window keeps the mouse
// and hides its cursor; the window's own cursor requests do the platform's part.
#include "client/platform/window.h"
#include "client/shell/keys.h"

namespace client {

bool grab(platform::Window& window, bool grab) {
  if (!grab) {
    window.release();
    window.show(true);
    return false;
  }
  const bool grabbed = window.lock() || window.confine();
  window.show(!grabbed);
  return grabbed;
}

void let_go(Client& client, platform::Window& window) {
  client.look_delta = {};
  client.held = {};
  client.digging = false;
  client.grabbed = grab(window, false);
}

}  // namespace client
