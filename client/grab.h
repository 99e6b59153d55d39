// The cursor grab: while the player looks around in a world, the window keeps the mouse
// and hides its cursor. The window library sits behind `Cursor` so that tests need no
// window.
#pragma once

struct SDL_Window;

namespace client {

/// The cursor controls of one window.
class Cursor {
 public:
  virtual ~Cursor() = default;
  /// Asks for a locked cursor (relative motion only); true when granted.
  virtual bool lock() = 0;
  /// Asks for a cursor confined to the window; true when granted.
  virtual bool confine() = 0;
  /// Lets the cursor go: neither locked nor confined.
  virtual void release() = 0;
  virtual void show(bool visible) = 0;
};

/// The cursor of an SDL window (borrowed; it outlives this).
class WindowCursor final : public Cursor {
 public:
  explicit WindowCursor(SDL_Window* window) : window_(window) {}
  bool lock() override;
  bool confine() override;
  void release() override;
  void show(bool visible) override;

 private:
  SDL_Window* window_;
};

/// Grabs the cursor (locked, else confined; hidden when either worked) or releases it
/// (shown). True when the cursor is grabbed afterwards.
bool grab(Cursor& window, bool grab);

}  // namespace client
