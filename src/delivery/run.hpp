// The run of one delivery task, from its worktree through coding passes,
// acceptance, review and repairs to "ready", "completed" or "integrated",
// and the finishing step that records the outcome.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/result.hpp"
#include "delivery/changes.hpp"
#include "delivery/integration_lock.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"
#include "engineering/agy_headless.hpp"
#include "engineering/implementer.hpp"

namespace kovra::delivery {

// What a run is handed when it is queued.
struct RunContext {
  engineering::agy_headless::RunSettings settings;
  std::optional<std::filesystem::path> codex;
  // Injectable for tests.
  engineering::delivery::ImplementerLimits implementer;
  CheckLimits checks;
};

struct Run;

enum class RunStep { Done, NeedsLock };

// One run of the stored task in steps: it stops where a group node must wait
// for the integration lock, and goes on once the guard is granted.
class RunMachine {
 public:
  RunMachine(Record& record, const CancelFlag& cancel, const RunContext& context);
  ~RunMachine();
  RunMachine(const RunMachine&) = delete;
  RunMachine& operator=(const RunMachine&) = delete;

  // Done (success) or NeedsLock, or the failure text.
  Result<RunStep> advance();
  void grant(IntegrationGuard guard);

 private:
  std::unique_ptr<Run> run_;
};

// The registered project whose folder is the task's project folder; none
// once the project was removed.
std::optional<std::string> registered_project(app::AppState& state, const Task& task);

// One run of the stored task on the calling thread; success, or the failure
// text. Never writes a final failure stage itself.
Status run_task(Record& record, const CancelFlag& cancel, const RunContext& context);

// run_task, then the final stage, the review card, the release of the
// running entry, and the event and notification (or the group's next nodes).
void run_and_finish(app::App& app, Delivery& state, Record record, CancelFlag cancel, RunContext context);

// The same as work of the application: on long-work threads, but with no
// thread held while a group node waits for the integration lock.
void start_run(app::App& app, Delivery& state, Record record, CancelFlag cancel, RunContext context);

}  // namespace kovra::delivery
