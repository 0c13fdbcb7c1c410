/*
 * Calls the record commands by name with JSON arguments and checks the JSON or the error text that
 * comes back. The fixture has two projects with a session each but registers only one, so a hit
 * from the second would show that registration was ignored. App owns the state and the vault, and
 * the tests reach into them through plain pointers. Some tests hold the vault's mutex in place of
 * a running pass, to see which commands answer at once and which give up with an error.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent_state.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "engineering/state.hpp"
#include "lib/command.hpp"
#include "lib/engineering_commands.hpp"
#include "lib/sessions_commands.hpp"
#include "records/records_fixture.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "vault/db.hpp"
#include "vault/memory.hpp"
#include "vault/purge.hpp"
#include "vault/sync.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using test::answer_text;

class RecordCommands : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    register_sessions_commands(table);
    loop.attach(app);
    // Canonical paths keep the registered project and the session's workspace equal even when the
    // home is reached through a link.
    proj = fs::canonical(project("app")).string();
    other = fs::canonical(project("other")).string();
    Config config;
    config.projects.push_back({});
    config.projects.back().path = proj;
    // manage takes ownership and returns a reference, so these pointers are valid as long as app
    // is.
    state = &app.manage(std::make_unique<AppState>(config));
    app.manage(std::make_unique<agent_state::AgentStateStore>());
    vault = &app.manage(vault::open_db());
    write_summaries(cli(), {{.id = "c1", .title = "First", .workspace_uris = uris({proj})},
                            {.id = "c2", .title = "Second", .workspace_uris = uris({other})}});
    // Both transcripts hold the word needle, so only registration can keep c2 out of a search.
    write_transcript(cli(), "c1", lines({user("registered needle text")}));
    write_transcript(cli(), "c2", lines({user("unregistered needle text")}));
  }
  Result<json::Json> call(std::string name, std::string_view args = "{}") {
    return test::call_command(app, table, std::move(name), args);
  }
  std::string proj, other;
  App app;
  CommandTable table;
  // Declared after app and so destroyed before it, while the App it is attached to still exists.
  test::MainLoop loop;
  AppState* state = nullptr;
  vault::VaultState* vault = nullptr;
};

TEST_F(RecordCommands, VaultSearchSynchronisesOnlyRegisteredProjects) {
  auto hits = call("vault_search", R"({"query":"needle"})");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["sessionId"], "c1");
  // Naming an unregistered project does not bring its conversations in.
  hits = call("vault_search", R"({"projectPath":")" + other + R"(","query":"needle"})");
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  // The counts are sessions and messages: c1 with its single message.
  EXPECT_EQ(answer_text(call("vault_stats")), "ok [1,1]");
  // With a pass holding the vault, the main thread answers the last counts at
  // once; the memory list waits a moment for a pass that ends soon, then gives up.
  {
    // This same thread holds the mutex during the call, so vault_stats must answer without waiting
    // for it; a plain wait would never end.
    std::unique_lock hold((**vault).mu);
    EXPECT_EQ(answer_text(call("vault_stats")), "ok [1,1]");
  }
  const std::string list = R"({"projectPath":")" + proj + R"(","query":""})";
  // The pass that ends soon holds the vault on a thread of its own, which
  // also lets go of it (a mutex is unlocked by the thread that locked it).
  std::promise<void> held;
  std::thread ends_soon([&] {
    std::unique_lock pass((**vault).mu);
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  // Waits until the other thread has the lock. Without this the command could run first and find
  // the vault free, and the test would prove nothing.
  held.get_future().wait();
  EXPECT_EQ(answer_text(call("project_memory_list", list)), "ok []");
  ends_soon.join();
  // This lock is kept through the call, so the short wait runs out and the busy error comes back.
  std::unique_lock hold((**vault).mu);
  EXPECT_EQ(call("project_memory_list", list).error(), "会话库正忙，请稍后重试");
}

// A message with a byte that is no UTF-8 is kept, read with U+FFFD, and found.
TEST_F(RecordCommands, VaultSearchFindsMessagesWithInvalidUtf8) {
  write_transcript(
      cli(), "c1",
      lines({user("registered needle text")}) + "{\"source\":\"MODEL\",\"content\":\"the d\xE9j\xE0 vu needle\"}\n");
  auto hits = call("vault_search", R"({"query":"vu needle"})");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  // The bytes E9 and E0 each open a longer UTF-8 sequence that the next character does not
  // continue, so each becomes one U+FFFD and the text around them stays searchable.
  EXPECT_EQ((*hits)[0]["snippet"], "the d\uFFFDj\uFFFD <b>vu needle</b>");
  EXPECT_EQ(answer_text(call("vault_stats")), "ok [1,2]");
}

TEST_F(RecordCommands, ListPreviewSearchAndArgumentErrors) {
  auto rows = call("list_sessions", R"({"projectPath":")" + proj + R"("})");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0]["title"], "First");
  // "x" is no registered project, yet the preview is found by its session id.
  EXPECT_EQ(answer_text(call("preview_session", R"({"projectPath":"x","sessionId":"c1"})")),
            R"(ok [{"role":"user","text":"registered needle text"}])");
  // A null project searches without naming one, and the case of the query does not matter. c2 also
  // holds the word but is not registered, so one hit remains.
  auto found = call("search_sessions", R"({"projectPath":null,"query":"NEEDLE"})");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["snippet"], "registered needle text");
  // projectPath may not be left out here, unlike the null that search_sessions accepts.
  EXPECT_FALSE(call("preview_session", R"({"sessionId":"c1"})"));
  EXPECT_FALSE(call("artifact_action",
                    R"({"id":1,"target":{"project":"","session":"","source":"","rel":""},"action":"explode"})"));
}

TEST_F(RecordCommands, RenameStoresTheTrimmedTitle) {
  auto r = call("rename_session", R"({"sessionId":"c1","title":"  My title  "})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["titleOverrides"]["c1"], "My title");
  // A title of blanks is empty once trimmed; it removes the override instead of storing an empty
  // one.
  r = call("rename_session", R"({"sessionId":"c1","title":"   "})");
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)["titleOverrides"].contains("c1"));
  EXPECT_TRUE(fs::exists(data() / "config.json"));
}

TEST_F(RecordCommands, ProjectMemory) {
  const std::string p = R"("projectPath":")" + proj + R"(")";
  EXPECT_EQ(call("project_memory_list", R"({"projectPath":")" + other + R"(","query":""})").error(),
            "项目未登记或已移除");
  ASSERT_TRUE(call("project_memory_mark", "{" + p + R"(,"text":"Run the linters first"})"));
  // This text is taken for a secret, so the list shows only the mask in its place.
  ASSERT_TRUE(call("project_memory_mark", "{" + p + R"(,"text":"token abc"})"));
  auto list = call("project_memory_list", "{" + p + R"(,"query":""})");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The two entries are told apart by the masked lesson, so the test does not depend on their
  // order.
  std::string plain_id, masked_id;
  for (const auto& e : *list) {
    EXPECT_EQ(e["pending"], true);
    EXPECT_EQ(e["source"], "用户标记的结论");
    (e["lesson"] == "[已脱敏]" ? masked_id : plain_id) = e["id"];
  }
  // Sending the mask back as the lesson is refused, since it is no conclusion worth keeping.
  EXPECT_EQ(call("project_memory_decide", "{" + p + R"(,"id":")" + masked_id + R"(","lesson":"[已脱敏]"})").error(),
            "请移除疑似敏感信息，并填写可保存的结论");
  EXPECT_EQ(answer_text(call("project_memory_decide",
                             "{" + p + R"(,"id":")" + plain_id + R"(","lesson":"Run the linters first"})")),
            "ok true");
  // The candidate was accepted just above, so a second decision on the same id finds nothing
  // pending.
  EXPECT_EQ(call("project_memory_decide", "{" + p + R"(,"id":")" + plain_id + R"("})").error(),
            "候选已处理或不存在，请刷新");
  // A null lesson turns the candidate down: the call succeeds and answers false, where accepting
  // answers true.
  EXPECT_EQ(answer_text(call("project_memory_decide", "{" + p + R"(,"id":")" + masked_id + R"(","lesson":null})")),
            "ok false");
  // The accepted lesson is found without regard to case and is no longer pending.
  list = call("project_memory_list", "{" + p + R"(,"query":"LINTERS"})");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["pending"], false);
  EXPECT_EQ((*list)[0]["source"], "用户标记的结论");
  ASSERT_TRUE(call("project_memory_delete", "{" + p + R"(,"lesson":"Run the linters first"})"));
  EXPECT_TRUE(call("project_memory_list", "{" + p + R"(,"query":""})")->empty());

  // A write that began before a purge of its memory is refused.
  const uint64_t before = vault::memory_generation.load();
  ASSERT_TRUE(vault::purge_vault(**vault, "/gone", proj));
  EXPECT_EQ(vault::mark_text(**vault, before, proj, "late text", vault::LockWait::Wait).error(),
            "项目已移除，旧记忆操作失效");
  EXPECT_TRUE(vault::mark_text(**vault, vault::memory_generation.load(), proj, "fresh text", vault::LockWait::Wait));
}

// The lessons of a tab's batch saved from the window: each chosen lesson
// once; with a pass holding the vault the main thread gives up after a
// moment instead of waiting the pass out.
TEST_F(RecordCommands, SaveBatchLessons) {
  register_engineering_commands(table);
  auto& e = app.manage(std::make_unique<engineering::Engineering>());
  const std::string batch = "0f8fad5b-d9cb-469f-a165-70867728950e";
  {
    engineering::EngineeringTab tab;
    tab.tab_id = "t1";
    tab.root = proj;
    tab.batch.emplace();
    tab.batch->batchId = batch;
    tab.batch->approval.emplace();
    // The failed verification gives this batch two candidates, which the cases below pick by the
    // indexes 0 and 1.
    tab.batch->verification = engineering::plain_result("failed", "");
    // The tabs are shared state, so they are changed under the mutex of Engineering; the block
    // ends the lock before a command is called.
    std::lock_guard lock(e.mu);
    e.tabs["t1"] = std::move(tab);
  }
  const auto save = [&](const std::string& selected) {
    return call("engineering_save_lessons",
                R"({"tabId":"t1","batchId":")" + batch + R"(","selected":)" + selected + "}");
  };
  // The cases run in order on one vault, and the answer counts new lessons. [0,0] saves one, [1,0]
  // adds only the second, and [1] then adds none. An index out of range and an empty list are
  // errors, and so are three indexes for two candidates, even with a repeat among them.
  struct Case {
    std::string selected, answer;
  } cases[] = {
      {"[0,0]", "ok 1"},
      {"[1,0]", "ok 1"},
      {"[1]", "ok 0"},
      {"[7]", "error 候选经验已过期，请重新提炼"},
      {"[]", "error 请选择需要入库的候选经验"},
      {"[0,1,0]", "error 请选择需要入库的候选经验"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(save(c.selected)), c.answer) << c.selected;
  auto lessons = call("project_memory_list", R"({"projectPath":")" + proj + R"(","query":""})");
  ASSERT_TRUE(lessons) << lessons.error();
  EXPECT_EQ(lessons->size(), 2u);

  std::unique_lock hold((**vault).mu);
  EXPECT_EQ(answer_text(save("[0]")), "error 会话库正忙，请稍后重试");
  hold.unlock();
  // With the lock released the same call succeeds and answers 0, because that lesson is already
  // stored.
  EXPECT_EQ(answer_text(save("[0]")), "ok 0");
}

}  // namespace
}  // namespace kovra::app
