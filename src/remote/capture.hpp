// The thread "remote-capture": captures the viewed window and hands every
// picture to the encoder; tells the phone the engine and when the window closed.
#pragma once

#include <memory>
#include <string>

#include "remote/session_record.hpp"

namespace kovra::remote {

struct CaptureInputs {
  TextSink control;
  std::shared_ptr<Guarded<QualityState>> quality;
  std::shared_ptr<LatestFrame> latestFrame;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<std::atomic<bool>> h264;
  std::shared_ptr<std::atomic<bool>> needKey;
  uint64_t hwnd = 0;
};

void remote_capture_session(CaptureInputs in);

std::string engine_msg(std::string_view engine);

}  // namespace kovra::remote
