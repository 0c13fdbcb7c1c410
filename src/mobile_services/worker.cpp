#include "mobile_services/worker.hpp"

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

}  // namespace kovra::mobile
