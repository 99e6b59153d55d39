// The cursor grab: while the player looks around in a world the window keeps the mouse
// and hides its cursor; the window's own cursor requests do the platform's part.
#include "client/platform/window.h"
#include "client/shell/handler.h"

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

}  // namespace client
