// The thread "remote-pump": sends the newest frame at the preset's interval,
// and once a second reports the rates and moves the automatic quality.
#pragma once

#include <memory>
#include <string>

#include "remote/session_record.hpp"

namespace kovra::remote {

struct PumpInputs {
  TextSink control;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Guarded<QualityState>> quality;
  std::shared_ptr<LatestFrame> latestFrame;
  std::shared_ptr<Guarded<VideoSink>> videoSink;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<Guarded<AckState>> ack;
  std::shared_ptr<std::atomic<bool>> needKey;
};

void pump_frames(PumpInputs in);

// The binary message of one frame: its header, then its data.
std::string frame_message(const EncodedFrame& frame, uint32_t sendCount);

// One period of the automatic control (only with `automatic` on and both
// rates above 0).
void adapt_quality(QualityState& q, uint64_t arrive, uint64_t sent);

}  // namespace kovra::remote
