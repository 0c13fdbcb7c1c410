// The engineering commands through the dispatcher: an approval whose
// dangerous paths and check commands must each be acknowledged by code.
#include <gtest/gtest.h>

#include <filesystem>

#include "delivery/flags.hpp"
#include "engineering/state.hpp"
#include "lib/engineering_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using engineering::Engineering;

// Runs engineering commands by name through the dispatcher and compares the answer text with the
// state they leave behind. SetUp registers a tab and sends it a SessionStart event with the same
// token, before any batch is begun. approve() then begins a batch, reads its id from the state and
// asks for approval, while codes() gets the acknowledgement codes from the delivery check itself.
class EngineeringCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.attach(app);
    register_engineering_commands(table);
    fs::create_directories(tmp / "src");
    fs::create_directories(tmp / ".github");
    // Resolves symlinks in the temporary path, so the tab's root and the event's cwd are the same
    // real path.
    root = fs::canonical(tmp.path());
    e = &app.manage(std::make_unique<Engineering>());
    engineering::register_tab(*e, "t1", root, "tok");
    json::Json event = {{"conversationId", "c1"}, {"cwd", root.string()}};
    engineering::engineering_hook_gate(*e, "t1", "tok", "SessionStart", event);
  }
  std::string call(const std::string& name, const json::Json& args) {
    return test::answer_text(test::call_command(app, table, name, json::dump_compact(args)));
  }
  // A new batch, then its approval with `paths`, `commands` and, unless null, `ack`.
  std::string approve(const std::vector<std::string>& paths, const std::vector<delivery::Command>& commands,
                      const json::Json& ack) {
    EXPECT_EQ(call("engineering_begin", {{"tabId", "t1"}, {"mode", "ENG"}}), "ok null");
    // The id is made by engineering_begin, so it has to be read back. A new batch for each case
    // also keeps an earlier approval from counting.
    const std::string batch = (*engineering::state_view(*e, "t1"))["batchId"].get<std::string>();
    json::Json args = {{"tabId", "t1"}, {"batchId", batch}, {"plan", "p"}, {"paths", paths}, {"commands", commands}};
    // Null leaves the key out altogether, which is a different case from an empty list.
    if (!ack.is_null()) args["ackFlags"] = ack;
    return call("engineering_approve", args);
  }
  static std::vector<std::string> codes(const std::vector<std::string>& paths,
                                        const std::vector<delivery::Command>& commands) {
    delivery::Request r;
    r.scope = paths;
    r.commands = commands;
    std::vector<std::string> out;
    // Asking the check for its codes keeps the test free of their format.
    for (const auto& f : delivery::check_acceptance_command(r)) out.push_back(f.code);
    return out;
  }

  test::TempDir tmp;
  fs::path root;
  App app;
  CommandTable table;
  test::MainLoop loop;
  // Owned by app; this only points to it.
  Engineering* e = nullptr;
};

TEST_F(EngineeringCommands, ApprovalNeedsEveryDangerousItemAcknowledged) {
  const std::string bash = "验收命令使用了解释器、shell 或具备联网与破坏能力的程序：bash";
  const std::string github = "允许改动范围包含版本管理、钩子、持续集成或构建脚本入口：.github/";
  const std::vector<delivery::Command> risky = {{"npm", "test"}, {"bash", "-c", "make"}};
  const auto risky_codes = codes({"src/", ".github/"}, risky);
  ASSERT_EQ(risky_codes.size(), 2u);
  struct Case {
    std::vector<std::string> paths;
    std::vector<delivery::Command> commands;
    json::Json ack;
    std::string want;
  };
  // Codes for commands come before those for paths, so risky_codes[1] acknowledges .github/ and
  // leaves bash open. The unknown "command:9:0" changes nothing.
  const std::vector<Case> cases = {
      {{"src/"}, {{"npm", "test"}, {"git", "status"}}, nullptr, "ok null"},
      {{"src/", ".github/"}, risky, nullptr, "error 以下危险项需要逐项确认：" + bash + "\n" + github},
      {{"src/", ".github/"}, risky, json::Json::array(), "error 以下危险项需要逐项确认：" + bash + "\n" + github},
      {{"src/", ".github/"}, risky, {risky_codes[1], "command:9:0"}, "error 以下危险项需要逐项确认：" + bash},
      {{"src/", ".github/"}, risky, risky_codes, "ok null"},
      // An acknowledgement of another command text does not carry over.
      {{"src/", ".github/"}, {{"npm", "test"}, {"bash", "-c", "make all"}}, risky_codes,
       "error 以下危险项需要逐项确认：" + bash},
      {{"src/"}, {{"/usr/bin/true"}}, nullptr,
       "error 以下危险项需要逐项确认：验收命令以路径方式指定程序，请确认其来源：/usr/bin/true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approve(c.paths, c.commands, c.ack), c.want) << json::dump_compact(c.ack);
    // The stored state must agree with the answer: a refused approval leaves the batch unapproved.
    EXPECT_EQ((*engineering::state_view(*e, "t1"))["approved"].get<bool>(), c.want == "ok null");
  }
  // A string in place of a list is refused as a bad argument, with an error that names the key.
  EXPECT_TRUE(call("engineering_approve", {{"tabId", "t1"}, {"batchId", "b"}, {"plan", "p"}, {"paths", {"src/"}},
                                           {"commands", std::vector<delivery::Command>{{"true"}}}, {"ackFlags", "all"}})
                  .starts_with("error invalid args `ackFlags`"));
}

}  // namespace
}  // namespace kovra::app
