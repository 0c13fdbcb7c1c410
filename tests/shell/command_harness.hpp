// Calls a command through the dispatcher as a window would, and waits for
// its answer.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/json.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::test {

// Parses `args`, dispatches, and blocks for up to 20 seconds. Bad JSON, an unhandled command and a
// missing answer come back as errors too, so they read like a command's own failure. The callback
// shares ownership of the promise, which keeps it alive for an answer that arrives after the wait
// has ended.
inline Result<json::Json> call_command(app::App& app, const app::CommandTable& table, std::string name,
                                       std::string_view args, std::string window = "main") {
  auto answer = std::make_shared<std::promise<Result<json::Json>>>();
  auto future = answer->get_future();
  auto node = json::parse(args);
  if (!node) return fail("bad test arguments: " + node.error());
  app::Invocation inv{std::move(name), std::move(*node), std::move(window),
                      [answer](Result<json::Json> r) { answer->set_value(std::move(r)); }};
  if (!app::dispatch_command(app, table, std::move(inv))) return fail("not handled");
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer");
  return future.get();
}

// Flattens a result for comparison: a null value gives "ok null", a failure gives "error " and its
// message.
inline std::string answer_text(const Result<json::Json>& r) {
  return r ? "ok " + json::dump_compact(*r) : "error " + r.error();
}

}  // namespace kovra::test
