#include "remote/pump.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

namespace kovra::remote {

namespace {

void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t per_second(uint64_t count, double seconds) {
  double r = std::round(static_cast<double>(count) / seconds);
  return static_cast<uint64_t>(std::clamp(r, 0.0, 4294967295.0));
}

}  // namespace

std::string frame_message(const EncodedFrame& f, uint32_t sendCount) {
  std::string out;
  out.reserve(f.data.size() + 14);
  out.push_back(f.isH264 ? 'H' : 'R');
  put_be(out, f.seq & 0xFFFFFFFFu, 4);
  put_be(out, f.width, 2);
  put_be(out, f.height, 2);
  if (f.isH264) {
    out.push_back(f.key ? 1 : 0);
    put_be(out, sendCount, 4);
  }
  out.append(f.data);
  return out;
}

void adapt_quality(QualityState& q, uint64_t arrive, uint64_t sent) {
  if (!q.automatic || arrive == 0 || sent == 0) return;
  if (arrive * 10 < sent * 6) {
    q.lowPeriods = static_cast<uint8_t>(std::min(255, q.lowPeriods + 1));
    q.highPeriods = 0;
    if (q.lowPeriods >= 3 && q.preset > 0) {
      q.use_preset(static_cast<uint8_t>(q.preset - 1));
      q.lowPeriods = 0;
    }
  } else if (arrive * 10 < sent * 9) {
    q.lowPeriods = q.highPeriods = 0;
  } else {
    q.highPeriods = static_cast<uint8_t>(std::min(255, q.highPeriods + 1));
    q.lowPeriods = 0;
    if (q.highPeriods >= 10 && q.preset < 2) {
      q.use_preset(static_cast<uint8_t>(q.preset + 1));
      q.highPeriods = 0;
    }
  }
}

void pump_frames(PumpInputs in) {
  using clock = std::chrono::steady_clock;
  uint32_t sendCount = 0;
  auto period = clock::now();
  while (!in.stop->load()) {
    uint64_t interval = 0;
    {
      std::lock_guard lock(in.quality->mu);
      interval = in.quality->value.intervalMs;
    }
    auto frame = in.latestFrame->take();
    // A key frame has been asked for (a new link, a lost frame): a frame that
    // depends on earlier ones would reach a decoder that cannot use it.
    if (frame && frame->isH264 && !frame->key && in.needKey->load()) frame.reset();
    if (frame) {
      std::lock_guard lock(in.videoSink->mu);
      ++sendCount;
      const bool queued = in.videoSink->value && in.videoSink->value(frame_message(*frame, sendCount));
      if (queued) in.counters->sent.fetch_add(1);
      // The phone's decoder missed a frame: the next one must stand alone.
      else if (frame->isH264)
        in.needKey->store(true);
    }
    const auto now = clock::now();
    if (now - period >= std::chrono::seconds(1)) {
      const double elapsed = std::chrono::duration<double>(now - period).count();
      period = now;
      const uint64_t cap = per_second(in.counters->stored.exchange(0), elapsed);
      const uint64_t sent = per_second(in.counters->sent.exchange(0), elapsed);
      uint64_t arrive = 0;
      {
        std::lock_guard lock(in.ack->mu);
        const auto& a = in.ack->value;
        if (a.at && now - *a.at < std::chrono::seconds(3)) arrive = a.fps;
      }
      std::string name;
      bool automatic = false;
      {
        std::lock_guard lock(in.quality->mu);
        adapt_quality(in.quality->value, arrive, sent);
        name = kQualityPresets[in.quality->value.preset].name;
        automatic = in.quality->value.automatic;
      }
      nlohmann::json stats{{"type", "remoteStats"}, {"cap", cap},      {"sent", sent},
                           {"arrive", arrive},      {"quality", name}, {"auto", automatic}};
      if (!in.control(stats.dump())) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
}

}  // namespace kovra::remote
