// Scrollback files: names, the save/load round trip, the 6 MiB tail cap, the
// 30-day collection, and the four commands through the dispatcher.
#include "scrollback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/scrollback_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::scrollback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScrollbackTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "scrollback"; }
  test::TempDir tmp_;
};

TEST(ScrollbackNames, FileNameIsTheFnvHashOfProjectAndSession) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  const fs::path d = "/data/scrollback";
  EXPECT_EQ(file_path_in(d, "", ""), d / fmt::format("{:016x}.ansi", fnv1a64("|")));
  EXPECT_EQ(file_path_in(d, "/p", "s1"), d / fmt::format("{:016x}.ansi", fnv1a64("/p|s1")));
  // Names stay 16 hex digits, leading zeros kept, whatever the input holds.
  for (const std::string& session : std::vector<std::string>{"../../etc/passwd", "a/b\\c", std::string("x\0y", 3), "会话"}) {
    fs::path p = file_path_in(d, "/proj", session);
    EXPECT_EQ(p.parent_path(), d) << session;
    EXPECT_EQ(p.filename().string().size(), 16u + 5u) << session;
  }
  // No normalisation: other spellings of one project are other files.
  EXPECT_NE(file_path_in(d, "/Proj", "s"), file_path_in(d, "/proj", "s"));
  EXPECT_NE(file_path_in(d, "C:\\p", "s"), file_path_in(d, "C:/p", "s"));
  EXPECT_NE(file_path_in(d, "/p/", "s"), file_path_in(d, "/p", "s"));
}

TEST_F(ScrollbackTest, SaveLoadRoundTrip) {
  const std::string text = "\x1b[31mred\x1b[0m 终端\r\nline 2\n";
  ASSERT_TRUE(save(dir(), "/p", "s1", text));
  EXPECT_EQ(load(dir(), "/p", "s1"), text);
  EXPECT_EQ(test::read_file(file_path_in(dir(), "/p", "s1")), text) << "no header, no trailer";
  // A later save replaces the whole file.
  ASSERT_TRUE(save(dir(), "/p", "s1", "short"));
  EXPECT_EQ(load(dir(), "/p", "s1"), "short");
  // Empty data leaves the earlier file.
  ASSERT_TRUE(save(dir(), "/p", "s1", ""));
  EXPECT_EQ(load(dir(), "/p", "s1"), "short");
  // Another conversation is another file.
  EXPECT_EQ(load(dir(), "/p", "s2"), std::nullopt);
  EXPECT_EQ(load(dir(), "/P", "s1"), std::nullopt);
  remove(dir(), "/p", "s1");
  EXPECT_EQ(load(dir(), "/p", "s1"), std::nullopt);
  remove(dir(), "/p", "s1");  // missing: ignored
}

TEST_F(ScrollbackTest, BlankSessionIdsAreRefused) {
  for (const std::string& blank : std::vector<std::string>{"", " ", "\t\n", "\u3000"}) {
    SCOPED_TRACE(blank);
    ASSERT_TRUE(save(dir(), "/p", blank, "data"));
    EXPECT_FALSE(fs::exists(dir())) << "nothing written";
    EXPECT_EQ(load(dir(), "/p", blank), std::nullopt);
  }
  // Delete with a blank id leaves a file stored under that name alone.
  fs::create_directories(dir());
  test::write_file(file_path_in(dir(), "/p", " "), "x");
  remove(dir(), "/p", " ");
  EXPECT_TRUE(fs::exists(file_path_in(dir(), "/p", " ")));
}

TEST_F(ScrollbackTest, NonUtf8ContentLoadsAsNothing) {
  fs::create_directories(dir());
  test::write_file(file_path_in(dir(), "/p", "s"), "ok \xff\xfe bad");
  EXPECT_EQ(load(dir(), "/p", "s"), std::nullopt);
  test::write_file(file_path_in(dir(), "/p", "s"), "ok \xe4\xb8\xad");
  EXPECT_EQ(load(dir(), "/p", "s"), "ok \xe4\xb8\xad");
}

TEST_F(ScrollbackTest, FolderThatCannotBeCreatedGivesTheSystemText) {
  test::write_file(tmp_ / "file", "x");
  auto r = save(tmp_ / "file" / "scrollback", "/p", "s", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST(ScrollbackCap, TailCapBoundary) {
  const std::size_t cap = kMaxBytes;
  ASSERT_EQ(cap, 6291456u);
  struct Case {
    std::string name;
    std::string data;
    std::string kept;
  };
  const std::string body(cap - 1, 'a');
  std::vector<Case> cases;
  // Exactly the cap, with line feeds: stored whole.
  {
    std::string d = "x\n" + std::string(cap - 2, 'b');
    cases.push_back({"exactly 6 MiB", d, d});
  }
  // One byte more: the cut is at byte 1; the kept text begins after the first
  // line feed found from there.
  {
    std::string d = "\n" + std::string("yy\n") + std::string(cap - 3, 'c');
    cases.push_back({"one byte more", d, std::string(cap - 3, 'c')});
  }
  {
    // A line feed at the first byte is before the cut and does not count.
    std::string d = "\n" + body + "z";
    cases.push_back({"line feed before the cut", d, body + "z"});
  }
  {
    // The cut byte itself is a line feed: the text starts right after it.
    std::string d = "a\n" + std::string(cap - 1, 'd');
    cases.push_back({"line feed at the cut", d, std::string(cap - 1, 'd')});
  }
  {
    // No line feed at or after the cut, cut on a character start: last cap bytes.
    std::string d = "\n\n" + std::string(cap, 'e');
    cases.push_back({"no line feed", d, std::string(cap, 'e')});
  }
  {
    // Cut inside a 3-byte character: moved forward to the next start.
    std::string d = "\xe4\xb8\xad" + std::string(cap - 1, 'f');  // cut = 2, inside the character
    cases.push_back({"cut inside a character", d, std::string(cap - 1, 'f')});
  }
  {
    std::string d = "\xe4\xb8\xad\xe4\xb8\xad" + std::string(cap - 4, 'g');  // cut = 2
    cases.push_back({"cut inside, next character kept", d, "\xe4\xb8\xad" + std::string(cap - 4, 'g')});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view kept = tail_cap(c.data);
    EXPECT_EQ(kept.size(), c.kept.size());
    EXPECT_TRUE(kept == c.kept);
    EXPECT_LE(kept.size(), cap);
  }
}

TEST_F(ScrollbackTest, SaveKeepsTheTail) {
  std::string d = "head\n" + std::string(kMaxBytes, 'x');
  ASSERT_TRUE(save(dir(), "/p", "big", d));
  EXPECT_EQ(fs::file_size(file_path_in(dir(), "/p", "big")), kMaxBytes);
  auto loaded = load(dir(), "/p", "big");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded == std::string(kMaxBytes, 'x'));
}

TEST_F(ScrollbackTest, CollectionRemovesFilesOlderThan30Days) {
  fs::create_directories(dir() / "sub");
  // A whole second, so that file systems with coarse times keep the boundary.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    std::string name;
    std::chrono::system_clock::duration age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef.ansi", 31 * 24h, true},
      {"x.ansi", 30 * 24h + 1s, true},
      {"new.ansi", 29 * 24h, false},
      {"edge.ansi", 30 * 24h, false},
      {"fresh.ansi", 0s, false},
      {"future.ansi", -24h, false},
      {"caps.ANSI", 40 * 24h, false},
      {"more.ansi.bak", 40 * 24h, false},
      {"noext", 40 * 24h, false},
      {".ansi", 40 * 24h, false},
      {"sub/deep.ansi", 40 * 24h, false},
  };
  for (const Case& c : cases) {
    test::write_file(dir() / c.name, "t");
    fs::last_write_time(dir() / c.name, std::chrono::file_clock::from_sys(now - c.age));
  }
  fs::create_directories(dir() / "olddir.ansi");
  fs::last_write_time(dir() / "olddir.ansi", std::chrono::file_clock::from_sys(now - 40 * 24h));
  collect(dir(), now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir() / "olddir.ansi"));
  collect(tmp_ / "missing", now);  // a missing folder: nothing happens
}

// --- the commands ---------------------------------------------------------------

class ScrollbackCommandsTest : public ::testing::Test {
 protected:
  ScrollbackCommandsTest() {
    app::register_scrollback_commands(table_);
    loop_.attach(app_);
  }
  Result<json::Json> call(std::string name, std::string_view args) {
    return test::call_command(app_, table_, std::move(name), args);
  }
  test::TempDir tmp_;
  test::ScopedEnv config_{"XDG_CONFIG_HOME", tmp_.path().string()};
  test::MainLoop loop_;
  app::App app_;
  app::CommandTable table_;
};

TEST_F(ScrollbackCommandsTest, CommandsWorkOnTheDataFolder) {
  const fs::path file = tmp_ / "kovra" / "scrollback" / fmt::format("{:016x}.ansi", fnv1a64("/p|s"));
  EXPECT_EQ(test::answer_text(call("scrollback_load", R"({"projectPath":"/p","sessionId":"s"})")), "ok null");
  EXPECT_EQ(test::answer_text(call("scrollback_save", R"({"projectPath":"/p","sessionId":"s","data":"hi\n"})")),
            "ok null");
  EXPECT_EQ(test::read_file(file), "hi\n");
  EXPECT_EQ(test::answer_text(call("scrollback_load", R"({"projectPath":"/p","sessionId":"s"})")), "ok \"hi\\n\"");
  EXPECT_EQ(test::answer_text(call("scrollback_save", R"({"projectPath":"/p","sessionId":" ","data":"x"})")),
            "ok null");
  EXPECT_EQ(test::answer_text(call("scrollback_load", R"({"projectPath":"/p","sessionId":" "})")), "ok null");
  fs::last_write_time(file, std::chrono::file_clock::now() - std::chrono::hours(24 * 31));
  EXPECT_EQ(test::answer_text(call("scrollback_gc", "{}")), "ok null");
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(call("scrollback_save", R"({"projectPath":"/p","sessionId":"s","data":"again"})"));
  EXPECT_EQ(test::answer_text(call("scrollback_delete", R"({"projectPath":"/p","sessionId":"s"})")), "ok null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test::answer_text(call("scrollback_delete", R"({"projectPath":"/p","sessionId":"s"})")), "ok null");
}

TEST_F(ScrollbackCommandsTest, BadArgumentsAreRefused) {
  for (std::string_view args : {R"({"projectPath":"/p","data":"x"})", R"({"projectPath":"/p","sessionId":7,"data":"x"})",
                                R"({"projectPath":null,"sessionId":"s","data":"x"})"}) {
    auto r = call("scrollback_save", args);
    EXPECT_FALSE(r) << args;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "kovra" / "scrollback"));
}

}  // namespace
}  // namespace kovra::scrollback
