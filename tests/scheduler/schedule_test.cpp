// Schedules and their next fire time in real IANA zones, and the preview
// command that shows it.
#include "scheduler/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/scheduler_commands.hpp"
#include "scheduler/store.hpp"
#include "scheduler/zone_rule.hpp"
#include "shell/command_harness.hpp"
#include "times.hpp"

namespace kovra::scheduler {
namespace {

using test_support::utc;

// These texts recur in the tables below and are compared whole.
constexpr std::string_view kSkipped = "该时区在此刻发生跳时，请另选时间";
constexpr std::string_view kWeekday = "请选择星期";
constexpr std::string_view kZone = "请填写有效的 IANA 时区";

// A row has three possible outcomes: a refusal when error is set, a time when next is set, and
// otherwise a valid schedule with no further run, as for a single moment that has passed.
struct Case {
  std::string name;
  Schedule schedule;
  int64_t after;
  std::optional<int64_t> next;  // the answer when `error` is empty
  std::string error = {};
};

// Runs a table through parse_schedule. A row that wrongly fails to parse ends the function, so the
// rows after it are not tried.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto r = parse_schedule(c.schedule, c.after);
    if (!c.error.empty()) {
      EXPECT_EQ(r ? std::string("a time") : r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // Compares optionals, so an empty expectation matches an empty answer alone and not a time of
    // 0.
    EXPECT_EQ(*r, c.next) << c.name;
  }
}

Schedule daily(std::string zone, std::string value) {
  return {"daily", std::move(zone), std::move(value), {}};
}
Schedule cron(std::string value, std::string zone = "UTC") {
  return {"cron", std::move(zone), std::move(value), {}};
}
Schedule once(std::string zone, std::string value) {
  return {"once", std::move(zone), std::move(value), {}};
}
// The defaults explain why the weekly answers fall at 08:00 UTC.
Schedule weekly(std::optional<uint32_t> weekday, std::string value = "08:00") {
  return {"weekly", "UTC", std::move(value), weekday};
}

TEST(Schedules, DailyAndWeeklyTimes) {
  // The next time is strictly later than the given instant, to the millisecond: half a second past
  // 01:30 UTC already means tomorrow. The row at -500 needs rounding down to the second before the
  // epoch; cutting it to 0 would lose the midnight at 0. In the weekly rows the search starts on a
  // Wednesday, so weekday 7 lands on 8 March and weekday 1 on 9 March.
  check({
      // Shanghai is UTC+8 all year: 09:30 there is 01:30 UTC.
      {"half a second past the minute: tomorrow", daily("Asia/Shanghai", "09:30"), utc(2026, 3, 10, 1, 30, 0, 500),
       utc(2026, 3, 11, 1, 30)},
      {"a second before: today", daily("Asia/Shanghai", "09:30"), utc(2026, 3, 10, 1, 29, 59), utc(2026, 3, 10, 1, 30)},
      {"surrounding white space", daily("Asia/Shanghai", " \t09:30\u3000"), utc(2026, 3, 10, 1, 29, 59),
       utc(2026, 3, 10, 1, 30)},
      {"one-digit hour", daily("Asia/Shanghai", "9:30"), utc(2026, 3, 10, 1, 29, 59), utc(2026, 3, 10, 1, 30)},
      {"midnight just before the epoch", daily("UTC", "00:00"), -500, 0},
      {"a link's name", daily("US/Eastern", "09:00"), utc(2026, 7, 1), utc(2026, 7, 1, 13)},
      {"time with seconds", daily("UTC", "09:30:00"), 0, {}, "请输入 HH:mm 格式时间"},
      {"hour 24", daily("UTC", "24:00"), 0, {}, "请输入 HH:mm 格式时间"},
      {"trailing text", daily("UTC", "09:30am"), 0, {}, "请输入 HH:mm 格式时间"},
      // 2026-03-04 is a Wednesday.
      {"weekday 7 is Sunday", weekly(7), utc(2026, 3, 4), utc(2026, 3, 8, 8)},
      {"weekday 1 is Monday", weekly(1), utc(2026, 3, 4), utc(2026, 3, 9, 8)},
      {"weekday 0", weekly(0), 0, {}, std::string(kWeekday)},
      {"weekday 8", weekly(8), 0, {}, std::string(kWeekday)},
      {"no weekday", weekly(std::nullopt), 0, {}, std::string(kWeekday)},
      {"the time is read before the weekday", weekly(std::nullopt, "8 Uhr"), 0, {}, "请输入 HH:mm 格式时间"},
      {"daily ignores a weekday", {"daily", "UTC", "08:00", 9}, utc(2026, 3, 4), utc(2026, 3, 4, 8)},
  });
}

TEST(Schedules, CronDays) {
  check({
      // 2026-03-01 is a Sunday, 2026-03-06 a Friday, 2026-04-13 a Monday.
      {"13th or Friday: the Friday first", cron("0 12 13 * 5"), utc(2026, 3, 1), utc(2026, 3, 6, 12)},
      {"13th or Friday: a Monday 13th", cron("0 12 13 * 5"), utc(2026, 4, 11), utc(2026, 4, 13, 12)},
      {"odd days that are Fridays", cron("0 12 */2 * 5"), utc(2026, 3, 1), utc(2026, 3, 13, 12)},
      {"Sunday as 0", cron("0 8 * * 0"), utc(2026, 3, 4), utc(2026, 3, 8, 8)},
      {"Sunday as 7", cron("0 8 * * 7"), utc(2026, 3, 4), utc(2026, 3, 8, 8)},
      {"the next leap day", cron("0 0 29 2 *"), utc(2026, 3, 1), utc(2028, 2, 29)},
      {"30 February never comes", cron("0 0 30 2 *"), utc(2026, 3, 1), {}, "计划没有有效的下次运行时间"},
      {"runs of white space", cron(" 0 \t 9  *\n* * "), utc(2026, 3, 1), utc(2026, 3, 1, 9)},
      {"first minute of the list", cron("30,10 9 * * *"), utc(2026, 3, 1), utc(2026, 3, 1, 9, 10)},
      {"four fields", cron("0 9 * *"), 0, {}, "Cron 须填写分、时、日、月、星期五个字段"},
      {"six fields", cron("0 0 9 * * *"), 0, {}, "Cron 须填写分、时、日、月、星期五个字段"},
      {"minute 60", cron("60 9 * * *"), 0, {}, "Cron 字段或步长无效"},
      {"weekday 8", cron("0 9 * * 8"), 0, {}, "Cron 字段或步长无效"},
      {"day names", cron("0 9 * * MON"), 0, {}, "Cron 字段或步长无效"},
      {"the calendar's end", cron("0 0 30 2 *"), utc(32767, 12, 30), {}, "计划日期越界"},
  });
}

TEST(Schedules, OneTimeSchedules) {
  // A passed moment is no error here but an empty answer; it is the save command that refuses it.
  // A local time that does not exist is refused, and one that occurs twice means the first: Berlin
  // 02:30 on 25 October 2026 is 00:30 UTC in summer time and 01:30 UTC in winter time, and 00:30
  // is expected.
  check({
      {"later than after", once("Asia/Shanghai", "2026-03-01T09:00"), utc(2026, 3, 1, 0, 59, 59, 999),
       utc(2026, 3, 1, 1)},
      {"at after itself: none", once("Asia/Shanghai", "2026-03-01T09:00"), utc(2026, 3, 1, 1), std::nullopt},
      {"in the past: none", once("UTC", "2020-01-01T00:00"), utc(2026, 3, 1), std::nullopt},
      {"space instead of T", once("UTC", "2026-03-01 09:00"), 0, {}, "单次时间格式应为 YYYY-MM-DDTHH:mm"},
      {"with seconds", once("UTC", "2026-03-01T09:00:00"), 0, {}, "单次时间格式应为 YYYY-MM-DDTHH:mm"},
      {"30 February", once("UTC", "2026-02-30T09:00"), 0, {}, "单次时间格式应为 YYYY-MM-DDTHH:mm"},
      {"date only", once("UTC", "2026-03-01"), 0, {}, "单次时间格式应为 YYYY-MM-DDTHH:mm"},
      // Clocks go forward: Berlin 2026-03-29 02:00, New York 2026-03-08 02:00, Sydney 2026-10-04 02:00.
      {"Berlin skipped", once("Europe/Berlin", "2026-03-29T02:30"), 0, {}, std::string(kSkipped)},
      {"New York skipped", once("America/New_York", "2026-03-08T02:30"), 0, {}, std::string(kSkipped)},
      {"Sydney skipped", once("Australia/Sydney", "2026-10-04T02:30"), 0, {}, std::string(kSkipped)},
      // Clocks go back: the earlier of the two instants.
      {"Berlin repeated", once("Europe/Berlin", "2026-10-25T02:30"), 0, utc(2026, 10, 25, 0, 30)},
      {"New York repeated", once("America/New_York", "2026-11-01T01:30"), 0, utc(2026, 11, 1, 5, 30)},
      // Beyond the last transition the zone files list, daylight saving goes on.
      {"Berlin summer 2045", once("Europe/Berlin", "2045-07-04T09:00"), 0, utc(2045, 7, 4, 7)},
      {"New York summer 2045", once("America/New_York", "2045-07-04T09:00"), 0, utc(2045, 7, 4, 13)},
      {"Berlin skipped 2040", once("Europe/Berlin", "2040-03-25T02:30"), 0, {}, std::string(kSkipped)},
      {"Shanghai 2045", once("Asia/Shanghai", "2045-07-04T09:00"), 0, utc(2045, 7, 4, 1)},
  });
}

TEST(Schedules, DaylightSavingChanges) {
  // A repeating schedule passes over a skipped time where a single moment is refused. The second
  // pass through a repeated hour does not fire: after 00:50 UTC, which is 02:50 summer time in
  // Berlin, the 20-minute schedule waits until 03:00 winter time, 02:00 UTC. In Nuuk the 2038
  // change jumps from Saturday 23:00 to midnight, so 23:30 next occurs on Sunday, 00:30 UTC on the
  // 29th.
  check({
      // From midnight before the change, a time inside the skipped hour
      // fires the next day.
      {"Berlin skipped hour", daily("Europe/Berlin", "02:30"), utc(2026, 3, 28, 23), utc(2026, 3, 30, 0, 30)},
      {"New York skipped hour", cron("30 2 * * *", "America/New_York"), utc(2026, 3, 8, 5), utc(2026, 3, 9, 6, 30)},
      // On the day clocks go back, once, at the first occurrence.
      {"Berlin repeated hour", daily("Europe/Berlin", "02:30"), utc(2026, 10, 24, 22), utc(2026, 10, 25, 0, 30)},
      {"at the first occurrence", daily("Europe/Berlin", "02:30"), utc(2026, 10, 25, 0, 30), utc(2026, 10, 26, 1, 30)},
      {"inside the repeated hour, before the second", daily("Europe/Berlin", "02:30"), utc(2026, 10, 25, 1, 10),
       utc(2026, 10, 26, 1, 30)},
      {"every 20 minutes through the repeated hour", cron("*/20 * * * *", "Europe/Berlin"), utc(2026, 10, 25, 0, 50),
       utc(2026, 10, 25, 2)},
      {"summer 2040", daily("Europe/Berlin", "12:00"), utc(2040, 7, 1), utc(2040, 7, 1, 10)},
      // Greenland's rule changes clocks at -1:00 and 0:00 local time, which
      // keeps daylight saving beyond the zone files' table too.
      {"Nuuk summer 2038", daily("America/Nuuk", "12:00"), utc(2038, 7, 1), utc(2038, 7, 1, 13)},
      {"Scoresbysund summer 2038", daily("America/Scoresbysund", "12:00"), utc(2038, 7, 1), utc(2038, 7, 1, 13)},
      {"Nuuk winter 2038", daily("America/Nuuk", "12:00"), utc(2038, 12, 1), utc(2038, 12, 1, 14)},
      {"Nuuk skipped Saturday hour 2038", daily("America/Nuuk", "23:30"), utc(2038, 3, 27, 12),
       utc(2038, 3, 29, 0, 30)},
      {"Nuuk skipped, once", once("America/Nuuk", "2038-03-27T23:30"), 0, {}, std::string(kSkipped)},
      {"Nuuk repeated, once", once("America/Nuuk", "2038-10-30T23:30"), 0, utc(2038, 10, 31, 0, 30)},
  });
}

TEST(Schedules, ZoneFileRules) {
  // The sign in a rule text is the reverse of the offset here: the rule counts hours west of UTC
  // as positive, while east_minutes is negative there, so "<-02>2" gives -120.
  struct RuleCase {
    std::string rule;
    int64_t at;                       // an instant, UTC
    std::optional<int> east_minutes;  // the offset then; none: refused
  };
  // Most pairs take the last minute before a change and the instant of the change. For M3.5.0/-1
  // in 2038 the last Sunday of March is the 28th; one hour before its midnight is 23:00 on the
  // 27th, and at two hours west that is 01:00 UTC on the 28th. For M3.2.0/167 in 2040, the 11th
  // plus 167 hours is 23:00 on the 17th, 02:00 UTC on the 18th. An hour count of 168 is already
  // refused.
  const std::vector<RuleCase> cases = {
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2038, 3, 28, 0, 59), -120},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2038, 3, 28, 1), -60},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2038, 10, 31, 0, 59), -60},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2038, 10, 31, 1), -120},
      // Friday 02:00 written as Thursday 26:00.
      {"IST-2IDT,M3.4.4/26,M10.5.0", utc(2040, 3, 22, 23, 59), 120},
      {"IST-2IDT,M3.4.4/26,M10.5.0", utc(2040, 3, 23, 0), 180},
      // The widest transition times: a week either way.
      {"AAA3BBB,M3.2.0/167,M10.2.0/-167", utc(2040, 3, 18, 1, 59), -180},
      {"AAA3BBB,M3.2.0/167,M10.2.0/-167", utc(2040, 3, 18, 2), -120},
      {"AAA3BBB,M3.2.0/167,M10.2.0/-167", utc(2040, 10, 7, 2, 59), -120},
      {"AAA3BBB,M3.2.0/167,M10.2.0/-167", utc(2040, 10, 7, 3), -180},
      // Daylight saving all year: it ends when it starts again.
      {"EST5EDT,0/0,J365/25", utc(2040, 1, 1, 4), -240},
      {"EST5EDT,0/0,J365/25", utc(2040, 1, 1, 5), -240},
      {"EST5EDT,0/0,J365/25", utc(2040, 12, 31, 23), -240},
      // Southern summer, with half an hour of daylight saving.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2040, 1, 10), 660},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2040, 7, 10), 630},
      {"<+03>-3", utc(2040, 7, 10), 180},
      {"AAA3BBB,M3.2.0/168,M10.2.0", 0, std::nullopt},
      {"EST5EDT", 0, std::nullopt},
      {"EST5EDT,M3.2.0", 0, std::nullopt},
      {"EST5EDT,M3.2.0,M11.1.0x", 0, std::nullopt},
      {"EST5EDT,M3.6.0,M11.1.0", 0, std::nullopt},
      {"EST25", 0, std::nullopt},
      {"E5", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rule = ZoneRule::parse(c.rule);
    // A rule must parse exactly when an offset is expected. Stopping at a mismatch keeps the
    // offset below from being read when it is absent.
    ASSERT_EQ(rule.has_value(), c.east_minutes.has_value()) << c.rule;
    if (!rule) continue;
    // The table holds milliseconds and the rule takes seconds. Nothing is lost, as the instants
    // are whole minutes.
    const date::sys_seconds at{std::chrono::seconds{c.at / 1000}};
    EXPECT_EQ(rule->offset_at(at), std::chrono::minutes{*c.east_minutes}) << c.rule << " at " << c.at;
  }
}

TEST(Schedules, ValueZoneKindAndRange) {
  // 248 zeros and the 8 bytes of " 9 * * *" make 256, the longest value accepted. The zeros still
  // read as minute 0, so the limit can be tested with a valid expression.
  const std::string zeros256 = std::string(248, '0') + " 9 * * *";
  ASSERT_EQ(zeros256.size(), 256u);
  // Both ends of the 64-bit range must give a refusal and not an overflow in the date arithmetic.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Blanks around the value do not count towards its length: the second row sends 260 bytes and
  // passes. The last three rows break two rules each and fix the order of the checks: zone, range,
  // length, kind.
  check({
      {"256 bytes", cron(zeros256), utc(2026, 3, 1), utc(2026, 3, 1, 9)},
      {"256 bytes and blanks", cron("  " + zeros256 + "  "), utc(2026, 3, 1), utc(2026, 3, 1, 9)},
      {"257 bytes", cron("0" + zeros256), 0, {}, "计划表达式太长"},
      {"zone in lower case", daily("utc", "09:00"), 0, {}, std::string(kZone)},
      {"zone in other case", daily("europe/berlin", "09:00"), 0, {}, std::string(kZone)},
      {"empty zone", daily("", "09:00"), 0, {}, std::string(kZone)},
      {"a file path", daily("posix/Europe/Berlin", "09:00"), 0, {}, std::string(kZone)},
      {"unknown kind", {"hourly", "UTC", "5", {}}, 0, {}, "未知计划类型"},
      {"kind in other case", {"Daily", "UTC", "09:00", {}}, 0, {}, "未知计划类型"},
      {"latest instant", daily("UTC", "09:00"), kMax, {}, "时间超出有效范围"},
      {"earliest instant", daily("UTC", "09:00"), kMin, {}, "时间超出有效范围"},
      // The first rule broken decides.
      {"zone before range", daily("utc", "09:00"), kMax, {}, std::string(kZone)},
      {"range before length", cron("0" + zeros256), kMax, {}, "时间超出有效范围"},
      {"length before kind", {"hourly", "UTC", "0" + zeros256, {}}, 0, {}, "计划表达式太长"},
  });
}

TEST(Schedules, CronFields) {
  // Both bounds are inclusive. Valid results come back in ascending order without duplicates,
  // which is why the list "30,10" fires at minute 10 first.
  struct FieldCase {
    std::string field;
    uint32_t minimum, maximum;
    std::vector<uint32_t> values;  // empty: refused
  };
  // A single start with a step runs up to the maximum, so 5/20 gives 5, 25 and 45. The step may be
  // as large as the number of values, 60 for minutes, but not 61. 4294967296 is 2 to the power of
  // 32 and would wrap to 0, a valid minute, in 32 bits, so it must be refused. Weekday 7 stays 7
  // at this level; treating it as Sunday happens elsewhere.
  const std::vector<FieldCase> cases = {
      {"30,10", 0, 59, {10, 30}},
      {"5/20", 0, 59, {5, 25, 45}},
      {"*/7", 0, 23, {0, 7, 14, 21}},
      {"0-59/60", 0, 59, {0}},
      {"0-59/61", 0, 59, {}},
      {"*/0", 0, 59, {}},
      {"1-3,2-4", 1, 31, {1, 2, 3, 4}},
      {"7", 0, 7, {7}},
      {"*", 1, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"10-20/5", 0, 59, {10, 15, 20}},
      {"10-5", 0, 59, {}},
      {"60", 0, 59, {}},
      {"0", 1, 31, {}},
      {"40/5", 0, 31, {}},
      {"", 0, 59, {}},
      {"1,,2", 0, 59, {}},
      {"1-", 0, 59, {}},
      {"+5", 0, 59, {}},
      {"1-2-3", 0, 59, {}},
      {"4294967296", 0, 59, {}},
      {"*/", 0, 59, {}},
      {"L", 1, 31, {}},
  };
  for (const auto& c : cases) {
    const auto r = check_cron_field(c.field, c.minimum, c.maximum);
    // No valid field yields an empty set, so an empty list can stand for a refusal.
    if (c.values.empty()) {
      EXPECT_EQ(r ? std::string("values") : r.error(), "Cron 字段或步长无效") << c.field;
    } else {
      ASSERT_TRUE(r) << c.field << ": " << r.error();
      EXPECT_EQ(*r, c.values) << c.field;
    }
  }
}

TEST(Schedules, PreviewCommand) {
  app::App app;
  app::CommandTable table;
  app::register_scheduler_commands(table);
  // The arguments go in as raw JSON text, so a case can leave a key out or give it the wrong type.
  const auto preview = [&](std::string_view args) {
    return test::answer_text(test::call_command(app, table, "scheduler_preview", args));
  };

  // The clock is read before the call and again after it. The answer must lie between the first
  // reading and one minute past the second, which holds even if a minute begins during the call.
  const int64_t before = now_ms();
  const std::string next = preview(R"({"schedule":{"kind":"cron","timezone":"UTC","value":"* * * * *"}})");
  ASSERT_TRUE(next.starts_with("ok ")) << next;
  // Drops the three characters of "ok " before the number.
  const int64_t at = std::stoll(next.substr(3));
  EXPECT_GT(at, before);
  EXPECT_LE(at, now_ms() + 60'000);
  // Epoch milliseconds at a full UTC minute divide evenly by 60,000.
  EXPECT_EQ(at % 60'000, 0);

  struct PreviewCase {
    std::string args, answer;
  };
  // An unknown key such as x is ignored and a weekday may be left out, but a weekday given as text
  // is refused even though it looks like a number. A moment in the past answers null, not an
  // error.
  const std::vector<PreviewCase> cases = {
      {R"({"schedule":{"kind":"once","timezone":"UTC","value":"2020-01-01T00:00","weekday":null,"x":1}})", "ok null"},
      {R"({"schedule":{"kind":"daily","timezone":"utc","value":"09:00"}})", "error 请填写有效的 IANA 时区"},
      {R"({})",
       "error invalid args `schedule` for command `scheduler_preview`: command scheduler_preview missing "
       "required key schedule"},
      {R"({"schedule":{"kind":"daily","timezone":"UTC"}})",
       "error invalid args `schedule` for command `scheduler_preview`: missing field `value`"},
      {R"({"schedule":{"kind":"weekly","timezone":"UTC","value":"09:00","weekday":"7"}})",
       "error invalid args `schedule` for command `scheduler_preview`: invalid type: string \"7\", expected u32"},
  };
  for (const auto& c : cases) {
    const std::string got = preview(c.args);
    // Compares just the beginning, so a row need not spell out what may follow in a longer error
    // text.
    EXPECT_TRUE(got.starts_with(c.answer)) << c.args << "\n" << got;
  }
}

}  // namespace
}  // namespace kovra::scheduler
