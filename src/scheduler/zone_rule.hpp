// The rule a version 2+ zone file carries after its table for the times
// beyond it: a POSIX TZ string, with RFC 8536's wider transition times
// (hours from -167 to 167).
#pragma once

#include <date/date.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace kovra::scheduler {

class ZoneRule {
 public:
  // None when the text is not such a rule.
  static std::optional<ZoneRule> parse(std::string_view text);

  // The total offset from UTC in force at `t`.
  std::chrono::seconds offset_at(date::sys_seconds t) const;

  // The instant of a local time: the earlier one for a local time that occurs
  // twice, none for one the rule skips.
  std::optional<date::sys_seconds> instant_of(date::local_seconds t) const;

  // A day of the year as the rule names it, and the local time on it.
  struct Day {
    enum class Form { Julian, Zero, Month } form = Form::Month;  // "Jn", "n", "Mm.w.d"
    unsigned number = 0;                                         // n, or the week 1-5 of "Mm.w.d"
    unsigned month = 0;
    unsigned weekday = 0;  // 0 is Sunday
    std::chrono::seconds time = std::chrono::hours{2};
  };

 private:
  // When daylight saving starts and ends in year `y`, as instants.
  date::sys_seconds start_in(int y) const;
  date::sys_seconds end_in(int y) const;

  std::chrono::seconds standard_{};
  std::chrono::seconds daylight_{};
  std::optional<Day> start_, end_;  // both or neither
};

}  // namespace kovra::scheduler
