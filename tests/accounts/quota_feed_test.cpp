#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "quota/quota.hpp"
#include "status/status_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kovra::quota {
namespace {

namespace fs = std::filesystem;

uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

json::Json line(std::string_view text) {
  return json::Json::parse(text);
}

class QuotaFeed : public ::testing::Test {
 protected:
  fs::path file() const { return home / "cfg" / "kovra" / "quota-cache.json"; }
  // The record as written, without the two clock fields.
  std::string cached() {
    json::Json j = json::Json::parse(test::read_file(file()));
    j.erase("updatedAtMs");
    j.erase("accountObservedAtMs");
    return json::dump_compact(j);
  }
  void feed(std::string_view text, const std::string& email, const VaultLink& vault = {}) {
    feed_status_line(line(text), email, vault);
  }

  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
};

TEST_F(QuotaFeed, TiersFromFractionsInKeyOrder) {
  const uint64_t before = wall_ms();
  feed(R"({"email":"Dev@Example.com","quota":{
      "seven_day":{"remaining_fraction":0.25,"reset_time":" 2026-03-15T00:00:00Z "},
      "gemini-5h":{"remaining_fraction":-0.5,"used_fraction":0.1,"reset_time":"0001-01-01T00:00:00Z"},
      "zz-used":{"used_fraction":1.7},
      "b-int":{"remaining_fraction":1},
      "a-disabled":{"disabled":true,"remaining_fraction":0.5},
      "a-not-disabled":{"disabled":"true","used_fraction":0.5,"reset_time":7},
      "none":{"reset_time":"2026-03-15T00:00:00Z"},
      "not-an-object":0.5}})",
       "Dev@Example.com");
  const uint64_t after = wall_ms();
  EXPECT_EQ(cached(), R"({"status":"ok","message":null,"tiers":[)"
                      R"({"name":"gemini-5h","utilization":100.0,"resetsAt":null},)"
                      R"({"name":"seven_day","utilization":75.0,"resetsAt":"2026-03-15T00:00:00Z"},)"
                      R"({"name":"a-not-disabled","utilization":50.0,"resetsAt":null},)"
                      R"({"name":"b-int","utilization":0.0,"resetsAt":null},)"
                      R"({"name":"zz-used","utilization":100.0,"resetsAt":null}],"extraUsage":null,)"
                      R"("subscription":{"plan":"Antigravity","status":"active","startedAt":null,"trialEndsAt":null,)"
                      R"("tier":"Dev@Example.com"}})");
  const AccountQuota q = load_account_quota();
  EXPECT_GE(q.updatedAtMs, before);
  EXPECT_LE(q.updatedAtMs, after);
  EXPECT_EQ(q.accountObservedAtMs, q.updatedAtMs);

  // Written as the file form: two-space indent, keys in declared order.
  const std::string text = test::read_file(file());
  EXPECT_TRUE(
      text.starts_with("{\n  \"status\": \"ok\",\n  \"message\": null,\n  \"tiers\": [\n    {\n"
                       "      \"name\": \"gemini-5h\",\n      \"utilization\": 100.0,\n"))
      << text;
}

TEST_F(QuotaFeed, FollowsTheReportedAccount) {
  feed(R"({"plan_tier":" Pro ","quota":{"gemini-5h":{"remaining_fraction":0.5}}})", "dev@example.com");
  const uint64_t observed = load_account_quota().accountObservedAtMs;
  const std::string pro_sub =
      R"("subscription":{"plan":"Pro","status":"active","startedAt":null,"trialEndsAt":null,"tier":"dev@example.com"})";

  struct Step {
    std::string line, email, want;
    bool observed_kept;
  } steps[] = {
      // Only quota: new tiers, the subscription and observation time kept.
      {R"({"quota":{"gemini-weekly":{"used_fraction":0.2}}})", "",
       R"({"status":"ok","message":null,"tiers":[{"name":"gemini-weekly","utilization":20.0,"resetsAt":null}],)"
       R"("extraUsage":null,)" +
           pro_sub + "}",
       true},
      // Same account in other letter case: plan and tiers carried over.
      {R"({"agent_state":"idle"})", "DEV@example.COM",
       R"({"status":"ok","message":null,"tiers":[{"name":"gemini-weekly","utilization":20.0,"resetsAt":null}],)"
       R"("extraUsage":null,"subscription":{"plan":"Pro","status":"active","startedAt":null,"trialEndsAt":null,)"
       R"("tier":"DEV@example.COM"}})",
       false},
      // A plan alone keeps the account.
      {R"({"plan_tier":"Ultra"})", "",
       R"({"status":"ok","message":null,"tiers":[{"name":"gemini-weekly","utilization":20.0,"resetsAt":null}],)"
       R"("extraUsage":null,"subscription":{"plan":"Ultra","status":"active","startedAt":null,"trialEndsAt":null,)"
       R"("tier":"DEV@example.COM"}})",
       true},
      // Another account starts afresh.
      {R"({"plan_tier":"  "})", "other@example.com",
       R"({"status":"ok","message":null,"tiers":[],"extraUsage":null,"subscription":{"plan":"Antigravity",)"
       R"("status":"active","startedAt":null,"trialEndsAt":null,"tier":"other@example.com"}})",
       false},
  };
  uint64_t last_observed = observed;
  for (const auto& s : steps) {
    feed(s.line, s.email);
    EXPECT_EQ(cached(), s.want) << s.line;
    const uint64_t now_observed = load_account_quota().accountObservedAtMs;
    if (s.observed_kept) {
      EXPECT_EQ(now_observed, last_observed) << s.line;
    }
    EXPECT_GE(now_observed, last_observed) << s.line;
    last_observed = now_observed;
  }
}

TEST_F(QuotaFeed, NothingToSayWritesNothingAndABadCacheStartsAfresh) {
  feed(R"({"agent_state":"idle","quota":[1],"plan_tier":" "})", "");
  EXPECT_FALSE(fs::exists(file()));

  // Without an e-mail or a readable cache, a plan gives a record of no account.
  fs::create_directories(file().parent_path());
  test::write_file(file(), "{not json");
  feed(R"({"plan_tier":"Pro"})", "");
  EXPECT_EQ(cached(), R"({"status":"ok","message":null,"tiers":[],"extraUsage":null,"subscription":{"plan":"Pro",)"
                      R"("status":"active","startedAt":null,"trialEndsAt":null,"tier":null}})");
  EXPECT_EQ(load_account_quota().accountObservedAtMs, 0u);
}

TEST_F(QuotaFeed, VaultSampleOnlyForANamedAccountAndAFreeFlag) {
  std::atomic<bool> busy{false};
  std::vector<std::pair<std::string, VaultQuotaSample>> stored;
  VaultLink vault{true, &busy, [&](const std::string& email, const VaultQuotaSample& s) {
                    EXPECT_TRUE(busy.load()) << "stored without holding vaultBusy";
                    stored.emplace_back(email, s);
                  }};
  const std::string quota = R"("quota":{"seven_day":{"remaining_fraction":0.9},"gemini-5h":{"used_fraction":0.3}})";

  feed("{" + quota + "}", "", vault);  // no e-mail
  EXPECT_TRUE(stored.empty());
  feed("{" + quota + "}", "dev@example.com", VaultLink{false, &busy, vault.store_last_quota});  // unsupported
  EXPECT_TRUE(stored.empty());
  busy = true;  // another holder
  feed("{" + quota + "}", "dev@example.com", vault);
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(busy.load());
  busy = false;

  feed(R"({"plan_tier":"  ",)" + quota + "}", "dev@example.com", vault);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(busy.load());
  const auto& [email, s] = stored[0];
  EXPECT_EQ(email, "dev@example.com");
  EXPECT_EQ(s.status, "ok");
  EXPECT_EQ(s.plan, "Antigravity");
  EXPECT_EQ(s.sampledAtMs, load_account_quota().updatedAtMs);
  ASSERT_EQ(s.tiers.size(), 2u);
  EXPECT_EQ(s.tiers[0].first, "gemini-5h");
  EXPECT_NEAR(s.tiers[0].second, 30.0, 1e-9);
  EXPECT_EQ(s.tiers[1].first, "seven_day");
  EXPECT_NEAR(s.tiers[1].second, 10.0, 1e-9);

  feed(R"({"plan_tier":" Pro "})", "dev@example.com", vault);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].second.plan, "Pro");

  // A store that throws still lets go of the flag.
  VaultLink throwing{true, &busy, [](const std::string&, const VaultQuotaSample&) { throw std::runtime_error("x"); }};
  EXPECT_THROW(feed(R"({"plan_tier":"Pro"})", "dev@example.com", throwing), std::runtime_error);
  EXPECT_FALSE(busy.load());
  EXPECT_EQ(stored[1].second.tiers.size(), 2u);  // the account's tiers carried over
}

// Status lines posted to the status server reach the cache through the feed.
class QuotaFeedRoute : public test::StatusServerTest {
 protected:
  QuotaFeedRoute() { services->quota_feed = make_quota_feed(); }
  fs::path file() const { return home / "cfg" / "kovra" / "quota-cache.json"; }

  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
};

TEST_F(QuotaFeedRoute, PostedStatusLinesUpdateTheCache) {
  sessions->add("tab-1", 3, "tok", "tab_1");
  const std::string body =
      R"({"session_id":"s-1","agent_state":"working","email":"  dev@example.com ","plan_tier":"Pro",)"
      R"("quota":{"gemini-5h":{"remaining_fraction":0.25,"reset_time":"2026-03-10T14:00:00Z"}}})";

  // A stale generation or a wrong token changes nothing.
  ASSERT_TRUE(status_line("tab_1", 2, body, "tok"));
  ASSERT_TRUE(status_line("tab_1", 3, body, "nope"));
  drain();
  EXPECT_FALSE(fs::exists(file()));

  auto reply = status_line("tab_1", 3, body, "tok");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  drain();
  AccountQuota q = load_account_quota();
  EXPECT_EQ(q.status, "ok");
  ASSERT_EQ(q.tiers.size(), 1u);
  EXPECT_EQ(q.tiers[0].utilization, 75.0);
  EXPECT_EQ(q.tiers[0].resetsAt, "2026-03-10T14:00:00Z");
  ASSERT_TRUE(q.subscription);
  EXPECT_EQ(q.subscription->tier, "dev@example.com");
  EXPECT_EQ(q.subscription->plan, "Pro");

  ASSERT_TRUE(status_line("tab_1", 3, R"({"agent_state":"idle","quota":{"gemini-5h":{"used_fraction":0.9}}})", "tok"));
  drain();
  q = load_account_quota();
  EXPECT_NEAR(q.tiers.at(0).utilization, 90.0, 1e-9);
  EXPECT_EQ(q.subscription->plan, "Pro");
}

}  // namespace
}  // namespace kovra::quota
