#include "runtime/report.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/text.hpp"

namespace kovra::runtime::worker {

namespace {

struct Item {
  std::string item, status, evidence;
};

struct Report {
  std::string summary;
  std::vector<Item> acceptance;
  std::vector<std::string> out_of_scope, notes;
};

std::string kind_of(const json::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
  if (v.is_string()) return fmt::format("string {}", json::dump_compact(v));
  if (v.is_array()) return "sequence";
  return "map";
}

Result<std::string> text_of(const json::Json& v) {
  if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string", kind_of(v)));
  return v.get<std::string>();
}

Result<Item> read_item(const json::Json& v) {
  if (v.is_array()) {
    if (v.size() != 3) return fail(fmt::format("invalid length {}, expected struct Item with 3 elements", v.size()));
    return Item{KOVRA_TRY(text_of(v[0])), KOVRA_TRY(text_of(v[1])), KOVRA_TRY(text_of(v[2]))};
  }
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct Item", kind_of(v)));
  Item it;
  for (const char* key : {"item", "status", "evidence"})
    if (!v.contains(key)) return fail(fmt::format("missing field `{}`", key));
  it.item = KOVRA_TRY(text_of(v["item"]));
  it.status = KOVRA_TRY(text_of(v["status"]));
  it.evidence = KOVRA_TRY(text_of(v["evidence"]));
  return it;
}

Result<std::vector<Item>> read_items(const json::Json& v) {
  if (!v.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", kind_of(v)));
  std::vector<Item> out;
  for (const auto& e : v) out.push_back(KOVRA_TRY(read_item(e)));
  return out;
}

Result<Report> read_report(const json::Json& v) {
  Report r;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 4)
      return fail(fmt::format("invalid length {}, expected struct Report with 4 elements", v.size()));
    r.summary = KOVRA_TRY(text_of(v[0]));
    r.acceptance = KOVRA_TRY(read_items(v[1]));
    if (v.size() > 2) r.out_of_scope = KOVRA_TRY(value_to_list(v[2]));
    if (v.size() > 3) r.notes = KOVRA_TRY(value_to_list(v[3]));
    return r;
  }
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct Report", kind_of(v)));
  if (!v.contains("summary")) return fail("missing field `summary`");
  if (!v.contains("acceptance")) return fail("missing field `acceptance`");
  r.summary = KOVRA_TRY(text_of(v["summary"]));
  r.acceptance = KOVRA_TRY(read_items(v["acceptance"]));
  if (v.contains("out_of_scope")) r.out_of_scope = KOVRA_TRY(value_to_list(v["out_of_scope"]));
  if (v.contains("notes")) r.notes = KOVRA_TRY(value_to_list(v["notes"]));
  return r;
}

// The text without its leading Unicode white space.
std::string_view ltrim(std::string_view r) {
  std::string_view t = core::trim_unicode_space(r);
  if (t.empty()) return {};
  return r.substr(static_cast<std::size_t>(t.data() - r.data()));
}

std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// White-space runs as one space, ends trimmed, a leading list marker removed.
std::string normal_form(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view ch = text.substr(i, char_length(static_cast<unsigned char>(text[i])));
    i += ch.size();
    if (core::trim_unicode_space(ch).empty()) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return strip_list_marker(out);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool matches(const std::string& a, const std::string& i) {
  if (a.empty() || i.empty()) return false;
  if (a == i) return true;
  const std::size_t na = core::char_count(a), ni = core::char_count(i);
  const std::string& shorter = ni <= na ? i : a;
  const std::string& longer = ni <= na ? a : i;
  return core::char_count(shorter) >= 6 && longer.find(shorter) != std::string::npos;
}

}  // namespace

json::Json report_schema() {
  json::Json text = {{"type", "string"}};
  json::Json item = json::Json::object();
  item["type"] = "object";
  item["additionalProperties"] = false;
  item["required"] = {"item", "status", "evidence"};
  item["properties"] = {
      {"item", text}, {"status", {{"type", "string"}, {"enum", {"done", "partial", "not_done"}}}}, {"evidence", text}};
  json::Json list = {{"type", "array"}, {"items", text}};
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = {"summary", "acceptance", "out_of_scope", "notes"};
  schema["properties"] = {
      {"summary", text}, {"acceptance", {{"type", "array"}, {"items", item}}}, {"out_of_scope", list}, {"notes", list}};
  return schema;
}

Result<std::vector<std::string>> value_to_list(const json::Json& value) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", kind_of(value)));
  std::vector<std::string> out;
  for (const auto& e : value) out.push_back(KOVRA_TRY(text_of(e)));
  return out;
}

std::string strip_list_marker(std::string_view text) {
  const std::string_view t = ltrim(text);
  // 1. "(" or "（", digits, ")" or "）".
  for (std::string_view open : {"(", "（"}) {
    if (!t.starts_with(open)) continue;
    std::size_t d = open.size();
    while (d < t.size() && is_digit(t[d])) ++d;
    if (d == open.size()) break;
    for (std::string_view close : {")", "）"})
      if (t.substr(d).starts_with(close)) return std::string(ltrim(t.substr(d + close.size())));
    break;
  }
  // 2. Digits followed by ")", "）", "." or "、".
  std::size_t d = 0;
  while (d < t.size() && is_digit(t[d])) ++d;
  if (d > 0) {
    for (std::string_view mark : {")", "）", ".", "、"}) {
      if (!t.substr(d).starts_with(mark)) continue;
      const std::string_view after = t.substr(d + mark.size());
      if (after.empty()) return {};
      const unsigned char next = static_cast<unsigned char>(after.front());
      if (std::isdigit(next) || std::isalpha(next)) return std::string(text);
      return std::string(ltrim(after));
    }
    return std::string(text);
  }
  // 3. "-", "*" or "·".
  for (std::string_view mark : {"-", "*", "·"})
    if (t.starts_with(mark)) return std::string(ltrim(t.substr(mark.size())));
  return std::string(text);
}

ReportOutcome check_report(const json::Json& structured, const std::vector<std::string>& acceptance) {
  ReportOutcome out;
  auto report = read_report(structured);
  if (!report) {
    out.summary = json::dump_compact(structured);
    if (!acceptance.empty()) out.problems.push_back(fmt::format("交付报告格式无效：{}", report.error()));
    return out;
  }
  std::vector<std::string> forms;
  for (const auto& it : report->acceptance) forms.push_back(normal_form(it.item));
  for (const auto& a : acceptance) {
    const std::string na = normal_form(a);
    const Item* found = nullptr;
    for (std::size_t k = 0; k < forms.size() && !found; ++k)
      if (matches(na, forms[k])) found = &report->acceptance[k];
    const std::string evidence(found ? core::trim_unicode_space(found->evidence) : std::string_view());
    if (!found)
      out.problems.push_back(fmt::format("报告没有对照该验收条目：{}", a));
    else if (found->status != "done")
      out.problems.push_back(fmt::format("验收条目未完成（{}）：{}。{}", found->status, a, evidence));
    else if (evidence.empty())
      out.problems.push_back(fmt::format("验收条目标记完成但没有给出证据：{}", a));
  }
  out.summary = std::string(core::trim_unicode_space(report->summary));
  if (!report->acceptance.empty()) {
    out.summary += "\n\n验收对照";
    for (const auto& it : report->acceptance)
      out.summary += fmt::format("\n- [{}] {}：{}", it.status, core::trim_unicode_space(it.item),
                                 core::trim_unicode_space(it.evidence));
  }
  for (const auto& [title, list] :
       {std::pair{"范围外发现", &report->out_of_scope}, std::pair{"风险与未验证", &report->notes}}) {
    if (list->empty()) continue;
    out.summary += fmt::format("\n\n{}", title);
    for (const auto& e : *list) out.summary += fmt::format("\n- {}", core::trim_unicode_space(e));
  }
  return out;
}

ReportOutcome missing_report_outcome(std::string_view text, std::size_t acceptance_count) {
  ReportOutcome out{std::string(core::trim_unicode_space(text)), {}};
  if (acceptance_count > 0) out.problems.push_back("实现者没有返回结构化交付报告，无法逐条核对验收条目");
  return out;
}

}  // namespace kovra::runtime::worker
