#include "quota/usage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/quota_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::quota {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kMar10 = 1773100800000;  // 2026-03-10T00:00:00Z
constexpr uint64_t kMar9 = kMar10 - kDay;
constexpr uint64_t kMar1 = kMar10 - 9 * kDay;
constexpr uint64_t kApr5 = kMar10 + 26 * kDay;
constexpr uint64_t kFeb1 = kMar1 - 28 * kDay;

fs::path fixture(const std::string& name) {
  return fs::path(KOVRA_TEST_FIXTURES) / "accounts" / "fixtures" / "transcripts" / name;
}

void set_mtime(const fs::path& p, uint64_t ms) {
  using namespace std::chrono;
  fs::last_write_time(p, file_clock::from_sys(sys_time<milliseconds>(milliseconds(ms))));
}

// --- time stamps and single lines -------------------------------------------

TEST(UsageTimestamps, AcceptedFormsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01 00:00:01.123456", 1123},
      {"1970-01-01t00:00:01", 1000},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T01:00:00+0100", 0},
      {"1970-01-01T01:00:00+01", 0},
      {"1970-01-01T00:00:00-01:30", 5'400'000},
      {"1970-01-01T00:00:00z", 0},
      {" \t1970-01-02T00:00:00Z\n", kDay},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"2026-03-10T09:15:05.480Z", 1773134105480},
      {"2026-03-09T18:00:00+08:00", kMar9 + 10 * 3'600'000},
      {"1970-01-01T00:00", std::nullopt},
      {"1970-13-01T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"1970-01-01T24:00:00Z", std::nullopt},
      {"1970-01-01X00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00X", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T00:00:00+1", std::nullopt},
      {"1970-01-01T00:00:00+01:0", std::nullopt},
      {"1970-01-01T00:00:00Z junk", std::nullopt},
      {"not a time at all!!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.ms) << c.text;
}

std::string record_text(const std::optional<UsageRecord>& r) {
  if (!r) return "skip";
  return fmt::format("{} [{}] {}/{}/{}/{} ${}", r->timeMs, r->model, r->inputTokens, r->outputTokens,
                     r->cacheReadTokens, r->cacheCreationTokens, r->costUsd);
}

TEST(UsageLines, WhatALineContributes) {
  const std::string t = R"("created_at":"1970-01-01T00:00:01Z")";
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"source":"MODEL",)" + t +
           R"(,"model":" m ","input_tokens":3,"output_tokens":4,"cache_read_tokens":5,"cache_creation_tokens":6,"cost_usd":0.5})",
       "1000 [m] 3/4/5/6 $0.5"},
      {R"({"source":"MODEL",)" + t + R"(,"output_tokens":1,"cost_usd":2})", "1000 [] 0/1/0/0 $2"},
      {R"({"source":"MODEL",)" + t + R"(,"model":7,"input_tokens":1,"cost_usd":"1"})", "1000 [] 1/0/0/0 $0"},
      {R"({"source":"MODEL",)" + t + R"(,"input_tokens":1,"cache_read_tokens":-2,"cost_usd":-1})",
       "1000 [] 1/0/0/0 $-1"},
      // Only cache-creation tokens, or counts that are not non-negative integers.
      {R"({"source":"MODEL",)" + t + R"(,"input_tokens":0,"cache_creation_tokens":9})", "skip"},
      {R"({"source":"MODEL",)" + t + R"(,"input_tokens":5.0,"output_tokens":-3})", "skip"},
      {R"({"source":"USER",)" + t + R"(,"role":"MODEL","input_tokens":1})", "skip"},
      {R"({"source":"MODEL","created_at":"x","input_tokens":1})", "skip"},
      {R"({"source":"MODEL","input_tokens":1})", "skip"},
      {R"({"source":"MODEL",)" + t + R"(,"input_tokens":1} x)", "skip"},
      {R"({"source":"MODEL",)" + t + R"(,"input_tokens":1}  )", "1000 [] 1/0/0/0 $0"},
      // The byte search: no quoted MODEL, no quoted token key.
      {R"({"source":"model",)" + t + R"(,"input_tokens":1})", "skip"},
      {R"({"source":"MODEL",)" + t + R"(,"tokens_in":1,"cache_read_tokens":4})", "skip"},
      {R"("MODEL")", "skip"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_text(parse_usage_line(c.line)), c.want) << c.line;
}

TEST(UsageGroups, KeysLabelsAndOrder) {
  struct Case {
    std::string model, key, label;
  } cases[] = {
      {"", "（未知模型）", "（未知模型）"},
      {"tarvik", "tarvik", "自定义网关（Tarvik）"},
      {"TARVIK", "tarvik", "自定义网关（Tarvik）"},
      {"tarvik/fast", "tarvik", "自定义网关（Tarvik）"},
      {"Tarvik/fast", "Tarvik/fast", "Tarvik/fast"},
      {"tarvikx", "tarvikx", "tarvikx"},
      {"gemini-3-pro", "gemini-3-pro", "gemini-3-pro"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_group(c.model), std::pair(c.key, c.label)) << c.model;

  // Equal weights are ordered by label, not by key ("tarvik" < "zeta" but
  // "zeta" < "自定义网关（Tarvik）").
  ModelGroups groups;
  groups.add({0, "zeta", 60, 40, 0, 0, 0});
  groups.add({0, "tarvik/a", 50, 0, 0, 0, 0});
  groups.add({0, "tarvik", 0, 50, 0, 0, 0});
  groups.add({0, "big", 1000, 1, 300, 0, 0});
  std::vector<std::string> order;
  for (const auto& row : groups.rows()) order.push_back(row.model);
  EXPECT_EQ(order, (std::vector<std::string>{"big", "zeta", "tarvik"}));
  EXPECT_DOUBLE_EQ(groups.rows()[0].totals.cacheHitRate, 300.0 / 1300.0);

  UsageTotals empty;
  empty.finish();
  EXPECT_EQ(empty.cacheHitRate, 0);
  UsageTotals quarter;
  quarter.add({0, "", 300, 0, 100, 0, 0});
  quarter.finish();
  EXPECT_EQ(quarter.cacheHitRate, 0.25);
}

// --- the three commands over fixture transcripts ------------------------------

class UsageCommands : public ::testing::Test {
 protected:
  UsageCommands() {
    app::register_quota_commands(table);
    loop.attach(app);
    state = &app.manage(std::make_unique<app::AppState>(app::Config{}));
  }

  // Places a fixture as the transcript of a conversation of a root.
  fs::path place(const std::string& root, const std::string& conversation, const std::string& name,
                 uint64_t mtime = kApr5) {
    const fs::path target = transcript_of(home / ".gemini" / root / "brain" / conversation);
    fs::create_directories(target.parent_path());
    fs::copy_file(fixture(name), target);
    set_mtime(target, mtime);
    return target;
  }
  void place_all() {
    place("antigravity-cli", "c-alpha", "alpha.jsonl");
    place("antigravity-cli", "c-beta", "beta.jsonl");
    place("antigravity-cli", "c-old", "old.jsonl", kFeb1);
    const fs::path broken = place("antigravity-cli", "c-broken", "broken.jsonl");
    test::write_file(broken, test::read_file(broken) + "{\"note\":\"\xC3\x28\"}\n");
    set_mtime(broken, kApr5);
    fs::create_directories(home / ".gemini" / "antigravity-cli" / "brain" / "c-empty");
    place("antigravity", "a-app", "app.jsonl");
  }
  void set_merge(bool merge) {
    state->with_config([&](app::Config& c) { c.settings.mergeAppSessions = merge; });
  }
  json::Json call(std::string name, const std::string& args) {
    auto r = test::call_command(app, table, std::move(name), args);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::Json();
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
  app::AppState* state = nullptr;
};

// "in/out/cr/cc" of a totals object.
std::string sums(const json::Json& t) {
  return fmt::format("{}/{}/{}/{}", t["inputTokens"].get<uint64_t>(), t["outputTokens"].get<uint64_t>(),
                     t["cacheReadTokens"].get<uint64_t>(), t["cacheCreationTokens"].get<uint64_t>());
}

std::vector<std::string> rows(const json::Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list)
    out.push_back(r["model"].get<std::string>() + "|" + r["label"].get<std::string>() + "|" + sums(r));
  return out;
}

TEST_F(UsageCommands, StatsCountEachWindowPerModel) {
  place_all();
  const json::Json s = call(
      "usage_stats", fmt::format(R"({{"dayStartMs":{},"weekStartMs":{},"monthStartMs":{}}})", kMar10, kMar9, kMar1));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"day", "week", "month", "dayByModel", "weekByModel", "monthByModel"}));

  EXPECT_EQ(sums(s["day"]), "1665/450/500/0");
  EXPECT_NEAR(s["day"]["costUsd"].get<double>(), 0.0133, 1e-12);
  EXPECT_DOUBLE_EQ(s["day"]["cacheHitRate"].get<double>(), 500.0 / 2165.0);
  EXPECT_EQ(sums(s["week"]), "2465/650/500/50");
  EXPECT_NEAR(s["week"]["costUsd"].get<double>(), 0.0183, 1e-12);
  EXPECT_EQ(sums(s["month"]), "2565/750/500/50");
  EXPECT_NEAR(s["month"]["costUsd"].get<double>(), 2.0183, 1e-12);

  EXPECT_EQ(rows(s["dayByModel"]), (std::vector<std::string>{
                                       "gemini-3-pro|gemini-3-pro|1200/340/400/0",
                                       "gemini-3-flash|gemini-3-flash|330/20/100/0",
                                       "zeta-1|zeta-1|70/30/0/0",
                                       "tarvik|自定义网关（Tarvik）|50/50/0/0",
                                       "Tarvik/fast|Tarvik/fast|10/10/0/0",
                                       "（未知模型）|（未知模型）|5/0/0/0",
                                   }));
  EXPECT_EQ(rows(s["monthByModel"]), (std::vector<std::string>{
                                         "gemini-3-pro|gemini-3-pro|2000/540/400/50",
                                         "gemini-3-flash|gemini-3-flash|330/20/100/0",
                                         "tarvik|自定义网关（Tarvik）|150/150/0/0",
                                         "zeta-1|zeta-1|70/30/0/0",
                                         "Tarvik/fast|Tarvik/fast|10/10/0/0",
                                         "（未知模型）|（未知模型）|5/0/0/0",
                                     }));
  const json::Json& row = s["monthByModel"][0];
  std::vector<std::string> row_keys;
  for (const auto& [k, v] : row.items()) row_keys.push_back(k);
  EXPECT_EQ(row_keys, (std::vector<std::string>{"model", "label", "inputTokens", "outputTokens", "cacheReadTokens",
                                                "cacheCreationTokens", "costUsd", "cacheHitRate"}));
  EXPECT_DOUBLE_EQ(row["cacheHitRate"].get<double>(), 400.0 / 2400.0);
  EXPECT_NEAR(s["monthByModel"][2]["costUsd"].get<double>(), 2.0, 1e-12);

  // The desktop app's conversations count only when merged in.
  set_merge(true);
  const json::Json merged = call(
      "usage_stats", fmt::format(R"({{"dayStartMs":{},"weekStartMs":{},"monthStartMs":{}}})", kMar10, kMar9, kMar1));
  EXPECT_EQ(sums(merged["day"]), "2665/1450/500/0");
  EXPECT_EQ(rows(merged["dayByModel"]).front(), "gemini-3-pro|gemini-3-pro|2200/1340/400/0");
}

TEST_F(UsageCommands, RangeIsInclusiveAndOpenEndedAtZero) {
  place_all();
  const uint64_t step2 = 1773134105480;  // 2026-03-10T09:15:05.480Z
  struct Case {
    uint64_t start, end;
    std::string total;
    std::size_t rows;
  } cases[] = {
      {kMar9, 0, "2465/650/500/50", 6},
      {kMar10, step2, "1500/340/500/0", 2},
      {kMar10, step2 - 1, "300/0/100/0", 1},
      // From 0 the old transcript is opened too; the broken one never counts.
      {0, 0, "2573/757/500/50", 7},
  };
  for (const auto& c : cases) {
    const json::Json r = call("usage_range", fmt::format(R"({{"startMs":{},"endMs":{}}})", c.start, c.end));
    EXPECT_EQ(sums(r["total"]), c.total) << c.start << ".." << c.end;
    EXPECT_EQ(r["byModel"].size(), c.rows) << c.start << ".." << c.end;
  }
  EXPECT_EQ(call("usage_range", fmt::format(R"({{"endMs":0,"startMs":{}}})", kMar10)).begin().key(), "total");
}

// A transcript that is not a plain file (here a FIFO, whose opening blocks
// until a writer comes) is skipped unread.
TEST_F(UsageCommands, TranscriptsThatAreNotPlainFilesAreSkipped) {
  place("antigravity-cli", "c-alpha", "alpha.jsonl");
  const std::string expected = sums(call("usage_range", R"({"startMs":0,"endMs":0})")["total"]);
  const fs::path fifo = transcript_of(home / ".gemini" / "antigravity-cli" / "brain" / "c-fifo");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto scan = std::async(std::launch::async, [] { return usage_range(false, 0, 0); });
  const bool done = scan.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) {
    // Releases a scan stuck in the FIFO's open before failing.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(done) << "the scan blocked on the FIFO";
  EXPECT_EQ(sums(scan.get()["total"]), expected);
}

TEST_F(UsageCommands, TrendBucketsFixedDaysBack) {
  place_all();
  auto trend = [&](uint64_t today, uint32_t days) {
    return call("usage_trend", fmt::format(R"({{"todayStartMs":{},"days":{}}})", today, days));
  };
  const json::Json three = trend(kMar10, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(sums(three[0]), "0/0/0/0");
  EXPECT_EQ(sums(three[1]), "800/200/0/50");
  EXPECT_EQ(sums(three[2]), "1665/450/500/0");  // the current day and everything later

  const json::Json one = trend(kMar10, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(sums(one[0]), "1665/450/500/0");
  EXPECT_EQ(trend(kMar10, 1000).size(), 366u);

  // Fewer days before todayStartMs than asked: the first day starts at 0.
  const json::Json early = trend(2 * kDay, 10);
  ASSERT_EQ(early.size(), 10u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(sums(early[i]), "0/0/0/0") << i;
  EXPECT_EQ(sums(early[9]), "2573/757/500/50");
}

TEST_F(UsageCommands, NoTranscriptsGiveZerosAndBadArgumentsAreRefused) {
  const json::Json s = call("usage_stats", R"({"dayStartMs":0,"weekStartMs":0,"monthStartMs":0})");
  for (const char* w : {"day", "week", "month"}) {
    EXPECT_EQ(sums(s[w]), "0/0/0/0");
    EXPECT_EQ(s[w]["costUsd"], 0.0);
    EXPECT_EQ(s[w]["cacheHitRate"], 0.0);
  }
  for (const char* w : {"dayByModel", "weekByModel", "monthByModel"}) EXPECT_EQ(s[w], json::Json::array());
  const json::Json t = call("usage_trend", R"({"todayStartMs":0,"days":4})");
  EXPECT_EQ(
      json::dump_compact(t[3]),
      R"({"inputTokens":0,"outputTokens":0,"cacheReadTokens":0,"cacheCreationTokens":0,"costUsd":0.0,"cacheHitRate":0.0})");

  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"usage_stats", R"({"dayStartMs":0,"weekStartMs":0})"},
           {"usage_range", R"({"startMs":"1","endMs":0})"},
           {"usage_range", R"({"startMs":-1,"endMs":0})"},
           {"usage_trend", R"({"todayStartMs":0,"days":4294967296})"},
           {"usage_trend", R"({"todayStartMs":0})"},
       })
    EXPECT_TRUE(test::answer_text(test::call_command(app, table, name, args)).starts_with("error invalid args"))
        << name << " " << args;
}

}  // namespace
}  // namespace kovra::quota
