// Short Chinese summaries of review material, written by a model behind the
// local gateway under one hard deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "core/result.hpp"

namespace kovra::app {
class AppState;
}

namespace kovra::app {
class App;
}

namespace kovra::summary {

using Clock = std::chrono::steady_clock;
// The monotonic time source; tests supply their own.
using Now = std::function<Clock::time_point()>;

inline constexpr std::chrono::seconds kDeadline{12};
inline constexpr std::size_t kMaxMaterial = 32768;

struct SummaryJob {
  std::string model;  // the configured model, untrimmed
  std::string base;   // "http://{host}:{port}"
  std::string token;  // the gateway's access token
  Clock::time_point deadline;
  std::string material;
};

// The time until the deadline, or "摘要请求超时" when it has come.
Result<Clock::duration> time_left(Clock::time_point deadline, const Now& now);

// Checks the copied settings and the material and builds the job (deadline:
// now + 12 s).
Result<SummaryJob> make_job(const app::TarvikSettings& settings, std::string_view material, const Now& now);

// The gateway exchange itself: model choice, completion request, answer checks.
Result<std::string> summarize(const SummaryJob& job, const Now& now);

// Runs `summarize` on a thread of its own and waits for it until the deadline.
Result<std::string> run_job(SummaryJob job, const Now& now);

// A summary of the review inbox's material: the gateway settings copied
// without waiting for the configuration lock, the job checked and run.
Result<std::string> summarize_material(app::App& app, std::string_view material, const Now& now);

// True when a registered project has exactly this path (byte for byte).
bool project_registered(app::AppState& state, std::string_view path);

}  // namespace kovra::summary
