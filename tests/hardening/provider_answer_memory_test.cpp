// A provider answering with 100 MiB of small values: read whole, each value
// would cost tens of bytes beside its two in the text. The call is refused
// within a small multiple of the answer's own size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "imagen/channel.hpp"
#include "imagen/images_api.hpp"
#include "imagen/tasks.hpp"
#include "support/fake_http_server.hpp"
#include "support/measured_child.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

constexpr const char* kProviderPort = "KOVRA_TEST_PROVIDER_PORT";

// The child's part: one channel call against the provider on the given port.
TEST(ProviderAnswerMemory, DISABLED_OneCallAgainstTheProvider) {
  const char* port = std::getenv(kProviderPort);
  if (port == nullptr) GTEST_SKIP() << "run by the test below";
  imagen::ImagenState state({});
  imagen::ImagenChannel ch;
  ch.mode = "sync";
  ch.baseUrl = std::string("http://127.0.0.1:") + port + "/v1";
  ch.apiKey = "sk-test";
  ch.model = "m";
  ch.prompt = "p";
  ch.resolvedSize = "1024x1024";
  ch.n = 1;
  const imagen::ChannelResult result = imagen::call_images_api(ch, state, "t1");
  const auto* failure = std::get_if<imagen::ChannelFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->message.starts_with("响应解析失败: ")) << failure->message.substr(0, 300);
}

TEST(ProviderAnswerMemory, AHundredMebibytesOfSmallValuesAreRefusedInBoundedMemory) {
#ifdef KOVRA_SANITIZED
  GTEST_SKIP() << "the sanitizer build's memory says nothing of this bound; the plain build checks it";
#endif
  constexpr std::size_t kAnswer = std::size_t{100} << 20;
  std::string answer = R"({"data":[0)";
  answer.reserve(kAnswer);
  while (answer.size() + 4 < kAnswer) answer += ",0";
  answer += "]}";
  test::FakeHttpServer provider;
  provider.route("POST /v1/images/generations", test::json_response(200, std::move(answer)));
  test::TempDir home;
  test::ScopedEnv data("XDG_CONFIG_HOME", home.path().string());
  test::ScopedEnv port(kProviderPort, std::to_string(provider.port()));

  const auto run = test::run_measured({std::filesystem::read_symlink("/proc/self/exe").string(),
                                       "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=ProviderAnswerMemory.DISABLED_OneCallAgainstTheProvider"},
                                      std::chrono::minutes(5));
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(provider.request_count(), 1u);
  // Read whole, the answer took the call above 1.7 GB.
  EXPECT_LT(run.peak_rss_kib, 500 * 1024) << run.peak_rss_kib << " KiB";
}

}  // namespace
}  // namespace kovra
