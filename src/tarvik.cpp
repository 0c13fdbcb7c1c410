#include "tarvik.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace kovra::tarvik {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 1500ms;
constexpr auto kReadStall = 8s;
constexpr int kListRedirects = 5;
constexpr std::size_t kMaxBody = 262144;

// A GET of the gateway's own pages: direct, no authorisation, 1.5 s to
// connect and 8 s per read, redirects followed.
core::HttpResult<core::HttpResponse> plain_get(std::string url) {
  core::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.connect_timeout = kConnectLimit;
  req.stall_timeout = kReadStall;
  req.max_redirects = kListRedirects;
  return core::http_send(req);
}

const json::Node* string_member(const json::Node& object, std::string_view key) {
  const json::Node* m = object.find(key);
  return m && m->is_string() ? m : nullptr;
}

std::optional<TarvikModel> model_of(const json::Node& item) {
  if (!item.is_object()) return std::nullopt;
  const json::Node* id = string_member(item, "id");
  if (!id) return std::nullopt;
  TarvikModel model;
  model.id = id->text;
  const json::Node* display = string_member(item, "display_name");
  model.display_name = display ? display->text : model.id;
  if (const json::Node* owner = string_member(item, "owned_by")) model.owned_by = owner->text;
  if (const json::Node* levels = item.find("supported_reasoning_levels"); levels && levels->is_array()) {
    for (const json::Node& level : levels->items) {
      if (!level.is_object()) continue;
      const json::Node* effort = string_member(level, "effort");
      if (!effort) continue;
      if (!model.efforts.empty() && model.efforts.back() == effort->text) continue;
      model.efforts.push_back(effort->text);
    }
  }
  return model;
}

}  // namespace

std::string base_url(std::string_view configured) {
  std::string_view s = core::trim_unicode_space(configured);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s.empty() ? std::string(kDefaultBaseUrl) : std::string(s);
}

std::string qualify_model_id(std::string_view model) {
  std::string_view s = core::trim_unicode_space(model);
  if (s.starts_with(kModelPrefix)) return std::string(s);
  return std::string(kModelPrefix) + std::string(s);
}

std::optional<std::string> resolve_model(std::string_view name, const std::vector<TarvikModel>& models) {
  std::string_view s = core::trim_unicode_space(name);
  if (s.empty()) return std::nullopt;
  if (s.starts_with(kModelPrefix)) return std::string(s);
  for (const TarvikModel& m : models) {
    if (m.id == s) return qualify_model_id(s);
  }
  return std::nullopt;
}

json::Json custom_models_config(const std::vector<TarvikModel>& models) {
  std::map<std::string, std::string> by_id;  // prefixed id -> id; later wins
  for (const TarvikModel& m : models) by_id.insert_or_assign(qualify_model_id(m.id), m.id);
  json::Json custom = json::Json::object();
  for (const auto& [qualified, id] : by_id) {
    json::Json entry = json::Json::object();
    entry["apiProvider"] = "API_PROVIDER_GOOGLE_GEMINI";
    entry["modelName"] = id;
    custom[qualified] = std::move(entry);
  }
  json::Json out = json::Json::object();
  out["customModels"] = std::move(custom);
  return out;
}

Result<std::vector<TarvikModel>> list_models(std::string_view configured) {
  const std::string base = base_url(configured);
  auto resp = plain_get(base + "/v1/models");
  if (!resp) return fail(fmt::format("无法读取 Tarvik 模型清单（{}）：{}", base, resp.error().message));
  if (resp->status >= 400) return fail(fmt::format("无法读取 Tarvik 模型清单（{}）：HTTP {}", base, resp->status));
  auto doc = json::parse(resp->body);
  if (!doc) return fail(fmt::format("Tarvik 模型清单不是合法 JSON：{}", doc.error()));
  const json::Node* data = doc->is_object() ? doc->find("data") : nullptr;
  if (!data || !data->is_array()) return fail("Tarvik 模型清单缺少 data 字段");
  std::vector<TarvikModel> models;
  for (const json::Node& item : data->items) {
    if (auto m = model_of(item)) models.push_back(std::move(*m));
  }
  if (models.empty()) return fail("Tarvik 没有可用模型，请先在 Tarvik 中启用 provider");
  return models;
}

Result<std::string> http_request(std::string_view url, std::string_view token, const std::optional<json::Json>& body,
                                 std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return fail("Tarvik 请求失败或超时");
  core::HttpRequest req;
  req.url = std::string(url);
  req.connect_timeout = std::min<std::chrono::milliseconds>(limit, kConnectLimit);
  req.total_timeout = limit;
  req.max_body = kMaxBody;
  req.max_redirects = 0;
  if (body) {
    req.method = "POST";
    req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::dump_compact(*body);
  } else {
    req.method = "GET";
  }
  auto resp = core::http_send(req);
  if (!resp) {
    if (resp.error().kind == core::HttpErrorKind::body_too_large) return fail("Tarvik 响应过大");
    if (resp.error().kind == core::HttpErrorKind::body_read) return fail("读取 Tarvik 响应失败");
    return fail("Tarvik 请求失败或超时");
  }
  if (resp->status >= 400) return fail("Tarvik 请求失败或超时");
  if (resp->status != 200) return fail("Tarvik 响应状态异常");
  if (resp->body.size() > kMaxBody) return fail("Tarvik 响应过大");
  return std::move(resp->body);
}

Result<std::string> probe(std::string_view configured) {
  const std::string base = base_url(configured);
  auto resp = plain_get(base + "/api/hello");
  if (!resp) return fail(fmt::format("无法连接 Tarvik（{}）：{}", base, resp.error().message));
  if (resp->status >= 400) return fail(fmt::format("无法连接 Tarvik（{}）：HTTP {}", base, resp->status));
  auto doc = json::parse(resp->body);
  if (!doc) return fail(fmt::format("Tarvik 响应不是合法 JSON：{}", doc.error()));
  const json::Node* name = doc->is_object() ? string_member(*doc, "name") : nullptr;
  if (!name || name->text != "tarvik") return fail(fmt::format("{} 不是 Tarvik 网关", base));
  const json::Node* version = string_member(*doc, "version");
  return version ? version->text : std::string("unknown");
}

}  // namespace kovra::tarvik
