// A plain X client for the remote view's tests: a titled top-level window,
// red on its left half and blue on its right (a child window), that records
// the input it receives. Its own connection; Xlib stays inside the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra::test {

class TestWindow {
 public:
  TestWindow(const std::string& title, int x, int y, int width, int height);
  // A green menu-like popup: override-redirect, no title, no child.
  static std::unique_ptr<TestWindow> popup(int x, int y, int width, int height);
  ~TestWindow();

  uint64_t id() const;
  // Gives this window the input focus.
  void focus();
  void resize(int width, int height);
  void destroy();

  // What reached the window so far, in order, as "press 1 X Y",
  // "release 1 X Y", "motion X Y" (root pixels) or "key NAME".
  std::vector<std::string> events();
  // Polls events() until one satisfies `match` (generous limit).
  bool wait_for_event(const std::function<bool(const std::string&)>& match,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Whether there is a display to test against.
  static bool display_available();

 private:
  TestWindow(const std::string& title, int x, int y, int width, int height, bool popup);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::test
