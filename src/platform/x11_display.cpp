#include "platform/x11_display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "platform/x11_connection.hpp"

namespace kovra::platform::x11 {

namespace {

// Never destroyed: a capture thread may close its connection while the
// process exits.
std::mutex& g_mu = *new std::mutex;
std::set<::Display*>& g_ours = *new std::set<::Display*>;
XErrorHandler g_previous = nullptr;
thread_local ::Display* t_trapping = nullptr;
thread_local int t_code = 0;

// Errors on our connections are caught (or ignored outside a trap); errors
// on the toolkit's connection go to its own handler.
int on_x_error(::Display* dpy, XErrorEvent* ev) {
  if (dpy == t_trapping) {
    if (t_code == 0) t_code = ev->error_code;
    return 0;
  }
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (g_ours.contains(dpy)) return 0;
    previous = g_previous;
  }
  return previous ? previous(dpy, ev) : 0;
}

}  // namespace

::Display* open_connection() {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  std::lock_guard lock(g_mu);
  g_ours.insert(dpy);
  XErrorHandler old = XSetErrorHandler(on_x_error);
  if (old != on_x_error) g_previous = old;
  return dpy;
}

void close_connection(::Display* dpy) {
  if (!dpy) return;
  {
    std::lock_guard lock(g_mu);
    g_ours.erase(dpy);
  }
  XCloseDisplay(dpy);
}

ErrorTrap::ErrorTrap(::Display* dpy) : dpy_(dpy), saved_(t_code) {
  XSync(dpy_, False);
  t_trapping = dpy_;
  t_code = 0;
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  t_trapping = nullptr;
  t_code = saved_;
}

int ErrorTrap::check() {
  XSync(dpy_, False);
  return t_code;
}

Atom atom(::Display* dpy, const char* name) {
  return XInternAtom(dpy, name, False);
}

std::vector<unsigned long> long_property(::Display* dpy, Window w, Atom name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(dpy);
  if (XGetWindowProperty(dpy, w, name, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

namespace {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) core::append_utf8(out, c);
  return out;
}

std::string text_property(::Display* dpy, Window w, Atom name) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  ErrorTrap trap(dpy);
  if (XGetWindowProperty(dpy, w, name, 0, 1 << 14, False, AnyPropertyType, &actual, &format, &count, &after, &data) ==
          Success &&
      data) {
    std::string_view raw(reinterpret_cast<char*>(data), format == 8 ? count : 0);
    out = actual == XA_STRING ? latin1_to_utf8(raw) : core::utf8_lossy(raw);
    XFree(data);
  }
  return out;
}

}  // namespace

std::string window_title(::Display* dpy, Window w) {
  std::string title = text_property(dpy, w, atom(dpy, "_NET_WM_NAME"));
  if (title.empty()) title = text_property(dpy, w, XA_WM_NAME);
  return std::string(core::trim_unicode_space(title));
}

struct Display::Impl {
  ::Display* dpy = nullptr;
  ~Impl() { close_connection(dpy); }
};

Display::Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Display::Display(Display&&) noexcept = default;
Display& Display::operator=(Display&&) noexcept = default;
Display::~Display() = default;

Result<Display> Display::open() {
  auto impl = std::make_unique<Impl>();
  impl->dpy = open_connection();
  if (!impl->dpy) return fail(kNoX11);
  return Display(std::move(impl));
}

namespace {

std::string process_of(::Display* dpy, Window w) {
  auto pid = long_property(dpy, w, atom(dpy, "_NET_WM_PID"), XA_CARDINAL);
  if (pid.empty() || pid[0] == 0) return {};
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid[0]) + "/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

bool has_atom(const std::vector<unsigned long>& items, Atom a) {
  return std::find(items.begin(), items.end(), a) != items.end();
}

// A window that the client list or the root's children name, as the window
// list and the focus see it: the client window itself, or under a window
// manager without a client list, the frame's one titled child.
std::vector<Window> top_level_windows(::Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  auto clients = long_property(dpy, root, atom(dpy, "_NET_CLIENT_LIST"), XA_WINDOW);
  if (!clients.empty()) return {clients.begin(), clients.end()};
  std::vector<Window> out;
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  ErrorTrap trap(dpy);
  if (XQueryTree(dpy, root, &root_ret, &parent, &children, &count) && children) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

}  // namespace

std::vector<WindowInfo> Display::list_windows() {
  ::Display* dpy = impl_->dpy;
  const Atom wm_state = atom(dpy, "WM_STATE");
  const Atom net_state = atom(dpy, "_NET_WM_STATE");
  const Atom hidden = atom(dpy, "_NET_WM_STATE_HIDDEN");
  const Atom type = atom(dpy, "_NET_WM_WINDOW_TYPE");
  const Atom dock = atom(dpy, "_NET_WM_WINDOW_TYPE_DOCK");
  const Atom desktop = atom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP");
  std::vector<WindowInfo> out;
  for (Window w : top_level_windows(dpy)) {
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(dpy);
      if (!XGetWindowAttributes(dpy, w, &attrs) || trap.check()) continue;
    }
    if (attrs.c_class == InputOnly || attrs.override_redirect) continue;
    auto state = long_property(dpy, w, wm_state, wm_state);
    const bool iconic =
        (!state.empty() && state[0] == IconicState) || has_atom(long_property(dpy, w, net_state, XA_ATOM), hidden);
    if (attrs.map_state != IsViewable && !iconic) continue;
    auto types = long_property(dpy, w, type, XA_ATOM);
    if (has_atom(types, dock) || has_atom(types, desktop)) continue;
    std::string title = window_title(dpy, w);
    if (title.empty()) continue;
    out.push_back({static_cast<uint64_t>(w), std::move(title), process_of(dpy, w), iconic});
  }
  return out;
}

bool Display::exists(uint64_t window) {
  XWindowAttributes attrs{};
  ErrorTrap trap(impl_->dpy);
  return XGetWindowAttributes(impl_->dpy, static_cast<Window>(window), &attrs) && trap.check() == 0;
}

std::string Display::title(uint64_t window) {
  return window_title(impl_->dpy, static_cast<Window>(window));
}

std::optional<Rect> Display::rect(uint64_t window) {
  ::Display* dpy = impl_->dpy;
  XWindowAttributes attrs{};
  Window child = 0;
  int x = 0, y = 0;
  ErrorTrap trap(dpy);
  if (!XGetWindowAttributes(dpy, static_cast<Window>(window), &attrs) || trap.check()) return std::nullopt;
  if (!XTranslateCoordinates(dpy, static_cast<Window>(window), attrs.root, 0, 0, &x, &y, &child) || trap.check())
    return std::nullopt;
  return Rect{x, y, x + attrs.width, y + attrs.height};
}

Rect Display::screen() {
  Screen* s = DefaultScreenOfDisplay(impl_->dpy);
  return Rect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
}

bool Display::focused(uint64_t window) {
  ::Display* dpy = impl_->dpy;
  Window root = DefaultRootWindow(dpy);
  auto active = long_property(dpy, root, atom(dpy, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (!active.empty() && active[0] == window) return true;
  // Without a window manager: the focus window or one of its ancestors.
  Window focus = 0;
  int revert = 0;
  ErrorTrap trap(dpy);
  XGetInputFocus(dpy, &focus, &revert);
  for (int depth = 0; focus != 0 && focus != PointerRoot && focus != root && depth < 64; ++depth) {
    if (focus == window) return true;
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, focus, &root_ret, &parent, &children, &count) || trap.check()) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

void Display::activate(uint64_t window) {
  ::Display* dpy = impl_->dpy;
  Window root = DefaultRootWindow(dpy);
  Window w = static_cast<Window>(window);
  ErrorTrap trap(dpy);
  auto supported = long_property(dpy, root, atom(dpy, "_NET_SUPPORTED"), XA_ATOM);
  const Atom net_active = atom(dpy, "_NET_ACTIVE_WINDOW");
  if (has_atom(supported, net_active)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = net_active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager's request: honoured without focus-stealing rules
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  }
  (void)trap.check();
}

namespace {

// The key codes this program has mapped for typed text, least recently used
// first, as pairs of code and symbol in a property of the root window, so
// that every run (and every connection) of the program reuses the same ones.
std::vector<std::pair<KeyCode, KeySym>> borrowed_keys(::Display* dpy, Atom name) {
  const auto items = long_property(dpy, DefaultRootWindow(dpy), name, XA_CARDINAL);
  std::vector<std::pair<KeyCode, KeySym>> out;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    out.emplace_back(static_cast<KeyCode>(items[i]), static_cast<KeySym>(items[i + 1]));
  return out;
}

void save_borrowed_keys(::Display* dpy, Atom name, const std::vector<std::pair<KeyCode, KeySym>>& keys) {
  std::vector<long> items;
  for (auto [code, sym] : keys) {
    items.push_back(code);
    items.push_back(static_cast<long>(sym));
  }
  XChangeProperty(dpy, DefaultRootWindow(dpy), name, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

// A key code whose unshifted symbol is `keysym`. A symbol that no key
// carries that way (typed text) gets an unused code, mapped for good so that
// clients reading the key later still see it; once none is unused, the code
// for typed text used longest ago is mapped again (never one that `batch`
// has already used).
KeyCode keycode_for(::Display* dpy, KeySym keysym, std::set<KeyCode>& batch) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  std::unique_ptr<KeySym, int (*)(void*)> map(XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per),
                                              XFree);
  if (!map || per < 1) return 0;
  const auto sym_at = [&](int code, int level) { return map.get()[(code - min) * per + level]; };
  const Atom name = atom(dpy, "_KOVRA_TYPING_KEYS");
  auto keys = borrowed_keys(dpy, name);
  // Codes whose mapping someone else has changed since are no longer ours.
  std::erase_if(keys, [&](const auto& k) { return k.first < min || k.first > max || sym_at(k.first, 0) != k.second; });
  const auto use = [&](KeyCode code) {
    if (auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == code; });
        it != keys.end()) {
      std::rotate(it, it + 1, keys.end());
      save_borrowed_keys(dpy, name, keys);
    }
    batch.insert(code);
    return code;
  };
  for (int code = min; code <= max; ++code)
    if (sym_at(code, 0) == keysym) return use(static_cast<KeyCode>(code));
  KeyCode spare = 0;
  for (int code = max; code >= min && !spare; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && sym_at(code, i) == NoSymbol;
    if (empty) spare = static_cast<KeyCode>(code);
  }
  if (!spare) {
    auto oldest = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return !batch.contains(k.first); });
    if (oldest == keys.end()) return 0;
    spare = oldest->first;
    keys.erase(oldest);
  }
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(dpy, spare, 2, syms, 1);
  keys.emplace_back(spare, keysym);
  save_borrowed_keys(dpy, name, keys);
  XSync(dpy, False);
  batch.insert(spare);
  return spare;
}

}  // namespace

void Display::send_input(const std::vector<InputEvent>& batch) {
  ::Display* dpy = impl_->dpy;
  ErrorTrap trap(dpy);
  std::set<KeyCode> used;
  for (const auto& e : batch) {
    switch (e.kind) {
      case InputEvent::Kind::Move:
        XTestFakeMotionEvent(dpy, -1, e.x, e.y, CurrentTime);
        break;
      case InputEvent::Kind::Button:
        XTestFakeButtonEvent(dpy, e.button, e.down, CurrentTime);
        break;
      case InputEvent::Kind::Key:
        if (KeyCode code = keycode_for(dpy, e.keysym, used)) XTestFakeKeyEvent(dpy, code, e.down, CurrentTime);
        break;
      case InputEvent::Kind::Text: {
        // Latin-1 code points are their own key symbols; others take 0x01000000 + the code point.
        const KeySym sym = e.keysym < 0x100 ? e.keysym : 0x01000000 + e.keysym;
        if (KeyCode code = keycode_for(dpy, sym, used)) {
          XTestFakeKeyEvent(dpy, code, True, CurrentTime);
          XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        }
        break;
      }
    }
  }
  XFlush(dpy);
  (void)trap.check();
}

}  // namespace kovra::platform::x11
