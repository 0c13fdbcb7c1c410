#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "account_switch/store.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/account_switch_commands.hpp"
#include "lib/quota_commands.hpp"
#include "quota/quota.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::quota {
namespace {

namespace fs = std::filesystem;

const std::string kDefault =
    R"({"status":"no_credentials","message":"打开任意 agy 会话后自动同步账号配额","tiers":[],"extraUsage":null,)"
    R"("subscription":null,"updatedAtMs":0,"accountObservedAtMs":0})";

TEST(QuotaResetTime, PlaceholdersAndBlanksAreNone) {
  struct Case {
    std::optional<std::string> in, out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1970-01-01T00:00:00Z", std::nullopt},
      {" 0001-01-01T00:00:00Z", std::nullopt},
      {"1970-", std::nullopt},
      {"1970", "1970"},
      {" 2026-03-01T10:00:00Z\t", "2026-03-01T10:00:00Z"},
      {"in 3 hours", "in 3 hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_reset_time(c.in), c.out) << c.in.value_or("(none)");
}

TEST(QuotaTiers, RankThenNameStable) {
  std::vector<QuotaTier> tiers;
  for (const char* name : {"custom", "seven_day", "gemini-weekly", "five_hour", "claude-5h", "gemini-5h", "alpha",
                           "Gemini-5h", "3p-weekly", "claude-five-hour"})
    tiers.push_back({name, 1, " 1970-01-01 "});
  tiers.push_back({"alpha", 2, "x"});  // same name: keeps its place after the first
  normalize_tiers(tiers);
  std::vector<std::string> names;
  for (const auto& t : tiers) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gemini-5h", "gemini-weekly", "claude-5h", "claude-five-hour", "3p-weekly",
                                             "five_hour", "seven_day", "Gemini-5h", "alpha", "alpha", "custom"}));
  EXPECT_EQ(tiers[8].utilization, 1);
  EXPECT_EQ(tiers[9].resetsAt, "x");
  EXPECT_EQ(tiers[0].resetsAt, std::nullopt);
  EXPECT_EQ(tier_rank("Gemini-5h"), 10);
  EXPECT_EQ(tier_rank("3p-5h"), 2);
}

class QuotaCacheFile : public ::testing::Test {
 protected:
  QuotaCacheFile() {
    app::register_quota_commands(table);
    app::register_account_switch_commands(table);
    loop.attach(app);
    app.manage(std::make_unique<account_switch::AccountSwitchStore>(home / "cfg" / "kovra"));
  }
  fs::path file() const { return home / "cfg" / "kovra" / "quota-cache.json"; }
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    test::write_file(file(), text);
  }
  std::string account_quota() { return test::answer_text(test::call_command(app, table, "account_quota", "{}")); }

  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
};

TEST_F(QuotaCacheFile, UnreadableFilesGiveTheDefaultRecord) {
  EXPECT_EQ(account_quota(), "ok " + kDefault);
  const std::string cases[] = {
      R"({"tiers":[]})",
      R"({"status":"ok"})",
      R"({"status":"ok","tiers":{}})",
      R"({"status":"ok","tiers":[],"status":"ok"})",
      R"({"status":"ok","tiers":[{"name":"a","utilization":1,"name":"b"}]})",
      R"({"status":"ok","tiers":[{"name":"a"}]})",
      R"({"status":"ok","tiers":[{"name":"a","utilization":"1"}]})",
      R"({"status":"ok","tiers":[],"updatedAtMs":-1})",
      R"({"status":"ok","tiers":[],"updatedAtMs":1.5})",
      R"({"status":"ok","tiers":[],"subscription":{"plan":"p"}})",
      R"({"status":"ok","tiers":[],"extraUsage":{"currency":"USD"}})",
      R"({"status":"ok","tiers":[]} {})",
      "\xEF\xBB\xBF{\"status\":\"ok\",\"tiers\":[]}",
      "{\"status\":\"o\xFFk\",\"tiers\":[]}",
      "",
  };
  for (const auto& text : cases) {
    put(text);
    EXPECT_EQ(account_quota(), "ok " + kDefault) << text;
    EXPECT_FALSE(read_cache()) << text;
  }
}

TEST_F(QuotaCacheFile, ReadsAndNormalisesAFullRecord) {
  put(R"({"status":"ok","tiers":[]}  )"
      "\n");
  EXPECT_EQ(account_quota(), R"(ok {"status":"ok","message":null,"tiers":[],"extraUsage":null,"subscription":null,)"
                             R"("updatedAtMs":0,"accountObservedAtMs":0})");

  fs::create_directories(file().parent_path());
  fs::copy_file(fs::path(KOVRA_TEST_FIXTURES) / "accounts" / "fixtures" / "quota-cache.json", file(),
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(
      account_quota(),
      R"(ok {"status":"ok","message":null,"tiers":[)"
      R"({"name":"gemini-5h","utilization":40.0,"resetsAt":null},)"
      R"({"name":"claude-weekly","utilization":99.5,"resetsAt":null},)"
      R"({"name":"seven_day","utilization":12.5,"resetsAt":"2026-03-15T00:00:00Z"}],)"
      R"("extraUsage":{"isEnabled":true,"monthlyLimit":50.0,"usedCredits":12.25,"utilization":null,"currency":"USD"},)"
      R"("subscription":{"plan":"Pro","status":"active","startedAt":null,"trialEndsAt":null,"tier":"dev@example.com"},)"
      R"("updatedAtMs":1773134105480,"accountObservedAtMs":1773134100000})");
}

// With no switch recorded and nothing held, the host account is the cached
// quota's e-mail, unverified; revisions increase.
TEST_F(QuotaCacheFile, SwitchSnapshotWithoutAStore) {
  auto status = [&] { return test::call_command(app, table, "account_switch_status", "{}"); };
  auto first = status();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::dump_compact((*first)["hostAccount"]), R"({"email":"","verifiedLive":false,"observedAtMs":0})");
  EXPECT_TRUE((*first)["active"].is_null());
  EXPECT_EQ(json::dump_compact((*first)["pausedTabIds"]), "[]");
  EXPECT_EQ(json::dump_compact((*first)["recoveries"]), "[]");

  fs::create_directories(file().parent_path());
  fs::copy_file(fs::path(KOVRA_TEST_FIXTURES) / "accounts" / "fixtures" / "quota-cache.json", file(),
                fs::copy_options::overwrite_existing);
  auto second = status();
  ASSERT_TRUE(second);
  EXPECT_GT((*second)["revision"].get<uint64_t>(), (*first)["revision"].get<uint64_t>());
  EXPECT_EQ(json::dump_compact((*second)["hostAccount"]),
            R"({"email":"dev@example.com","verifiedLive":false,"observedAtMs":1773134100000})");
}

TEST(QuotaJson, NonFiniteNumbersAreNull) {
  AccountQuota q = default_account_quota();
  q.tiers.push_back({"a", std::numeric_limits<double>::quiet_NaN(), std::nullopt});
  q.extraUsage = ExtraUsage{false, std::numeric_limits<double>::infinity(), 1.5, std::nullopt, std::nullopt};
  const json::Json j = account_quota_to_json(q);
  EXPECT_TRUE(j["tiers"][0]["utilization"].is_null());
  EXPECT_TRUE(j["extraUsage"]["monthlyLimit"].is_null());
  EXPECT_EQ(j["extraUsage"]["usedCredits"], 1.5);
  EXPECT_EQ(j.size(), 7u);
}

}  // namespace
}  // namespace kovra::quota
