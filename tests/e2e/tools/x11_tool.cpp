// kovra-x11-tool: what a window manager or a user does to a window, for the
// end-to-end tests under Xvfb.
//   kovra-x11-tool close "<title>"   asks the window to close (WM_DELETE_WINDOW)
//   kovra-x11-tool shot <file.png>   saves the whole screen as a PNG
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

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
bool close_window(Display* d, Window w, const std::string& title) {
  if (window_title(d, w) == title) {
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
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
  bool done = false;
  for (unsigned int i = 0; i < n && !done; ++i) done = close_window(d, children[i], title);
  if (children) XFree(children);
  return done;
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
    std::fputs("usage: kovra-x11-tool close <title> | shot <file.png>\n", stderr);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  int rc = 2;
  if (std::strcmp(argv[1], "close") == 0) rc = close_window(d, DefaultRootWindow(d), argv[2]) ? 0 : 1;
  else if (std::strcmp(argv[1], "shot") == 0) rc = screenshot(d, argv[2]);
  XCloseDisplay(d);
  return rc;
}
