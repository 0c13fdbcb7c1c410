/*
 * Creates real X11 windows on a display connection of their own and turns the input that reaches
 * them into short text lines a test can compare. The public constructor and popup() both end in
 * the private constructor, which creates and maps the window and waits until it is viewable. After
 * that events() drains the X queue into the record kept in Impl, and wait_for_event() repeats this
 * until a line matches. Nothing reads the queue in the background, so input enters the record only
 * during those two calls. destroy() may be called early; the destructor calls it again before
 * closing the connection.
 */
#include "remote/test_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kovra::test {

struct TestWindow::Impl {
  Display* dpy = nullptr;
  Window window = 0;
  Window child = 0;
  std::vector<std::string> seen;

  void drain() {
    // XPending counts what is already queued and does not block, so XNextEvent below has an event
    // to return and drain() ends once the queue is empty.
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
        case ButtonPress:
          seen.push_back("press " + std::to_string(ev.xbutton.button) + " " + std::to_string(ev.xbutton.x_root) + " " +
                         std::to_string(ev.xbutton.y_root));
          break;
        case ButtonRelease:
          seen.push_back("release " + std::to_string(ev.xbutton.button) + " " + std::to_string(ev.xbutton.x_root) +
                         " " + std::to_string(ev.xbutton.y_root));
          break;
        case MotionNotify:
          seen.push_back("motion " + std::to_string(ev.xmotion.x_root) + " " + std::to_string(ev.xmotion.y_root));
          break;
        case KeyPress: {
          // Index 0 is the key's unshifted symbol, so Shift with the A key is still recorded as
          // "key a".
          KeySym sym = XLookupKeysym(&ev.xkey, 0);
          // Xlib allocates the name of a Unicode symbol anew on every call
          // and never frees it: those are spelt here the way it spells them.
          if ((sym & 0xff000000) == 0x01000000) {
            char name[16];
            // Symbol 0x01004E2D, for example, is recorded as "key U4E2D".
            std::snprintf(name, sizeof name, "U%04lX", static_cast<unsigned long>(sym & 0x00ffffff));
            seen.push_back(std::string("key ") + name);
            break;
          }
          const char* name = XKeysymToString(sym);
          seen.push_back(std::string("key ") + (name ? name : "?"));
          break;
        }
        default:
          break;
      }
    }
  }
};

// Held open for the whole program: an X server resets when its last client
// leaves, and refuses connections meanwhile.
bool TestWindow::display_available() {
  // The first call's result is kept, failure included: a display that appears later is not
  // noticed.
  static Display* keep = XOpenDisplay(nullptr);
  return keep != nullptr;
}

TestWindow::TestWindow(const std::string& title, int x, int y, int width, int height)
    : TestWindow(title, x, y, width, height, false) {}

std::unique_ptr<TestWindow> TestWindow::popup(int x, int y, int width, int height) {
  return std::unique_ptr<TestWindow>(new TestWindow("", x, y, width, height, true));
}

TestWindow::TestWindow(const std::string& title, int x, int y, int width, int height, bool popup) : impl_(new Impl) {
  Display* dpy = impl_->dpy = XOpenDisplay(nullptr);
  if (!dpy) std::abort();
  const int screen = DefaultScreen(dpy);
  const long mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
  XSetWindowAttributes attrs{};
  attrs.background_pixel = popup ? 0x00FF00 : 0xFF0000;  // green, red
  attrs.event_mask = mask;
  // An override-redirect window bypasses the window manager, so a popup appears at exactly x, y
  // and without a frame.
  attrs.override_redirect = popup;
  // Depth 24 is combined with the default visual, so the screen's default visual must be 24 bits
  // deep; otherwise the server answers BadMatch.
  impl_->window = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, 24, InputOutput, DefaultVisual(dpy, screen),
                                CWBackPixel | CWEventMask | CWOverrideRedirect, &attrs);
  attrs.background_pixel = 0x0000FF;  // blue
  // The child takes what integer division leaves over: at width 321 it starts at 160 and is 161
  // wide. It selects the same events as its parent, so input on the blue half is recorded too.
  impl_->child = XCreateWindow(dpy, impl_->window, width / 2, 0, static_cast<unsigned>(width - width / 2),
                               static_cast<unsigned>(height), 0, 24, InputOutput, DefaultVisual(dpy, screen),
                               CWBackPixel | CWEventMask, &attrs);
  if (!title.empty()) XStoreName(dpy, impl_->window, title.c_str());
  // Xlib takes format 32 property data as an array of longs, even where a long has 64 bits, hence
  // the type.
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(dpy, impl_->window, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  // A popup's child exists but stays unmapped, which leaves the popup plain green.
  if (!popup) XMapWindow(dpy, impl_->child);
  XMapWindow(dpy, impl_->window);
  XSync(dpy, False);
  // Mapped and viewable before the test looks at it.
  for (int i = 0; i < 500; ++i) {
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy, impl_->window, &wa);
    // The wait is bounded at 500 rounds of 10 ms, about five seconds; after that the constructor
    // returns regardless.
    if (wa.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TestWindow::~TestWindow() {
  destroy();
  XCloseDisplay(impl_->dpy);
}

uint64_t TestWindow::id() const {
  return impl_->window;
}

void TestWindow::focus() {
  XSetInputFocus(impl_->dpy, impl_->window, RevertToParent, CurrentTime);
  // XSync returns once the server has handled the request, so the test's next step does not
  // overtake it.
  XSync(impl_->dpy, False);
}

void TestWindow::resize(int width, int height) {
  XResizeWindow(impl_->dpy, impl_->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(impl_->dpy, False);
}

void TestWindow::destroy() {
  if (!impl_->window) return;
  XDestroyWindow(impl_->dpy, impl_->window);
  XSync(impl_->dpy, False);
  // The server destroys the child together with its parent. With both ids at zero a second call
  // returns early, and id() gives 0 from here on, so a test that needs the id reads it before
  // destroying.
  impl_->window = impl_->child = 0;
}

std::vector<std::string> TestWindow::events() {
  impl_->drain();
  return impl_->seen;
}

bool TestWindow::wait_for_event(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // events() returns the whole history each time, so a line recorded before this call can also
    // satisfy the match.
    for (const auto& e : events())
      if (match(e)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kovra::test
