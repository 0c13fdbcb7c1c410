// The asynchronous images API: one submitted job per picture, polled until
// it ends, its pictures fetched by address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imagen/channel.hpp"

namespace kovra::imagen {

ChannelResult run_async_jobs(const ImagenChannel& channel, ImagenState& state, std::string_view task_id);

// The given text, else the answer's top-level string `message`.
std::optional<std::string> task_failure_text(std::optional<std::string> text, const Value& answer);

}  // namespace kovra::imagen
