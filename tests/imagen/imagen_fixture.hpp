// A running application handle for the image engine: a data folder of its
// own, the image settings pointed at a fake provider, the task store, the
// events sent, and channel waits that return at once and are recorded.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/base64.hpp"
#include "imagen/channel.hpp"
#include "imagen/images_api.hpp"
#include "imagen/tasks.hpp"
#include "imagen/worker.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kovra::imagen::test_support {

// A 2x3 PNG header (enough for its size) and a JPEG with a 5x4 frame.
inline std::string png_bytes() {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x03\x08\x06\0\0\0", 29);
}
inline std::string jpeg_bytes() {
  return std::string("\xFF\xD8\xFF\xC0\0\x11\x08\0\x04\0\x05\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 21);
}

// Waits faked: each pause is recorded and time moves on by it.
struct FakeClock {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  ChannelClock saved = channel_clock();

  FakeClock() {
    channel_clock().sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(mu);
      pauses.push_back(ms);
      now += ms;
    };
    channel_clock().now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
  ~FakeClock() { channel_clock() = saved; }
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mu);
    return pauses;
  }
};

class ImagenTest : public ::testing::Test {
 protected:
  kovra::test::TempDir home;
  kovra::test::ScopedEnv config_home{"XDG_CONFIG_HOME", home.path().string()};
  kovra::test::ScopedEnv no_https{"HTTPS_PROXY", std::nullopt};
  kovra::test::ScopedEnv no_http{"HTTP_PROXY", std::nullopt};
  kovra::test::ScopedEnv no_all{"ALL_PROXY", std::nullopt};
  kovra::test::ScopedEnv no_https_l{"https_proxy", std::nullopt};
  kovra::test::ScopedEnv no_http_l{"http_proxy", std::nullopt};
  kovra::test::ScopedEnv no_all_l{"all_proxy", std::nullopt};
  kovra::test::FakeHttpServer provider;
  FakeClock clock;
  // Before the application: its workers may still send while it ends.
  std::mutex events_mu;
  std::vector<std::string> events;
  app::App app;
  app::AppState* app_state = nullptr;
  ImagenState* state = nullptr;

  void SetUp() override {
    app::Config config;
    config.settings.imagen.baseUrl = provider.url("/v1");
    config.settings.imagen.apiKey = "sk-test";
    config.settings.imagen.token = "service-token";
    app_state = &app.manage(std::make_unique<app::AppState>(std::move(config)));
    app.set_event_sink([this](std::string message) {
      std::lock_guard lock(events_mu);
      events.push_back(std::move(message));
      return Status{};
    });
  }
  void TearDown() override { channel_call() = call_images_api; }

  ImagenState& open_store() {
    state = &app.manage(make_state());
    return *state;
  }

  void set_settings(const std::function<void(ImagenSettings&)>& change) {
    app_state->with_config([&](app::Config& c) { change(c.settings.imagen); });
  }

  std::vector<std::string> sent_events() {
    std::lock_guard lock(events_mu);
    return events;
  }

  // Polls the store until `pred` holds for the task (generous limit).
  ImagenTask wait_task(const std::string& id, const std::function<bool(const ImagenTask&)>& pred) {
    for (int i = 0; i < 2000; ++i) {
      auto task = get_task(*state, id);
      if (task && pred(*task)) return *task;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "task " << id << " never reached the expected state";
    return get_task(*state, id).value_or(ImagenTask{});
  }
  ImagenTask wait_final(const std::string& id) {
    return wait_task(id, [](const ImagenTask& t) {
      return t.status == kSucceeded || t.status == kFailed || t.status == kCanceled;
    });
  }

  static std::string b64_answer(const std::vector<std::string>& pictures) {
    std::string data;
    for (const auto& p : pictures) data += (data.empty() ? "" : ",") + std::string(R"({"b64_json":")") + base64::encode(p) + "\"}";
    return R"({"data":[)" + data + "]}";
  }
};

}  // namespace kovra::imagen::test_support
