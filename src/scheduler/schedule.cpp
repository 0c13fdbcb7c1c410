#include "scheduler/schedule.hpp"

#include <date/tz.h>

#include <algorithm>
#include <bitset>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "scheduler/scan.hpp"
#include "scheduler/zone_rule.hpp"

namespace kovra::scheduler {

namespace {

using date::days;
using date::local_days;
using date::local_seconds;
using date::sys_days;
using date::sys_seconds;
using std::chrono::seconds;

// The system's compiled zone files, the ones the tz library reads.
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";

// The calendar the schedules are read in: the years the tz library can name.
constexpr sys_days kFirstDay = sys_days{date::year{-32767} / date::January / 1};
constexpr sys_days kLastDay = sys_days{date::year{32767} / date::December / 31};
constexpr int64_t kFirstMs = int64_t{kFirstDay.time_since_epoch().count()} * 86'400'000;
constexpr int64_t kLastMs = (int64_t{kLastDay.time_since_epoch().count()} + 1) * 86'400'000 - 1;

constexpr int kScanDays = 2929;
constexpr size_t kMaxValueBytes = 256;

// One zone of the database. Its compiled table ends at a last transition (at
// most a few decades ahead); the rule the zone file carries for the time
// after it keeps daylight saving going beyond.
class Zone {
 public:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}

  // False when the zone's data cannot be read.
  bool load() {
    std::call_once(once_, [this] {
      try {
        tail_from_ = tz_->get_info(sys_days{date::year{9999} / date::January / 1}).begin;
        tail_ = footer_rule();
        ok_ = true;
      } catch (const std::exception&) {
        tail_.reset();
        ok_ = false;
      }
    });
    return ok_;
  }

  seconds offset_at(sys_seconds t) const {
    if (tail_ && t >= tail_from_) return tail_->offset_at(t);
    return tz_->get_info(t).offset;
  }

  // The instant of a local time: the earlier one for a local time that occurs
  // twice, none for one the zone skips.
  std::optional<sys_seconds> instant_of(local_seconds t) const {
    // A day clear of the last transition, so that both readings agree near it.
    if (tail_ && t - days{1} >= local_seconds{tail_from_.time_since_epoch()}) return tail_->instant_of(t);
    const date::local_info info = tz_->get_info(t);
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    return sys_seconds{t.time_since_epoch() - info.first.offset};
  }

 private:
  // The POSIX TZ rule at the end of a version 2+ zone file, when it parses;
  // otherwise the table's last offset holds.
  std::optional<ZoneRule> footer_rule() const {
    std::ifstream in(std::string(kZoneDir) + tz_->name(), std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (file.size() < 6 || file.compare(0, 4, "TZif") != 0 || file[4] < '2' || file.back() != '\n') return {};
    const size_t start = file.rfind('\n', file.size() - 2);
    if (start == std::string::npos) return {};
    return ZoneRule::parse(std::string_view(file).substr(start + 1, file.size() - start - 2));
  }

  const date::time_zone* tz_;
  std::once_flag once_;
  bool ok_ = false;
  std::optional<ZoneRule> tail_;
  sys_seconds tail_from_{};
};

// Every zone name of the database, canonical names and links, looked up by
// exact name.
class ZoneTable {
 public:
  static ZoneTable& get() {
    static ZoneTable table;
    return table;
  }

  const Zone* find(const std::string& name) {
    const auto it = zones_.find(name);
    if (it == zones_.end() || !it->second->load()) return nullptr;
    return it->second.get();
  }

 private:
  ZoneTable() {
    try {
      for (const auto& tz : date::get_tzdb().zones) {
        // The system's own setting, a file beside the zones, is no zone name.
        if (tz.name() == "localtime") continue;
        zones_.emplace(tz.name(), std::make_unique<Zone>(&tz));
      }
    } catch (const std::exception&) {
      zones_.clear();  // no database: no zone is known
    }
  }

  std::unordered_map<std::string, std::unique_ptr<Zone>> zones_;
};

struct TimeOfDay {
  unsigned hour = 0;
  unsigned minute = 0;
};

// "HH:mm" (one-digit fields allowed), consuming it from `text`.
std::optional<TimeOfDay> take_time(std::string_view& text) {
  const auto hour = take_number(text, 2);
  if (!hour || !take_char(text, ':')) return std::nullopt;
  const auto minute = take_number(text, 2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

std::optional<TimeOfDay> parse_time(std::string_view text) {
  auto time = take_time(text);
  if (!time || !text.empty()) return std::nullopt;
  return time;
}

// "YYYY-MM-DDTHH:mm" as a local date and time.
std::optional<local_seconds> parse_local_minute(std::string_view text) {
  const auto year = take_number(text, 4, true);
  if (!year || !take_char(text, '-')) return std::nullopt;
  const auto month = take_number(text, 2);
  if (!month || !take_char(text, '-')) return std::nullopt;
  const auto day = take_number(text, 2);
  if (!day || !take_char(text, 'T')) return std::nullopt;
  const auto time = take_time(text);
  if (!time || !text.empty()) return std::nullopt;
  const date::year_month_day ymd{date::year{static_cast<int>(*year)}, date::month{*month}, date::day{*day}};
  if (!ymd.ok()) return std::nullopt;
  return local_days{ymd} + std::chrono::hours{time->hour} + std::chrono::minutes{time->minute};
}

// A field's values as a set of bits (every bound is below 64).
Result<std::bitset<64>> field_bits(std::string_view field, uint32_t minimum, uint32_t maximum) {
  std::bitset<64> bits;
  for (const uint32_t v : KOVRA_TRY(check_cron_field(field, minimum, maximum))) bits.set(v);
  return bits;
}

// The first minute of the expression later than `after`, scanning from the
// local day of `local_now`.
Result<std::optional<int64_t>> next_cron_time(const Zone& zone, std::string_view expression, int64_t after,
                                              local_seconds local_now) {
  std::vector<std::string_view> fields;
  const std::string collapsed = core::collapse_white_space(expression);
  for (size_t at = 0; at < collapsed.size();) {
    size_t end = collapsed.find(' ', at);
    if (end == std::string::npos) end = collapsed.size();
    fields.push_back(std::string_view(collapsed).substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() != 5) return fail("Cron 须填写分、时、日、月、星期五个字段");
  const auto minutes = KOVRA_TRY(field_bits(fields[0], 0, 59));
  const auto hours = KOVRA_TRY(field_bits(fields[1], 0, 23));
  const auto days_of_month = KOVRA_TRY(field_bits(fields[2], 1, 31));
  const auto months = KOVRA_TRY(field_bits(fields[3], 1, 12));
  const auto weekdays = KOVRA_TRY(field_bits(fields[4], 0, 7));
  // A "*" in either day field means the two must both match.
  const bool both_days = fields[2].starts_with('*') || fields[4].starts_with('*');

  const local_days today = date::floor<days>(local_now);
  const int64_t now_second = (local_now - today).count();
  const local_days last_day{kLastDay.time_since_epoch()};
  local_days day = today;
  for (int i = 0; i < kScanDays; ++i) {
    const date::year_month_day ymd{day};
    const unsigned wd = date::weekday{day}.c_encoding();
    const bool weekday_match = weekdays.test(wd) || (wd == 0 && weekdays.test(7));
    const bool day_match = days_of_month.test(static_cast<unsigned>(ymd.day()));
    const bool qualifies = both_days ? (weekday_match && day_match) : (weekday_match || day_match);
    if (months.test(static_cast<unsigned>(ymd.month())) && qualifies) {
      for (unsigned h = 0; h < 24; ++h) {
        if (!hours.test(h)) continue;
        for (unsigned m = 0; m < 60; ++m) {
          if (!minutes.test(m)) continue;
          const int64_t second = int64_t{h} * 3600 + int64_t{m} * 60;
          if (day == today && second <= now_second) continue;
          const auto instant = zone.instant_of(local_seconds{day} + seconds{second});
          if (!instant) continue;  // a time the clocks skip that day
          const int64_t ms = instant->time_since_epoch().count() * 1000;
          if (ms > after) return ms;
        }
      }
    }
    if (day >= last_day) return fail("计划日期越界");
    day += days{1};
  }
  return fail("计划没有有效的下次运行时间");
}

int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

Result<std::vector<uint32_t>> check_cron_field(std::string_view field, uint32_t minimum, uint32_t maximum) {
  const auto number = [](std::string_view text) -> std::optional<uint32_t> {
    if (text.starts_with('+')) return std::nullopt;  // digits only
    return core::parse_unsigned<uint32_t>(text);
  };
  std::vector<uint32_t> values;
  for (size_t at = 0;;) {
    size_t end = field.find(',', at);
    if (end == std::string_view::npos) end = field.size();
    std::string_view range = field.substr(at, end - at);
    std::optional<uint32_t> step = 1;
    const bool stepped = range.find('/') != std::string_view::npos;
    if (stepped) {
      const size_t slash = range.find('/');
      step = number(range.substr(slash + 1));
      range = range.substr(0, slash);
    }
    std::optional<uint32_t> lo, hi;
    if (range == "*") {
      lo = minimum;
      hi = maximum;
    } else if (const size_t dash = range.find('-'); dash != std::string_view::npos) {
      lo = number(range.substr(0, dash));
      hi = number(range.substr(dash + 1));
    } else {
      lo = number(range);
      hi = stepped ? std::optional(maximum) : lo;
    }
    if (!step || !lo || !hi || *lo < minimum || *hi > maximum || *hi < *lo || *step == 0 ||
        uint64_t{*step} > uint64_t{maximum} + 1)
      return fail("Cron 字段或步长无效");
    for (uint64_t v = *lo; v <= *hi; v += *step) values.push_back(static_cast<uint32_t>(v));
    if (end == field.size()) break;
    at = end + 1;
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

Result<std::optional<int64_t>> parse_schedule(const Schedule& schedule, int64_t after) {
  // 1. The zone, by its exact name.
  const Zone* zone = ZoneTable::get().find(schedule.timezone);
  if (!zone) return fail("请填写有效的 IANA 时区");

  // 2. The local date and time of `after`.
  if (after < kFirstMs || after > kLastMs) return fail("时间超出有效范围");
  const sys_seconds after_second{seconds{floor_div(after, 1000)}};
  const local_seconds local_now{after_second.time_since_epoch() + zone->offset_at(after_second)};
  const local_days local_day = date::floor<days>(local_now);
  if (local_day < local_days{kFirstDay.time_since_epoch()} || local_day > local_days{kLastDay.time_since_epoch()})
    return fail("时间超出有效范围");

  // 3. The value.
  const std::string_view value = core::trim_unicode_space(schedule.value);
  if (value.size() > kMaxValueBytes) return fail("计划表达式太长");

  // 4. By kind.
  std::string expression;
  if (schedule.kind == "once") {
    const auto local = parse_local_minute(value);
    if (!local) return fail("单次时间格式应为 YYYY-MM-DDTHH:mm");
    const auto instant = zone->instant_of(*local);
    if (!instant) return fail("该时区在此刻发生跳时，请另选时间");
    const int64_t ms = instant->time_since_epoch().count() * 1000;
    if (ms > after) return ms;
    return std::optional<int64_t>{};
  } else if (schedule.kind == "daily" || schedule.kind == "weekly") {
    const auto time = parse_time(value);
    if (!time) return fail("请输入 HH:mm 格式时间");
    std::string weekday = "*";
    if (schedule.kind == "weekly") {
      if (!schedule.weekday || *schedule.weekday < 1 || *schedule.weekday > 7) return fail("请选择星期");
      weekday = std::to_string(*schedule.weekday);
    }
    expression = std::to_string(time->minute) + " " + std::to_string(time->hour) + " * * " + weekday;
  } else if (schedule.kind == "cron") {
    expression = value;
  } else {
    return fail("未知计划类型");
  }

  // 5-8. The first matching minute.
  return next_cron_time(*zone, expression, after, local_now);
}

}  // namespace kovra::scheduler
