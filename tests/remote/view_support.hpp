// What the phone would receive: the control connection's texts and the
// video sink's binary frames, collected for the tests to wait on. The sinks
// share the collection, so a session's threads may outlive the test's view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "remote/session_record.hpp"

namespace kovra::test {

class PhoneSink {
 public:
  remote::TextSink text() {
    return [s = s_](std::string m) {
      s->push(s->texts, std::move(m));
      return true;
    };
  }
  remote::VideoSink video() {
    return [s = s_](std::string m) {
      s->push(s->frames, std::move(m));
      return true;
    };
  }

  // The first text message of `type` after `from` of them, waiting for it.
  std::optional<nlohmann::json> wait_text(const std::string& type, size_t from = 0,
                                          std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<nlohmann::json> found;
    wait(limit, [&] {
      for (size_t i = from; i < texts_.size(); ++i) {
        auto j = nlohmann::json::parse(texts_[i]);
        if (j["type"] == type) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The first binary frame after `from` that `match` accepts.
  std::optional<std::string> wait_frame(const std::function<bool(const std::string&)>& match, size_t from = 0,
                                        std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<std::string> found;
    wait(limit, [&] {
      for (size_t i = from; i < frames_.size(); ++i)
        if (match(frames_[i])) {
          found = frames_[i];
          return true;
        }
      return false;
    });
    return found;
  }

  size_t frame_count() {
    std::lock_guard lock(s_->mu);
    return s_->frames.size();
  }
  size_t text_count() {
    std::lock_guard lock(s_->mu);
    return s_->texts.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
    std::vector<std::string> frames;
    void push(std::vector<std::string>& into, std::string m) {
      {
        std::lock_guard lock(mu);
        into.push_back(std::move(m));
      }
      cv.notify_all();
    }
  };
  void wait(std::chrono::seconds limit, const std::function<bool()>& done) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, done);
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::vector<std::string>& texts_ = s_->texts;
  std::vector<std::string>& frames_ = s_->frames;
};

}  // namespace kovra::test
