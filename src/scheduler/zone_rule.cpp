/*
 * Parses a POSIX time zone rule and converts between instants and local times with it. The take_
 * helpers each consume their part from the front of the text, and ZoneRule::parse chains them in
 * the order of the grammar. offset_at finds the latest change at or before an instant by way of
 * start_in and end_in, and instant_of works backwards by testing candidate offsets against
 * offset_at.
 */
#include "scheduler/zone_rule.hpp"

#include <algorithm>
#include <cctype>

#include "scheduler/scan.hpp"

namespace kovra::scheduler {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// "[+-]h[:mm[:ss]]" with at most `max_hours` hours.
std::optional<seconds> take_time(std::string_view& s, unsigned max_hours) {
  const bool negative = take_char(s, '-');
  if (!negative) take_char(s, '+');
  // The limit of 24 hours needs two digits and that of 167 needs three.
  const auto h = take_number(s, max_hours > 99 ? 3 : 2);
  if (!h || *h > max_hours) return std::nullopt;
  seconds t = hours{*h};
  if (take_char(s, ':')) {
    const auto m = take_number(s, 2);
    if (!m || *m > 59) return std::nullopt;
    t += minutes{*m};
    if (take_char(s, ':')) {
      const auto sec = take_number(s, 2);
      if (!sec || *sec > 59) return std::nullopt;
      t += seconds{*sec};
    }
  }
  return negative ? -t : t;
}

// A zone abbreviation: "<...>" or at least three letters.
bool take_name(std::string_view& s) {
  if (take_char(s, '<')) {
    // The opening bracket is already consumed, so `close` equals the length of the name: "<+03>"
    // gives 3 and passes.
    const size_t close = s.find('>');
    if (close == std::string_view::npos || close < 3) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  size_t n = 0;
  while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

// Consumes a day and its optional "/time". "M3.2.0" is the second Sunday in March, and without a
// time the default of 02:00 from ZoneRule::Day stays.
std::optional<ZoneRule::Day> take_day(std::string_view& s) {
  using Form = ZoneRule::Day::Form;
  ZoneRule::Day day;
  if (take_char(s, 'J')) {
    const auto n = take_number(s, 3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    day.form = Form::Julian;
    day.number = *n;
  } else if (take_char(s, 'M')) {
    const auto month = take_number(s, 2);
    if (!month || *month < 1 || *month > 12 || !take_char(s, '.')) return std::nullopt;
    const auto week = take_number(s, 1);
    if (!week || *week < 1 || *week > 5 || !take_char(s, '.')) return std::nullopt;
    const auto weekday = take_number(s, 1);
    if (!weekday || *weekday > 6) return std::nullopt;
    day.form = Form::Month;
    day.month = *month;
    day.number = *week;
    day.weekday = *weekday;
  } else {
    const auto n = take_number(s, 3);
    if (!n || *n > 365) return std::nullopt;
    day.form = Form::Zero;
    day.number = *n;
  }
  if (take_char(s, '/')) {
    const auto time = take_time(s, 167);
    if (!time) return std::nullopt;
    day.time = *time;
  }
  return day;
}

date::local_seconds local_time_in(const ZoneRule::Day& day, int y) {
  using date::days;
  using date::local_days;
  const date::year year{y};
  local_days at;
  switch (day.form) {
    case ZoneRule::Day::Form::Julian:  // February 29 is never counted
      // Day 60 is March 1 in every year: 59 days after January 1 in a common year, and 60 in a
      // leap year, where the added 1 steps over February 29.
      at = local_days{year / date::January / 1} + days{day.number - 1 + (year.is_leap() && day.number >= 60)};
      break;
    case ZoneRule::Day::Form::Zero:
      // Here February 29 does count: 59 is that day in a leap year and March 1 otherwise. In a
      // common year 365 lands on January 1 of the next one.
      at = local_days{year / date::January / 1} + days{day.number};
      break;
    case ZoneRule::Day::Form::Month: {
      const date::weekday wd{day.weekday};
      const date::month m{day.month};
      // Week 5 stands for the last such weekday, which in many months is the fourth, so it cannot
      // be used as an index.
      at = day.number == 5 ? local_days{year / m / wd[date::last]} : local_days{year / m / wd[day.number]};
      break;
    }
  }
  // The time may be negative or exceed 24 hours, which moves the result to another day.
  return at + day.time;
}

}  // namespace

// "EST5EDT,M3.2.0,M11.1.0" gives a standard offset of -5 hours, a daylight offset of -4, and
// changes on the second Sunday in March and the first in November. Leftover text makes the whole
// rule invalid.
std::optional<ZoneRule> ZoneRule::parse(std::string_view text) {
  ZoneRule rule;
  if (!take_name(text)) return std::nullopt;
  const auto standard = take_time(text, 24);
  if (!standard) return std::nullopt;
  // POSIX counts offsets west of Greenwich as positive.
  rule.standard_ = -*standard;
  rule.daylight_ = rule.standard_;
  if (text.empty()) return rule;
  if (!take_name(text)) return std::nullopt;
  // Daylight time is one hour ahead of standard unless the text gives its own offset.
  rule.daylight_ = rule.standard_ + hours{1};
  if (!text.starts_with(',')) {
    const auto daylight = take_time(text, 24);
    if (!daylight) return std::nullopt;
    rule.daylight_ = -*daylight;
  }
  if (!take_char(text, ',')) return std::nullopt;
  rule.start_ = take_day(text);
  if (!rule.start_ || !take_char(text, ',')) return std::nullopt;
  rule.end_ = take_day(text);
  if (!rule.end_ || !text.empty()) return std::nullopt;
  return rule;
}

// The transition time is local time as it stands just before the change.
date::sys_seconds ZoneRule::start_in(int y) const {
  return date::sys_seconds{(local_time_in(*start_, y) - standard_).time_since_epoch()};
}

// Clocks still show daylight time when it ends, so that offset is taken off: 02:00 at -4 hours is
// 06:00 UTC. Like start_in, this needs a rule that has both days.
date::sys_seconds ZoneRule::end_in(int y) const {
  return date::sys_seconds{(local_time_in(*end_, y) - daylight_).time_since_epoch()};
}

std::chrono::seconds ZoneRule::offset_at(date::sys_seconds t) const {
  if (!start_) return standard_;
  // Transitions may lie up to a week outside their year: the last one at or
  // before `t` among four years decides. On a tie the start wins, so a rule
  // that ends daylight saving when it starts again keeps it all year.
  const int y = std::clamp(static_cast<int>(date::year_month_day{date::floor<date::days>(t)}.year()), -32765, 32766);
  struct Change {
    date::sys_seconds at;
    bool daylight;
  };
  std::optional<Change> last;
  // The clamp on `y` keeps y - 2 and y + 1 within -32767 to 32767, the range of date::year.
  for (int year = y - 2; year <= y + 1; ++year) {
    for (const Change change : {Change{end_in(year), false}, Change{start_in(year), true}}) {
      if (change.at > t) continue;
      if (!last || change.at > last->at || (change.at == last->at && change.daylight)) last = change;
    }
  }
  return last && last->daylight ? daylight_ : standard_;
}

// Tries both offsets and keeps an instant only if offset_at agrees. With the EST5EDT rule, 01:30
// on the November change day fits 05:30 and 06:30 UTC, and the earlier wins. 02:30 on the March
// change day gives 06:30 UTC, still standard, and 07:30 UTC, already daylight, so neither fits.
std::optional<date::sys_seconds> ZoneRule::instant_of(date::local_seconds t) const {
  std::optional<date::sys_seconds> earliest;
  for (const seconds offset : {daylight_, standard_}) {
    const date::sys_seconds at{t.time_since_epoch() - offset};
    if (offset_at(at) == offset && (!earliest || at < *earliest)) earliest = at;
  }
  return earliest;
}

}  // namespace kovra::scheduler
