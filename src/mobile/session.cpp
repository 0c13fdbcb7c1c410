#include "mobile/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "mobile/creds.hpp"
#include "mobile/phone_tunnel_remote.hpp"
#include "mobile/relay.hpp"
#include "mobile/window.hpp"
#include "platform/dirs.hpp"
#include "platform/private_file.hpp"
#include "pty/input.hpp"
#include "pty/phone.hpp"

namespace kovra::mobile {

namespace {

using Clock = std::chrono::steady_clock;
using platform::ws::FrameKind;
using platform::ws::ReadState;

constexpr auto kSilenceLimit = std::chrono::seconds(90);
constexpr auto kPingAfter = std::chrono::seconds(30);
constexpr int kReadWaitMs = 20;
constexpr std::string_view kUnavailable = "此功能暂不可用";
constexpr std::size_t kMaxOutputBacklog = std::size_t{8} << 20;
constexpr auto kWatchQuiet = std::chrono::milliseconds(500);
// Before hello a peer is unknown: a hello or a ping is all it may send.
constexpr std::size_t kUnauthenticatedMessageBytes = 64 * 1024;

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string error_msg(std::string_view message) {
  return dump(Msg{{"message", message}, {"type", "error"}});
}

bool path_under(const std::filesystem::path& child, const std::filesystem::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c)
    if (c == child.end() || *c != *r) return false;
  return true;
}

class LanSocket final : public PhoneSocket {
 public:
  LanSocket(platform::ws::Connection& ws, std::function<void()> said_hello)
      : ws_(ws), said_hello_(std::move(said_hello)) {}
  platform::ws::ReadOutcome read(int wait_ms) override { return ws_.read(wait_ms); }
  Status write_text(std::string_view text) override { return ws_.write_text(text); }
  Status write_binary(std::string_view bytes) override { return ws_.write_binary(bytes); }
  Status write_ping() override { return ws_.write_ping(); }
  bool closed() const override { return ws_.closed(); }
  void set_message_limit(std::size_t bytes) override { ws_.set_message_limit(bytes); }
  void said_hello() override {
    if (said_hello_) said_hello_();
  }

 private:
  platform::ws::Connection& ws_;
  std::function<void()> said_hello_;
};

struct Attached {
  uint64_t subscriber_id = 0;
  core::Receiver<pty::Bytes> output;
};

class Session {
 public:
  Session(MobileState& state, PhoneSocket& ws, std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured)
      : st_(state),
        ws_(ws),
        id_(next_connection_id()),
        outbox_(std::make_shared<Outbox>()),
        generation_(std::move(generation)),
        captured_(captured),
        unbind_seen_(state.unbind_epoch->load()) {}

  bool run() {
    last_inbound_ = Clock::now();
    ws_.set_message_limit(kUnauthenticatedMessageBytes);
    if (generation_->load() != captured_) return finish();
    while (turn()) {
    }
    return finish();
  }

 private:
  bool turn() {
    const auto now = Clock::now();
    const auto silent = now > last_inbound_ ? now - last_inbound_ : Clock::duration::zero();
    if (silent >= kSilenceLimit) {
      std::fputs("移动端链路 90s 无任何 inbound 帧，判定半开断开\n", stderr);
      return false;
    }
    if (silent >= kPingAfter && !ping_sent_) {
      if (!ws_.write_ping()) return false;
      ping_sent_ = true;
    }
    if (ws_.closed()) return false;
    auto read = ws_.read(kReadWaitMs);
    if (read.state == ReadState::Failed) return false;
    if (read.state == ReadState::Frame && !on_frame(read.frame)) return false;
    if (!forward_output()) return false;
    if (!forward_watch()) return false;
    if (!write_outbox()) return false;
    if (generation_->load() != captured_) return false;
    if (st_.unbind_epoch->load() != unbind_seen_) return false;
    return true;
  }

  bool on_frame(platform::ws::Frame& f) {
    switch (f.kind) {
      case FrameKind::Close:
        if (f.close_code == 4000) std::fputs("移动端中继：本机被另一个桌面实例顶号，转入长退避重连\n", stderr);
        displaced_ = f.close_code == 4000;
        return false;
      case FrameKind::Binary:
      case FrameKind::Ping:
      case FrameKind::Pong:
        last_inbound_ = Clock::now();
        ping_sent_ = false;
        return true;
      case FrameKind::Text:
        break;
    }
    last_inbound_ = Clock::now();
    bool go_on = true;
    if (auto msg = client_msg_from_json(f.payload))
      go_on = dispatch(*msg);
    else
      go_on = on_control_text(f.payload);
    ping_sent_ = false;
    return go_on;
  }

  // A text that is no request: the relay's control messages.
  bool on_control_text(std::string_view text) {
    switch (handle_relay_signal(text)) {
      case RelaySignal::RelayError:
        return false;
      case RelaySignal::PeerChange:
        if (!video_link_) reset_phone();
        return true;
      case RelaySignal::Registered:
      case RelaySignal::Other:
        return true;
    }
    return true;
  }

  // The phone behind the link changed: nothing of the previous one survives.
  void reset_phone() {
    {
      std::lock_guard lock(st_.connections_mu);
      st_.connections.erase(id_);
    }
    {
      // Workers still holding the old outbox find it closed: their replies are
      // dropped; a worker between its epoch check and its push holds the lock.
      std::lock_guard lock(*outbox_lock_);
      reply_epoch_->fetch_add(1);
      outbox_->close();
      outbox_ = std::make_shared<Outbox>();
    }
    detach_all();
    drop_watch();
    remote_.release();
    authenticated_ = false;
    ws_.set_message_limit(kUnauthenticatedMessageBytes);
  }

  bool dispatch(const ClientMsg& m) {
    if (m.kind == MsgKind::Hello) return hello(m);
    if (m.kind == MsgKind::Ping) {
      outbox_->push_text(dump(Msg{{"type", "pong"}}));
      return true;
    }
    if (!authenticated_) {
      (void)ws_.write_text(error_msg("未鉴权"));
      return false;
    }
    switch (m.kind) {
      case MsgKind::List:
        outbox_->push(sessions_msg(st_));
        outbox_->push(queues_msg(st_));
        return true;
      case MsgKind::AddProject:
        add_project(m.text("path"));
        return true;
      case MsgKind::Attach:
        attach(m.text("tabId"));
        return true;
      case MsgKind::Detach:
        detach(m.text("tabId"));
        return true;
      case MsgKind::Serialize:
        emit(Msg{{"connId", id_}, {"kind", "serialize"}, {"tabId", m.text("tabId")}});
        return true;
      case MsgKind::Input:
        input(m.text("tabId"), m.text("data"));
        return true;
      case MsgKind::Image:
        image(m.text("tabId"), m.text("data"));
        return true;
      case MsgKind::Resize:
        if (st_.pty) {
          pty::resize_session(*st_.pty->sessions, m.text("tabId"), static_cast<uint16_t>(m.number("cols")),
                              static_cast<uint16_t>(m.number("rows")));
          // The page sizes a tab before it attaches; leaving in between still refits it.
          if (!attached_.contains(m.text("tabId"))) resized_unheld_.insert(m.text("tabId"));
        }
        return true;
      case MsgKind::New:
      case MsgKind::Resume:
        hand_over_launch(m);
        return true;
      case MsgKind::Close:
        emit(Msg{{"kind", "close"}, {"tabId", m.text("tabId")}});
        return true;
      case MsgKind::Answer:
        emit(Msg{{"choice", m.text("choice")},
                 {"kind", "answer"},
                 {"promptId", m.text("promptId")},
                 {"tabId", m.text("tabId")}});
        return true;
      case MsgKind::QueueAdd: {
        auto send_at = m.opt_number("sendAt");
        emit(Msg{{"kind", "queueAdd"},
                 {"sendAt", send_at ? Msg(*send_at) : Msg(nullptr)},
                 {"tabId", m.text("tabId")},
                 {"text", m.text("text")}});
        return true;
      }
      case MsgKind::QueueRemove:
        emit(Msg{{"index", m.number("index")}, {"kind", "queueRemove"}, {"tabId", m.text("tabId")}});
        return true;
      case MsgKind::QueueClear:
        emit(Msg{{"kind", "queueClear"}, {"tabId", m.text("tabId")}});
        return true;
      case MsgKind::QueueSendNow:
        emit(Msg{{"kind", "queueSendNow"}, {"tabId", m.text("tabId")}});
        return true;
      case MsgKind::FsUnwatch:
        drop_watch();
        return true;
      case MsgKind::FsWatch:
        // Even a refused watch ends the previous one.
        drop_watch();
        break;
      default:
        break;
    }
    if (serve_tunnel_remote(st_, m, outbox_, remote_)) return true;
    if (auto op = gated_op(m.kind); !op.empty() && !fs_enabled()) {
      outbox_->push_text(fs_disabled_reply(op));
      return true;
    }
    return serve_or_answer(m);
  }

  bool hello(const ClientMsg& m) {
    const std::string expected = mobile_creds_create(st_.data_dir());
    if (!constant_time_equal(m.text("token"), expected)) {
      // A guess costs time: a wrong token answers only after a pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      (void)ws_.write_text(error_msg("鉴权失败"));
      return false;
    }
    const auto kind = m.opt_text("kind");
    if (kind && *kind == "video") {
      if (auto link = m.opt_text("link")) {
        std::lock_guard lock(st_.video_mu);
        st_.video_links[*link] = outbox_;
        video_link_ = *link;
      }
      outbox_->push_text(dump(Msg{{"type", "ok"}, {"what", "hello"}}));
      authenticate();
      return true;
    }
    // The snapshot goes out before any publication that it does not hold: one
    // stored while it was made makes it again, and one stored after the phone
    // joined reaches it behind the snapshot.
    for (;;) {
      const uint64_t seen = st_.publications.load();
      WsMessage sessions = sessions_msg(st_), queues = queues_msg(st_);
      std::lock_guard lock(st_.connections_mu);
      if (st_.publications.load() != seen) continue;
      st_.connections[id_] = outbox_;
      outbox_->push_text(dump(Msg{{"type", "ok"}, {"what", "hello"}}));
      outbox_->push(std::move(sessions));
      outbox_->push(std::move(queues));
      break;
    }
    authenticate();
    return true;
  }

  void authenticate() {
    authenticated_ = true;
    ws_.set_message_limit(platform::ws::kMaxMessageBytes);
    ws_.said_hello();
  }

  void emit(const Msg& payload) {
    if (st_.services.emit_inbound) st_.services.emit_inbound(payload);
  }

  // `new` and `resume`: extra arguments are never taken from a phone, and
  // skipping permissions needs the desktop's own switch.
  void hand_over_launch(const ClientMsg& m) {
    const bool is_new = m.kind == MsgKind::New;
    if (is_new && !m.text("extraArgs").empty()) return;
    // Only into a project of the desktop's list: not a folder the phone names
    // on its own, nor one removed since the phone's list was sent.
    const std::string project = m.text("projectPath");
    const auto projects = st_.projects ? st_.projects() : std::vector<ProjectRef>{};
    if (std::none_of(projects.begin(), projects.end(), [&](const ProjectRef& p) { return p.path == project; })) return;
    const bool skip = m.text("mode") == "skip-permissions" ||
                      (m.text("mode").empty() && m.text("permissionMode") == "skip-permissions");
    if (skip && !(st_.settings && st_.settings().skip_permissions_allowed)) return;
    if (is_new)
      emit(Msg{{"effort", m.text("effort")},
               {"extraArgs", ""},
               {"kind", "new"},
               {"mode", m.text("mode")},
               {"model", m.text("model")},
               {"permissionMode", m.text("permissionMode")},
               {"projectPath", m.text("projectPath")}});
    else
      emit(Msg{{"kind", "resume"},
               {"mode", m.text("mode")},
               {"permissionMode", m.text("permissionMode")},
               {"projectPath", m.text("projectPath")},
               {"sessionId", m.text("sessionId")}});
  }

  void add_project(const std::string& path) {
    std::error_code ec;
    const auto home = platform::home_dir();
    const auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
    if (!home || ec || !path_under(canonical, std::filesystem::weakly_canonical(*home, ec)) ||
        canonical == std::filesystem::weakly_canonical(*home, ec)) {
      outbox_->push_text(error_msg("只能添加用户主目录下的文件夹"));
      return;
    }
    if (!st_.services.confirm_add_project || !st_.services.confirm_add_project(canonical.string())) {
      outbox_->push_text(error_msg("电脑端未同意添加该项目"));
      return;
    }
    if (!st_.add_project) {
      outbox_->push_text(error_msg(kUnavailable));
      return;
    }
    auto added = st_.add_project(canonical.string());
    if (!added) {
      outbox_->push_text(error_msg(added.error()));
      return;
    }
    outbox_->push_text(
        dump(Msg{{"added", added->added}, {"name", added->name}, {"path", added->path}, {"type", "projectAdded"}}));
    if (!added->added) return;
    republish_sessions(st_);
    emit(Msg{{"kind", "projectAdded"}, {"path", added->path}});
  }

  // --- terminal channel ------------------------------------------------------

  void attach(const std::string& tab) {
    if (!st_.pty) return;
    auto& tables = *st_.pty;
    auto it = attached_.find(tab);
    if (it == attached_.end()) pty::mark_phone_attached(*tables.phone_attach_counts, tab);
    // The tail and the subscription under the reader's lock: nothing lost, nothing twice.
    auto a = pty::snapshot_and_subscribe(tables, tab);
    if (!a.snapshot.empty())
      (void)ws_.write_text(data_msg(tab, std::string_view(a.snapshot.data(), a.snapshot.size())));
    if (it != attached_.end()) pty::unsubscribe_output(*tables.output_subscribers, tab, it->second.subscriber_id);
    attached_[tab] = Attached{a.subscriber_id, std::move(a.output)};
    resized_unheld_.erase(tab);
    emit(Msg{{"connId", id_}, {"kind", "serialize"}, {"tabId", tab}});
  }

  void detach(const std::string& tab) {
    if (resized_unheld_.erase(tab) && st_.app && st_.pty)
      pty::refit_unless_held(*st_.app, *st_.pty->phone_attach_counts, tab);
    auto it = attached_.find(tab);
    if (it == attached_.end() || !st_.pty) return;
    pty::unsubscribe_output(*st_.pty->output_subscribers, tab, it->second.subscriber_id);
    attached_.erase(it);
    release_hold(tab);
  }

  void detach_all() {
    // A copy: the detach erases the entry whose key it is handed.
    while (!attached_.empty()) detach(std::string(attached_.begin()->first));
    while (!resized_unheld_.empty()) detach(std::string(*resized_unheld_.begin()));
  }

  void release_hold(const std::string& tab) {
    if (st_.app && st_.pty) pty::mark_phone_detached(*st_.app, *st_.pty->phone_attach_counts, tab);
  }

  static std::string data_msg(const std::string& tab, std::string_view bytes) {
    return dump(Msg{{"data", base64::encode(bytes)}, {"tabId", tab}, {"type", "data"}});
  }

  bool forward_output() {
    std::vector<std::string> gone;
    std::vector<std::string> behind;
    for (auto& [tab, a] : attached_) {
      if (a.output.take_overflow()) {
        behind.push_back(tab);
        continue;
      }
      std::vector<pty::Bytes> pieces;
      std::size_t bytes = 0;
      while (bytes <= kMaxOutputBacklog) {
        auto piece = a.output.try_recv();
        if (!piece) break;
        bytes += piece->size();
        pieces.push_back(std::move(*piece));
      }
      if (bytes > kMaxOutputBacklog) {
        behind.push_back(tab);
        continue;
      }
      for (const auto& piece : pieces)
        if (!ws_.write_text(data_msg(tab, std::string_view(piece.data(), piece.size())))) return false;
      if (a.output.drained_and_closed()) gone.push_back(tab);
    }
    // A phone this far behind gets the tail and a fresh subscription in place
    // of the backlog.
    for (const auto& tab : behind) attach(tab);
    // The terminal dropped the ended session's holds itself; releasing here
    // could take the hold of a phone attached to the tab's next session.
    for (const auto& tab : gone) attached_.erase(tab);
    return true;
  }

  void input(const std::string& tab, const std::string& data) {
    auto bytes = base64::decode(data);
    if (!bytes || !st_.pty) return;
    if (*bytes == "\x03" && st_.services.cancel_continuation && st_.services.cancel_continuation(tab) &&
        st_.services.emit_engineering_state)
      st_.services.emit_engineering_state(tab);
    pty::send_phone_text(*st_.pty->sessions, tab, *bytes);
  }

  void image(const std::string& tab, const std::string& data) {
    auto bytes = base64::decode(data);
    if (!bytes) return;
    auto saved = save_image_upload(*bytes);
    if (!saved) {
      outbox_->push_text(error_msg("图片保存失败: " + saved.error()));
      return;
    }
    if (st_.pty) pty::send_phone_text(*st_.pty->sessions, tab, "\"" + *saved + "\" ");
    outbox_->push_text(dump(Msg{{"path", *saved}, {"tabId", tab}, {"type", "imageOk"}}));
  }

  // Into the private temporary folder, under a name no other upload has.
  Result<std::string> save_image_upload(const std::string& bytes) {
    if (!st_.upload_dir) return fail(std::string(kUnavailable));
    const std::filesystem::path dir = KOVRA_TRY(st_.upload_dir());
    const std::string ext(image_extension(bytes));
    const uint64_t ms = core::now_ms();
    for (int n = 0; n < 1000; ++n) {
      auto name = n == 0 ? fmt::format("mobile-{}.{}", ms, ext) : fmt::format("mobile-{}-{}.{}", ms, n, ext);
      auto path = dir / name;
      std::error_code ec;
      if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) continue;
      KOVRA_TRY(platform::write_new_private_file(path, bytes));
      return path.string();
    }
    return fail("无法选定文件名");
  }

  // --- directory watch -----------------------------------------------------------

  void drop_watch() {
    watch_.reset();
    watch_seen_ = 0;
    watch_pending_ = false;
  }

  // One fsChanged for the watched folder once its events have calmed down.
  bool forward_watch() {
    if (!watch_) return true;
    const uint64_t events = watch_->events->load();
    if (events != watch_seen_) {
      watch_seen_ = events;
      watch_pending_ = true;
      watch_last_ = Clock::now();
    }
    if (!watch_pending_ || Clock::now() - watch_last_ < kWatchQuiet) return true;
    watch_pending_ = false;
    return static_cast<bool>(ws_.write_text(dump(Msg{{"path", watch_->path}, {"type", "fsChanged"}})));
  }

  // --- outbox ---------------------------------------------------------------------

  bool write_outbox() {
    auto [items, overflowed] = outbox_->take_all();
    if (overflowed) return resync();
    std::size_t last_binary = items.size();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].binary) last_binary = i;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& m = items[i];
      if (m.binary && i != last_binary) continue;
      if (!(m.binary ? ws_.write_binary(m.payload) : ws_.write_text(m.payload))) return false;
    }
    return true;
  }

  // The outbox overflowed: the phone gets the current state in place of what was dropped.
  bool resync() {
    if (!authenticated_) return true;
    if (!ws_.write_text(sessions_msg(st_).payload) || !ws_.write_text(queues_msg(st_).payload)) return false;
    std::vector<std::string> tabs;
    for (const auto& [tab, a] : attached_) tabs.push_back(tab);
    for (const auto& tab : tabs) attach(tab);
    return true;
  }

  // --- services ------------------------------------------------------------------

  static std::string_view gated_op(MsgKind k) {
    switch (k) {
      case MsgKind::FsCreate:
        return "create";
      case MsgKind::FsRename:
        return "rename";
      case MsgKind::FsDelete:
        return "delete";
      case MsgKind::FsCopy:
        return "copy";
      case MsgKind::FsMove:
        return "move";
      case MsgKind::FsZip:
        return "zip";
      case MsgKind::FsUnzip:
        return "unzip";
      case MsgKind::FsReadText:
        return "readText";
      case MsgKind::FsWriteText:
        return "write";
      case MsgKind::FsWatch:
        return "watch";
      default:
        return {};
    }
  }

  bool fs_enabled() const { return st_.settings && st_.settings().fs_enabled; }

  bool serve_or_answer(const ClientMsg& m) {
    if (st_.services.serve) {
      ServiceRequest req{m, outbox_, id_, reply_epoch_, reply_epoch_->load(), outbox_lock_, &watch_};
      if (st_.services.serve(req)) return true;
    }
    if (auto reply = unavailable_reply(m)) outbox_->push_text(*reply);
    return true;
  }

  // The kind's own failure message while its service is not part of this build.
  static std::optional<std::string> unavailable_reply(const ClientMsg& m) {
    const std::string msg(kUnavailable);
    if (auto op = gated_op(m.kind); !op.empty()) return dump(Msg{{"message", msg}, {"op", op}, {"type", "fsError"}});
    switch (m.kind) {
      case MsgKind::ListSessions:
        return dump(Msg{{"projectPath", m.text("projectPath")}, {"sessions", Msg::array()}, {"type", "sessionList"}});
      case MsgKind::ListModels:
        return dump(Msg{{"error", msg}, {"mode", "official"}, {"models", Msg::array()}, {"type", "models"}});
      case MsgKind::ListDir:
        return dump(Msg{{"message", msg}, {"path", m.text("path")}, {"type", "dirError"}});
      case MsgKind::ListRoots:
        return dump(Msg{{"entries", Msg::array()}, {"type", "roots"}});
      case MsgKind::SearchFiles:
        return dump(Msg{{"entries", Msg::array()},
                        {"error", msg},
                        {"query", m.text("query")},
                        {"root", m.text("root")},
                        {"type", "searchResults"}});
      case MsgKind::History:
        return dump(Msg{{"messages", Msg::array()}, {"reqId", m.text("reqId")}, {"type", "history"}});
      case MsgKind::OptimizePrompt:
        return dump(Msg{{"error", msg}, {"reqId", m.text("reqId")}, {"type", "optimizeResult"}});
      case MsgKind::ReadFile:
        return dump(Msg{{"message", msg}, {"path", m.text("path")}, {"type", "fileError"}});
      case MsgKind::FsDownload:
        return dump(Msg{{"message", msg}, {"path", m.text("path")}, {"reqId", m.text("reqId")}, {"type", "dlError"}});
      case MsgKind::GitDiff:
        return dump(
            Msg{{"projectPath", ""},
                {"reqId", m.text("reqId")},
                {"result", Msg{{"error", msg}, {"files", Msg::array()}, {"isGitRepo", false}, {"noHead", false}}},
                {"tabId", m.text("tabId")},
                {"type", "gitDiff"}});
      default:
        return std::nullopt;  // quota
    }
  }

  bool finish() {
    {
      std::lock_guard lock(st_.connections_mu);
      st_.connections.erase(id_);
    }
    if (video_link_) {
      // A later hello with the same link id has its own entry, which stays.
      std::lock_guard lock(st_.video_mu);
      if (auto it = st_.video_links.find(*video_link_); it != st_.video_links.end() && it->second == outbox_)
        st_.video_links.erase(it);
    }
    detach_all();
    drop_watch();
    remote_.release();
    outbox_->close();
    return displaced_;
  }

  MobileState& st_;
  PhoneSocket& ws_;
  const uint64_t id_;
  OutboxPtr outbox_;
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  const uint64_t captured_;
  const uint64_t unbind_seen_;
  std::shared_ptr<std::atomic<uint64_t>> reply_epoch_ = std::make_shared<std::atomic<uint64_t>>(0);
  // Held by the reset and by every reply that compares the epoch before it queues.
  std::shared_ptr<std::mutex> outbox_lock_ = std::make_shared<std::mutex>();
  bool authenticated_ = false;
  bool ping_sent_ = false;
  bool displaced_ = false;
  Clock::time_point last_inbound_;
  std::optional<std::string> video_link_;
  std::map<std::string, Attached> attached_;
  // Tabs this phone resized without being attached to them.
  std::set<std::string> resized_unheld_;
  std::optional<DirWatch> watch_;
  uint64_t watch_seen_ = 0;
  bool watch_pending_ = false;
  Clock::time_point watch_last_;
  RemoteSlot remote_;
};

}  // namespace

std::string fs_disabled_reply(std::string_view op) {
  return dump(
      Msg{{"message", "移动端文件管理未开启，请在电脑端「设置 → 移动端」中打开"}, {"op", op}, {"type", "fsError"}});
}

std::string_view image_extension(std::string_view b) {
  if (b.size() < 2) return "png";
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
  if (b.starts_with("GIF8")) return "gif";
  if (b.starts_with("RIFF")) return "webp";
  if (b.starts_with("BM")) return "bmp";
  return "png";
}

bool mobile_session_loop(MobileState& state, PhoneSocket& ws, std::shared_ptr<std::atomic<uint64_t>> generation,
                         uint64_t captured) {
  Session session(state, ws, std::move(generation), captured);
  return session.run();
}

bool mobile_session_loop(MobileState& state, platform::ws::Connection& ws,
                         std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured,
                         std::function<void()> said_hello) {
  LanSocket socket(ws, std::move(said_hello));
  return mobile_session_loop(state, socket, std::move(generation), captured);
}

}  // namespace kovra::mobile
