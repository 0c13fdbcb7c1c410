// Remote view sessions against a real X client under the display: the window
// list, frames that decode back to the window's colours (JPEG and H.264 as
// the phone receives them), key requests on a static window, and the ends.
#include <gtest/gtest.h>
#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "remote/services.hpp"
#include "remote/sessions.hpp"
#include "remote/test_window.hpp"
#include "remote/view_support.hpp"

namespace kovra::remote {
namespace {

using test::PhoneSink;
using test::TestWindow;

// A decoded picture with four bytes per pixel and no padding between rows. In a 320 pixel wide
// picture (40, 120) starts at byte (120 * 320 + 40) * 4 = 153760. The caller keeps x and y inside
// the picture.
struct Bgra {
  std::vector<uint8_t> px;
  int width = 0;
  int height = 0;
  // B, G, R at (x, y).
  std::array<int, 3> at(int x, int y) const {
    const uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

// Lossy coding and colour conversion shift the values a little, so each channel may be off by 24:
// where 255 is wanted, 231 still passes. All three channels are reported, as EXPECT does not stop
// at the first mismatch.
void expect_colour(const Bgra& img, int x, int y, std::array<int, 3> want) {
  auto got = img.at(x, y);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 24) << "channel " << i << " at " << x << "," << y;
}

// The order is that of Bgra::at(), blue first, so red has its 255 in the last place.
constexpr std::array<int, 3> kRed{0, 0, 255};
constexpr std::array<int, 3> kBlue{255, 0, 0};

// Reads a big-endian 16-bit number: the bytes 0x01 0x40 give 320. The casts to uint8_t keep a byte
// of 0x80 or more from being sign-extended where char is signed.
uint16_t be16(const std::string& f, size_t at) {
  return uint16_t(uint8_t(f[at])) << 8 | uint8_t(f[at + 1]);
}

Bgra decode_jpeg(std::string_view file) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = reinterpret_cast<const unsigned char*>(file.data());
  // The header is read first because its width and height size the output buffer.
  EXPECT_EQ(tjDecompressHeader3(tj, data, file.size(), &w, &h, &sub, &space), 0);
  Bgra out{std::vector<uint8_t>(size_t(w) * h * 4), w, h};
  // A pitch of 0 tells the library that rows are packed at width * 4 bytes, which is the layout
  // Bgra::at() relies on.
  EXPECT_EQ(tjDecompress2(tj, data, file.size(), out.px.data(), w, 0, h, TJPF_BGRA, 0), 0);
  tjDestroy(tj);
  return out;
}

// Decodes one access unit as the phone does: the sent record as extradata,
// the frame's bytes unchanged.
std::optional<Bgra> decode_h264(const std::string& avcc, std::string_view unit) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // The decoder may read beyond the end of the extradata, so zeroed padding follows it. The memory
  // must come from FFmpeg's allocator because avcodec_free_context releases it.
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(avcc.begin(), avcc.end(), ctx->extradata);
  ctx->extradata_size = static_cast<int>(avcc.size());
  std::optional<Bgra> out;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(unit.size())) == 0) {
    std::copy(unit.begin(), unit.end(), pkt->data);
    bool got = avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0;
    // A decoder may hold a picture back while it waits for more input. The null packet starts
    // draining, which brings out the picture of this single unit.
    if (!got) got = avcodec_send_packet(ctx, nullptr) == 0 && avcodec_receive_frame(ctx, frame) == 0;
    if (got) {
      // swscale's vector code writes a little past the last row
      Bgra img{std::vector<uint8_t>(size_t(frame->width) * frame->height * 4 + 4096), frame->width, frame->height};
      SwsContext* sws =
          sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                         frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      uint8_t* dst[1] = {img.px.data()};
      int stride[1] = {frame->width * 4};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
      sws_freeContext(sws);
      // Drops the spare bytes again, so px holds exactly width * height * 4.
      img.px.resize(size_t(frame->width) * frame->height * 4);
      out = std::move(img);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// The first byte gives the kind of frame. A JPEG frame has nine bytes of header, with the width at
// 5 and the height at 7, and the picture file follows; more than nine bytes means there is some
// picture data.
bool is_jpeg_frame(const std::string& f) {
  return f.size() > 9 && f[0] == 'R';
}
// H.264 frames have the same size fields but a header of 14 bytes, where byte 9 is 1 for a key
// frame. The tests therefore cut 14 bytes off before decoding.
bool is_key_frame(const std::string& f) {
  return f.size() > 14 && f[0] == 'H' && f[9] == 1;
}

// Released sessions' threads end on their own; the program waits for them
// before exit, when Xlib takes its locks down.
struct ThreadsEnd : ::testing::Environment {
  // Waits at most 500 times 20 ms, ten seconds in all; a thread still running then fails the
  // expectation instead of hanging the program.
  void TearDown() override {
    for (int i = 0; i < 500 && running_session_threads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running_session_threads(), 0);
  }
};
// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kThreadsEnd = ::testing::AddGlobalTestEnvironment(new ThreadsEnd);

class RemoteView : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies may assume a display.
  void SetUp() override {
    if (!TestWindow::display_available()) GTEST_SKIP() << "needs a display (xvfb-run)";
  }
};

// Wayland alone: no X server to list, capture or drive.
TEST(RemoteWithoutX11, EveryEntryAnswersThatX11IsNeeded) {
  const char* display = std::getenv("DISPLAY");
  // The text is copied because unsetenv may invalidate the pointer that getenv returned.
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  PhoneSink phone;
  auto list = list_windows();
  std::unique_ptr<RemoteSession> slot;
  handle_start(slot, 42, "auto", true, std::nullopt, phone.text(), phone.video());
  // The display is restored before the first assertion: a failing ASSERT returns at once and would
  // leave the later tests without a display.
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "当前桌面不支持窗口远控（需要 X11）");
  EXPECT_FALSE(slot);
  auto error = phone.wait_text("remoteError");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "当前桌面不支持窗口远控（需要 X11）");
}

// Both windows belong to this test program, so the title alone decides their order. They are
// created in the opposite order, so a list in creation order would fail.
TEST_F(RemoteView, ListsTitledWindowsSortedByProcessThenTitle) {
  TestWindow b("beta window", 10, 10, 80, 60);
  TestWindow a("Alpha window", 40, 40, 80, 60);
  TestWindow untitled("   ", 60, 60, 80, 60);
  auto list = list_windows();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ours;
  // The display may have other windows, so only those created here are picked out by id and
  // compared.
  for (const auto& w : *list) {
    if (w.hwnd == untitled.id()) ADD_FAILURE() << "a blank title is listed";
    if (w.hwnd == a.id() || w.hwnd == b.id()) {
      ours.push_back(w.title);
      EXPECT_EQ(w.process, "tests_remote");
      EXPECT_FALSE(w.minimized);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Alpha window", "beta window"}));
  auto json = nlohmann::json::parse(window_json(*list));
  EXPECT_TRUE(json[0]["hwnd"].is_number_unsigned());
}

TEST_F(RemoteView, JpegFramesShowTheWindowsColours) {
  TestWindow win("jpeg colours", 100, 100, 320, 240);
  PhoneSink phone;
  // The last argument selects the format: false gives JPEG frames, true in the tests further down
  // gives H.264.
  auto session = start_session(win.id(), "balanced", phone.text(), phone.video(), false);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->title, "jpeg colours");
  auto engine = phone.wait_text("remoteEngine");
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)["engine"], "wgc");
  auto frame = phone.wait_frame(is_jpeg_frame);
  ASSERT_TRUE(frame);
  EXPECT_EQ(be16(*frame, 5), 320);
  EXPECT_EQ(be16(*frame, 7), 240);
  auto img = decode_jpeg(std::string_view(*frame).substr(9));
  ASSERT_EQ(img.width, 320);
  // The child covers x from 160 to 319. The samples at 40 and 280 lie well inside the two halves,
  // away from the edge where compression mixes the colours.
  expect_colour(img, 40, 120, kRed);
  expect_colour(img, 280, 120, kBlue);

  // A static window still answers a new link with a picture.
  PhoneSink link;
  attach_video_link(**session, link.video());
  EXPECT_TRUE(link.wait_frame(is_jpeg_frame));
}

TEST_F(RemoteView, H264FramesDecodeWithTheSentRecord) {
  TestWindow win("h264 colours", 200, 150, 320, 240);
  PhoneSink phone;
  auto session = start_session(win.id(), "sharp", phone.text(), phone.video(), true);
  ASSERT_TRUE(session) << session.error();
  auto codec = phone.wait_text("remoteCodec");
  ASSERT_TRUE(codec);
  ASSERT_EQ((*codec)["codec"], "h264");
  auto avcc = base64::decode((*codec)["avcc"].get<std::string>());
  ASSERT_TRUE(avcc);
  ASSERT_GT(avcc->size(), 8u);
  EXPECT_EQ((*avcc)[0], 1);
  // The low two bits of this byte hold the length size minus one, so 3 stands for four bytes; the
  // six bits above them are reserved and set, which makes 0xFF.
  EXPECT_EQ(uint8_t((*avcc)[4]), 0xFF);  // 4-byte lengths

  auto frame = phone.wait_frame(is_key_frame);
  ASSERT_TRUE(frame);
  EXPECT_EQ(be16(*frame, 5), 320);
  EXPECT_EQ(be16(*frame, 7), 240);
  auto img = decode_h264(*avcc, std::string_view(*frame).substr(14));
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 320);
  expect_colour(*img, 40, 120, kRed);
  expect_colour(*img, 280, 120, kBlue);

  // The window does not change: a key request still gets a key frame.
  const size_t seen = phone.frame_count();
  // The frames were counted before the request, so the wait below starts behind them and the key
  // frame checked above cannot satisfy it.
  need_key(**session);
  auto again = phone.wait_frame(is_key_frame, seen);
  ASSERT_TRUE(again);
  // The record sent at the start still fits: the size is unchanged, so no new one is waited for.
  auto img2 = decode_h264(*avcc, std::string_view(*again).substr(14));
  ASSERT_TRUE(img2);
  expect_colour(*img2, 280, 120, kBlue);
}

TEST_F(RemoteView, RetuneMovesFramesToANewLinkStartingWithAKeyFrame) {
  TestWindow win("retuned", 100, 100, 160, 120);
  PhoneSink phone;
  std::unique_ptr<RemoteSession> slot;
  handle_start(slot, win.id(), "auto", true, std::nullopt, phone.text(), phone.video());
  ASSERT_TRUE(slot);
  ASSERT_TRUE(phone.wait_frame(is_key_frame));
  // Keeps the session's stop flag as its identity. If the second start had replaced the session,
  // the slot would hold another flag.
  const auto before = slot->stop;
  const size_t texts = phone.text_count();
  PhoneSink link;
  // The link given as the optional argument takes the frames; phone.video() is passed again but
  // the test looks for the frames on the link.
  handle_start(slot, win.id(), "smooth", true, link.video(), phone.text(), phone.video());
  EXPECT_EQ(slot->stop, before);  // the same session, retuned
  {
    // The session is running at this point, so its quality is read under the mutex that belongs to
    // it.
    std::lock_guard lock(slot->quality->mu);
    EXPECT_EQ(slot->quality->value.preset, 0);
    EXPECT_FALSE(slot->quality->value.automatic);
  }
  // Accepts H.264 frames of either kind, so this is the very first one on the link. It has to be a
  // key frame, since a decoder that joins here has no earlier picture to build on.
  auto first = link.wait_frame([](const std::string& f) { return f.size() > 14 && f[0] == 'H'; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_key_frame(*first));
  // The metadata must not be sent a second time. Proving an absence takes the full wait, so the
  // limit is one second instead of the default twenty.
  EXPECT_FALSE(phone.wait_text("remoteMeta", texts, std::chrono::seconds(1)));
}

TEST_F(RemoteView, ResizedWindowGetsANewRecordAndKeyFrame) {
  TestWindow win("resized", 100, 100, 200, 100);
  PhoneSink phone;
  auto session = start_session(win.id(), "sharp", phone.text(), phone.video(), true);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(phone.wait_frame(is_key_frame));
  // Both counts are taken before the resize, so the record and the frames of the 200 by 100
  // picture seen so far are passed over below.
  const size_t texts = phone.text_count(), frames = phone.frame_count();
  win.resize(300, 160);
  auto codec = phone.wait_text("remoteCodec", texts);
  ASSERT_TRUE(codec);
  auto avcc = base64::decode((*codec)["avcc"].get<std::string>());
  // Frames of the old size may still arrive after the count, so the width in the header must be
  // 300 as well.
  auto frame = phone.wait_frame([](const std::string& f) { return is_key_frame(f) && be16(f, 5) == 300; }, frames);
  ASSERT_TRUE(frame);
  // The new record is used here because H.264 keeps the picture size in the parameter sets the
  // record carries.
  auto img = decode_h264(*avcc, std::string_view(*frame).substr(14));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->height, 160);
}

TEST_F(RemoteView, PopupsOfTheProcessArePastedAndErased) {
  TestWindow win("with a menu", 100, 100, 320, 240);
  PhoneSink phone;
  auto session = start_session(win.id(), "balanced", phone.text(), phone.video(), false);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(phone.wait_frame(is_jpeg_frame));
  auto colour_at = [](const std::string& f, int x, int y) {
    return decode_jpeg(std::string_view(f).substr(9)).at(x, y);
  };
  // The same tolerance as expect_colour, but as a plain answer: inside a wait a mismatch only
  // means that the next frame should be tried.
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > 24) return false;
    return true;
  };
  constexpr std::array<int, 3> kGreen{0, 255, 0};
  // Partly outside the window, as a menu near its edge may be.
  size_t seen = phone.frame_count();
  // Relative to the window at (100, 100) the menu covers x from -30 to 59 and y from 30 to 69. So
  // (20, 50) lies on it, (20, 100) below it and (280, 50) to its right.
  auto menu = TestWindow::popup(70, 130, 90, 40);
  auto with_menu = phone.wait_frame(
      [&](const std::string& f) { return is_jpeg_frame(f) && near(colour_at(f, 20, 50), kGreen); }, seen);
  ASSERT_TRUE(with_menu) << "the menu never showed in the picture";
  EXPECT_TRUE(near(colour_at(*with_menu, 20, 100), kRed));   // below the menu
  EXPECT_TRUE(near(colour_at(*with_menu, 280, 50), kBlue));  // beside it
  seen = phone.frame_count();
  // Frames taken before the menu is gone can still come after the count; the wait passes over them
  // until the spot is red again.
  menu.reset();
  EXPECT_TRUE(phone.wait_frame(
      [&](const std::string& f) { return is_jpeg_frame(f) && near(colour_at(f, 20, 50), kRed); }, seen))
      << "the menu stayed in the picture";
}

TEST_F(RemoteView, ClosedWindowEndsCaptureWithItsError) {
  auto win = std::make_unique<TestWindow>("closing", 100, 100, 120, 80);
  PhoneSink phone;
  auto session = start_session(win->id(), "balanced", phone.text(), phone.video(), false);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(phone.wait_frame(is_jpeg_frame));
  // Only the window goes away; the TestWindow object and its connection live on until the end of
  // the test.
  win->destroy();
  auto error = phone.wait_text("remoteError");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "目标窗口已关闭");

  // The same window again only retunes the ended session: nothing answered.
  std::unique_ptr<RemoteSession> slot = std::move(*session);
  // destroy() has set the window's own id to 0, so the id is taken from the session.
  const uint64_t gone = slot->hwnd;
  const size_t before = phone.text_count();
  handle_start(slot, gone, "sharp", false, std::nullopt, phone.text(), phone.video());
  EXPECT_TRUE(slot);
  EXPECT_EQ(phone.text_count(), before);
}

TEST_F(RemoteView, StartForAMissingWindowLeavesNoSession) {
  TestWindow win("first", 100, 100, 120, 80);
  PhoneSink phone;
  std::unique_ptr<RemoteSession> slot;
  handle_start(slot, win.id(), "balanced", false, std::nullopt, phone.text(), phone.video());
  ASSERT_TRUE(slot);
  auto meta = phone.wait_text("remoteMeta");
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["caps"]["videoChannel"], false);
  EXPECT_EQ((*meta)["title"], "first");
  // The flag is held separately because the next start empties the slot, and the flag must still
  // be readable afterwards.
  auto stop = slot->stop;

  TestWindow gone("gone", 10, 10, 50, 50);
  // Read before destroy(), after which id() would return 0.
  const uint64_t id = gone.id();
  gone.destroy();
  handle_start(slot, id, "balanced", false, std::nullopt, phone.text(), phone.video());
  EXPECT_FALSE(slot);
  EXPECT_TRUE(stop->load());  // the earlier session ended first
  auto error = phone.wait_text("remoteError");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "窗口不存在或已关闭");
}

TEST_F(RemoteView, SessionShowsOnTheDesktopWhileItRuns) {
  std::mutex mu;
  std::vector<std::string> seen;
  // Both callbacks refer to the local mutex and list, so they must be removed before this test
  // returns.
  services().notify = [&](const std::string& title, const std::string& body) {
    std::lock_guard lock(mu);
    seen.push_back("notify " + title + ": " + body);
  };
  services().set_tray_tooltip = [&](const std::string& tip) {
    std::lock_guard lock(mu);
    seen.push_back("tooltip " + tip);
  };
  TestWindow win("watched", 100, 100, 120, 80);
  PhoneSink phone;
  std::unique_ptr<RemoteSession> slot;
  handle_start(slot, win.id(), "balanced", false, std::nullopt, phone.text(), phone.video());
  ASSERT_TRUE(slot);
  stop_session(slot);
  // Removes the callbacks while the list and mutex they refer to still exist.
  services() = {};
  std::lock_guard lock(mu);
  // The order matters: the notification, then the tooltip naming the window, and after
  // stop_session an empty tooltip that clears it.
  EXPECT_EQ(seen, (std::vector<std::string>{"notify 窗口远控已开始: 手机正在查看并操作：watched",
                                            "tooltip KOVRA · 手机正在远控：watched", "tooltip "}));
}

}  // namespace
}  // namespace kovra::remote
