#include "remote/session_record.hpp"

#include "remote/input.hpp"
#include "remote/services.hpp"

namespace kovra::remote {

void QualityState::use_preset(uint8_t index) {
  const auto& p = kQualityPresets[index];
  preset = index;
  intervalMs = p.intervalMs;
  maxSide = p.maxSide;
  jpegQuality = p.jpegQuality;
}

QualityState quality_from_text(std::string_view text) {
  QualityState q;
  q.use_preset(1);
  if (text == "auto") q.automatic = true;
  for (uint8_t i = 0; i < kQualityPresets.size(); ++i)
    if (text == kQualityPresets[i].name) q.use_preset(i);
  return q;
}

bool LatestFrame::holds_frame() {
  std::lock_guard lock(mu);
  return frame.has_value();
}

std::optional<EncodedFrame> LatestFrame::take() {
  std::lock_guard lock(mu);
  return std::exchange(frame, std::nullopt);
}

bool LatestFrame::store(EncodedFrame f) {
  std::lock_guard lock(mu);
  const bool lost_h264 = frame && frame->isH264;
  frame = std::move(f);
  return lost_h264;
}

uint64_t next_frame_seq() {
  static std::atomic<uint64_t> seq{1};
  return seq.fetch_add(1);
}

RemoteSession::~RemoteSession() {
  stop->store(true);
  if (buttonHeld.exchange(false)) release_left_button();
  session_ended(*this);
}

}  // namespace kovra::remote
