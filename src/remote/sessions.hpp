// Remote view sessions: the window list, starting, retuning and stopping the
// view of one window for a phone connection. The phone gateway's session
// loops call these on the connection's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "remote/session_record.hpp"

namespace kovra::remote {

struct WindowEntry {
  uint64_t hwnd = 0;
  std::string title;
  std::string process;
  bool minimized = false;
};

// The windows that can be viewed, by process name then title (lower-cased).
// Fails with "当前桌面不支持窗口远控（需要 X11）" without an X server.
Result<std::vector<WindowEntry>> list_windows();
std::string window_json(const std::vector<WindowEntry>& windows);

Result<std::unique_ptr<RemoteSession>> start_session(uint64_t hwnd, std::string_view quality, TextSink control,
                                                     VideoSink video, bool h264);
// Ends the session (sets `stop`, lets go of a held button) and empties the slot.
void stop_session(std::unique_ptr<RemoteSession>& slot);

void set_quality(Guarded<QualityState>& quality, std::string_view text);
void attach_video_link(RemoteSession& session, VideoSink video);
void on_ack(Guarded<AckState>& ack, uint32_t fps, uint64_t seq);
void need_key(RemoteSession& session);

// The capture and pump threads still running (they end on their own once
// their session has been released).
int running_session_threads();

std::string error_msg(std::string_view text);
std::string meta_msg(uint64_t hwnd, std::string_view title, bool videoChannel);

// A phone connection's `remoteStart`: retunes the session of the same window
// in place (nothing to answer), or ends the slot's session and starts a new
// one, answering `remoteMeta` or `remoteError` on `control`. `link` is the
// video link's sink when the phone named one that is registered; without it
// the frames go to `own_video`, the binary messages of the control connection.
void handle_start(std::unique_ptr<RemoteSession>& slot, uint64_t hwnd, std::string_view quality, bool h264,
                  std::optional<VideoSink> link, const TextSink& control, const VideoSink& own_video);

}  // namespace kovra::remote
