// Frame formats and the pump: the AVCC conversion, the binary header, the
// quality presets and their automatic control, and the key-frame mends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "remote/avcc.hpp"
#include "remote/encoder.hpp"
#include "remote/pump.hpp"
#include "remote/session_record.hpp"
#include "remote/sessions.hpp"

namespace kovra::remote {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

const std::string kSps = bytes({0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02});
const std::string kPps = bytes({0x68, 0xCE, 0x3C, 0x80});

std::string expected_record() {
  return bytes({1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 6}) + kSps + bytes({1, 0, 4}) + kPps;
}

TEST(Avcc, AccessUnitStartCodesBecomeLengths) {
  struct Case {
    std::string packet;
    std::string want;
  } cases[] = {
      {bytes({0, 0, 0, 1, 0x65, 0xAA, 0xBB}), bytes({0, 0, 0, 3, 0x65, 0xAA, 0xBB})},
      // a 3-byte start code inside, a 4-byte one first
      {bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A}), bytes({0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x41, 0x9A})},
      {bytes({0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88, 0x84}),
       bytes({0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 3, 0x65, 0x88, 0x84})},
  };
  for (const auto& c : cases) {
    auto got = annexb_to_avcc(c.packet);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Avcc, BadPacketsFail) {
  struct Case {
    std::string packet;
    std::string error;
  } cases[] = {
      {"", "H.264 输出过短（0 字节）"},
      {bytes({0, 0, 0, 1}), "H.264 输出过短（4 字节）"},
      {bytes({0x65, 0, 0, 0, 1, 0x41}), "H.264 输出缺少起始码"},
      {bytes({0, 0, 0, 1, 0, 0, 0, 1}), "H.264 输出没有 NAL 单元"},
  };
  for (const auto& c : cases) {
    auto got = annexb_to_avcc(c.packet);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Avcc, RecordFromEitherParameterSetForm) {
  const std::string annexb = bytes({0, 0, 0, 1}) + kSps + bytes({0, 0, 1}) + kPps;
  const std::string prefixed = bytes({0, 0, 0, 6}) + kSps + bytes({0, 0, 0, 4}) + kPps;
  // A length running past the end: the rest from there is one unit (the PPS).
  const std::string junk_tail = bytes({0, 0, 0, 6}) + kSps + bytes({0x7F, 0, 0, 0}) + kPps;
  for (const auto& blob : {annexb, prefixed}) {
    auto got = avcc_from_parameter_sets(blob);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected_record());
  }
  auto tail = avcc_from_parameter_sets(junk_tail);
  ASSERT_FALSE(tail);  // the rest starts with 0x7F, no PPS: refused, not misread
  EXPECT_EQ(tail.error(), "SPS/PPS 解析失败（blob 18 字节）");
}

TEST(Avcc, JunkParameterSetsFail) {
  struct Case {
    std::string blob;
    std::string error;
  } cases[] = {
      {"", "H.264 参数集为空"},
      {bytes({0, 0, 0, 1}) + kSps, "SPS/PPS 解析失败（blob 10 字节）"},                       // no PPS
      {bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1}) + kPps, "SPS/PPS 解析失败（blob 13 字节）"},  // SPS too short
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x67}), "SPS/PPS 解析失败（blob 5 字节）"},             // size beyond the blob
      {bytes({0, 0, 0, 0}) + kSps, "SPS/PPS 解析失败（blob 10 字节）"},                       // zero length
  };
  for (const auto& c : cases) {
    auto got = avcc_from_parameter_sets(c.blob);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(FrameMessage, HeadersOfBothCodecs) {
  EncodedFrame jpeg{"JPEGDATA", (uint64_t{1} << 32) + 7, 640, 360, false, false};
  EXPECT_EQ(frame_message(jpeg, 3), bytes({'R', 0, 0, 0, 7, 0x02, 0x80, 0x01, 0x68}) + "JPEGDATA");
  EncodedFrame h264{bytes({0, 0, 0, 1, 0x65}), 0x01020304, 2, 4, true, true};
  EXPECT_EQ(frame_message(h264, 0x0A0B0C0D),
            bytes({'H', 1, 2, 3, 4, 0, 2, 0, 4, 1, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 1, 0x65}));
}

TEST(Quality, TextsAndRetunes) {
  struct Case {
    std::string text;
    uint8_t preset;
    bool automatic;
  } starts[] = {{"auto", 1, true},   {"smooth", 0, false}, {"balanced", 1, false},
                {"sharp", 2, false}, {"", 1, false},       {"Sharp", 1, false}};
  for (const auto& c : starts) {
    auto q = quality_from_text(c.text);
    EXPECT_EQ(q.preset, c.preset) << c.text;
    EXPECT_EQ(q.automatic, c.automatic) << c.text;
    EXPECT_EQ(q.intervalMs, kQualityPresets[c.preset].intervalMs);
    EXPECT_EQ(q.maxSide, kQualityPresets[c.preset].maxSide);
  }
  // A retune to "auto" keeps the preset it finds.
  Guarded<QualityState> g;
  g.value = quality_from_text("sharp");
  g.value.lowPeriods = 2;
  set_quality(g, "auto");
  EXPECT_EQ(g.value.preset, 2);
  EXPECT_TRUE(g.value.automatic);
  EXPECT_EQ(g.value.lowPeriods, 0);
  set_quality(g, "nonsense");
  EXPECT_EQ(g.value.preset, 1);
  EXPECT_FALSE(g.value.automatic);
}

TEST(Quality, AutomaticControlMovesOneRowAtATime) {
  auto q = quality_from_text("auto");
  for (int i = 0; i < 2; ++i) adapt_quality(q, 5, 10);  // 50 %
  EXPECT_EQ(q.preset, 1);
  adapt_quality(q, 5, 10);
  EXPECT_EQ(q.preset, 0);
  EXPECT_EQ(q.maxSide, 960u);
  for (int i = 0; i < 5; ++i) adapt_quality(q, 1, 10);
  EXPECT_EQ(q.preset, 0);  // never below smooth

  q = quality_from_text("auto");
  for (int i = 0; i < 9; ++i) adapt_quality(q, 10, 10);
  adapt_quality(q, 8, 10);  // 80 %: in between, both counts reset
  for (int i = 0; i < 9; ++i) adapt_quality(q, 10, 10);
  EXPECT_EQ(q.preset, 1);
  adapt_quality(q, 9, 10);
  EXPECT_EQ(q.preset, 2);
  EXPECT_EQ(q.maxSide, 0u);

  auto fixed = quality_from_text("balanced");
  for (int i = 0; i < 5; ++i) adapt_quality(fixed, 1, 10);
  EXPECT_EQ(fixed.preset, 1);
  EXPECT_EQ(fixed.lowPeriods, 0);
  auto idle = quality_from_text("auto");
  for (int i = 0; i < 5; ++i) adapt_quality(idle, 0, 10);  // no acknowledgement: held
  EXPECT_EQ(idle.preset, 1);
}

TEST(FreshSession, StartsEmpty) {
  RemoteSession s;
  EXPECT_FALSE(s.stop->load());
  EXPECT_FALSE(s.needKey->load());
  EXPECT_FALSE(s.latestFrame->holds_frame());
  EXPECT_EQ(s.counters->stored.load(), 0u);
  EXPECT_EQ(s.counters->sent.load(), 0u);
  EXPECT_FALSE(s.ack->value.at);
}

Picture solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  Picture p{std::vector<uint8_t>(size_t{w} * h * 4), w, h};
  for (size_t i = 0; i < p.bgra.size(); i += 4) {
    p.bgra[i] = b;
    p.bgra[i + 1] = g;
    p.bgra[i + 2] = r;
    p.bgra[i + 3] = 255;
  }
  return p;
}

struct EncoderFixture {
  RemoteSession s;
  std::vector<std::string> texts;
  TextSink control = [this](std::string m) {
    texts.push_back(std::move(m));
    return true;
  };
  EncoderState state;
  uint64_t hash = 0;

  EncodeOutcome encode(Picture p) {
    EncoderInputs in{*s.quality, *s.latestFrame, *s.counters, *s.needKey, *s.h264, control};
    return remote_frame_encoder(std::move(p), in, hash, state);
  }
};

TEST(Encoder, UnchangedJpegPictureIsSentOnlyOnRequest) {
  EncoderFixture f;
  f.s.quality->value = quality_from_text("balanced");
  f.encode(solid(64, 48, 0, 0, 255));
  ASSERT_TRUE(f.s.latestFrame->take());
  f.encode(solid(64, 48, 0, 0, 255));
  EXPECT_FALSE(f.s.latestFrame->holds_frame());
  f.s.needKey->store(true);  // a new video link
  f.encode(solid(64, 48, 0, 0, 255));
  EXPECT_TRUE(f.s.latestFrame->take());
  EXPECT_FALSE(f.s.needKey->load());
}

TEST(Encoder, H264WaitsForThePumpAndOddSizesAreCut) {
  EncoderFixture f;
  f.s.quality->value = quality_from_text("sharp");
  f.s.h264->store(true);
  EXPECT_EQ(f.encode(solid(65, 37, 10, 200, 30)), EncodeOutcome::Done);
  ASSERT_EQ(f.texts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(f.texts[0])["codec"], "h264");
  ASSERT_TRUE(f.s.latestFrame->holds_frame());
  EXPECT_EQ(f.encode(solid(65, 37, 10, 200, 30)), EncodeOutcome::Deferred);
  auto frame = f.s.latestFrame->take();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->isH264);
  EXPECT_TRUE(frame->key);
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 36);
  // Whole AVCC units: lengths tile the data exactly.
  size_t pos = 0;
  while (pos + 4 <= frame->data.size()) {
    uint32_t len = uint32_t(uint8_t(frame->data[pos])) << 24 | uint32_t(uint8_t(frame->data[pos + 1])) << 16 |
                   uint32_t(uint8_t(frame->data[pos + 2])) << 8 | uint8_t(frame->data[pos + 3]);
    pos += 4 + len;
  }
  EXPECT_EQ(pos, frame->data.size());
}

TEST(Encoder, SizeZeroAfterTheCutFallsBackToJpeg) {
  EncoderFixture f;
  f.s.quality->value = quality_from_text("balanced");
  f.s.h264->store(true);
  f.encode(solid(1, 40, 0, 0, 0));
  ASSERT_EQ(f.texts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(f.texts[0])["codec"], "jpeg");
  EXPECT_TRUE(f.state.h264Off);
  auto frame = f.s.latestFrame->take();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->isH264);
}

TEST(Encoder, ReplacedUnsentH264FrameAsksForAKeyFrame) {
  EncoderFixture f;
  f.s.quality->value = quality_from_text("balanced");
  f.s.h264->store(true);
  f.encode(solid(32, 32, 1, 2, 3));
  ASSERT_TRUE(f.s.latestFrame->holds_frame());
  f.s.h264->store(false);  // a retune to JPEG replaces the unsent H.264 frame
  f.encode(solid(32, 32, 9, 9, 9));
  EXPECT_TRUE(f.s.needKey->load());
}

TEST(Pump, SendsFramesAndStatsAndMarksLostH264Frames) {
  RemoteSession s;
  s.quality->value = quality_from_text("balanced");
  std::mutex mu;
  std::vector<std::string> stats;
  PumpInputs in{[&](std::string m) {
                  std::lock_guard lock(mu);
                  stats.push_back(std::move(m));
                  return true;
                },
                s.stop,
                s.quality,
                s.latestFrame,
                s.videoSink,
                s.counters,
                s.ack,
                s.needKey};
  s.videoSink->value = [](std::string) { return false; };  // the video link has gone
  s.latestFrame->store(EncodedFrame{"x", 1, 2, 2, true, false});
  std::thread pump([in] { pump_frames(in); });
  for (int i = 0; i < 500 &&
                  [&] {
                    std::lock_guard lock(mu);
                    return stats.empty();
                  }();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.stop->store(true);
  pump.join();
  EXPECT_TRUE(s.needKey->load());
  std::lock_guard lock(mu);
  ASSERT_FALSE(stats.empty());
  auto j = nlohmann::json::parse(stats[0]);
  EXPECT_EQ(j["type"], "remoteStats");
  EXPECT_EQ(j["sent"], 0);
  EXPECT_EQ(j["quality"], "balanced");
  EXPECT_EQ(j["auto"], false);
}

// Runs the pump over one waiting frame until its first statistics report;
// answers the video messages it sent.
std::vector<std::string> pump_once(EncodedFrame frame, bool need_key) {
  RemoteSession s;
  std::mutex mu;
  std::vector<std::string> sent;
  s.videoSink->value = [&](std::string m) {
    std::lock_guard lock(mu);
    sent.push_back(std::move(m));
    return true;
  };
  s.needKey->store(need_key);
  s.latestFrame->store(std::move(frame));
  // The control connection goes away at the first report, which ends the pump.
  PumpInputs in{
      [](std::string) { return false; }, s.stop, s.quality, s.latestFrame, s.videoSink, s.counters, s.ack, s.needKey};
  std::thread pump([in] { pump_frames(in); });
  pump.join();
  std::lock_guard lock(mu);
  return sent;
}

TEST(Pump, AfterAKeyRequestOnlyAKeyFrameGoesOut) {
  struct Case {
    bool isH264, key, need_key;
    size_t sent;
  } cases[] = {
      {true, false, true, 0},   // a delta frame the phone cannot decode
      {true, true, true, 1},    // the key frame itself
      {true, false, false, 1},  // no request: deltas flow
      {false, false, true, 1},  // JPEG stands alone
  };
  for (const auto& c : cases)
    EXPECT_EQ(pump_once(EncodedFrame{"x", 1, 2, 2, c.isH264, c.key}, c.need_key).size(), c.sent)
        << c.isH264 << c.key << c.need_key;
}

TEST(Pump, EndsWhenTheControlConnectionHasGone) {
  RemoteSession s;
  PumpInputs in{
      [](std::string) { return false; }, s.stop, s.quality, s.latestFrame, s.videoSink, s.counters, s.ack, s.needKey};
  std::thread pump([in] { pump_frames(in); });
  pump.join();  // returns at its first statistics report
  EXPECT_FALSE(s.stop->load());
}

}  // namespace
}  // namespace kovra::remote
