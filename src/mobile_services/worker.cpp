#include "mobile_services/worker.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace kovra::mobile {

Status start_worker(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

bool wait_for_room(Outbox& outbox, std::size_t limit) {
  for (;;) {
    auto queued = outbox.queued_bytes();
    if (!queued) return false;
    if (*queued <= limit) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kovra::mobile
