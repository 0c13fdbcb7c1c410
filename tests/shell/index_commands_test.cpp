// index_status through the dispatcher: the status table's entry of a
// project, the defaults without one, and a missing argument.
#include <gtest/gtest.h>

#include "index/indexer.hpp"
#include "lib/index_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"

namespace kovra::app {
namespace {

TEST(IndexCommands, StatusOfAProject) {
  App app;
  CommandTable table;
  register_index_commands(table);
  test::MainLoop loop;
  loop.attach(app);
  auto [sender, receiver] = core::make_channel<index::IndexJob>(0);
  auto status = std::make_shared<index::StatusTable>();
  app.manage(std::make_unique<index::IndexState>(std::move(sender), status));
  {
    std::lock_guard lock(status->mu);
    status->entries["/p"] = {true, 3, 7, "坏了", 1700000000000};
  }
  EXPECT_EQ(test::answer_text(test::call_command(app, table, "index_status", R"({"projectPath":"/p"})")),
            R"(ok {"indexing":true,"files":3,"symbols":7,"lastError":"坏了","updatedAt":1700000000000})");
  EXPECT_EQ(test::answer_text(test::call_command(app, table, "index_status", R"({"projectPath":"/P"})")),
            R"(ok {"indexing":false,"files":0,"symbols":0,"lastError":null,"updatedAt":0})");
  EXPECT_TRUE(test::answer_text(test::call_command(app, table, "index_status", "{}")).starts_with("error "));
}

}  // namespace
}  // namespace kovra::app
