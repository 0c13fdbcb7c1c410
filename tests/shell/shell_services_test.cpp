/*
 * Exercises the shell helpers against real system resources. Clipboard images are written to a
 * temporary directory and read back with libpng, links are passed to a fake opener program, and
 * debugging ports are probed on the loopback interface. Failures come back as values carrying a
 * message, which the tests compare whole or by a fixed part. The opener's calls are polled for
 * because they may be recorded late, and the port test skips itself when a port it needs is taken.
 */
#include "lib/shell_services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "lib/debug_port.hpp"
#include "platform/net.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

TEST(ClipboardImage, NoImageTouchesNothing) {
  test::TempDir dir;
  // An empty clipboard counts as success with no path inside, and the target directory is not even
  // created.
  auto r = save_clipboard_image(std::nullopt, dir / "kovra");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(dir / "kovra"));
}

TEST(ClipboardImage, WritesAnRgbaPng) {
  test::TempDir dir;
  platform::RgbaImage image{1, 1, {10, 20, 30, 40}};
  auto r = save_clipboard_image(image, dir / "kovra");
  ASSERT_TRUE(r) << r.error();
  // The first dereference opens the result, the second the optional path in it.
  fs::path file = **r;
  EXPECT_EQ(file.parent_path(), dir / "kovra");
  std::string name = file.filename().string();
  EXPECT_TRUE(name.starts_with("paste-") && name.ends_with(".png")) << name;

  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&read, file.c_str()));
  EXPECT_EQ(read.width, 1u);
  EXPECT_EQ(read.height, 1u);
  read.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(4);
  // The format has to be set before this call, since libpng converts to it here. A row stride of 0
  // means tightly packed rows, so one RGBA pixel fills exactly 4 bytes.
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(px, (std::vector<uint8_t>{10, 20, 30, 40}));
  // Colour type 6 in the header chunk.
  std::string bytes = test::read_file(file);
  // Offset 25 is 8 signature bytes, 4 of chunk length, 4 of chunk type, 4 of width, 4 of height
  // and 1 of bit depth.
  EXPECT_EQ(static_cast<unsigned char>(bytes[25]), 6);

  auto second = save_clipboard_image(image, dir / "kovra");
  ASSERT_TRUE(second);
  EXPECT_NE(**second, file.string());  // a paste in the same millisecond keeps its own file
}

TEST(ClipboardImage, Failures) {
  test::TempDir dir;
  // A regular file sits where the directory should go, so the save fails with a system error.
  test::write_file(dir / "kovra", "a file");
  auto blocked = save_clipboard_image(platform::RgbaImage{1, 1, {0, 0, 0, 0}}, dir / "kovra");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
  // A 2 x 1 image needs 2 * 1 * 4 = 8 bytes, but only 4 are given.
  auto bad = save_clipboard_image(platform::RgbaImage{2, 1, {0, 0, 0, 0}}, dir / "ok");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid pixel data length");
}

TEST(ExternalLinks, OnlyHttpAndHttpsStartTheOpener) {
  test::FakeTools tools;
  tools.install("opener", nlohmann::json::parse(R"({"exitCode": 0})"));
  const std::string opener = (tools.bin_dir() / "opener").string();
  // The scheme check is case-sensitive and does not trim, so an upper-case scheme or a leading
  // space is refused.
  for (const char* refused : {"HTTP://x", "file:///etc/passwd", "mailto:a@b", "ftp://x", "", " https://x"})
    EXPECT_EQ(open_external(refused, opener).error(), "仅支持 http(s) 链接") << refused;
  ASSERT_TRUE(open_external("https://example.invalid/a b?c=$HOME;rm", opener));
  ASSERT_TRUE(open_external("http://x", opener));
  // A successful return does not mean the tool has written its record yet, so wait up to 100 * 20
  // ms = 2 s.
  for (int i = 0; i < 100 && tools.records("opener").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto records = tools.records("opener");
  ASSERT_EQ(records.size(), 2u);
  // One argument, exactly as given: no shell ever sees it.
  std::vector<std::string> seen;
  for (const auto& r : records) seen.push_back(r["args"].back().get<std::string>());
  // The two openers run independently and may record in either order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"http://x", "https://example.invalid/a b?c=$HOME;rm"}));
  EXPECT_TRUE(open_external("https://x", (tools.bin_dir() / "missing").string()).error().starts_with("打开浏览器失败: "));
}

TEST(DebuggingPort, ArgumentsTable) {
  struct Case {
    const char* value;
    std::optional<uint16_t> port;
  } cases[] = {
      {"--remote-debugging-port=9222 --foo", 9222},
      {"--a --remote-debugging-port=+9222", 9222},
      {"--remote-debugging-port=70000", std::nullopt},
      {"--remote-debugging-port=abc", std::nullopt},
      {"--remote-debugging-port=", std::nullopt},
      {"--remote-debugging-port=  9333 x", 9333},
      {"--remote-debugging-port=1--remote-debugging-port=2", 1},
      {"--other", std::nullopt},
      {"", std::nullopt},
  };
  // The number may follow spaces or a plus sign and ends at the first non-digit, so the doubled
  // flag yields 1. 70000 does not fit in 16 bits and gives no port.
  for (const auto& c : cases) EXPECT_EQ(debugging_port_in_arguments(c.value), c.port) << c.value;
}

TEST(DebuggingPort, SkipsPortsThatAnswer) {
  // Occupy the first two ports when they are free; the probe then skips them.
  std::vector<int> held;
  auto listen_on = [&](uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return false;
    }
    // The socket stays open so that the port remains occupied until the end of the test.
    held.push_back(fd);
    return true;
  };
  // All three ports must be free beforehand, or the expected results below would not hold.
  if (!platform::loopback_port_bindable(kFirstDebugPort) || !platform::loopback_port_bindable(kFirstDebugPort + 1) ||
      !platform::loopback_port_bindable(kFirstDebugPort + 2))
    GTEST_SKIP() << "the debugging ports are in use on this machine";
  EXPECT_EQ(probe_debugging_port(), kFirstDebugPort);
  ASSERT_TRUE(listen_on(kFirstDebugPort));
  ASSERT_TRUE(listen_on(kFirstDebugPort + 1));
  EXPECT_EQ(probe_debugging_port(), kFirstDebugPort + 2);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace kovra::app
