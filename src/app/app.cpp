#include "app/app.hpp"

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/thread_group.hpp"
#include "git/runner.hpp"
#include "platform/thread_name.hpp"

namespace kovra::app {

struct App::Runtime {
  boost::asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency())};
  core::ThreadGroup long_work;
};

App::App() : runtime_(std::make_unique<Runtime>()) {}

App::~App() {
  // git reads still running, or started by work that is ending, are killed:
  // a project folder's files can hold one until its time limit.
  const git::StopReads stop_git_reads;
  // Long work may still post to the runtime while it ends.
  runtime_->long_work.close();
  runtime_->long_work.join();
  runtime_->pool.stop();
  runtime_->pool.join();
  // Newest first; each goes outside the lock, so a thread it stops can still
  // look up the states made before it.
  for (;;) {
    std::shared_ptr<void> last;
    {
      std::lock_guard lock(states_mu_);
      if (order_.empty()) break;
      auto it = states_.find(order_.back());
      last = std::move(it->second);
      states_.erase(it);
      order_.pop_back();
    }
  }
}

Status App::emit(std::string_view event, const json::Json& payload) {
  json::Json message = json::Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  return send_event(json::dump_compact(message));
}

Status App::emit_json_text(std::string_view event, std::string_view payload_json) {
  std::string message = R"({"event":)";
  message += json::dump_compact(json::Json(std::string(event)));
  message += R"(,"payload":)";
  message += payload_json;
  message += '}';
  return send_event(std::move(message));
}

Status App::send_event(std::string message) {
  std::function<Status(std::string)> sink;
  {
    std::lock_guard lock(wiring_mu_);
    sink = event_sink_;
  }
  if (!sink) return fail("没有可通知的窗口");
  return sink(std::move(message));
}

void App::post_main(std::function<void()> fn) {
  std::function<void(std::function<void()>)> poster;
  {
    std::lock_guard lock(wiring_mu_);
    poster = main_poster_;
  }
  if (poster) poster(std::move(fn));
  else fn();
}

void App::spawn(std::function<void()> fn) { boost::asio::post(runtime_->pool, std::move(fn)); }

void App::spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_->pool, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

void App::spawn_long(std::function<void()> fn) {
  auto work = std::make_shared<std::function<void()>>(std::move(fn));
  const bool started = runtime_->long_work.start([work] {
    platform::set_current_thread_name("kovra-long-work");
    (*work)();
  });
  // Without a thread of its own it still runs, late rather than never.
  if (!started && !runtime_->long_work.closed()) boost::asio::post(runtime_->pool, [work] { (*work)(); });
}

void App::exit(int code) {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(wiring_mu_);
    exit = exit_;
  }
  if (exit) exit(code);
  else std::_Exit(code);
}

void App::set_event_sink(std::function<Status(std::string)> sink) {
  std::lock_guard lock(wiring_mu_);
  event_sink_ = std::move(sink);
}

void App::set_main_poster(std::function<void(std::function<void()>)> poster) {
  std::lock_guard lock(wiring_mu_);
  main_poster_ = std::move(poster);
}

void App::set_exit(std::function<void(int)> exit) {
  std::lock_guard lock(wiring_mu_);
  exit_ = std::move(exit);
}

}  // namespace kovra::app
