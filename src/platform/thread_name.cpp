/*
 * Shortens the name first, since pthread_setname_np refuses over 15 bytes instead of cutting.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace kovra::platform {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kovra::platform
