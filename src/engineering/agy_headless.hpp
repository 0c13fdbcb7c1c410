// Headless agy: the settings snapshot taken when a run is queued, the choice
// of model and route (the Tarvik gateway or agy's own account), and one run
// with its written permission rules and its parsed JSON answer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tarvik.hpp"

namespace kovra::app {
class App;
}

namespace kovra::engineering::agy_headless {

struct GatewaySettings {
  std::string base_url;
  std::string model;  // the gateway's default model
  std::string token;  // the access token the gateway client sends
};

struct RunSettings {
  app::App* app = nullptr;
  std::string agy_program;
  std::vector<std::string> agy_args;
  std::optional<GatewaySettings> gateway;
  // The gateway's model list; tests put a fake in.
  std::function<Result<std::vector<tarvik::TarvikModel>>(std::string_view base)> list_models;
  // Refuses agy's own account while an account switch runs; empty = allowed.
  std::function<Status()> run_guard;
  // Between looks at the child, and the stop after which it is killed.
  std::chrono::milliseconds poll{200};
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(1800);
};

// The configuration's agy launcher and gateway, with the handle.
RunSettings snapshot_settings(app::App& app);

struct ModelChoice {
  std::vector<tarvik::TarvikModel> models;
  std::optional<std::string> model;
  bool through_gateway = false;
};

Result<ModelChoice> check_gateway_models(const RunSettings& settings, const std::optional<std::string>& model,
                                         const std::optional<std::string>& session_model);

std::string normalize_model_name(std::string_view name);

struct AgyTask {
  bool read_only = false;
  std::filesystem::path task_folder;
  std::filesystem::path working_folder;
  std::string brief;
  std::optional<std::string> model;
  std::optional<std::string> session_model;
  std::optional<json::Json> output_schema;
};

struct AgyResult {
  std::string status;
  std::string response;
  std::vector<std::string> denied_actions;
  std::optional<json::Json> structured_output;
};

// The value of --settings, compact with sorted keys.
std::string write_settings(const AgyTask& task, const ModelChoice& choice);

Result<AgyResult> parse_agy_output(std::string_view text);

// The search path of checks and agy: the absolute entries of this process's
// PATH, in order (a relative entry would find programs in the worktree).
Result<std::string> build_search_path();

Result<AgyResult> run_agy(const AgyTask& task, const RunSettings& settings, const std::atomic<bool>& cancel);

// "agy 拒绝了以下动作：..." with the actions joined by "、".
std::string denied_actions_text(const std::vector<std::string>& actions);

}  // namespace kovra::engineering::agy_headless
