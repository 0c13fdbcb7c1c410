#include "lib/agents_commands.hpp"

#include "agents/agent_editing.hpp"
#include "agents/agent_files.hpp"
#include "agents/expert_validation.hpp"
#include "agents/experts.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/rules_commands.hpp"
#include "quota/models_cache.hpp"
#include "tarvik.hpp"

namespace kovra::app {

namespace {

using agents::ExpertPreset;
using agents::StrictExpert;

Result<json::Json> presets_json(const std::vector<ExpertPreset>& list) {
  return json::write(list);
}

Result<json::Json> experts_list(const std::string& project_path) {
  return presets_json(KOVRA_TRY(agents::experts_for_project(project_path)));
}

Result<ExpertPreset> experts_validate(const std::string& project_path, StrictExpert preset) {
  return agents::validate_expert(project_path, std::move(preset.preset));
}

// The preset is stored as sent: the canonical folder of the validation is
// only checked, not kept.
Status experts_save(const std::string& project_path, StrictExpert preset) {
  KOVRA_TRY(agents::validate_expert(project_path, preset.preset));
  return agents::store_expert(project_path, std::move(preset.preset));
}

Status experts_delete(const std::string& project_path, const std::string& expert_id, const std::string& revision) {
  return agents::delete_expert(project_path, expert_id, revision);
}

Result<std::string> agents_save(std::string scope, std::optional<std::string> project_path,
                                std::optional<std::string> existing_path, std::string name, std::string description,
                                std::string model, bool main_agent, bool subagent, std::vector<std::string> tools,
                                std::string prompt) {
  agents::AgentSaveRequest r;
  r.scope = std::move(scope);
  r.projectPath = std::move(project_path);
  r.existingPath = std::move(existing_path);
  r.name = std::move(name);
  r.description = std::move(description);
  r.model = std::move(model);
  r.mainAgent = main_agent;
  r.subagent = subagent;
  r.tools = std::move(tools);
  r.prompt = std::move(prompt);
  return agents::save_agent_file(r);
}

}  // namespace

void install_expert_model_lists() {
  agents::set_model_lists({
      .agy = [](std::string_view agy_path) -> Result<std::vector<std::string>> {
        auto models = KOVRA_TRY(quota::agy_models_cached(std::string(agy_path)));
        std::vector<std::string> ids;
        for (const auto& m : models) ids.push_back(m.id);
        return ids;
      },
      .gateway = [](std::string_view base) -> Result<std::vector<std::string>> {
        auto models = KOVRA_TRY(tarvik::list_models(tarvik::base_url(base)));
        std::vector<std::string> ids;
        for (const auto& m : models) ids.push_back(tarvik::qualify_model_id(m.id));
        return ids;
      },
  });
}

void register_agents_commands(CommandTable& table) {
  install_expert_model_lists();

  table.add(command("experts_list", Mode::Sync, params(arg<std::string>("projectPath")), experts_list));
  table.add(command("experts_validate", Mode::Async,
                    params(arg<std::string>("projectPath"), arg<StrictExpert>("preset")), experts_validate));
  table.add(command("experts_save", Mode::Async, params(arg<std::string>("projectPath"), arg<StrictExpert>("preset")),
                    experts_save));
  table.add(command("experts_delete", Mode::Sync,
                    params(arg<std::string>("projectPath"), arg<std::string>("expertId"), arg<std::string>("revision")),
                    experts_delete));

  table.add(command("agents_list", Mode::Sync, params(arg<std::optional<std::string>>("projectPath")),
                    [](const std::optional<std::string>& project) { return agents::list_agents(project); }));
  table.add(command("agents_builtin_list", Mode::Sync, params(), [] { return agents::builtin_agents(); }));
  table.add(command("agents_delete", Mode::Sync, params(arg<std::string>("path")),
                    [](const std::string& path) { return agents::delete_agent_file(path); }));
  table.add(command("agents_save", Mode::Sync,
                    params(arg<std::string>("scope"), arg<std::optional<std::string>>("projectPath"),
                           arg<std::optional<std::string>>("existingPath"), arg<std::string>("name"),
                           arg<std::string>("description"), arg<std::string>("model"), arg<bool>("mainAgent"),
                           arg<bool>("subagent"), arg<std::vector<std::string>>("tools"), arg<std::string>("prompt")),
                    agents_save));
  table.add(
      command("agents_set_model", Mode::Sync, params(arg<std::string>("path"), arg<std::string>("model")),
              [](const std::string& path, const std::string& model) { return agents::set_agent_model(path, model); }));

  register_rules_commands(table);
}

}  // namespace kovra::app
