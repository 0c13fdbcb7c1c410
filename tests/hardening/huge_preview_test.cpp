// Conversations too large for one answer: every preview is answered through
// the real bridge on 127.0.0.1, with an error where no answer can be sent.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "lib/bridge_router.hpp"
#include "lib/command.hpp"
#include "lib/sessions_commands.hpp"
#include "records/records_fixture.hpp"
#include "shell/bridge_window.hpp"
#include "shell/main_loop.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;

class HugePreview : public test::RecordsHome {
 protected:
  void SetUp() override {
    RecordsHome::SetUp();
    app::register_sessions_commands(table_);
    loop_.attach(app_);
    ASSERT_NO_FATAL_FAILURE(test::open_main_window(app_, {}, table_, link_, window_));
  }
  void TearDown() override {
    if (link_.server) link_.server->stop();
  }

  std::string preview(const std::string& id) {
    if (!window_->send(
            fmt::format(R"({{"id":1,"cmd":"preview_session","args":{{"projectPath":"p","sessionId":"{}"}}}})", id)))
      return "send failed";
    // Reading 70 MiB takes its time in a sanitizer build on a busy machine.
    return window_->read(std::chrono::minutes(3)).value_or("no answer");
  }

  app::App app_;
  app::CommandTable table_;
  test::MainLoop loop_;
  app::BridgeLink link_;
  std::unique_ptr<test::WsClient> window_;
};

TEST_F(HugePreview, EveryPreviewIsAnsweredEvenWhenNoAnswerFits) {
  // 70 MiB of replies: the answer would be larger than the bridge carries.
  std::string replies;
  const std::string mib(1u << 20, 'r');
  for (int i = 0; i < 70; ++i) replies += lines({reply(mib)});
  write_transcript(cli(), "replies", replies);
  // A transcript beyond what a preview reads (sparse: nothing to write).
  const fs::path beyond = write_transcript(cli(), "beyond", "");
  fs::resize_file(beyond, (uint64_t{128} << 20) + 1);
  // A FIFO in the transcript's place.
  const fs::path fifo = write_transcript(cli(), "fifo", "");
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_transcript(cli(), "small", lines({user("hello"), reply("hi")}));

  struct Case {
    std::string id, answer;
  } cases[] = {
      {"replies", R"({"id":1,"ok":false,"error":"结果超过 64 MiB 传输上限，无法送达窗口"})"},
      {"beyond", R"({"id":1,"ok":false,"error":"会话记录超过 128 MiB 预览上限"})"},
      {"fifo", R"({"id":1,"ok":false,"error":"不是普通文件"})"},
      {"small", R"({"id":1,"ok":true,"value":[{"role":"user","text":"hello"},{"role":"assistant","text":"hi"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(preview(c.id), c.answer) << c.id;
}

}  // namespace
}  // namespace kovra
