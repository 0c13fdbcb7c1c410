#!/usr/bin/env python3
"""Next fire times of the program's schedule reading (the probe given as the
first argument) against Python's zoneinfo, around daylight-saving changes
before and after the zones' compiled tables end (2037)."""

import json
import subprocess
import sys
from datetime import date, datetime, time, timedelta, timezone
from zoneinfo import ZoneInfo

UTC = timezone.utc


def ms(dt):
    return int(dt.replace(tzinfo=UTC).timestamp() * 1000)


def cron_values(field, lo, hi):
    values = set()
    for item in field.split(","):
        part, _, step = item.partition("/")
        step = int(step) if step else 1
        if part == "*":
            a, b = lo, hi
        elif "-" in part:
            a, b = map(int, part.split("-"))
        else:
            a = int(part)
            b = hi if _ else a
        values.update(range(a, b + 1, step))
    return values


def wall_clock_rule(schedule):
    """Minutes, hours and weekdays (Monday 1 .. Sunday 7) of a schedule."""
    kind, value = schedule["kind"], schedule["value"]
    if kind in ("daily", "weekly"):
        h, m = map(int, value.split(":"))
        days = {schedule["weekday"]} if kind == "weekly" else set(range(1, 8))
        return {m}, {h}, days
    minute, hour, dom, month, dow = value.split()
    assert (dom, month) == ("*", "*"), "the reference reads minute, hour and weekday only"
    days = {7 if d == 0 else d for d in cron_values(dow, 0, 7)}
    return cron_values(minute, 0, 59), cron_values(hour, 0, 23), days


def instant(local, zone):
    """The earlier instant of a wall-clock time, None when the zone skips it."""
    aware = local.replace(tzinfo=zone, fold=0)
    back = aware.astimezone(UTC).astimezone(zone).replace(tzinfo=None)
    if back != local:
        return None
    return aware.astimezone(UTC)


def reference_next(schedule, after_ms):
    zone = ZoneInfo(schedule["timezone"])
    after = datetime.fromtimestamp(after_ms // 1000, UTC)
    local_now = after.astimezone(zone).replace(tzinfo=None)
    minutes, hours, days = wall_clock_rule(schedule)
    day = local_now.date()
    for _ in range(2929):
        if day.isoweekday() in days:
            for h in sorted(hours):
                for m in sorted(minutes):
                    local = datetime.combine(day, time(h, m))
                    if local <= local_now:
                        continue
                    at = instant(local, zone)
                    if at is not None and int(at.timestamp() * 1000) > after_ms:
                        return int(at.timestamp() * 1000)
        day += timedelta(days=1)
    return None


def daily(zone, value):
    return {"kind": "daily", "timezone": zone, "value": value}


def weekly(zone, value, weekday):
    return {"kind": "weekly", "timezone": zone, "value": value, "weekday": weekday}


def cron(zone, value):
    return {"kind": "cron", "timezone": zone, "value": value}


NY, BERLIN, LORD_HOWE, NUUK = "America/New_York", "Europe/Berlin", "Australia/Lord_Howe", "America/Nuuk"
D = datetime

# name, schedule, after (UTC), the answer in UTC where it is worth writing out
CASES = [
    # New York: forward on the second Sunday of March, back on the first of November.
    ("NY skipped hour 2026", daily(NY, "02:30"), D(2026, 3, 8, 5), None),
    ("NY skipped hour 2038", daily(NY, "02:30"), D(2038, 3, 14, 5), D(2038, 3, 15, 6, 30)),
    ("NY repeated hour 2038", daily(NY, "01:30"), D(2038, 11, 7, 4), D(2038, 11, 7, 5, 30)),
    ("NY half hours through the repeat 2038", cron(NY, "*/30 * * * *"), D(2038, 11, 7, 5, 30), D(2038, 11, 7, 7)),
    ("NY summer 2045", daily(NY, "09:00"), D(2045, 7, 4), D(2045, 7, 4, 13)),
    ("NY winter 2045", daily(NY, "09:00"), D(2045, 1, 4), D(2045, 1, 4, 14)),
    # Berlin: the last Sundays of March and October.
    ("Berlin skipped hour 2026", daily(BERLIN, "02:30"), D(2026, 3, 28, 23), None),
    ("Berlin skipped hour 2038", daily(BERLIN, "02:30"), D(2038, 3, 27, 23), D(2038, 3, 29, 0, 30)),
    ("Berlin repeated hour 2038", daily(BERLIN, "02:30"), D(2038, 10, 30, 22), D(2038, 10, 31, 0, 30)),
    ("Berlin hourly over the change 2040", cron(BERLIN, "0 * * * *"), D(2040, 3, 25, 0, 30), D(2040, 3, 25, 1)),
    ("Berlin Sundays 2050", weekly(BERLIN, "12:00", 7), D(2050, 6, 1), None),
    # Lord Howe: half an hour of daylight saving, forward in October, back in April.
    ("Lord Howe skipped half hour 2026", daily(LORD_HOWE, "02:15"), D(2026, 10, 3, 14), None),
    ("Lord Howe skipped half hour 2038", daily(LORD_HOWE, "02:15"), D(2038, 10, 2, 14), None),
    ("Lord Howe repeated half hour 2039", daily(LORD_HOWE, "01:45"), D(2039, 4, 2, 13), None),
    ("Lord Howe quarter hours 2039", cron(LORD_HOWE, "*/15 1,2 * * *"), D(2039, 4, 2, 14, 30), None),
    ("Lord Howe summer 2045", daily(LORD_HOWE, "12:00"), D(2045, 1, 10), D(2045, 1, 10, 1)),
    # Nuuk: daylight saving from Saturday 23:00 (-1 h on the last Sunday of
    # March) to Sunday 00:00 of the last one of October.
    ("Nuuk summer 2026", daily(NUUK, "12:00"), D(2026, 7, 1), D(2026, 7, 1, 13)),
    ("Nuuk summer 2038", daily(NUUK, "12:00"), D(2038, 7, 1), D(2038, 7, 1, 13)),
    ("Nuuk winter 2038", daily(NUUK, "12:00"), D(2038, 12, 1), D(2038, 12, 1, 14)),
    ("Nuuk skipped hour 2038", daily(NUUK, "23:30"), D(2038, 3, 27, 12), D(2038, 3, 29, 0, 30)),
    ("Nuuk repeated hour 2038", daily(NUUK, "23:30"), D(2038, 10, 30, 12), D(2038, 10, 31, 0, 30)),
    ("Nuuk hourly over the change 2038", cron(NUUK, "0 * * * *"), D(2038, 3, 28, 0, 30), D(2038, 3, 28, 1)),
    ("Scoresbysund summer 2038", daily("America/Scoresbysund", "12:00"), D(2038, 7, 1), D(2038, 7, 1, 13)),
]


def main():
    probe = sys.argv[1]
    lines = "".join(json.dumps({"schedule": s, "after": ms(a)}) + "\n" for _, s, a, _ in CASES)
    lines += '{"schedule":{"kind":"daily","timezone":"Mars/Olympus","value":"09:00"},"after":0}\n'
    lines += '{"schedule":{"kind":"daily","timezone":"UTC","value":"9 Uhr"},"after":0}\n'
    lines += '{"schedule":{"kind":"once","timezone":"UTC","value":"2020-01-01T00:00"},"after":' + str(ms(D(2026, 1, 1))) + "}\n"
    out = subprocess.run([probe], input=lines, capture_output=True, text=True, check=True, timeout=60).stdout
    answers = [json.loads(line) for line in out.splitlines()]
    assert len(answers) == len(CASES) + 3, out

    failures = []
    for (name, schedule, after, known), got in zip(CASES, answers):
        want = reference_next(schedule, ms(after))
        if known is not None and want != ms(known):
            failures.append(f"{name}: zoneinfo gives {want}, written {ms(known)}")
        if got != {"next": want}:
            failures.append(f"{name}: probe {got}, zoneinfo {want}")
    extra = [
        {"error": "请填写有效的 IANA 时区"},
        {"error": "请输入 HH:mm 格式时间"},
        {"next": None},
    ]
    for want, got in zip(extra, answers[len(CASES):]):
        if got != want:
            failures.append(f"probe {got}, expected {want}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
