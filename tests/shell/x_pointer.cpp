/*
 * Fakes real mouse input on the X server of GDK's default display through the XTest extension:
 * move() and click() send motion or a press and release, and each flushes so the server gets it at
 * once. usable() reports whether that display is X11 with XTest.
 */
#ifdef QUARNEL_HAS_SHELL

#include "x_pointer.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace quarnel::shell::testing {

namespace {

Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

bool Pointer::usable() const {
  int event = 0, error = 0, major = 0, minor = 0;
  return GDK_IS_X11_DISPLAY(gdk_display_get_default()) &&
         XTestQueryExtension(display(), &event, &error, &major, &minor);
}

void Pointer::move(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XFlush(display());
}

void Pointer::click(unsigned button) {
  XTestFakeButtonEvent(display(), button, True, CurrentTime);
  XTestFakeButtonEvent(display(), button, False, CurrentTime);
  XFlush(display());
}

}  // namespace quarnel::shell::testing

#endif  // QUARNEL_HAS_SHELL
