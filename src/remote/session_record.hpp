// The shared state of one remote view session: the record the phone
// connection keeps, the objects its capture and pump threads share, and the
// quality presets it moves between.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::remote {

// Queues one message on a phone connection (text on the control connection,
// binary frames on the video sink); false once that connection has ended.
using TextSink = std::function<bool(std::string)>;
using VideoSink = std::function<bool(std::string)>;

template <class T>
struct Guarded {
  std::mutex mu;
  T value{};
};

struct QualityPreset {
  std::string_view name;
  uint64_t intervalMs;
  uint32_t maxSide;  // 0: no limit
  float jpegQuality;
};

inline constexpr std::array<QualityPreset, 3> kQualityPresets{{
    {"smooth", 125, 960, 40},
    {"balanced", 100, 1120, 50},
    {"sharp", 125, 0, 70},
}};

struct QualityState {
  uint64_t intervalMs = 100;
  uint32_t maxSide = 1120;
  float jpegQuality = 50;
  uint8_t preset = 1;
  uint8_t lowPeriods = 0;
  uint8_t highPeriods = 0;
  bool automatic = false;  // the quality text "auto"

  // Takes the preset's three values.
  void use_preset(uint8_t index);
};

// The state a quality text gives at the start of a session.
QualityState quality_from_text(std::string_view text);

struct AckState {
  uint64_t seq = 0;
  uint32_t fps = 0;
  std::optional<std::chrono::steady_clock::time_point> at;
};

struct EncodedFrame {
  std::string data;  // the JPEG file, or one H.264 access unit with 4-byte lengths
  uint64_t seq = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool isH264 = false;
  bool key = false;
};

// The newest encoded frame waiting for the pump.
struct LatestFrame {
  std::mutex mu;
  std::optional<EncodedFrame> frame;

  bool holds_frame();
  std::optional<EncodedFrame> take();
  // Stores `frame`; answers whether it replaced an H.264 frame nobody sent.
  bool store(EncodedFrame frame);
};

struct Counters {
  std::atomic<uint64_t> stored{0};  // frames put into latestFrame this period
  std::atomic<uint64_t> sent{0};    // frames queued on the video sink this period
};

// Process-wide frame sequence numbers, from 1, across sessions and codecs.
uint64_t next_frame_seq();

// One phone connection's view of one window. Never copied: releasing it sets
// `stop` (and lets go of a button a drag still holds), and the two threads
// end on their own.
struct RemoteSession {
  std::string title;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<QualityState>> quality = std::make_shared<Guarded<QualityState>>();
  std::shared_ptr<Guarded<AckState>> ack = std::make_shared<Guarded<AckState>>();
  std::shared_ptr<Guarded<VideoSink>> videoSink = std::make_shared<Guarded<VideoSink>>();
  std::shared_ptr<std::atomic<bool>> needKey = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> h264 = std::make_shared<std::atomic<bool>>(false);
  uint64_t hwnd = 0;
  // Held only by the two threads.
  std::shared_ptr<LatestFrame> latestFrame = std::make_shared<LatestFrame>();
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  // The left button is down from a drag that has not ended.
  std::atomic<bool> buttonHeld{false};

  RemoteSession() = default;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;
  ~RemoteSession();
};

}  // namespace kovra::remote
