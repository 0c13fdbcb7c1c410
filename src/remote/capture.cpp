#include "remote/capture.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/x11_capture.hpp"
#include "remote/encoder.hpp"
#include "remote/popups.hpp"
#include "remote/sessions.hpp"

namespace kovra::remote {

namespace {

using platform::x11::WindowCapture;
using Kind = WindowCapture::Step::Kind;

constexpr auto kWait = std::chrono::milliseconds(100);
constexpr auto kFallbackPause = std::chrono::milliseconds(120);

enum class Outcome { Stopped, Closed, Failed };

struct Engine {
  EncoderState state;
  uint64_t lastJpegHash = 0;
  std::optional<Picture> last;  // the newest picture before popups were pasted
  bool deferred = false;        // the encoder could not take the newest picture yet
  bool popups_shown = false;
  PopupTracker tracker = new_popup_tracker();

  void encode(CaptureInputs& in, Picture picture) {
    EncoderInputs inputs{*in.quality, *in.latestFrame, *in.counters, *in.needKey, *in.h264, in.control};
    deferred = remote_frame_encoder(std::move(picture), inputs, lastJpegHash, state) == EncodeOutcome::Deferred;
  }

  void note_popups(size_t count) {
    if (count > 0 && !popups_shown)
      std::fprintf(stderr, "远控：检测到 %zu 个同进程浮层（菜单/气泡等），合成入画面\n", count);
    popups_shown = count > 0;
  }

  // A new picture of the window, with its popups pasted in.
  void picture(CaptureInputs& in, WindowCapture& capture, Picture picture, const Rect& rect) {
    last = picture;
    const auto& popups = find_popups(tracker, capture, rect);
    auto composed = compose_popups(picture, rect, popups, capture);
    note_popups(popups.size());
    encode(in, composed ? std::move(*composed) : std::move(picture));
  }

  // Nothing new from the window: popups still come and go over it, and a key
  // request, a new link or a picture the encoder had to leave still needs the
  // last picture.
  void idle(CaptureInputs& in, WindowCapture& capture, const Rect& rect) {
    const auto& popups = find_popups(tracker, capture, rect);
    if (!popups.empty()) {
      note_popups(popups.size());
      if (last)
        if (auto composed = compose_popups(*last, rect, popups, capture)) return encode(in, std::move(*composed));
    } else if (popups_shown) {
      std::fprintf(stderr, "远控：浮层消失，发送干净帧擦除\n");
      popups_shown = false;
      if (last) return encode(in, *last);
    }
    if (last && (deferred || in.needKey->load())) encode(in, *last);
  }
};

Outcome run(CaptureInputs& in, WindowCapture& capture, std::chrono::milliseconds pause, std::string& error) {
  Engine engine;
  while (!in.stop->load()) {
    const Rect rect = capture.target_rect();
    auto step = capture.next(kWait);
    switch (step.kind) {
      case Kind::Closed:
        return Outcome::Closed;
      case Kind::Failed:
        error = step.error;
        return Outcome::Failed;
      case Kind::Picture:
        engine.picture(in, capture, std::move(step.picture), rect);
        break;
      case Kind::Idle:
        engine.idle(in, capture, rect);
        break;
    }
    if (pause.count() > 0 && !in.stop->load()) std::this_thread::sleep_for(pause);
  }
  return Outcome::Stopped;
}

}  // namespace

std::string engine_msg(std::string_view engine) {
  return nlohmann::json{{"type", "remoteEngine"}, {"engine", engine}}.dump();
}

void remote_capture_session(CaptureInputs in) {
  std::string error;
  Outcome outcome = Outcome::Failed;
  if (auto composite = WindowCapture::start_composite(in.hwnd)) {
    (void)in.control(engine_msg("wgc"));
    if (!in.stop->load())
      outcome = run(in, *composite, std::chrono::milliseconds(0), error);
    else
      outcome = Outcome::Stopped;
  } else {
    error = composite.error();
  }
  if (outcome == Outcome::Failed) {
    std::fprintf(stderr, "窗口合成捕获不可用（%s），降级 XGetImage\n", error.c_str());
    (void)in.control(engine_msg("pw"));
    auto plain = WindowCapture::start_getimage(in.hwnd);
    outcome = plain ? run(in, *plain, kFallbackPause, error) : Outcome::Stopped;
  }
  if (outcome == Outcome::Closed) (void)in.control(error_msg("目标窗口已关闭"));
}

}  // namespace kovra::remote
