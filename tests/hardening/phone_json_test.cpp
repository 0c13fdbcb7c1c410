// A phone that said hello may send texts of 64 MiB (its images). One of
// small values, read whole, would cost gigabytes: the gateway reads it no
// further than its bound, goes on serving, and still takes a photo.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base64.hpp"
#include "mobile/gateway_fixture.hpp"
#include "platform/ws_client.hpp"
#include "platform/ws_server.hpp"
#include "support/dense_json.hpp"
#include "support/own_process.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PhoneJson : public test::GatewayTest {
 protected:
  // The next text the gateway sends, within 30 s.
  static std::optional<json> next_text(platform::WsClient& phone) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto r = phone.read(200ms);
      if (r.kind == platform::WsRead::Kind::Text) return json::parse(r.data, nullptr, false);
      if (r.kind == platform::WsRead::Kind::Closed || r.kind == platform::WsRead::Kind::Failed) break;
    }
    return std::nullopt;
  }
};

TEST_F(PhoneJson, FramesOfSmallValuesAtTheMessageLimitAreReadNoFurtherThanTheBound) {
  start_gateway();
  auto client = platform::WsClient::connect(*platform::parse_ws_url(url()), {});
  ASSERT_TRUE(client) << client.error();
  auto& phone = **client;
  phone.queue(false, hello(token()).dump());
  ASSERT_TRUE(phone.flush());
  for (const char* type : {"ok", "sessions", "queues"}) {
    auto m = next_text(phone);
    ASSERT_TRUE(m && (*m)["type"] == type) << type;
  }

  constexpr std::size_t kLimit = platform::ws::kMaxMessageBytes;
  struct Row {
    const char* name;
    std::string frame;
  } rows[] = {{"[0,0,…]", test::dense_json_filling({}, "0", {}, kLimit)},
              {"[{},{},…]", test::dense_json_filling({}, "{}", {}, kLimit)}};
  const long before = test::resident_kib();
  test::reset_peak_resident();
  for (auto& row : rows) {
    phone.queue(false, std::move(row.frame));
    phone.queue(false, R"({"type":"ping"})");
    ASSERT_TRUE(phone.flush()) << row.name;
    // Taken as a text that is no request: nothing back, the session goes on.
    const auto answer = next_text(phone);
    EXPECT_EQ(answer, json::parse(R"({"type":"pong"})")) << row.name;
  }
  const long growth = test::peak_resident_kib() - before;
#ifndef KOVRA_SANITIZED  // the sanitizer holds freed memory back on purpose
  // The gateway's copy of one frame (64 MiB), with room for the rest; read
  // whole, the two frames took 3.7 GB.
  EXPECT_LT(growth, 192 * 1024) << growth << " KiB";
#endif
  (void)growth;

  // A photo of 12 MiB, 16 MiB in Base64, is still taken.
  std::string photo = "\x89PNG\r\n\x1a\n";
  photo.resize(std::size_t{12} << 20, 'p');
  phone.queue(false,
              json{{"type", "image"}, {"tabId", "t1"}, {"name", "a.png"}, {"data", base64::encode(photo)}}.dump());
  ASSERT_TRUE(phone.flush());
  const auto saved = next_text(phone);
  ASSERT_TRUE(saved && (*saved)["type"] == "imageOk") << (saved ? saved->dump() : "nothing");
  EXPECT_EQ(std::filesystem::file_size((*saved)["path"].get<std::string>()), photo.size());
}

}  // namespace
}  // namespace kovra
