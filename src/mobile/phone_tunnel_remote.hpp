// The phone's tunnel and remote-view requests: the tunnel's operations and
// the one window view a connection drives, answered on that connection.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "mobile/client_msg.hpp"
#include "mobile/state.hpp"

namespace kovra::tunnel {
struct TunnelStatus;
}
namespace kovra::remote {
struct RemoteSession;
}

namespace kovra::mobile {

// The `tunnelStatus` of a status, or the `tunnelError` of a failure text.
std::string tunnel_msg(const Result<tunnel::TunnelStatus>& result);
// The reply to `tunnelList`.
std::string tunnel_status_reply(app::App& app);

// A clone of the outbox registered under `link`, if any.
std::optional<OutboxPtr> find_video_link(MobileState& state, const std::string& link);

// The remote-view slot of one connection; releasing it stops the view.
class RemoteSlot {
 public:
  RemoteSlot();
  ~RemoteSlot();
  RemoteSlot(const RemoteSlot&) = delete;
  RemoteSlot& operator=(const RemoteSlot&) = delete;
  void release();
  std::unique_ptr<remote::RemoteSession>& get() { return session_; }

 private:
  std::unique_ptr<remote::RemoteSession> session_;
};

// Handles a tunnel or remote-view request; false for any other kind.
bool serve_tunnel_remote(MobileState& state, const ClientMsg& msg, const OutboxPtr& outbox, RemoteSlot& slot);

}  // namespace kovra::mobile
