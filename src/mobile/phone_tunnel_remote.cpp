#include "mobile/phone_tunnel_remote.hpp"

#include <utility>

#include "remote/input.hpp"
#include "remote/session_record.hpp"
#include "remote/sessions.hpp"
#include "tunnel/mappings.hpp"

namespace kovra::mobile {

namespace {

constexpr std::string_view kUnavailable = "此功能暂不可用";

std::string tunnel_error(std::string_view text) {
  return dump(Msg{{"message", text}, {"type", "tunnelError"}});
}

std::string tunnel_request(app::App* app, const ClientMsg& m) {
  auto t = app ? tunnel::tunnel_of(*app) : std::nullopt;
  if (!t) return tunnel_error(kUnavailable);
  // The phone's own changes: what it adds waits for the desktop to enable it.
  constexpr auto phone = tunnel::Caller::Phone;
  const auto port = [&] { return static_cast<uint16_t>(m.number("localPort")); };
  switch (m.kind) {
    case MsgKind::TunnelList:
      return tunnel_msg(tunnel::status_snapshot(*t));
    case MsgKind::TunnelAdd:
      return tunnel_msg(tunnel::add_mapping(*t, m.text("subdomain"), port(), phone));
    case MsgKind::TunnelUpdate:
      return tunnel_msg(tunnel::update_mapping(*t, m.text("id"), m.text("subdomain"), port(), phone));
    case MsgKind::TunnelRemove:
      return tunnel_msg(tunnel::remove_mapping(*t, m.text("id")));
    case MsgKind::TunnelToggle:
      return tunnel_msg(tunnel::toggle_mapping(*t, m.text("id"), m.flag("enabled"), phone));
    default:  // TunnelSetMaster
      return tunnel_msg(tunnel::set_master(*t, m.flag("enabled")));
  }
}

remote::TextSink text_sink(const OutboxPtr& outbox) {
  return [outbox](std::string text) { return outbox->push_text(std::move(text)); };
}
remote::VideoSink binary_sink(const OutboxPtr& outbox) {
  return [outbox](std::string frame) { return outbox->push(WsMessage{true, std::move(frame)}); };
}

void remote_request(MobileState& state, const ClientMsg& m, const OutboxPtr& outbox,
                    std::unique_ptr<remote::RemoteSession>& view) {
  if (m.kind == MsgKind::RemoteList) {
    auto windows = remote::list_windows();
    if (!windows) {
      outbox->push_text(remote::error_msg(windows.error()));
      return;
    }
    outbox->push_text(dump(Msg{{"type", "remoteWindows"}, {"windows", Msg::parse(remote::window_json(*windows))}}));
    return;
  }
  if (m.kind == MsgKind::RemoteStart) {
    std::optional<remote::VideoSink> link;
    if (auto id = m.opt_text("link"))
      if (auto found = find_video_link(state, *id)) link = binary_sink(*found);
    remote::handle_start(view, m.number("hwnd"), m.text("quality"), m.flag("h264"), std::move(link), text_sink(outbox),
                         binary_sink(outbox));
    return;
  }
  if (!view) return;  // the rest act on a running view only
  switch (m.kind) {
    case MsgKind::RemoteStop:
      remote::stop_session(view);
      return;
    case MsgKind::RemoteNeedKey:
      remote::need_key(*view);
      return;
    case MsgKind::RemoteInput: {
      remote::PointerInput in;
      in.kind = m.text("kind");
      in.x = m.real("x");
      in.y = m.real("y");
      in.fw = static_cast<uint32_t>(m.number("fw"));
      in.fh = static_cast<uint32_t>(m.number("fh"));
      in.dy = m.real("dy");
      in.mods = static_cast<uint8_t>(m.number("mods"));
      in.pts = m.points("pts");
      remote::inject_pointer(*view, in);
      return;
    }
    case MsgKind::RemoteKey: {
      auto done = remote::inject_key(view->hwnd, m.text("kind"), m.text("key"), m.text("text"),
                                     static_cast<uint8_t>(m.number("mods")));
      if (!done) outbox->push_text(remote::error_msg(done.error()));
      return;
    }
    case MsgKind::RemoteAck:
      remote::on_ack(*view->ack, static_cast<uint32_t>(m.number("fps")), m.number("seq"));
      return;
    default:
      return;
  }
}

}  // namespace

std::string tunnel_msg(const Result<tunnel::TunnelStatus>& result) {
  if (!result) return tunnel_error(result.error());
  Msg status = from_json(tunnel::status_json(*result));
  status["type"] = "tunnelStatus";
  return dump(status);
}

std::string tunnel_status_reply(app::App& app) {
  auto t = tunnel::tunnel_of(app);
  return t ? tunnel_msg(tunnel::status_snapshot(*t)) : tunnel_error(kUnavailable);
}

std::optional<OutboxPtr> find_video_link(MobileState& state, const std::string& link) {
  std::lock_guard lock(state.video_mu);
  auto it = state.video_links.find(link);
  if (it == state.video_links.end()) return std::nullopt;
  return it->second;
}

RemoteSlot::RemoteSlot() = default;
RemoteSlot::~RemoteSlot() {
  release();
}
void RemoteSlot::release() {
  remote::stop_session(session_);
}

bool serve_tunnel_remote(MobileState& state, const ClientMsg& m, const OutboxPtr& outbox, RemoteSlot& slot) {
  switch (m.kind) {
    case MsgKind::TunnelList:
    case MsgKind::TunnelAdd:
    case MsgKind::TunnelUpdate:
    case MsgKind::TunnelRemove:
    case MsgKind::TunnelToggle:
    case MsgKind::TunnelSetMaster:
      outbox->push_text(tunnel_request(state.app, m));
      return true;
    case MsgKind::RemoteList:
    case MsgKind::RemoteStart:
    case MsgKind::RemoteStop:
    case MsgKind::RemoteNeedKey:
    case MsgKind::RemoteInput:
    case MsgKind::RemoteKey:
    case MsgKind::RemoteAck:
      remote_request(state, m, outbox, slot.get());
      return true;
    default:
      return false;
  }
}

}  // namespace kovra::mobile
