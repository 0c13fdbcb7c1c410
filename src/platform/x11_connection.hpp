// Private to the X11 sources: the connection, its error trap and properties.
// Xlib's macros (None, Status, Bool) stay inside the files that include this.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform::x11 {

// Opens $DISPLAY with the chained error handler installed; null when none.
::Display* open_connection();
void close_connection(::Display* dpy);

// Catches the X errors of the requests made while it lives (on this thread,
// for this connection), instead of Xlib's default exit.
class ErrorTrap {
 public:
  explicit ErrorTrap(::Display* dpy);
  ~ErrorTrap();
  // Syncs and answers the first error code seen (0: none).
  int check();

 private:
  ::Display* dpy_;
  int saved_;
};

Atom atom(::Display* dpy, const char* name);
// A property's items as 32-bit values (XA_WINDOW, XA_CARDINAL, XA_ATOM).
std::vector<unsigned long> long_property(::Display* dpy, Window w, Atom name, Atom type);
// A text property as UTF-8 (_NET_WM_NAME, then WM_NAME); empty when none.
std::string window_title(::Display* dpy, Window w);

}  // namespace kovra::platform::x11
