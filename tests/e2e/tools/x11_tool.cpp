// kovra-x11-tool: what a window manager or a user does to a window, for the
// end-to-end tests under Xvfb.
//   kovra-x11-tool close "<title>"   asks the window to close (WM_DELETE_WINDOW)
//   kovra-x11-tool close-expect-minimize "<title>"
//                                    the same, then waits up to 10 s for the
//                                    window to ask to be minimised and
//                                    minimises it as a window manager would
//   kovra-x11-tool wait-shown "<title>"
//                                    waits up to 10 s for the window to be viewable
//   kovra-x11-tool shot <file.png>   saves the whole screen as a PNG
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string window_title(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

// Depth-first over the tree: GTK's toplevels sit right under the root.
Window find_window(Display* d, Window w, const std::string& title) {
  if (window_title(d, w) == title) return w;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

bool close_window(Display* d, Window w) {
  if (w == None) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  return true;
}

// Polls for 10 s; true once `done`.
template <typename F>
bool within_ten_seconds(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    usleep(50'000);
  }
  return false;
}

// A client asks to be minimised with a WM_CHANGE_STATE message to the root
// (ICCCM 4.1.4); a window manager then unmaps the window and marks it iconic.
bool close_expect_minimize(Display* d, Window w) {
  if (w == None) return false;
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  if (!close_window(d, w)) return false;
  const bool asked = within_ten_seconds([&] {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.window == w && ev.xclient.message_type == change_state &&
          ev.xclient.data.l[0] == IconicState)
        return true;
    }
    return false;
  });
  if (!asked) return false;
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long state[2] = {IconicState, None};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
  XUnmapWindow(d, w);
  XSync(d, False);
  return true;
}

bool wait_shown(Display* d, const std::string& title) {
  return within_ten_seconds([&] {
    const Window w = find_window(d, DefaultRootWindow(d), title);
    XWindowAttributes attr;
    return w != None && XGetWindowAttributes(d, w, &attr) && attr.map_state == IsViewable;
  });
}

int screenshot(Display* d, const char* file) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes attr;
  XGetWindowAttributes(d, root, &attr);
  XImage* img = XGetImage(d, root, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (img == nullptr) return 1;
  std::vector<unsigned char> rgb(static_cast<size_t>(attr.width) * attr.height * 3);
  for (int y = 0; y < attr.height; ++y)
    for (int x = 0; x < attr.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned char* o = &rgb[(static_cast<size_t>(y) * attr.width + x) * 3];
      o[0] = (p >> 16) & 0xff;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  XDestroyImage(img);
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = attr.width;
  out.height = attr.height;
  out.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&out, file, 0, rgb.data(), 0, nullptr) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kovra-x11-tool close|close-expect-minimize|wait-shown <title> | shot <file.png>\n", stderr);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  int rc = 2;
  const auto window = [&] { return find_window(d, DefaultRootWindow(d), argv[2]); };
  if (std::strcmp(argv[1], "close") == 0) rc = close_window(d, window()) ? 0 : 1;
  else if (std::strcmp(argv[1], "close-expect-minimize") == 0) rc = close_expect_minimize(d, window()) ? 0 : 1;
  else if (std::strcmp(argv[1], "wait-shown") == 0) rc = wait_shown(d, argv[2]) ? 0 : 1;
  else if (std::strcmp(argv[1], "shot") == 0) rc = screenshot(d, argv[2]);
  XCloseDisplay(d);
  return rc;
}
