// What one task's provider channel is given and gives back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "imagen/tasks.hpp"

namespace kovra::imagen {

// The channel snapshot of one task, taken at submission.
struct ImagenChannel {
  std::string mode;  // "gemini", "async" or "sync"
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  std::string prompt;
  std::string size;
  std::string resolvedSize;
  uint32_t n = 1;
  std::string proxyUrl;
  std::vector<ImagenRefImage> refImages;
  std::optional<Value> extraBody;
  // Reference addresses came from outside the window (the local service):
  // fetched only from public addresses.
  bool guardRefUrls = false;
};

struct ChannelImage {
  std::string bytes;
  std::string mime;
  std::string revisedPrompt;
};

struct ChannelFailure {
  std::string message;
  std::vector<std::string> resultUrls;
};

using ChannelResult = std::variant<std::vector<ChannelImage>, ChannelFailure>;

inline ChannelResult channel_fail(std::string message) { return ChannelFailure{std::move(message), {}}; }

inline constexpr std::string_view kUserAgent = "KOVRA/1.3.18";

// The waits of the channel (retry pauses, polling); tests replace them.
struct ChannelClock {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
ChannelClock& channel_clock();
void pause_for(std::chrono::milliseconds ms);

}  // namespace kovra::imagen
