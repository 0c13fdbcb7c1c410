// The result convention: a value or a failure text, never an exception
// across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kovra {

template <class T>
using Result = std::expected<T, std::string>;

// Success without a value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace kovra

// KOVRA_TRY(expr): evaluates a Result; on failure returns its message from the
// enclosing function, otherwise yields the value (nothing for Status).
#define KOVRA_TRY(expr)                                                   \
  ({                                                                      \
    auto&& kovra_try_result_ = (expr);                                    \
    if (!kovra_try_result_) return ::kovra::fail(std::move(kovra_try_result_).error()); \
    std::move(kovra_try_result_).value();                                 \
  })
