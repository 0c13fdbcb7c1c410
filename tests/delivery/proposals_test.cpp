// The panel's side of agent proposals (listing, staleness, expiry, dismissal)
// and the in-session status of a project, through the real command table.
#include "delivery/proposals.hpp"

#include <gtest/gtest.h>

#include "delivery/flags.hpp"
#include "delivery/session.hpp"
#include "delivery_app.hpp"
#include "platform/dynlib.hpp"

namespace kovra::delivery {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// Fixture that works on the proposal store from both sides: the helpers put entries straight into
// the shared list, while the tests read them through the panel's commands. The list has its own
// mutex, so direct access must hold it.
class Proposals : public test_support::DeliveryApp {
 protected:
  // Adds an entry without the agent's own call, so a test can choose states such as an unknown tab
  // or a wrong commit. With no age given, the duration is zero and the entry counts as just made.
  void propose(const std::string& id, const std::string& tab, const std::string& project, const Path& folder,
               const std::string& commit, Clock::duration age = {}) {
    DeliveryProposal p;
    p.id = id;
    p.tab_id = tab;
    p.projectPath = project;
    p.sourcePath = folder;
    p.request = {"目标", {"src/"}, {{"bash", "x"}}};
    p.base = commit;
    // Age is measured on the steady clock from `created`; `createdMs` is a separate number for
    // display, fixed at 7 so the JSON text below is predictable.
    p.created = Clock::now() - age;
    p.createdMs = 7;
    std::lock_guard lock(deliveries->proposals.mu);
    deliveries->proposals.items.push_back(std::move(p));
  }
  // Joins the listed ids in list order with a space after each, so an empty list gives "". It runs
  // the real listing command and therefore also removes stale entries.
  std::string ids(const std::string& project) {
    std::string out;
    for (const auto& p : ok(call("delivery_proposals", {{"projectPath", project}})))
      out += p["id"].get<std::string>() + " ";
    return out;
  }
  // Counts the store directly. Unlike ids(), it prunes nothing, so it shows what an earlier
  // listing left behind.
  size_t pending() {
    std::lock_guard lock(deliveries->proposals.mu);
    return deliveries->proposals.items.size();
  }
};

TEST_F(Proposals, ListingDropsStaleAndExpiredOnesAndDismissRemovesById) {
  const Path other = std::filesystem::canonical(repo_with_commit(tmp / "other"));
  const Path not_repo = tmp / "plain";
  std::filesystem::create_directories(not_repo);
  // "live" is the one tab registered here; proposals from "gone" therefore belong to a closed tab.
  engineering::register_tab(*engineering, "live", source, "token");
  // One second under the thirty-minute limit. The age keeps growing while the test runs, so the
  // listings that expect this entry must come within that second.
  propose("fresh", "live", source.string(), source, base, std::chrono::seconds(1799));
  propose("expired", "live", source.string(), source, base, std::chrono::seconds(1800));
  propose("closed-tab", "gone", source.string(), source, base);
  propose("moved-head", "live", source.string(), source, "0000");
  // The folder is no repository, so its head cannot be read. Such a proposal is kept: staleness
  // needs a head that was read and differs.
  propose("unreadable-head", "live", source.string(), not_repo, "0000");
  propose("other-project", "live", other.string(), other, head(other));
  propose("other-project-stale", "gone", other.string(), other, head(other));

  // The doubled trailing slash still names the same project. Of the seven entries, expired,
  // closed-tab and moved-head go, which leaves four in the store.
  EXPECT_EQ(ids(source.string() + "//"), "fresh unreadable-head ");
  // Stale ones were removed for good; those of another project only when looked at.
  EXPECT_EQ(pending(), 4u);
  EXPECT_EQ(ids(other.string()), "other-project ");
  EXPECT_EQ(ids("/not/a/project"), "");

  const Json view = ok(call("delivery_proposals", {{"projectPath", source.string()}}))[0];
  // The expected flags come from an equal request, so the text below follows the flag rules. The
  // size check makes sure there is a flag to compare.
  const Json flags = serialize_flag(check_acceptance_command(Request{"目标", {"src/"}, {{"bash", "x"}}}));
  ASSERT_EQ(flags.size(), 1u);
  // Compares the whole text, which fixes key order, the null written for an unset session model,
  // and the request fields lying flat in the view.
  EXPECT_EQ(view.dump(), R"({"id":"fresh","projectPath":")" + source.string() + R"(","sourcePath":")" +
                             source.string() +
                             R"(","goal":"目标","scope":["src/"],"commands":[["bash","x"]],"acceptance":[],)"
                             R"("sessionModel":null,"base":")" +
                             base + R"(","flags":)" + flags.dump() + R"(,"createdMs":7})");

  EXPECT_EQ(call("delivery_proposal_dismiss", {{"id", "fresh"}}), "ok null");
  // Dismissing an id that is already gone succeeds as well, so a repeated click needs no special
  // handling.
  EXPECT_EQ(call("delivery_proposal_dismiss", {{"id", "fresh"}}), "ok null");
  EXPECT_EQ(ids(source.string()), "unreadable-head ");
  EXPECT_TRUE(call("delivery_proposal_dismiss", Json::object()).starts_with("error invalid args `id`"));
}

// Passes the same `now` that the entries were built from, so the limit is tested exactly: 1799 s
// stays, 1800 s goes.
TEST(ProposalExpiry, PrunedAtThirtyMinutes) {
  const auto now = Clock::now();
  std::vector<DeliveryProposal> items(4);
  const std::vector<std::pair<std::string, Clock::duration>> ages = {{"1799s", std::chrono::seconds(1799)},
                                                                     {"1800s", std::chrono::seconds(1800)},
                                                                     {"future", -std::chrono::seconds(5)},
                                                                     {"1h", std::chrono::hours(1)}};
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].id = ages[i].first;
    // The negative age puts "future" five seconds after `now`. It counts as not expired, and the
    // survivors keep their order.
    items[i].created = now - ages[i].second;
  }
  prune_expired_proposals(items, now);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "1799s");
  EXPECT_EQ(items[1].id, "future");
}

TEST_F(Proposals, InSessionStatus) {
  // The status compares the registered command with the running program, which here is the test
  // binary itself.
  const std::string exe = platform::executable_path().value().string();
  const Path config = source / ".agents" / "mcp_config.json";
  const Path skill = source / ".agents" / "skills" / "auto-task" / "SKILL.md";
  auto status = [&](const std::string& project) { return call("delivery_session_status", {{"projectPath", project}}); };
  auto answer = [](bool enabled, bool skill, bool registered, bool mismatch) {
    return "ok " + Json({{"enabled", enabled},
                         {"skillInstalled", skill},
                         {"mcpRegistered", registered},
                         {"mcpPathMismatch", mismatch}})
                       .dump();
  };
  // Neither file exists yet and the switch is off; that is a normal answer with four false values,
  // not an error.
  EXPECT_EQ(status(source.string()), answer(false, false, false, false));

  // The switch stays on for the rest of the test, so the cases below differ just in what the two
  // files hold.
  state->with_config([](app::Config& c) { c.projects[0].deliveryInSession = true; });
  struct Case {
    std::string config, skill, expected;
  };
  // dump() turns the path into a quoted JSON string, so characters that need escaping cannot break
  // the config.
  const std::string entry = "{\"mcpServers\":{\"kovra-index\":{\"command\":" + Json(exe).dump() + "}}}";
  // The marker decides whether a skill counts as installed: a hand-written file does not, nor does
  // one with an invalid UTF-8 byte. Leading byte order marks in the config are skipped. A command
  // elsewhere is registered but mismatched; one that is not a string is not registered at all, and
  // unreadable configs answer the same way.
  const std::vector<Case> cases = {
      {entry, "---\nname: auto-task\n---\n\n" + std::string(kManagedSkillMarker) + "\n",
       answer(true, true, true, false)},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + entry, "# 自动任务\n" + std::string(kManagedSkillMarker),
       answer(true, true, true, false)},
      {"{\"mcpServers\":{\"kovra-index\":{\"command\":\"/elsewhere/kovra\"}}}", "hand-written",
       answer(true, false, true, true)},
      {"{\"mcpServers\":{\"kovra-index\":{\"command\":[\"x\"]}}}", "\xFF" + std::string(kManagedSkillMarker),
       answer(true, false, false, false)},
      {"not json", "", answer(true, false, false, false)},
      {"[]", "", answer(true, false, false, false)},
  };
  for (const auto& c : cases) {
    // Both files are rewritten for each case, so nothing carries over, and the status must read
    // them afresh.
    test::write_file(config, c.config);
    test::write_file(skill, c.skill);
    EXPECT_EQ(status(source.string()), c.expected) << c.config;
  }
  // The switch is found under another spelling of the path.
  EXPECT_TRUE(status(source.string() + "/").starts_with("ok {\"enabled\":true"));
  EXPECT_TRUE(call("delivery_session_status", Json::object()).starts_with("error invalid args `projectPath`"));
}

}  // namespace
}  // namespace kovra::delivery
