// A client for the main window of a started bridge, with the token, host and
// origin that window's page would use.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "lib/bridge_router.hpp"
#include "shell/ws_client.hpp"

namespace kovra::test {

// Not yet connected: the caller checks open().
inline std::unique_ptr<WsClient> main_window_client(const app::BridgeLink& link) {
  const uint16_t port = link.server->port();
  const std::string token = link.main_url.substr(link.main_url.find("#token=") + 7);
  return std::make_unique<WsClient>(port, "/bridge?token=" + token,
                                    WsClient::Options{fmt::format("127.0.0.1:{}", port), link.server->origin()});
}

// Starts the bridge for `app` into `link` and connects `window` as the main
// window; a failed step fails the test. The caller stops link.server.
inline void open_main_window(app::App& app, platform::bridge::AssetLookup assets, const app::CommandTable& table,
                             app::BridgeLink& link, std::unique_ptr<WsClient>& window) {
  auto started = app::start_bridge(app, std::move(assets), 0, table);
  ASSERT_TRUE(started) << started.error();
  link = std::move(*started);
  window = main_window_client(link);
  ASSERT_TRUE(window->open());
}

}  // namespace kovra::test
