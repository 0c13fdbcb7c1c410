#include "sessions/data.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "records/records_fixture.hpp"
#include "vault/conversations.hpp"

namespace kovra::sessions {
namespace {

namespace fs = std::filesystem;
using test::write_file;

TEST(WorkspaceUri, KeysOfUris) {
  struct Case {
    std::string uri;
    std::optional<std::string> key;
  } cases[] = {
      {"file:///home/u/app", "/home/u/app"},
      {"  file:///home/u/app/  ", "/home/u/app"},
      {"file://localhost/home/u/app", "/home/u/app"},
      {"file:///home/u/my%20app", "/home/u/my app"},
      {"file:///home/u/100%25", "/home/u/100%"},
      {"file:///home/u/a%", "/home/u/a%"},
      {"file:///home/u/a%zz", "/home/u/a%zz"},
      {"file://localhost/C:/Work/App", "C:/Work/App"},
      {"file:///c%3a/work/app/", "c:/work/app"},
      {"FILE:///home/u/app", std::nullopt},
      {"vscode-remote://host/home/u/app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_uri_to_key(c.uri), c.key) << c.uri;
}

TEST(ConversationIds, Valid) {
  for (std::string id : std::vector<std::string>{"a", "abc-DEF_123", std::string(128, 'x')})
    EXPECT_TRUE(valid_conversation_id(id)) << id;
  for (std::string id :
       std::vector<std::string>{"", std::string(129, 'x'), "a b", "a.b", "../x", "a/b", "\xc3\xa9", "a\n"})
    EXPECT_FALSE(valid_conversation_id(id)) << id;
}

class SummariesTest : public test::RecordsHome {};

TEST_F(SummariesTest, TopLevelRowsOfTheProject) {
  const std::string a = project("a"), b = project("b");
  write_summaries(cli(), {
                             {.id = "one", .title = "One", .workspace_uris = uris({a})},
                             {.id = "nested", .workspace_uris = uris({a}), .nesting_depth = 1},
                             {.id = "child", .workspace_uris = uris({a}), .parent = "one"},
                             {.id = "nulls", .workspace_uris = std::nullopt},
                             {.id = "both", .workspace_uris = uris({a, b})},
                             {.id = "bad", .workspace_uris = "[1]"},
                             {.id = "other", .workspace_uris = uris({b})},
                         });
  std::vector<std::string> ids;
  for (auto& r : read_conversation_summaries(cli(), a, false)) ids.push_back(r.conversation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "both"}));
  ids.clear();
  for (auto& r : read_conversation_summaries(cli(), a, true)) ids.push_back(r.conversation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"one"}));
  EXPECT_EQ(read_conversation_summaries(cli(), a, false).at(0).title, "One");
}

TEST_F(SummariesTest, MissingOrFolderDatabaseIsNoRows) {
  auto rows = try_read_conversation_summaries(cli(), "/x", false);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  fs::create_directories(app() / "conversation_summaries.db");
  EXPECT_TRUE(read_conversation_summaries(app(), "/x", false).empty());
}

TEST_F(SummariesTest, LockedDatabaseIsAFailureNotAnEmptyProject) {
  const std::string a = project("a");
  write_summaries(cli(), {{.id = "one", .workspace_uris = uris({a})}});
  write_transcript(cli(), "one", lines({user("hello")}));
  ASSERT_EQ(vault::list_conversations(a, false).size(), 1u);

  // A second process holds an exclusive lock (root ignores file modes, a lock it cannot).
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    auto db = core::sqlite::Database::open((cli() / "conversation_summaries.db").string());
    if (!db || !db->exec("BEGIN EXCLUSIVE")) _exit(3);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  EXPECT_FALSE(try_read_conversation_summaries(cli(), a, false));
  EXPECT_TRUE(read_conversation_summaries(cli(), a, false).empty());
  EXPECT_FALSE(vault::try_list_conversations(a, false));

  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  EXPECT_TRUE(vault::try_list_conversations(a, false));
}

TEST_F(SummariesTest, TranscriptPlaces) {
  // The recorded app data folder wins when it holds the transcript.
  auto in_app = write_transcript(app(), "c1", "{}\n");
  EXPECT_EQ(transcript_path(cli(), app().string(), "c1"), in_app);
  EXPECT_EQ(transcript_path(cli(), ".gemini/antigravity", "c1"), in_app);
  auto in_cli = write_transcript(cli(), "c1", "{}\n");
  EXPECT_EQ(transcript_path(cli(), "", "c1"), in_cli);
  // A recorded folder outside the tool's data folders is never used.
  auto outside = home() / "elsewhere";
  write_transcript(outside, "c2", "{}\n");
  EXPECT_EQ(transcript_path(cli(), outside.string(), "c2"), cli() / transcript_location("c2"));
  // Nor a link inside a data folder that leads out of it.
  fs::create_directories(cli() / "brain");
  fs::create_symlink(outside / "brain" / "c2", cli() / "brain" / "c2");
  EXPECT_FALSE(in_data_roots(transcript_path(cli(), "", "c2")));
  EXPECT_TRUE(in_data_roots(in_cli));
}

TEST_F(SummariesTest, FindTranscriptAndConversationFiles) {
  write_transcript(app(), "only-app", "{}\n");
  EXPECT_TRUE(find_transcript("only-app"));
  for (std::string id : {"", "  ", "..", "..\\x", "a/b", "c:d"}) EXPECT_FALSE(find_transcript(id)) << id;
  EXPECT_FALSE(conversation_file_exists("   "));
  EXPECT_FALSE(conversation_file_exists("one"));
  resumable("one");
  EXPECT_TRUE(conversation_file_exists(" one "));
  fs::create_directories(cli() / "conversations" / "dir.db");
  EXPECT_FALSE(conversation_file_exists("dir"));
  // Several at once: a link or a file in a sub-folder holds no conversation.
  fs::create_symlink(cli() / "conversations" / "one.pb", cli() / "conversations" / "link.pb");
  fs::create_directories(cli() / "conversations" / "a");
  write_file(cli() / "conversations" / "a" / "b.pb", "x");
  // A blank or dot id names no file, not even one called ".pb".
  write_file(cli() / "conversations" / ".pb", "x");
  EXPECT_EQ(conversation_files_exist({"one", " one ", "dir", "link", "a/b", "", "..", "none"}),
            (std::vector<bool>{true, true, false, false, false, false, false, false}));
  // The folder looked up once for many calls, from several threads; a file
  // written after that is seen.
  const ConversationFiles files;
  write_file(cli() / "conversations" / "late.db", "x");
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        same +=
            files.exist({"one", "late", "dir", "link", "none"}) == std::vector<bool>{true, true, false, false, false};
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 200);
}

TEST_F(SummariesTest, CanonicalPathText) {
  const std::string a = project("a");
  fs::create_symlink(a, home() / "link");
  EXPECT_EQ(canonical_path_string("  \"" + (home() / "link").string() + "/\"  "), a);
  EXPECT_EQ(canonical_path_string(" \"/no/such/folder\" "), "/no/such/folder");
}

}  // namespace
}  // namespace kovra::sessions
