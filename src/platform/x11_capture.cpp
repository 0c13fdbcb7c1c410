#include "platform/x11_capture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/x11_connection.hpp"
#include "platform/x11_display.hpp"

namespace kovra::platform::x11 {

namespace {

constexpr int kMaxFailedReads = 10;

// The image's pixels as B, G, R, A rows, opaque. An image of a pixmap has
// no colour masks of its own: the window's visual gives them.
Picture to_picture(XImage* img, const Visual* visual) {
  if (img->red_mask == 0 && visual) {
    img->red_mask = visual->red_mask;
    img->green_mask = visual->green_mask;
    img->blue_mask = visual->blue_mask;
  }
  Picture p;
  p.width = static_cast<uint32_t>(img->width);
  p.height = static_cast<uint32_t>(img->height);
  p.bgra.resize(static_cast<size_t>(p.width) * p.height * 4);
  const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                      img->green_mask == 0xff00 && img->blue_mask == 0xff;
  for (uint32_t y = 0; y < p.height; ++y) {
    uint8_t* out = p.bgra.data() + static_cast<size_t>(y) * p.width * 4;
    if (direct) {
      std::memcpy(out, img->data + static_cast<size_t>(y) * img->bytes_per_line, p.width * 4);
      for (uint32_t x = 0; x < p.width; ++x) out[x * 4 + 3] = 255;
      continue;
    }
    for (uint32_t x = 0; x < p.width; ++x) {
      unsigned long px = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      auto channel = [px](unsigned long mask) -> uint8_t {
        if (!mask) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return static_cast<uint8_t>(((px & mask) >> shift) * 255 / max);
      };
      out[x * 4 + 0] = channel(img->blue_mask);
      out[x * 4 + 1] = channel(img->green_mask);
      out[x * 4 + 2] = channel(img->red_mask);
      out[x * 4 + 3] = 255;
    }
  }
  return p;
}

}  // namespace

struct WindowCapture::Impl {
  ::Display* dpy = nullptr;
  Window window = 0;
  bool composite = false;
  // Composite engine
  int damage_event = 0;
  Damage damage = 0;
  Pixmap pixmap = 0;
  int width = 0;
  int height = 0;
  int border = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool dirty = true;
  bool closed = false;
  int failed_reads = 0;
  XShmSegmentInfo shm{};
  XImage* shm_image = nullptr;

  ~Impl() {
    if (!dpy) return;
    {
      ErrorTrap trap(dpy);
      drop_buffers();
      if (damage) XDamageDestroy(dpy, damage);
      if (composite) XCompositeUnredirectWindow(dpy, window, CompositeRedirectAutomatic);
    }
    close_connection(dpy);
  }

  void drop_buffers() {
    if (pixmap) XFreePixmap(dpy, pixmap);
    pixmap = 0;
    if (shm_image) {
      XShmDetach(dpy, &shm);
      shmdt(shm.shmaddr);
      shm_image->data = nullptr;  // shared memory, not Xlib's to free
      XDestroyImage(shm_image);
      shm_image = nullptr;
    }
  }

  bool window_alive() {
    XWindowAttributes attrs{};
    ErrorTrap trap(dpy);
    return XGetWindowAttributes(dpy, window, &attrs) && trap.check() == 0;
  }

  // Shared memory of the window's size; false leaves plain XGetImage.
  void make_shm_image() {
    if (!XShmQueryExtension(dpy) || width < 1 || height < 1) return;
    XImage* img = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!img) return;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(img);
      return;
    }
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    ErrorTrap trap(dpy);
    const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm) && trap.check() == 0;
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      return;
    }
    shm_image = img;
  }

  void read_geometry(const XWindowAttributes& attrs) {
    width = attrs.width;
    height = attrs.height;
    border = attrs.border_width;
    visual = attrs.visual;
    depth = attrs.depth;
  }

  void on_event(const XEvent& ev) {
    if (ev.type == damage_event + XDamageNotify) {
      dirty = true;
    } else if (ev.type == ConfigureNotify && ev.xconfigure.window == window) {
      if (ev.xconfigure.width != width || ev.xconfigure.height != height) {
        drop_buffers();
        width = ev.xconfigure.width;
        height = ev.xconfigure.height;
        border = ev.xconfigure.border_width;
        dirty = true;
      }
    } else if (ev.type == MapNotify && ev.xmap.window == window) {
      drop_buffers();
      dirty = true;
    } else if (ev.type == UnmapNotify && ev.xunmap.window == window) {
      drop_buffers();
    } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == window) {
      closed = true;
    }
  }

  Step failed_read() {
    if (!window_alive()) return {Step::Kind::Closed, {}, {}};
    if (++failed_reads >= kMaxFailedReads) return {Step::Kind::Failed, {}, "窗口画面读取失败"};
    dirty = true;
    return {};
  }

  Step composite_next(std::chrono::milliseconds wait) {
    if (!XPending(dpy) && !dirty) {
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(wait.count()));
    }
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      on_event(ev);
    }
    if (closed) return {Step::Kind::Closed, {}, {}};
    if (!dirty) return {};
    dirty = false;
    ErrorTrap trap(dpy);
    XDamageSubtract(dpy, damage, 0, 0);
    if (!pixmap) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(dpy, window, &attrs) || trap.check()) return {Step::Kind::Closed, {}, {}};
      if (attrs.map_state != IsViewable) return {};
      read_geometry(attrs);
      pixmap = XCompositeNameWindowPixmap(dpy, window);
      if (trap.check()) {
        pixmap = 0;
        return failed_read();
      }
      make_shm_image();
    }
    if (shm_image) {
      if (!XShmGetImage(dpy, pixmap, shm_image, border, border, AllPlanes) || trap.check()) return failed_read();
      failed_reads = 0;
      return {Step::Kind::Picture, to_picture(shm_image, visual), {}};
    }
    XImage* img = XGetImage(dpy, pixmap, border, border, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
    if (!img || trap.check()) {
      if (img) XDestroyImage(img);
      return failed_read();
    }
    failed_reads = 0;
    Step step{Step::Kind::Picture, to_picture(img, visual), {}};
    XDestroyImage(img);
    return step;
  }

  Step getimage_next() {
    ErrorTrap trap(dpy);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, window, &attrs) || trap.check()) return {Step::Kind::Closed, {}, {}};
    if (attrs.map_state != IsViewable) return {};
    XImage* img = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(std::max(1, attrs.width)),
                            static_cast<unsigned>(std::max(1, attrs.height)), AllPlanes, ZPixmap);
    if (!img || trap.check()) {
      if (img) XDestroyImage(img);
      return window_alive() ? Step{} : Step{Step::Kind::Closed, {}, {}};
    }
    Step step{Step::Kind::Picture, to_picture(img, attrs.visual), {}};
    XDestroyImage(img);
    return step;
  }
};

WindowCapture::WindowCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowCapture::WindowCapture(WindowCapture&&) noexcept = default;
WindowCapture& WindowCapture::operator=(WindowCapture&&) noexcept = default;
WindowCapture::~WindowCapture() = default;

Result<WindowCapture> WindowCapture::start_composite(uint64_t window) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = open_connection();
  if (!impl->dpy) return fail(kNoX11);
  impl->window = static_cast<Window>(window);
  ::Display* dpy = impl->dpy;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(dpy, &event, &error) || !XCompositeQueryVersion(dpy, &major, &minor) ||
      (major == 0 && minor < 2))
    return fail("Composite 扩展不可用");
  if (!XDamageQueryExtension(dpy, &impl->damage_event, &error)) return fail("Damage 扩展不可用");
  ErrorTrap trap(dpy);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, impl->window, &attrs) || trap.check()) return fail("窗口属性读取失败");
  impl->read_geometry(attrs);
  XSelectInput(dpy, impl->window, StructureNotifyMask);
  XCompositeRedirectWindow(dpy, impl->window, CompositeRedirectAutomatic);
  impl->composite = true;
  impl->damage = XDamageCreate(dpy, impl->window, XDamageReportNonEmpty);
  if (int code = trap.check()) return fail("窗口重定向失败（X 错误 " + std::to_string(code) + "）");
  return WindowCapture(std::move(impl));
}

Result<WindowCapture> WindowCapture::start_getimage(uint64_t window) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = open_connection();
  if (!impl->dpy) return fail(kNoX11);
  impl->window = static_cast<Window>(window);
  return WindowCapture(std::move(impl));
}

WindowCapture::Step WindowCapture::next(std::chrono::milliseconds wait) {
  return impl_->composite ? impl_->composite_next(wait) : impl_->getimage_next();
}

namespace {

unsigned long pid_of(::Display* dpy, Window w) {
  auto pid = long_property(dpy, w, atom(dpy, "_NET_WM_PID"), XA_CARDINAL);
  return pid.empty() ? 0 : pid[0];
}

bool popup_type(::Display* dpy, Window w) {
  static const char* const kTypes[] = {"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                       "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                                       "_NET_WM_WINDOW_TYPE_COMBO"};
  auto types = long_property(dpy, w, atom(dpy, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
  for (const char* name : kTypes)
    if (std::find(types.begin(), types.end(), atom(dpy, name)) != types.end()) return true;
  return false;
}

}  // namespace

Rect WindowCapture::target_rect() {
  ::Display* dpy = impl_->dpy;
  XWindowAttributes attrs{};
  Window child = 0;
  int x = 0, y = 0;
  ErrorTrap trap(dpy);
  if (!XGetWindowAttributes(dpy, impl_->window, &attrs) || trap.check()) return {};
  if (!XTranslateCoordinates(dpy, impl_->window, attrs.root, 0, 0, &x, &y, &child) || trap.check()) return {};
  return Rect{x, y, x + attrs.width, y + attrs.height};
}

std::vector<PopupWindow> WindowCapture::find_popups(const Rect& area) {
  ::Display* dpy = impl_->dpy;
  std::vector<PopupWindow> out;
  const unsigned long pid = pid_of(dpy, impl_->window);
  if (pid == 0) return out;
  Window root = DefaultRootWindow(dpy), root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  {
    ErrorTrap trap(dpy);
    if (!XQueryTree(dpy, root, &root_ret, &parent, &children, &count) || !children) return out;
  }
  // Children come bottom first: walk them from the top.
  for (unsigned i = count; i-- > 0;) {
    Window w = children[i];
    if (w == impl_->window) continue;
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(dpy);
      if (!XGetWindowAttributes(dpy, w, &attrs) || trap.check()) continue;
    }
    if (attrs.map_state != IsViewable || attrs.c_class == InputOnly) continue;
    if (!attrs.override_redirect && !popup_type(dpy, w)) continue;
    if (pid_of(dpy, w) != pid) continue;
    if (attrs.width < 8 || attrs.height < 8) continue;
    Rect r{attrs.x, attrs.y, attrs.x + attrs.width, attrs.y + attrs.height};
    if (r.right < area.left || r.left > area.right || r.bottom < area.top || r.top > area.bottom) continue;
    out.push_back({static_cast<uint64_t>(w), r});
  }
  XFree(children);
  return out;
}

bool WindowCapture::viewable(uint64_t window) {
  XWindowAttributes attrs{};
  ErrorTrap trap(impl_->dpy);
  return XGetWindowAttributes(impl_->dpy, static_cast<Window>(window), &attrs) && trap.check() == 0 &&
         attrs.map_state == IsViewable;
}

std::optional<WindowCapture::ScreenArea> WindowCapture::grab_screen(Rect rect) {
  ::Display* dpy = impl_->dpy;
  Screen* screen = DefaultScreenOfDisplay(dpy);
  rect.left = std::max(rect.left, 0);
  rect.top = std::max(rect.top, 0);
  rect.right = std::min(rect.right, WidthOfScreen(screen));
  rect.bottom = std::min(rect.bottom, HeightOfScreen(screen));
  if (rect.width() < 1 || rect.height() < 1) return std::nullopt;
  ErrorTrap trap(dpy);
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), rect.left, rect.top, static_cast<unsigned>(rect.width()),
                          static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
  if (!img || trap.check()) {
    if (img) XDestroyImage(img);
    return std::nullopt;
  }
  ScreenArea area{to_picture(img, DefaultVisual(dpy, DefaultScreen(dpy))), rect};
  XDestroyImage(img);
  return area;
}

}  // namespace kovra::platform::x11
