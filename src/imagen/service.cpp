/*
 * Offers the imagen tasks over loopback HTTP: list, look up, submit and cancel. start_http_service
 * takes port and token from the configuration and calls serve_tasks, which binds the server and
 * starts one thread; that thread receives a request, has http_server answer it, and sends the
 * reply before taking the next. The returned service owns server and thread and ends both when
 * destroyed. How the start went is kept in `outcome`, which is guarded by `outcome_mu` and read
 * through http_service_outcome.
 */
#include "imagen/service.hpp"

#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "imagen/agent.hpp"
#include "imagen/submit.hpp"
#include "platform/thread_name.hpp"

namespace kovra::imagen {
namespace {

namespace http = platform::loopback_http;

std::mutex outcome_mu;
std::optional<ServiceOutcome> outcome;

bool authorised(const std::string& token, const http::Request& request) {
  // Without a configured token every request is refused; otherwise a bare "Bearer " would match.
  if (token.empty()) return false;
  const std::string expected = "Bearer " + token;
  bool ok = false;
  for (const auto& [name, value] : request.headers) {
    if (!core::iequals_ascii(name, "Authorization")) continue;
    // CRYPTO_memcmp compares a fixed number of bytes, so the lengths must be equal first; its time
    // does not depend on where the bytes differ. One matching header among several is enough.
    if (value.size() == expected.size() && CRYPTO_memcmp(value.data(), expected.data(), expected.size()) == 0) ok = true;
  }
  return ok;
}

Value error_body(std::string text) { return Value{{"error", std::move(text)}}; }

http::Response submit(app::App& app, ImagenState& state, const http::Request& request) {
  // Tested before parsing, so a body that was cut off is reported as such and not as a syntax
  // error.
  if (!request.body_complete) return json_reply(error_body("请求体 JSON 不合法: 请求体未完整送达"), 400);
  auto req = json::read_text<SubmitReq>(request.body);
  if (!req) return json_reply(error_body(fmt::format("请求体 JSON 不合法: {}", req.error())), 400);
  auto task = submit_task(app, state, *req, "mcp");
  if (!task) return json_reply(error_body(task.error()), 400);
  // Written in the order resolvedSize, sizeAdjusted, taskId (ascending).
  Value body = Value::object();
  body["resolvedSize"] = task->resolvedSize;
  body["sizeAdjusted"] = task->sizeAdjusted;
  body["taskId"] = task->id;
  return json_reply(body, 200);
}

}  // namespace

ImagenHttpService::~ImagenHttpService() {
  // The stop has to come before the join: the thread leaves its loop only when receive returns
  // nothing.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

http::Response json_reply(const Value& value, int status) {
  http::Response response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  response.body = write_value(value);
  return response;
}

http::Response http_server(app::App& app, const std::string& token, const http::Request& request) {
  // Checked before the path, so a caller without the token gets 401 for unknown paths too.
  if (!authorised(token, request)) return json_reply(error_body("未授权"), 401);
  auto* state = app.try_state<ImagenState>();
  const std::string_view target = request.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  std::string_view query;
  if (question != std::string_view::npos) {
    query = target.substr(question + 1);
    // The query ends at a second question mark: "?a=1?b" leaves "a=1".
    query = query.substr(0, query.find('?'));
  }
  constexpr std::string_view kPrefix = "/kovra-imagen/tasks";
  if (!path.starts_with(kPrefix) || !state) return json_reply(error_body("not found"), 404);
  std::vector<std::string> segments;
  std::string_view rest = path.substr(kPrefix.size());
  // Empty pieces are dropped, so doubled or trailing slashes do not count: "//42/cancel/" gives
  // "42" and "cancel".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) segments.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  if (request.method == "GET" && segments.empty()) {
    Value body = Value::object();
    body["tasks"] = task_list_view(list_tasks(*state, query_limit(query)));
    return json_reply(body, 200);
  }
  if (request.method == "GET" && segments.size() == 1) {
    if (auto task = get_task(*state, segments[0])) return json_reply(task_view(*task), 200);
    return json_reply(error_body(fmt::format("任务不存在: {}", segments[0])), 404);
  }
  if (request.method == "POST" && segments.empty()) return submit(app, *state, request);
  if (request.method == "POST" && segments.size() == 2 && segments[1] == "cancel") {
    const CancelOutcome done = cancel_task_outcome(*state, segments[0]);
    if (done == CancelOutcome::missing)
      return json_reply(error_body(fmt::format("任务不存在: {}", segments[0])), 404);
    // Read again after the cancel, so that the event and the answer carry the task's present
    // state.
    auto task = get_task(*state, segments[0]);
    if (task) emit_task_event(app, *task);
    Value body{{"ok", true}};
    // A task that had already ended is left as it was, and the answer says so.
    if (done == CancelOutcome::already_finished && task) body["status"] = task->status;
    return json_reply(body, 200);
  }
  return json_reply(error_body("not found"), 404);
}

Result<std::unique_ptr<ImagenHttpService>> serve_tasks(app::App& app, uint16_t port, std::string token) {
  http::Limits limits;
  // Request bodies are limited to 1 MiB.
  limits.body_bytes = std::size_t{1} << 20;
  auto server = http::Server::bind(port, limits);
  if (!server) return fail(server.error());
  // Taken before the owner is moved into the service below; moving the owner leaves the server at
  // the same address, so the thread's pointer stays valid.
  http::Server* raw = server->get();
  std::thread thread;
  try {
    // The token is moved into the thread, but `app` is held by reference and must outlive it.
    thread = std::thread([&app, raw, token = std::move(token)] {
      platform::set_current_thread_name("imagen-http");
      for (;;) {
        auto exchange = raw->receive();
        if (!exchange) return;
        exchange->responder.send(http_server(app, token, exchange->request));
      }
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("启动文生图 HTTP 线程失败: {}", e.what()));
  }
  return std::make_unique<ImagenHttpService>(std::move(*server), std::move(thread));
}

std::optional<ServiceOutcome> http_service_outcome() {
  std::lock_guard lock(outcome_mu);
  return outcome;
}

std::unique_ptr<ImagenHttpService> start_http_service(app::App& app) {
  static std::once_flag once;
  std::unique_ptr<ImagenHttpService> service;
  // Once this body has run to its end, later calls skip it and return null, also when the start
  // failed. Without an AppState nothing is started and `outcome` stays empty.
  std::call_once(once, [&] {
    auto* state = app.try_state<app::AppState>();
    if (!state) return;
    const auto [port, token] =
        state->with_config([](app::Config& c) { return std::make_pair(c.settings.imagen.port, c.settings.imagen.token); });
    auto started = serve_tasks(app, port, token);
    // Locked only after the start attempt, so http_service_outcome does not wait for the bind and
    // answers empty until then.
    std::lock_guard lock(outcome_mu);
    if (!started) {
      outcome = fmt::format("文生图 HTTP 服务启动失败（端口 {}）: {}", port, started.error());
      return;
    }
    service = std::move(*started);
    outcome = service->port();
  });
  return service;
}

}  // namespace kovra::imagen
