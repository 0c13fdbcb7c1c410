// The worker of one image task: a run slot, the channel request, the saved
// pictures and the task's outcome.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "imagen/channel.hpp"

namespace kovra::app {
class App;
}

namespace kovra::imagen {

// Starts the thread "imagen-{id}" (cut to 15 bytes) that runs the task.
void start_worker(app::App& app, ImagenState& state, std::string task_id, ImagenChannel channel);

void run_task(app::App& app, ImagenState& state, const std::string& task_id, const ImagenChannel& channel);

// The channel request the worker makes; tests put a fake in its place.
using ChannelCall = std::function<ChannelResult(const ImagenChannel&, ImagenState&, std::string_view)>;
ChannelCall& channel_call();

}  // namespace kovra::imagen
