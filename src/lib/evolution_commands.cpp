#include "lib/evolution_commands.hpp"

#include "evolution/analyze.hpp"
#include "evolution/commands.hpp"
#include "evolution/evaluate.hpp"
#include "evolution/guard.hpp"
#include "evolution/sidecar.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

void register_evolution_commands(CommandTable& table) {
  using evolution::PassedCandidates;
  table.add(command("evolution_analyze", Mode::Async, params(state<AppState>("state"), arg<std::string>("projectPath")),
                    [](AppState& state, const std::string& project) {
                      return evolution::evolution_analyze(state, project);
                    }));
  table.add(command("evolution_apply_proposal", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("proposalId")),
                    [](AppState& state, const std::string& project, const std::string& id) {
                      return evolution::apply_proposal(state, project, id);
                    }));
  table.add(command("evolution_dismiss_proposal", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("proposalId")),
                    [](AppState& state, const std::string& project, const std::string& id) {
                      return evolution::dismiss_proposal(state, project, id);
                    }));
  table.add(command("evolution_rollback_version", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("versionId")),
                    [](AppState& state, const std::string& project, const std::string& id) {
                      return evolution::rollback_version(state, project, id);
                    }));
  table.add(command("evolution_l2_promote", Mode::Async,
                    params(state<AppState>("state"), state<PassedCandidates>("passed"),
                           arg<std::string>("projectPath"), arg<std::string>("targetAsset"),
                           arg<std::string>("proposedContent"), arg<std::string>("note")),
                    [](AppState& state, PassedCandidates& passed, const std::string& project,
                       const std::string& target, const std::string& content, const std::string& note) {
                      return evolution::promote_l2_candidate(state, passed, project, target, content, note);
                    }));
  table.add(command("evolution_overview", Mode::Async,
                    params(state<AppState>("state"), arg<std::string>("projectPath")),
                    [](AppState& state, const std::string& project) {
                      return evolution::guard_overview(state, project);
                    }));
  table.add(command("evolution_l2_evaluate", Mode::Async,
                    params(state<AppState>("state"), state<PassedCandidates>("passed"),
                           arg<std::string>("projectPath"), arg<evolution::L2JobRequest>("request")),
                    [](AppState& state, PassedCandidates& passed, const std::string& project,
                       const evolution::L2JobRequest& request) {
                      return evolution::evaluate_l2(state, passed, project, request);
                    }));
  table.add(command("evolution_sidecar_status", Mode::Async, params(),
                    [] { return evolution::probe_sidecar(); }));
}

}  // namespace kovra::app
