/*
 * Keeps one token string behind its own mutex, so a reader on another thread sees the old or the
 * new token, never a mix.
 */
#include "preview/state.hpp"

#include "hooks/services.hpp"

namespace kovra::preview {

void PickerToken::set(std::string token) {
  std::lock_guard lock(mu_);
  value_ = std::move(token);
}

std::string PickerToken::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool PickerToken::matches(std::string_view token) const {
  std::lock_guard lock(mu_);
  return hooks::tokens_equal(token, value_);
}

}  // namespace kovra::preview
