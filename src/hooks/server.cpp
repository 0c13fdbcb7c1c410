#include "hooks/server.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/text.hpp"
#include "hooks/hook_events.hpp"
#include "hooks/services.hpp"
#include "hooks/status_lines.hpp"
#include "platform/thread_name.hpp"

namespace kovra::hooks {

namespace http = platform::loopback_http;

std::string_view route_path(std::string_view url) {
  return url.substr(0, url.find('?'));
}

std::string_view query_param(std::string_view url, std::string_view key) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

uint64_t parse_gen(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

Route route_of(std::string_view, std::string_view url) {
  const std::string_view path = route_path(url);
  if (path == "/kovra-statusline") return Route::StatusLine;
  if (path == "/kovra-hook") return Route::Hook;
  if (path == "/kovra-mcp-pool") return Route::McpPool;
  if (path == "/kovra-delivery") return Route::Delivery;
  if (path == "/kovra-design") return Route::Design;
  if (path == "/kovra-design-off") return Route::DesignOff;
  return Route::NotFound;
}

namespace {

constexpr std::string_view kDeliveryPostOnly = "只接受 POST 请求";
constexpr std::string_view kDeliveryForeignHost = "请求的 Host 不是本机状态服务器地址，已拒绝";

// Body bounds by what the head proved. A peer without a token gets what the
// route can use from a stranger; a design pick is a few kilobytes.
constexpr std::size_t kUnprovenBodyBytes = 64 * 1024;
constexpr std::size_t kDesignBodyBytes = 256 * 1024 + 1;
constexpr std::size_t kDeliveryBodyBytes = 65536 + 1;  // one byte past the bridge's limit

http::Response json_refusal(int status, std::string_view message) {
  return {status, {{"Content-Type", "application/json"}}, json::dump_compact(json::Json{{"error", message}})};
}

// A hook or status line that names a live session, or a hook that names its
// tab's registered token (the engineering gate answers those).
bool session_proved(StatusServices& services, Route route, const http::Request& head) {
  const std::string token(head.header(kHookTokenHeader).value_or(""));
  if (token.empty()) return false;
  const std::string tab(query_param(head.target, "tab"));
  const uint64_t gen = parse_gen(query_param(head.target, "gen"));
  if (route == Route::Hook && services.tab_token_matches && services.tab_token_matches(tab, token)) return true;
  if (!services.sessions) return false;
  const std::optional<std::string> tab_id =
      route == Route::StatusLine ? services.sessions->tab_of_sanitised(tab, gen) : std::optional(tab);
  return tab_id && services.sessions->lock_if_current(*tab_id, gen, token).has_value();
}

// Only an authenticated request takes a slot, before its body is read; the
// slot goes with the exchange.
http::Admission admit_delivery(StatusServices& services, const http::Request& head) {
  http::Admission a;
  if (!services.delivery_bridge || !services.tab_token_matches) {
    a.refusal = http::Response{404, {}, {}};
    return a;
  }
  if (head.method != "POST") {
    a.refusal = json_refusal(405, kDeliveryPostOnly);
    a.refusal->headers.emplace_back("Allow", "POST");
    return a;
  }
  const std::string tab(query_param(head.target, "tab"));
  const std::string token(head.header(kHookTokenHeader).value_or(""));
  if (!services.tab_token_matches(tab, token)) {
    a.refusal = json_refusal(401, "该终端未登记或令牌无效");
    return a;
  }
  {
    std::lock_guard lock(services.delivery_slots_mu);
    const auto mine = services.delivery_slots_by_token.find(token);
    if (services.delivery_bridge_in_flight.load() >= kDeliveryBridgeSlots ||
        (mine != services.delivery_slots_by_token.end() && mine->second >= kDeliverySlotsPerSession)) {
      a.refusal = json_refusal(429, "请求过多，请稍后重试");
      return a;
    }
    ++services.delivery_slots_by_token[token];
    services.delivery_bridge_in_flight.fetch_add(1);
  }
  struct Slot {
    StatusServices& services;
    std::string token;
    ~Slot() {
      std::lock_guard lock(services.delivery_slots_mu);
      if (auto mine = services.delivery_slots_by_token.find(token); mine != services.delivery_slots_by_token.end() &&
                                                                    --mine->second == 0)
        services.delivery_slots_by_token.erase(mine);
      services.delivery_bridge_in_flight.fetch_sub(1);
    }
  };
  a.hold = std::make_shared<Slot>(services, token);
  a.trusted = true;
  a.body_bytes = kDeliveryBodyBytes;
  return a;
}

// Runs on the server's I/O thread once a head has arrived.
http::Admission admit_head(app::App& app, const http::Request& head, std::size_t proven_body_bytes) {
  http::Admission a;
  a.body_bytes = kUnprovenBodyBytes;
  auto* services = app.try_state<StatusServices>();
  if (!services) return a;
  const Route route = route_of(head.method, head.target);
  switch (route) {
    case Route::Hook:
    case Route::StatusLine:
      if (session_proved(*services, route, head)) {
        a.trusted = true;
        a.key = "session:" + std::string(head.header(kHookTokenHeader).value_or(""));
        a.body_bytes = proven_body_bytes;
      }
      return a;
    case Route::Delivery:
      return admit_delivery(*services, head);
    case Route::McpPool:
      if (!services->mcp_pool) return a;  // the loop answers 404
      if (!services->mcp_pool_token_matches ||
          !services->mcp_pool_token_matches(std::string(head.header("X-KOVRA-Mcp-Token").value_or("")))) {
        a.refusal = http::Response{403, {{"Content-Type", "text/plain; charset=UTF-8"}}, "forbidden"};
        return a;
      }
      a.trusted = true;
      a.key = "pool";
      a.body_bytes = kPoolBodyBytes + 1;  // one byte past: the pool answers what is too long
      return a;
    case Route::Design:
    case Route::DesignOff:
      if (!services->design || !services->design_head) {
        a.refusal = http::Response{404, {}, {}};
        return a;
      }
      if ((a.refusal = services->design_head(head))) return a;
      // The picker proved its token; a switch-off has no body to read.
      a.trusted = true;
      a.key = "design";
      a.body_bytes = route == Route::Design ? kDesignBodyBytes : 0;
      return a;
    case Route::NotFound:
      return a;
  }
  return a;
}

void start_delivery(StatusServices& services, http::Exchange& ex) {
  http::Request& req = ex.request;
  std::string tab(query_param(req.target, "tab"));
  const uint64_t gen = parse_gen(query_param(req.target, "gen"));
  std::string token(req.header(kHookTokenHeader).value_or(""));
  // Shared so that a thread that cannot start leaves the exchange here.
  auto shared = std::make_shared<http::Exchange>(std::move(ex));
  auto work = [&services, shared, tab = std::move(tab), token = std::move(token), gen] {
    platform::set_current_thread_name("kovra-delivery-http");
    try {
      services.delivery_bridge(*shared, tab, token, gen);
    } catch (...) {
      // The unanswered exchange closes its connection.
    }
    shared->hold.reset();
  };
  if (!services.delivery_requests.start(std::move(work))) shared->responder.send({500, {}, {}});
}

void dispatch(app::App& app, http::Exchange& ex, FirstSeen& first_seen) {
  http::Request& req = ex.request;
  const Route route = route_of(req.method, req.target);
  if (route == Route::NotFound) {
    ex.responder.send({404, {}, {}});
    return;
  }
  if (route == Route::Delivery) {
    // Only a request admitted with its slot comes this far.
    auto* services = app.try_state<StatusServices>();
    if (!services || !services->delivery_bridge || !ex.hold) {
      ex.responder.send({404, {}, {}});
      return;
    }
    start_delivery(*services, ex);
    return;
  }
  if (route == Route::McpPool) {
    // Each pool request on a thread of its own, answered by the pool.
    auto* services = app.try_state<StatusServices>();
    if (!services || !services->mcp_pool) {
      ex.responder.send({404, {}, {}});
      return;
    }
    std::string token(req.header("X-KOVRA-Mcp-Token").value_or(""));
    auto answer = [handler = services->mcp_pool, ex = std::move(ex), token = std::move(token)]() mutable {
      handler(ex, token);
    };
    // While quitting no thread starts: the dropped exchange closes its connection.
    (void)services->mcp_pool_requests.start(std::move(answer));
    return;
  }
  if (route == Route::Design || route == Route::DesignOff) {
    // Only a request whose head proved the picker's token comes this far.
    // A slow pick must not hold up the hook relays behind it.
    auto* services = app.try_state<StatusServices>();
    if (!services || !services->design || !ex.trusted) {
      ex.responder.send({404, {}, {}});
      return;
    }
    auto answer = [handler = services->design, ex = std::move(ex), off = route == Route::DesignOff]() mutable {
      handler(ex, off);
    };
    (void)services->design_requests.start(std::move(answer));
    return;
  }
  if (!ex.trusted) {
    // Nothing of a session can change for a head that proved none.
    if (route == Route::Hook) return handle_stranger_hook(req, ex.responder);
    return ex.responder.send({200, {}, {}});
  }
  if (!core::is_valid_utf8(req.body)) req.body.clear();
  const std::string tab(query_param(req.target, "tab"));
  const uint64_t gen = parse_gen(query_param(req.target, "gen"));
  if (route == Route::Hook) {
    handle_hook(app, req, ex.responder, tab, gen);
  } else {
    handle_status_line(app, req, ex.responder, tab, gen, first_seen);
  }
}

}  // namespace

void hook_server_loop(app::App& app, http::Server& server) {
  FirstSeen first_seen;
  for (;;) {
    Result<http::Exchange> ex = server.receive();
    if (!ex) return;
    try {
      dispatch(app, *ex, first_seen);
    } catch (...) {
      // One request that breaks a handler costs its own answer only.
    }
  }
}

Result<std::unique_ptr<StatusServer>> StatusServer::start(app::App& app, uint16_t port) {
  std::unique_ptr<StatusServer> s(new StatusServer());
  http::Limits limits;
  // The bridge's refusals all carry their text, this one too.
  limits.host_refusal = [](std::string_view target) -> http::Response {
    if (route_path(target) == "/kovra-delivery") return json_refusal(403, kDeliveryForeignHost);
    return {403, {}, {}};
  };
  limits.admit = [&app, proven = limits.body_bytes](const http::Request& head) {
    try {
      return admit_head(app, head, proven);
    } catch (...) {
      http::Admission failed;
      failed.refusal = http::Response{500, {}, {}};
      return failed;
    }
  };
  s->server_ = KOVRA_TRY(http::Server::bind(port, std::move(limits)));
  s->loop_ = std::thread([&app, server = s->server_.get()] { hook_server_loop(app, *server); });
  return s;
}

StatusServer::~StatusServer() {
  stop();
}

void StatusServer::stop() {
  if (server_) server_->stop();
  if (loop_.joinable()) loop_.join();
}

std::unique_ptr<StatusServer> start_status_server(app::App& app, uint16_t port) {
  auto server = StatusServer::start(app, port);
  if (!server) {
    std::fputs(fmt::format("本地状态服务器启动失败（端口 {}）: {}\n", port, server.error()).c_str(), stderr);
    std::fflush(stderr);
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace kovra::hooks
