#include "quota/usage.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/json_document.hpp"
#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file_ops.hpp"
#include "platform/fs.hpp"

namespace kovra::quota {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDayMs = 86'400'000;
constexpr uint32_t kMaxTrendDays = 366;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The value of `n` fixed digits at `pos`.
std::optional<int> digits(std::string_view t, std::size_t pos, std::size_t n) {
  if (pos + n > t.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

uint64_t token_count(const json::Node* n) {
  return n && n->kind == json::Node::Kind::Uint ? n->uint_value : 0;
}

double cost_of(const json::Node* n) {
  if (!n) return 0;
  switch (n->kind) {
    case json::Node::Kind::Uint:
      return static_cast<double>(n->uint_value);
    case json::Node::Kind::Int:
      return static_cast<double>(n->int_value);
    case json::Node::Kind::Float:
      return n->float_value;
    default:
      return 0;
  }
}

}  // namespace

std::vector<DataRoot> agy_data_roots(bool include_app) {
  const fs::path home = platform::home_dir().value_or(fs::path(".")) / ".gemini";
  std::vector<DataRoot> roots{{"cli", home / "antigravity-cli"}};
  if (include_app) roots.push_back({"app", home / "antigravity"});
  return roots;
}

std::optional<uint64_t> parse_timestamp_ms(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  if (t.size() < 19) return std::nullopt;
  const auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;

  std::size_t pos = 19;
  int64_t millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (start + i < pos ? t[start + i] - '0' : 0);
  }
  int64_t offset_s = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const int sign = t[pos] == '-' ? -1 : 1;
    const auto oh = digits(t, pos + 1, 2);
    if (!oh || *oh > 23) return std::nullopt;
    pos += 3;
    int om = 0;
    if (pos < t.size()) {
      if (t[pos] == ':') ++pos;
      const auto m = digits(t, pos, 2);
      if (!m || *m > 59) return std::nullopt;
      om = *m;
      pos += 2;
    }
    offset_s = sign * (*oh * 3600 + om * 60);
  }
  if (pos != t.size()) return std::nullopt;

  const int64_t seconds =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
  const int64_t ms = seconds * 1000 + millis;
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

fs::path transcript_of(const fs::path& conversation) {
  return conversation / ".system_generated" / "logs" / "transcript.jsonl";
}

std::optional<UsageRecord> parse_usage_line(std::string_view line) {
  if (line.size() < 10) return std::nullopt;
  // Cheap byte search before any parsing.
  if (line.find("\"MODEL\"") == std::string_view::npos) return std::nullopt;
  if (line.find("\"input_tokens\"") == std::string_view::npos &&
      line.find("\"output_tokens\"") == std::string_view::npos)
    return std::nullopt;
  auto node = json::parse(line);
  if (!node || !node->is_object()) return std::nullopt;
  const json::Node* source = node->find("source");
  if (!source || !source->is_string() || source->text != "MODEL") return std::nullopt;
  const json::Node* created = node->find("created_at");
  if (!created || !created->is_string()) return std::nullopt;
  const std::optional<uint64_t> time = parse_timestamp_ms(created->text);
  if (!time) return std::nullopt;

  UsageRecord r;
  r.timeMs = *time;
  r.inputTokens = token_count(node->find("input_tokens"));
  r.outputTokens = token_count(node->find("output_tokens"));
  r.cacheReadTokens = token_count(node->find("cache_read_tokens"));
  r.cacheCreationTokens = token_count(node->find("cache_creation_tokens"));
  r.costUsd = cost_of(node->find("cost_usd"));
  if (r.inputTokens == 0 && r.outputTokens == 0 && r.cacheReadTokens == 0) return std::nullopt;
  if (const json::Node* model = node->find("model"); model && model->is_string())
    r.model = std::string(core::trim_unicode_space(model->text));
  return r;
}

void UsageTotals::add(const UsageRecord& r) {
  inputTokens = saturating_add(inputTokens, r.inputTokens);
  outputTokens = saturating_add(outputTokens, r.outputTokens);
  cacheReadTokens = saturating_add(cacheReadTokens, r.cacheReadTokens);
  cacheCreationTokens = saturating_add(cacheCreationTokens, r.cacheCreationTokens);
  costUsd += r.costUsd;
}

void UsageTotals::finish() {
  const uint64_t base = saturating_add(inputTokens, cacheReadTokens);
  cacheHitRate = base == 0 ? 0.0 : static_cast<double>(cacheReadTokens) / static_cast<double>(base);
}

std::pair<std::string, std::string> model_group(std::string_view model) {
  if (model.empty()) return {"（未知模型）", "（未知模型）"};
  if (ascii_iequal(model, "tarvik") || model.starts_with("tarvik/")) return {"tarvik", "自定义网关（Tarvik）"};
  return {std::string(model), std::string(model)};
}

void ModelGroups::add(const UsageRecord& r) {
  auto [key, label] = model_group(r.model);
  auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                             [](const ModelUsageRow& row, const std::string& k) { return row.model < k; });
  if (it == rows_.end() || it->model != key) it = rows_.insert(it, ModelUsageRow{key, label, {}});
  it->totals.add(r);
}

std::vector<ModelUsageRow> ModelGroups::rows() const {
  std::vector<ModelUsageRow> rows = rows_;
  for (ModelUsageRow& row : rows) row.totals.finish();
  std::stable_sort(rows.begin(), rows.end(), [](const ModelUsageRow& a, const ModelUsageRow& b) {
    const uint64_t wa = saturating_add(a.totals.inputTokens, a.totals.outputTokens);
    const uint64_t wb = saturating_add(b.totals.inputTokens, b.totals.outputTokens);
    return wa != wb ? wa > wb : a.label < b.label;
  });
  return rows;
}

void scan_usage(bool merge_app_sessions, uint64_t threshold_ms, const std::function<void(const UsageRecord&)>& count) {
  for (const DataRoot& root : agy_data_roots(merge_app_sessions)) {
    for (const fs::path& conversation : platform::list_dir(root.folder / "brain")) {
      const fs::path transcript = transcript_of(conversation);
      const auto st = platform::stat_entry(transcript, true);
      if ((st ? st->mtime_ms : 0) < threshold_ms) continue;
      // Regular files only: a FIFO would block and a device never end.
      const auto text = json_document::read_text(transcript);
      if (!text || !*text) continue;
      std::string_view rest = **text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::optional<UsageRecord> record = parse_usage_line(line);
        if (record && record->timeMs >= threshold_ms) count(*record);
      }
    }
  }
}

json::Json totals_json(const UsageTotals& t) {
  return json::write(t).value_or(json::Json::object());
}

json::Json rows_json(const std::vector<ModelUsageRow>& rows) {
  json::Json out = json::Json::array();
  for (const ModelUsageRow& row : rows) {
    json::Json item = json::Json::object();
    item["model"] = row.model;
    item["label"] = row.label;
    const UsageTotals& t = row.totals;
    item["inputTokens"] = t.inputTokens;
    item["outputTokens"] = t.outputTokens;
    item["cacheReadTokens"] = t.cacheReadTokens;
    item["cacheCreationTokens"] = t.cacheCreationTokens;
    item["costUsd"] = t.costUsd;
    item["cacheHitRate"] = t.cacheHitRate;
    out.push_back(std::move(item));
  }
  return out;
}

json::Json usage_stats(bool merge_app_sessions, uint64_t day_start_ms, uint64_t week_start_ms,
                       uint64_t month_start_ms) {
  struct Window {
    uint64_t start;
    UsageTotals totals;
    ModelGroups groups;
  };
  Window windows[] = {{day_start_ms, {}, {}}, {week_start_ms, {}, {}}, {month_start_ms, {}, {}}};
  const uint64_t threshold = std::min({day_start_ms, week_start_ms, month_start_ms});
  scan_usage(merge_app_sessions, threshold, [&](const UsageRecord& r) {
    for (Window& w : windows) {
      if (r.timeMs < w.start) continue;
      w.totals.add(r);
      w.groups.add(r);
    }
  });
  for (Window& w : windows) w.totals.finish();
  json::Json out = json::Json::object();
  out["day"] = totals_json(windows[0].totals);
  out["week"] = totals_json(windows[1].totals);
  out["month"] = totals_json(windows[2].totals);
  out["dayByModel"] = rows_json(windows[0].groups.rows());
  out["weekByModel"] = rows_json(windows[1].groups.rows());
  out["monthByModel"] = rows_json(windows[2].groups.rows());
  return out;
}

json::Json usage_range(bool merge_app_sessions, uint64_t start_ms, uint64_t end_ms) {
  UsageTotals total;
  ModelGroups groups;
  scan_usage(merge_app_sessions, start_ms, [&](const UsageRecord& r) {
    if (end_ms != 0 && r.timeMs > end_ms) return;
    total.add(r);
    groups.add(r);
  });
  total.finish();
  json::Json out = json::Json::object();
  out["total"] = totals_json(total);
  out["byModel"] = rows_json(groups.rows());
  return out;
}

json::Json usage_trend(bool merge_app_sessions, uint64_t today_start_ms, uint32_t days) {
  const uint64_t n = days == 0 ? 1 : std::min(days, kMaxTrendDays);
  const uint64_t back = (n - 1) * kDayMs;
  const uint64_t first = today_start_ms >= back ? today_start_ms - back : 0;
  std::vector<UsageTotals> buckets(n);
  scan_usage(merge_app_sessions, first,
             [&](const UsageRecord& r) { buckets[std::min((r.timeMs - first) / kDayMs, n - 1)].add(r); });
  json::Json out = json::Json::array();
  for (UsageTotals& b : buckets) {
    b.finish();
    out.push_back(totals_json(b));
  }
  return out;
}

}  // namespace kovra::quota
