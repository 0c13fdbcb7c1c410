/*
 * Binds the skill calls of the page to the skills module. The scope and the optional project path
 * are handed on as received, and an absent path stays an empty optional and does not turn into an
 * empty string. The handlers return the module's own results, so its errors reach the caller
 * unchanged.
 */
#include "lib/skills_commands.hpp"

#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "skills/skill_import.hpp"
#include "skills/skills.hpp"

namespace kovra::app {

namespace {

using OptText = std::optional<std::string>;

}  // namespace

void register_skills_commands(CommandTable& table) {
  table.add(command("skills_list", Mode::Sync, params(arg<OptText>("projectPath")),
                    [](const OptText& project) { return skills::list_skills(project); }));
  table.add(
      command("skills_save", Mode::Sync,
              params(arg<std::string>("scope"), arg<OptText>("projectPath"), arg<std::string>("name"),
                     arg<std::string>("description"), arg<std::string>("body"), arg<std::optional<bool>>("create")),
              [](const std::string& scope, const OptText& project, const std::string& name,
                 const std::string& description, const std::string& body, const std::optional<bool>& create) {
                // A call that leaves create out counts as false, the same as an ordinary save, so
                // the page has to send true when it means a new skill.
                return skills::save_skill(scope, project, name, description, body, create.value_or(false));
              }));
  table.add(command("skills_set_enabled", Mode::Sync,
                    params(arg<std::string>("scope"), arg<OptText>("projectPath"), arg<std::string>("name"),
                           arg<bool>("enabled")),
                    [](const std::string& scope, const OptText& project, const std::string& name, bool enabled) {
                      return skills::set_skill_enabled(scope, project, name, enabled);
                    }));
  table.add(command("skills_delete", Mode::Sync,
                    params(arg<std::string>("scope"), arg<OptText>("projectPath"), arg<std::string>("name")),
                    [](const std::string& scope, const OptText& project, const std::string& name) {
                      return skills::delete_skill(scope, project, name);
                    }));
  // The one Async command here, as an import works on a source folder whose size the caller
  // decides; the others run as Sync.
  table.add(command("skills_import_dir", Mode::Async,
                    params(arg<std::string>("scope"), arg<OptText>("projectPath"), arg<std::string>("srcDir"),
                           arg<std::optional<bool>>("overwrite")),
                    [](const std::string& scope, const OptText& project, const std::string& src,
                       const std::optional<bool>& overwrite) {
                      // A missing overwrite counts as false, so replacing has to be asked for
                      // explicitly.
                      return skills::import_dir(scope, project, src, overwrite.value_or(false));
                    }));
}

}  // namespace kovra::app
