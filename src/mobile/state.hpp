// The phone gateway's long-lived state: generation counters, the window's
// last publication, the registry of connected phones with their outboxes,
// the video links; the broadcast to every phone; what the gateway asks of
// other subsystems.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mobile/client_msg.hpp"
#include "platform/name_lookup.hpp"
#include "pty/session.hpp"

namespace kovra::mobile {

// Phone messages: members sorted by name at every level, written compactly.
using Msg = nlohmann::json;
struct ServiceRequest;
std::string dump(const Msg& message);
// A message of the program's own JSON (members in their order), sorted.
Msg from_json(const json::Json& value);

struct WsMessage {
  bool binary = false;
  std::string payload;
};

// Outgoing messages of one connection: many producers, one consumer (the
// session). Bounded: past its limit the queue is emptied and marked
// overflowed, and the session resynchronises its phone.
class Outbox {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxMessages = 20'000;

  // False once the session has gone (the message is dropped).
  bool push(WsMessage message);
  bool push_text(std::string text) { return push(WsMessage{false, std::move(text)}); }
  // Everything queued now, and whether messages were dropped since the last take.
  std::pair<std::deque<WsMessage>, bool> take_all();
  // The bytes queued now; none once the session has gone.
  std::optional<std::size_t> queued_bytes();
  // The overflows the session has taken so far.
  uint64_t overflows();
  // For a series that must arrive whole: as push_text, but refused (false)
  // when messages were dropped since `overflows()` gave `mark`, or one is
  // still to be taken, or this one overflows (it empties the queue as push
  // does, and is not queued itself).
  bool push_text_since(std::string text, uint64_t mark);
  void close();
  // Removes queued messages for which `drop` answers true.
  void purge(const std::function<bool(const WsMessage&)>& drop);

 private:
  // Empties the queue when `bytes` more would not fit; true then.
  bool overflow_for(std::size_t bytes);

  std::mutex mu_;
  std::deque<WsMessage> items_;
  std::size_t bytes_ = 0;
  bool overflowed_ = false;
  uint64_t overflows_ = 0;
  bool closed_ = false;
};
using OutboxPtr = std::shared_ptr<Outbox>;

// One tab as the window publishes it.
struct MobileSessionMeta {
  std::string tabId{}, sessionId{}, projectPath{}, title{}, status{}, model{}, worktreePath{}, worktreeBranch{};
  static constexpr std::string_view json_name = "struct MobileSessionMeta";
  static constexpr auto json_fields() {
    using M = MobileSessionMeta;
    return std::tuple{json::required("tabId", &M::tabId),
                      json::required("sessionId", &M::sessionId),
                      json::required("projectPath", &M::projectPath),
                      json::required("title", &M::title),
                      json::required("status", &M::status),
                      json::field("model", &M::model),
                      json::field("worktreePath", &M::worktreePath),
                      json::field("worktreeBranch", &M::worktreeBranch)};
  }
};
struct MobileQueueItem {
  std::string text;
  std::optional<uint64_t> sendAt;
  static constexpr std::string_view json_name = "struct MobileQueueItem";
  static constexpr auto json_fields() {
    return std::tuple{json::required("text", &MobileQueueItem::text), json::field("sendAt", &MobileQueueItem::sendAt)};
  }
};

// What the gateway asks of other subsystems; filled at start-up. An empty
// member answers as its comment says.
struct MobileServices {
  // The per-tab engineering object (empty object when absent).
  std::function<Msg()> engineering_status;
  // Cancels a tab's pending continuation; true when one was cancelled.
  std::function<bool(const std::string& tab)> cancel_continuation;
  std::function<void(const std::string& tab)> emit_engineering_state;
  // Sends `mobile-inbound` to the window.
  std::function<void(const Msg& payload)> emit_inbound;
  // Asks the desktop user to confirm adding a folder from the phone; absent: refused.
  std::function<bool(const std::string& path)> confirm_add_project;
  // The phone services not built into the gateway itself (files, history,
  // models, git diff, tunnel, remote view): the request and the connection's
  // outbox; false when the request kind is not served (answered with its
  // kind's own failure message).
  std::function<bool(const ServiceRequest& request)> serve;
};

struct ProjectRef {
  std::string name, path;
};
struct AddedProject {
  std::string path, name;
  bool added = false;
};

// What the gateway reads of the settings and the projects, copied under the
// configuration lock.
struct GatewaySettings {
  bool enabled = false;
  uint16_t port = 45920;
  std::string bind_address = "0.0.0.0";
  bool fs_enabled = false;
  bool relay_enabled = false;
  std::string relay_url;
  bool skip_permissions_allowed = false;
};

struct MobileState {
  app::App* app = nullptr;
  std::optional<pty::PtyTables> pty;
  // Advanced by unbinding: every connected session ends.
  std::shared_ptr<std::atomic<uint64_t>> unbind_epoch = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> lan_generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> relay_generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> relay_online = std::make_shared<std::atomic<bool>>(false);

  // Advanced after each publication is stored and before it goes out, so a
  // hello can tell that its snapshot missed one.
  std::atomic<uint64_t> publications = 0;
  std::mutex tabs_mu;
  std::vector<MobileSessionMeta> published_tabs;
  std::mutex queues_mu;
  std::map<std::string, std::vector<MobileQueueItem>> published_queues;
  std::mutex connections_mu;
  std::map<uint64_t, OutboxPtr> connections;
  std::mutex video_mu;
  std::map<std::string, OutboxPtr> video_links;

  // The relay's pauses before the next link: after an end, after being displaced.
  std::chrono::milliseconds relay_pause{3000};
  std::chrono::milliseconds relay_displaced_pause{60000};
  // How long after its acceptance a LAN connection may go without a good
  // hello (a page request: until its answer is sent).
  std::chrono::milliseconds hello_limit{10000};
  // The relay host's addresses; empty: the system's resolver.
  platform::HostLookup relay_lookup;

  // Listener, connection and relay threads still running (they use this state).
  std::atomic<int> threads{0};

  MobileServices services;
  // The settings and projects of this moment (the configuration lock is the caller's).
  std::function<GatewaySettings()> settings;
  std::function<std::vector<ProjectRef>()> projects;
  std::function<Result<AddedProject>(const std::string& path)> add_project;
  // The data folder (mobile.json, mobile.html) and the folder of image uploads.
  std::function<std::string()> data_dir;
  std::function<Result<std::string>()> upload_dir;
  // The phone page when the data folder has none.
  std::function<std::string()> embedded_page;
};

// The next connection id (process-wide, from 1).
uint64_t next_connection_id();

// Waits until the listener, connection and relay threads have ended (after
// their generations moved on), at most `limit`; true when none is left.
bool wait_for_threads(MobileState& state, std::chrono::milliseconds limit);

// Queues `message` on every registered control connection.
void broadcast(MobileState& state, const WsMessage& message);

// A session's directory watch: what keeps the watcher running, the count of
// events and errors it has reported, and the folder as the phone named it.
struct DirWatch {
  std::shared_ptr<void> watcher;
  std::shared_ptr<std::atomic<uint64_t>> events = std::make_shared<std::atomic<uint64_t>>(0);
  std::string path;
};

struct ServiceRequest {
  const ClientMsg& msg;
  OutboxPtr outbox;
  uint64_t connection_id = 0;
  // The session's reply epoch and its value when the request arrived.
  std::shared_ptr<std::atomic<uint64_t>> reply_epoch{};
  uint64_t epoch = 0;
  std::shared_ptr<std::mutex> outbox_lock{};
  // The session's watch, set by `fsWatch` on the session's own thread.
  std::optional<DirWatch>* watch = nullptr;
};

}  // namespace kovra::mobile
