// A session's Stop hook names a transcript that is no transcript: a FIFO, a
// device, a link to one, a huge file, or one that reads slowly. The status
// server's one loop keeps answering every other session's hooks meanwhile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "lib/state_objects.hpp"
#include "status/status_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGateAnswer = R"({"decision":"deny","reason":"gate"})";

class HostileTranscript : public test::StatusServerTest {
 protected:
  HostileTranscript() {
    app::wire_transcript_services(*services);
    // The gate's own answer, which the relay's fallback never is.
    services->engineering_gate = [](const std::string&, const std::string&, const std::string& event,
                                    const json::Json&) {
      hooks::GateAnswer answer;
      if (event == "PreToolUse") answer.decision = json::Json::parse(kGateAnswer);
      return answer;
    };
    sessions->add("T1", 5, "tok-1");
    sessions->add("T2", 7, "tok-2");
    restart_server();
  }

  // The transcript folder of a conversation inside the tool's data folder.
  fs::path logs(const std::string& id) const {
    fs::path p = home_.path() / ".gemini" / "antigravity-cli" / "brain" / id / ".system_generated" / "logs";
    fs::create_directories(p);
    return p;
  }

  void stop_naming(const fs::path& transcript) {
    const json::Json stop{{"hookEventName", "Stop"},
                          {"conversationId", "hostile"},
                          {"fullyIdle", true},
                          {"transcriptPath", transcript.string()}};
    auto reply = hook("T1", 5, stop.dump(), "tok-1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"decision":"stop"})");
  }

  // The second session's SessionStart and PreToolUse: the real answers, each
  // within a second, and the session's state follows them.
  void other_session_is_answered(const std::string& conversation) {
    const auto timed = [&](const std::string& body) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = hook("T2", 7, body, "tok-2");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << body;
      return reply ? reply->body : std::string("no answer");
    };
    EXPECT_EQ(timed(fmt::format(R"({{"hookEventName":"SessionStart","conversationId":"{}"}})", conversation)), "{}");
    EXPECT_EQ(timed(fmt::format(R"({{"hookEventName":"PreToolUse","toolCall":{{"name":"x"}},"conversationId":"{}"}})",
                                conversation)),
              kGateAnswer);
    auto state = session(conversation);
    ASSERT_TRUE(state) << conversation;
    EXPECT_EQ(state->state, agent_state::AgentState::Working) << conversation;
  }

  // The Stop's own status.
  json::Json stop_status() {
    for (const json::Json& e : take_status_events())
      if (e["event"] == "Stop" && e["tabId"] == "T1") return e;
    return nullptr;
  }

  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(HostileTranscript, FifosAndDevicesNeverHoldTheLoop) {
  const fs::path inside = logs("hostile");
  ASSERT_EQ(::mkfifo((inside / "transcript.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home_.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", inside / "zero.jsonl");

  const fs::path cases[] = {
      inside / "transcript.jsonl",  // a FIFO where the transcript belongs
      home_.path() / "fifo",        // a FIFO elsewhere
      "/dev/zero",                  // endless bytes
      inside / "zero.jsonl",        // a link to them inside the data folder
  };
  int round = 0;
  for (const fs::path& transcript : cases) {
    SCOPED_TRACE(transcript.string());
    stop_naming(transcript);
    other_session_is_answered(fmt::format("c{}", round++));
    const json::Json status = stop_status();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["summary"], "");
    EXPECT_EQ(status["title"], "");
  }
}

// Only the last 96 KiB of a transcript of 3 GiB are read.
TEST_F(HostileTranscript, AHugeTranscriptIsReadFromItsTail) {
  const fs::path transcript = logs("hostile") / "transcript.jsonl";
  const std::string tail = R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"done at the end","model":"m"})";
  test::write_file(transcript, "");
  fs::resize_file(transcript, (uint64_t{3} << 30) - tail.size() - 2);
  std::FILE* f = std::fopen(transcript.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fputs(("\n" + tail + "\n").c_str(), f);
  std::fclose(f);

  stop_naming(transcript);
  other_session_is_answered("c0");
  const json::Json status = stop_status();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["summary"], "done at the end");
}

// A transcript that does not come back in time is given up on; the Stop is
// reported without it and the loop goes on.
TEST_F(HostileTranscript, ASlowReadIsGivenUp) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  services->read_hook_transcript = [released, returned](const std::string&) -> std::optional<hooks::TranscriptStep> {
    released.wait();
    *returned = true;
    return hooks::TranscriptStep{"late", "m", false};
  };
  services->first_user_request_of = nullptr;

  stop_naming(logs("hostile") / "transcript.jsonl");
  other_session_is_answered("c0");
  const json::Json status = stop_status();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["summary"], "");

  release.set_value();
  for (int i = 0; i < 500 && !*returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*returned);
}

}  // namespace
}  // namespace kovra
