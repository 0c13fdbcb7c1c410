#include "platform/detached.hpp"

#include <memory>
#include <system_error>
#include <thread>

namespace kovra::platform {

Status start_detached(SpawnOptions options) {
  auto child = spawn(options);
  if (!child) return fail(child.error());
  // Owned by the waiting thread; when none can be started it is never
  // dropped, since dropping an unreaped child kills it.
  Child* owned = new Child(std::move(*child));
  try {
    std::thread([owned] {
      (void)owned->wait();
      delete owned;
    }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

}  // namespace kovra::platform
