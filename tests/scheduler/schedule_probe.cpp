// Next fire times on demand, through the program's own schedule reading: one
// JSON line in, {"schedule": …, "after": epoch ms}; one line out per line,
// {"next": epoch ms or null} or {"error": text}.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "scheduler/records.hpp"
#include "scheduler/schedule.hpp"

namespace {

using namespace kovra;

struct Query {
  scheduler::Schedule schedule;
  int64_t after = 0;

  static constexpr std::string_view json_name = "struct Query";
  static constexpr auto json_fields() {
    return std::tuple{json::required("schedule", &Query::schedule), json::required("after", &Query::after)};
  }
};

json::Json answer(std::string_view line) {
  json::Json out = json::Json::object();
  const auto query = json::read_text<Query>(line);
  if (!query) {
    out["error"] = query.error();
    return out;
  }
  const auto next = scheduler::parse_schedule(query->schedule, query->after);
  if (!next)
    out["error"] = next.error();
  else if (*next)
    out["next"] = **next;
  else
    out["next"] = nullptr;
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << json::dump_compact(answer(line)) << '\n' << std::flush;
  return 0;
}
