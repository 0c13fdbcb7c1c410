// The registry and the vault together: a new project's first sync and the
// purge of its removal, in either order.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/project_services.hpp"
#include "lib/projects.hpp"
#include "lib/state_objects.hpp"
#include "records/records_fixture.hpp"
#include "shell/main_loop.hpp"
#include "vault/db.hpp"
#include "vault/search.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// An app with the registry, the vault and the real record services, plus one conversation of two
// messages on disk. Tests replace services->vault_sync with a version that waits, which lets them
// choose whether the first sync runs before or after a removal.
class RegistryVault : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    loop.attach(app);
    proj = fs::canonical(project("app")).string();
    // The app takes ownership of these objects; the fixture keeps only borrowed pointers, valid
    // while `app` lives.
    state = &app.manage(std::make_unique<AppState>(Config{}));
    vault = &app.manage(vault::open_db());
    services = &app.manage(std::make_unique<ProjectServices>());
    wire_record_services(*services, vault->core());
    // Kept apart because hold_first_sync overwrites the service. A second hold must wrap the real
    // sync, not the earlier waiting one.
    real_sync = services->vault_sync;
    write_summaries(cli(), {{.id = "c1", .title = "First", .workspace_uris = uris({proj})}});
    write_transcript(cli(), "c1", lines({user("first words"), reply("a reply")}));
  }

  // The first sync of the next added project waits until run_first_sync.
  void hold_first_sync() {
    // A latch opens only once and a promise is set only once, so each hold makes new ones. They
    // are shared with the callback, which keeps them alive for as long as it needs them.
    auto gate = go = std::make_shared<std::latch>(1);
    auto finished = std::make_shared<std::promise<void>>();
    done = finished->get_future();
    services->vault_sync = [gate, finished, real = real_sync](std::vector<std::string> folders, bool merge,
                                                              uint64_t removals, std::chrono::milliseconds budget) {
      // add_project has to return while this waits, so the sync must run on a thread other than
      // the test's, or the test would hang.
      gate->wait();
      real(std::move(folders), merge, removals, budget);
      finished->set_value();
    };
  }
  void run_first_sync() {
    go->count_down();
    // Bounded, so a sync that never finishes fails the test instead of blocking it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  std::string proj;
  App app;
  test::MainLoop loop;
  AppState* state = nullptr;
  vault::VaultState* vault = nullptr;
  ProjectServices* services = nullptr;
  decltype(ProjectServices::vault_sync) real_sync;
  std::shared_ptr<std::latch> go;
  std::future<void> done;
};

TEST_F(RegistryVault, AFirstSyncThatRunsAfterTheRemovalWritesNothing) {
  hold_first_sync();
  auto added = add_project(app, proj);
  ASSERT_TRUE(added && added->isNew) << (added ? "" : added.error());
  auto removed = remove_project(app, proj);
  ASSERT_TRUE(removed) << removed.error();
  // The removal reports nothing left to clean up although the sync is still waiting at the latch.
  EXPECT_TRUE(removed->pendingCleanup.empty());
  run_first_sync();
  EXPECT_EQ(vault::stats(**vault), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(vault::search_messages(**vault, proj, "first words", 80).empty());

  // Added again and left registered, its first sync writes its rows.
  hold_first_sync();
  // The new hold matters here: with the old future, `done` would already be ready and the counts
  // below could be read too early.
  added = add_project(app, proj);
  ASSERT_TRUE(added && added->isNew);
  run_first_sync();
  // One conversation with two messages, the request and the reply; only the request contains the
  // searched words.
  EXPECT_EQ(vault::stats(**vault), (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_EQ(vault::search_messages(**vault, proj, "first words", 80).size(), 1u);
}

}  // namespace
}  // namespace kovra::app
