// Naming the calling thread.
#pragma once

#include <string_view>

namespace kovra::platform {

// Names the calling thread, cut to the 15 bytes Linux keeps.
void set_current_thread_name(std::string_view name);

}  // namespace kovra::platform
