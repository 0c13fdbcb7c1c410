// Runs a change of the file system between the check of a path within a
// root and the opening of its folders, for one scope.
#pragma once

#include <functional>
#include <utility>

#include "app/atomic_write.hpp"

namespace kovra::test {

class AfterCheck {
 public:
  // `swap` runs once, at the first check of the scope after the first `skip`.
  explicit AfterCheck(std::function<void()> swap, int skip = 0) {
    app::g_after_within_check = [swap = std::move(swap), skip, seen = 0]() mutable {
      if (seen <= skip && seen++ == skip) swap();
    };
  }
  ~AfterCheck() { app::g_after_within_check = nullptr; }
  AfterCheck(const AfterCheck&) = delete;
  AfterCheck& operator=(const AfterCheck&) = delete;
};

}  // namespace kovra::test
