#include "remote/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/thread_name.hpp"
#include "platform/x11_display.hpp"
#include "remote/capture.hpp"
#include "remote/pump.hpp"
#include "remote/services.hpp"

namespace kovra::remote {

namespace {

// Never destroyed, as the sessions' threads may outlive the exit.
std::mutex& g_running_mu = *new std::mutex;
std::vector<const RemoteSession*>& g_running = *new std::vector<const RemoteSession*>;  // in start order

void show_tooltip() {
  auto& slot = services().set_tray_tooltip;
  if (!slot) return;
  std::string tip;
  {
    std::lock_guard lock(g_running_mu);
    if (!g_running.empty()) tip = fmt::format("KOVRA · 手机正在远控：{}", g_running.back()->title);
  }
  slot(tip);
}

std::atomic<int> g_threads{0};

// Runs `body` on a detached thread named `name`, counted while it runs.
void spawn_counted(const char* name, std::function<void()> body) {
  ++g_threads;
  try {
    std::thread([name, body = std::move(body)] {
      platform::set_current_thread_name(name);
      body();
      --g_threads;
    }).detach();
  } catch (...) {
    --g_threads;
    throw;
  }
}

}  // namespace

int running_session_threads() {
  return g_threads.load();
}

RemoteServices& services() {
  static RemoteServices& s = *new RemoteServices;
  return s;
}

void session_started(const RemoteSession& session) {
  {
    std::lock_guard lock(g_running_mu);
    g_running.push_back(&session);
  }
  if (auto& notify = services().notify) notify("窗口远控已开始", fmt::format("手机正在查看并操作：{}", session.title));
  show_tooltip();
}

void session_ended(const RemoteSession& session) {
  {
    std::lock_guard lock(g_running_mu);
    auto it = std::find(g_running.begin(), g_running.end(), &session);
    if (it == g_running.end()) return;
    g_running.erase(it);
  }
  show_tooltip();
}

Result<std::vector<WindowEntry>> list_windows() {
  auto display = KOVRA_TRY(platform::x11::Display::open());
  std::vector<WindowEntry> out;
  for (auto& w : display.list_windows()) out.push_back({w.id, std::move(w.title), std::move(w.process), w.minimized});
  std::stable_sort(out.begin(), out.end(), [](const WindowEntry& a, const WindowEntry& b) {
    auto pa = core::lower_unicode(a.process), pb = core::lower_unicode(b.process);
    if (pa != pb) return pa < pb;
    return core::lower_unicode(a.title) < core::lower_unicode(b.title);
  });
  return out;
}

std::string window_json(const std::vector<WindowEntry>& windows) {
  auto arr = nlohmann::json::array();
  for (const auto& w : windows)
    arr.push_back({{"hwnd", w.hwnd}, {"title", w.title}, {"process", w.process}, {"minimized", w.minimized}});
  return arr.dump();
}

std::string error_msg(std::string_view text) {
  return nlohmann::json{{"type", "remoteError"}, {"message", text}}.dump();
}

std::string meta_msg(uint64_t hwnd, std::string_view title, bool videoChannel) {
  return nlohmann::json{
      {"type", "remoteMeta"}, {"hwnd", hwnd}, {"title", title}, {"caps", {{"videoChannel", videoChannel}}}}
      .dump();
}

void set_quality(Guarded<QualityState>& quality, std::string_view text) {
  std::lock_guard lock(quality.mu);
  auto& q = quality.value;
  if (text == "auto") {
    q.automatic = true;
  } else {
    q.use_preset(text == "smooth" ? 0 : text == "sharp" ? 2 : 1);
    q.automatic = false;
  }
  q.lowPeriods = q.highPeriods = 0;
}

void attach_video_link(RemoteSession& session, VideoSink video) {
  {
    std::lock_guard lock(session.videoSink->mu);
    session.videoSink->value = std::move(video);
  }
  session.needKey->store(true);
}

void on_ack(Guarded<AckState>& ack, uint32_t fps, uint64_t seq) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(ack.mu);
  ack.value.seq = seq;
  ack.value.fps = fps;
  ack.value.at = now;
}

void need_key(RemoteSession& session) {
  session.needKey->store(true);
}

Result<std::unique_ptr<RemoteSession>> start_session(uint64_t hwnd, std::string_view quality, TextSink control,
                                                     VideoSink video, bool h264) {
  auto display = KOVRA_TRY(platform::x11::Display::open());
  auto s = std::make_unique<RemoteSession>();
  s->hwnd = hwnd;
  s->title = display.title(hwnd);
  s->quality->value = quality_from_text(quality);
  s->videoSink->value = std::move(video);
  s->h264->store(h264);
  if (!display.exists(hwnd)) return fail("窗口不存在或已关闭");
  CaptureInputs capture{control, s->quality, s->latestFrame, s->stop, s->counters, s->h264, s->needKey, hwnd};
  try {
    spawn_counted("remote-capture",
                  [capture = std::move(capture)]() mutable { remote_capture_session(std::move(capture)); });
  } catch (const std::system_error& e) {
    return fail("捕获线程启动失败: " + system_error_text(e.code().value()));
  }
  PumpInputs pump{std::move(control), s->stop,     s->quality, s->latestFrame,
                  s->videoSink,       s->counters, s->ack,     s->needKey};
  try {
    spawn_counted("remote-pump", [pump = std::move(pump)]() mutable { pump_frames(std::move(pump)); });
  } catch (const std::system_error& e) {
    // Without a pump nothing reaches the phone: end the capture as well.
    s->stop->store(true);
    return fail("推流线程启动失败: " + system_error_text(e.code().value()));
  }
  session_started(*s);
  return s;
}

void stop_session(std::unique_ptr<RemoteSession>& slot) {
  slot.reset();
}

void handle_start(std::unique_ptr<RemoteSession>& slot, uint64_t hwnd, std::string_view quality, bool h264,
                  std::optional<VideoSink> link, const TextSink& control, const VideoSink& own_video) {
  if (slot && slot->hwnd == hwnd) {
    set_quality(*slot->quality, quality);
    slot->h264->store(h264);
    if (link) attach_video_link(*slot, std::move(*link));
    return;
  }
  stop_session(slot);
  const bool videoChannel = link.has_value();
  VideoSink video = link ? std::move(*link) : own_video;
  auto started = start_session(hwnd, quality, control, std::move(video), h264);
  if (!started) {
    (void)control(error_msg(started.error()));
    return;
  }
  slot = std::move(*started);
  (void)control(meta_msg(hwnd, slot->title, videoChannel));
}

}  // namespace kovra::remote
