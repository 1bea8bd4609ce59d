// Real pointer input through the X server (XTest), as a mouse gives it, for the window tests.
// Kept apart from them: the X headers' macros (None, Status, True) clash with GoogleTest's.
#pragma once

namespace quarnel::shell::testing {

/// The pointer of GDK's default display. Main thread.
class Pointer {
 public:
  /// Whether the X server takes made-up input (its XTest extension).
  bool usable() const;
  /// Moves the pointer to (x, y) on the screen.
  void move(int x, int y);
  /// Presses and releases `button`: 1 the left one; 4 and 5 the wheel up and down, 6 and 7
  /// left and right.
  void click(unsigned button);
};

}  // namespace quarnel::shell::testing
