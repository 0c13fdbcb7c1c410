#include "mobile/window.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "mobile/creds.hpp"
#include "platform/tcp.hpp"

namespace kovra::mobile {

namespace {

Msg tab_json(const MobileSessionMeta& t) {
  return Msg{{"model", t.model},
             {"projectPath", t.projectPath},
             {"sessionId", t.sessionId},
             {"status", t.status},
             {"tabId", t.tabId},
             {"title", t.title},
             {"worktreeBranch", t.worktreeBranch},
             {"worktreePath", t.worktreePath}};
}

bool in_block(uint32_t addr, uint32_t base, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (base & mask);
}

}  // namespace

WsMessage sessions_msg(MobileState& state) {
  std::vector<MobileSessionMeta> tabs;
  {
    std::lock_guard lock(state.tabs_mu);
    tabs = state.published_tabs;
  }
  Msg projects = Msg::array();
  if (state.projects)
    for (const auto& p : state.projects()) projects.push_back(Msg{{"name", p.name}, {"path", p.path}});
  const bool fs_enabled = state.settings ? state.settings().fs_enabled : false;
  Msg engineering = state.services.engineering_status ? state.services.engineering_status() : Msg::object();
  Msg list = Msg::array();
  for (const auto& t : tabs) list.push_back(tab_json(t));
  Msg m{{"engineering", std::move(engineering)},
        {"fsEnabled", fs_enabled},
        {"projects", std::move(projects)},
        {"tabs", std::move(list)},
        {"type", "sessions"}};
  return WsMessage{false, dump(m)};
}

WsMessage queues_msg(MobileState& state) {
  std::map<std::string, std::vector<MobileQueueItem>> queues;
  {
    std::lock_guard lock(state.queues_mu);
    queues = state.published_queues;
  }
  Msg all = Msg::object();
  for (const auto& [tab, items] : queues) {
    Msg list = Msg::array();
    for (const auto& item : items) {
      Msg entry{{"text", item.text}};
      if (item.sendAt) entry["sendAt"] = *item.sendAt;
      list.push_back(std::move(entry));
    }
    all[tab] = std::move(list);
  }
  return WsMessage{false, dump(Msg{{"queues", std::move(all)}, {"type", "queues"}})};
}

void publish_sessions(MobileState& state, std::vector<MobileSessionMeta> tabs) {
  {
    std::lock_guard lock(state.tabs_mu);
    state.published_tabs = std::move(tabs);
  }
  state.publications.fetch_add(1);
  broadcast(state, sessions_msg(state));
}

void republish_sessions(MobileState& state) {
  state.publications.fetch_add(1);
  broadcast(state, sessions_msg(state));
}

void publish_queues(MobileState& state, std::map<std::string, std::vector<MobileQueueItem>> queues) {
  {
    std::lock_guard lock(state.queues_mu);
    state.published_queues = std::move(queues);
  }
  state.publications.fetch_add(1);
  broadcast(state, queues_msg(state));
}

void send_snapshot(MobileState& state, uint64_t conn_id, const std::string& tab_id, const std::string& data) {
  std::lock_guard lock(state.connections_mu);
  auto it = state.connections.find(conn_id);
  if (it == state.connections.end()) return;
  (void)it->second->push_text(dump(Msg{{"data", data}, {"tabId", tab_id}, {"type", "snapshot"}}));
}

std::vector<std::string> lan_addresses(const std::vector<std::string>& interface_addresses) {
  std::vector<std::string> out;
  for (const auto& text : interface_addresses) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
    const uint32_t addr = ntohl(a.s_addr);
    if (in_block(addr, 0x7F000000, 8) || in_block(addr, 0xA9FE0000, 16) || in_block(addr, 0xC6120000, 15) ||
        in_block(addr, 0x64400000, 10))
      continue;
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

json::Json status(MobileState& state) {
  const GatewaySettings s = state.settings ? state.settings() : GatewaySettings{};
  std::size_t count = 0;
  {
    std::lock_guard lock(state.connections_mu);
    count = state.connections.size();
  }
  const bool online = state.relay_online->load();
  const std::string dir = state.data_dir();
  std::string token = mobile_creds_create(dir);
  json::Json ips = json::Json::array();
  for (auto& ip : lan_addresses(platform::tcp::interface_ipv4_addresses())) ips.push_back(ip);
  std::string room = ensure_room(dir);
  json::Json out = json::Json::object();
  out["enabled"] = s.enabled;
  out["port"] = s.port;
  out["token"] = std::move(token);
  out["localIps"] = std::move(ips);
  out["connCount"] = count;
  out["relayEnabled"] = s.relay_enabled;
  out["relayUrl"] = s.relay_url;
  out["relayRoom"] = std::move(room);
  out["relayOnline"] = online;
  return out;
}

std::string relay_pairing_url(MobileState& state) {
  const GatewaySettings s = state.settings ? state.settings() : GatewaySettings{};
  std::string url = s.relay_url;
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  url.erase(url.begin(), std::find_if(url.begin(), url.end(), not_space));
  url.erase(std::find_if(url.rbegin(), url.rend(), not_space).base(), url.end());
  if (url.empty()) return "";
  while (!url.empty() && url.back() == '/') url.pop_back();
  const auto replace_all = [&](std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0; i < url.size();) {
      if (url.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += url[i++];
      }
    }
    url = std::move(out);
  };
  replace_all("wss://", "https://");
  replace_all("ws://", "http://");
  const std::string dir = state.data_dir();
  std::string room = ensure_room(dir);
  std::string token = mobile_creds_create(dir);
  return fmt::format("{}/?room={}&token={}", url, room, token);
}

void unbind(MobileState& state) {
  remove_creds(state.data_dir());
  state.unbind_epoch->fetch_add(1);
}

}  // namespace kovra::mobile
