/*
 * Drives SDL's relative mouse mode and window grab, trying the first and falling back to the
 * second, and hides the cursor only when one of them worked.
 */
#include "client/grab.h"

#include <SDL.h>

namespace client {

bool WindowCursor::lock() {
  return SDL_SetRelativeMouseMode(SDL_TRUE) == 0;
}

bool WindowCursor::confine() {
  if (window_ == nullptr) return false;
  SDL_SetWindowGrab(window_, SDL_TRUE);
  // SDL_SetWindowGrab returns nothing, so the state is read back.
  return SDL_GetWindowGrab(window_) == SDL_TRUE;
}

void WindowCursor::release() {
  SDL_SetRelativeMouseMode(SDL_FALSE);
  if (window_ != nullptr) SDL_SetWindowGrab(window_, SDL_FALSE);
}

void WindowCursor::show(bool visible) {
  SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
}

bool grab(Cursor& window, bool grab) {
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
