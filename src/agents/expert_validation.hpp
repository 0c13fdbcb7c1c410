// Whether an expert can run now in its project, and the lookup of a stored
// expert in the form in which it runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/experts.hpp"
#include "core/result.hpp"

namespace kovra::agents {

// The longest instruction text, in UTF-8 bytes.
inline constexpr size_t kMaxInstructionBytes = 24000;

// Where the model check gets its lists. `agy`: the ids `agy models` lists for
// the agyPath setting. `gateway`: the ids the gateway lists for the baseUrl
// setting, already qualified with "tarvik/". A failure text passes through.
struct ModelLists {
  std::function<Result<std::vector<std::string>>(std::string_view agy_path)> agy;
  std::function<Result<std::vector<std::string>>(std::string_view base_url)> gateway;
};

// Replaces the lists process-wide. Until something is installed both lists
// are empty, so every non-empty model is refused as unavailable.
void set_model_lists(ModelLists lists);

// The preset with its working folder in canonical absolute form, or the text
// of the first check that fails. Reads the configuration, the skill folders,
// the MCP files and a model list; writes nothing.
Result<ExpertPreset> validate_expert(std::string_view project_path, ExpertPreset preset);

// The first stored preset of the project with this id, validated. Revisions
// are not compared here.
Result<ExpertPreset> find_expert(std::string_view project_path, std::string_view expert_id);

}  // namespace kovra::agents
