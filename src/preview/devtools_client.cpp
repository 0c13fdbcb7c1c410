#include "preview/devtools_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <unordered_map>

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "platform/ws_client.hpp"

namespace kovra::preview::cdp {

namespace {

constexpr auto kReadLimit = std::chrono::milliseconds(100);
constexpr auto kCallLimit = std::chrono::seconds(6);

Reply reply_of(const json::Json& frame) {
  if (auto err = frame.find("error"); err != frame.end()) {
    std::int64_t code = 0;
    std::string message = "错误";
    if (err->is_object()) {
      auto c = err->find("code");
      if (c != err->end() && c->is_number_integer()) {
        if (c->is_number_unsigned()) {
          auto u = c->get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(u);
        } else {
          code = c->get<std::int64_t>();
        }
      }
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) message = m->get<std::string>();
    }
    return fail(fmt::format("CDP {}: {}", code, message));
  }
  auto result = frame.find("result");
  return result == frame.end() ? json::Json(nullptr) : *result;
}

void cdp_session(std::unique_ptr<platform::WsClient> ws, core::Receiver<CdpCommand> commands,
                 ConsoleCallback on_console) {
  std::unordered_map<std::uint64_t, core::Sender<Reply>> pending;
  std::string end_text;
  for (;;) {
    bool closed = false;
    while (auto cmd = commands.try_recv()) {
      json::Json request = {{"id", cmd->id}, {"method", cmd->method}, {"params", cmd->params}};
      if (cmd->session_id) request["sessionId"] = *cmd->session_id;
      ws->queue(false, request.dump());
      if (!ws->flush()) {
        cmd->reply.send(fail("CDP 写入失败（连接已断）"));
        break;
      }
      pending.emplace(cmd->id, std::move(cmd->reply));
    }
    if (commands.drained_and_closed()) closed = true;
    if (closed) {
      end_text = "CDP 连接已关闭";
      break;
    }
    using Kind = platform::WsRead::Kind;
    platform::WsRead frame = ws->read(kReadLimit);
    if (frame.kind == Kind::TimedOut) continue;
    if (frame.kind == Kind::Closed || frame.kind == Kind::Failed) {
      end_text = "CDP 连接已断开";
      break;
    }
    if (frame.kind != Kind::Text) continue;
    json::Json msg = json::Json::parse(frame.data, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    if (auto id = msg.find("id"); id != msg.end() && id->is_number_unsigned()) {
      auto it = pending.find(id->get<std::uint64_t>());
      if (it == pending.end()) continue;
      it->second.send(reply_of(msg));
      pending.erase(it);
      continue;
    }
    auto method = msg.find("method");
    if (method == msg.end() || *method != "Runtime.consoleAPICalled") continue;
    const json::Json* args = nullptr;
    auto ptr = json::Json::json_pointer("/params/args");
    if (msg.contains(ptr)) args = &msg.at(ptr);
    if (!args || !args->is_array() || args->empty() || !(*args)[0].is_object()) continue;
    auto value = (*args)[0].find("value");
    if (value == (*args)[0].end() || !value->is_string()) continue;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() >= 8 && text.starts_with("__KOVRA_") && on_console) on_console(text);
  }
  for (auto& [id, reply] : pending) reply.send(fail(end_text));
}

}  // namespace

Result<json::Json> http_get(std::uint16_t port, std::string_view path) {
  core::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.connect_timeout = std::chrono::milliseconds(1500);
  request.total_timeout = std::chrono::milliseconds(1500);
  auto response = core::http_send(request);
  if (!response) return fail(fmt::format("CDP HTTP {} 失败: {}", path, response.error().message));
  if (response->status >= 400) return fail(fmt::format("CDP HTTP {} 失败: HTTP status {}", path, response->status));
  try {
    return json::Json::parse(response->body);
  } catch (const json::Json::parse_error& e) {
    return fail(e.what());
  }
}

std::string target_needle(std::string_view url) {
  std::string_view text = core::trim_unicode_space(url);
  for (std::string_view prefix : {"http://", "https://"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(text.substr(0, text.find('/')));
}

Reply call(const CdpConnection& connection, std::string_view method, json::Json params,
           std::optional<std::string> session_id) {
  auto [reply_tx, reply_rx] = core::make_channel<Reply>(1);
  CdpCommand cmd{connection.next_id->fetch_add(1), std::string(method), std::move(params), std::move(session_id),
                 std::move(reply_tx)};
  core::Sender<CdpCommand> commands = connection.commands;
  if (!commands.send(std::move(cmd))) return fail("CDP 事件循环已退出");
  auto [wait, value] = reply_rx.recv_until(std::chrono::steady_clock::now() + kCallLimit);
  if (wait != core::Receiver<Reply>::Wait::kItem || !value) return fail(fmt::format("CDP {} 响应超时", method));
  return std::move(*value);
}

namespace {

std::optional<CdpConnection> open_connection(const PreviewState& state, const ConsoleCallback& on_console) {
  auto version = http_get(state.cdp_port, "/json/version");
  if (!version) return std::nullopt;
  auto ws_url = version->find("webSocketDebuggerUrl");
  if (!version->is_object() || ws_url == version->end() || !ws_url->is_string()) return std::nullopt;
  // The browser's own debugging address: plain ws:// only.
  auto url = platform::parse_ws_url(ws_url->get<std::string>());
  if (!url || url->secure) return std::nullopt;
  auto ws = platform::WsClient::connect(*url, {});
  if (!ws) return std::nullopt;
  auto [tx, rx] = core::make_channel<CdpCommand>(0);
  std::thread(cdp_session, std::move(*ws), std::move(rx), on_console).detach();
  return CdpConnection{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(1)};
}

Result<std::string> attach(const PreviewState& state, const CdpConnection& conn, const std::string& needle) {
  json::Json list = KOVRA_TRY(http_get(state.cdp_port, "/json/list"));
  if (!list.is_array()) return fail("CDP /json/list 非数组");
  const json::Json* page = nullptr;
  for (const auto& t : list) {
    if (!t.is_object()) continue;
    auto type = t.find("type");
    auto url = t.find("url");
    if (type == t.end() || *type != "page" || url == t.end() || !url->is_string()) continue;
    if (url->get_ref<const std::string&>().find(needle) == std::string::npos) continue;
    page = &t;
    break;
  }
  if (!page) return fail(fmt::format("CDP 找不到预览页面 target（url 含 {}）", needle));
  auto id = page->find("id");
  if (id == page->end() || !id->is_string()) return fail("target 无 id");
  json::Json attached = KOVRA_TRY(
      call(conn, "Target.attachToTarget", {{"targetId", id->get<std::string>()}, {"flatten", true}}, std::nullopt));
  auto sid = attached.is_object() ? attached.find("sessionId") : attached.end();
  if (!attached.is_object() || sid == attached.end() || !sid->is_string())
    return fail("attachToTarget 未返回 sessionId");
  std::string session = sid->get<std::string>();
  KOVRA_TRY(call(conn, "Runtime.enable", json::Json::object(), session));
  return session;
}

}  // namespace

std::optional<CdpHandle> connect(const PreviewState& state, const ConsoleCallback& on_console) {
  // The preview lock is held only to read and store the fields: the calls of
  // the attach wait for the event loop, whose console callback takes that lock.
  std::lock_guard gate(*state.connect_gate);
  std::optional<CdpConnection> conn;
  std::string needle;
  {
    std::lock_guard lock(*state.lock);
    // A connection whose event loop has ended is dropped and built again.
    if (state.shared->cdp && !state.shared->cdp->commands.receiver_alive()) {
      state.shared->cdp.reset();
      state.shared->cdp_session_id.reset();
    }
    if (state.shared->cdp && state.shared->cdp_session_id)
      return CdpHandle{*state.shared->cdp, *state.shared->cdp_session_id};
    conn = state.shared->cdp;
    needle = target_needle(state.shared->url);
  }
  if (!conn) {
    conn = open_connection(state, on_console);
    if (!conn) return std::nullopt;
    std::lock_guard lock(*state.lock);
    state.shared->cdp = conn;
  }
  if (needle.empty()) return std::nullopt;
  auto session = attach(state, *conn, needle);
  if (!session) return std::nullopt;
  std::lock_guard lock(*state.lock);
  // A window built meanwhile dropped this connection: its session is gone too.
  auto& stored = state.shared->cdp;
  if (!stored || stored->next_id != conn->next_id) return std::nullopt;
  state.shared->cdp_session_id = *session;
  return CdpHandle{*conn, *session};
}

}  // namespace kovra::preview::cdp
