/*
 * Checks how a session's brain folder is read straight from disk: which relative paths are
 * accepted, what kind a name gives, what a sidecar yields and which files a session lists. The
 * first fixture makes brain folders and files with chosen times. The second builds on it with
 * session summaries and an app state, so that session_map can tie sessions to the one registered
 * project. Refusals are compared by their error text, through a helper that also copes with an
 * unexpected success.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "artifacts/files.hpp"
#include "records/records_fixture.hpp"

namespace kovra::artifacts {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Gives text whichever way the Result went. An unexpected success becomes "(no failure)", which
// equals none of the expected errors, so the check fails without reading an error that is not
// there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no failure)") : r.error();
}

class ArtifactFiles : public test::RecordsHome {
 protected:
  fs::path brain(const std::string& id) {
    auto b = cli() / "brain" / id;
    fs::create_directories(b);
    return b;
  }
  // The time is set after the write, since writing would move it again.
  static void touch(const fs::path& p, const std::string& text, int64_t seconds) {
    write_file(p, text);
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
};

TEST_F(ArtifactFiles, ResolveInsideTheBrainFolder) {
  auto b = brain("c1");
  write_file(b / "notes.md", "n");
  fs::create_directories(b / "scratch" / "deeper");
  write_file(b / "scratch" / "s.txt", "s");
  write_file(b / "scratch" / "deeper" / "d.txt", "d");
  write_file(home() / "outside.txt", "o");
  fs::create_symlink(home() / "outside.txt", b / "link.txt");
  fs::create_directories(b / "folder");
  EXPECT_EQ(resolve_safe_path(b, "notes.md"), fs::canonical(b / "notes.md"));
  EXPECT_EQ(resolve_safe_path(b, "scratch/s.txt"), fs::canonical(b / "scratch" / "s.txt"));
  // Each path breaks a rule: too deep in scratch, a step through "..", a colon, a leading dot, a
  // sidecar, a link, a folder, a missing file, an empty path, and scratch with a capital.
  // "../c1/notes.md" is refused even though it leads back to a file that is accepted by its plain
  // name.
  for (std::string rel : {"scratch/deeper/d.txt", "../c1/notes.md", "c:notes.md", ".hidden", "x.metadata.json",
                          "link.txt", "folder", "missing.md", "", "Scratch/s.txt"})
    EXPECT_EQ(error_of(resolve_safe_path(b, rel)), kUnsafePath) << rel;

  // A brain folder that is a link refuses everything.
  fs::create_directory_symlink(b, cli() / "brain" / "c2");
  EXPECT_EQ(error_of(resolve_safe_path(cli() / "brain" / "c2", "notes.md")), kUnsafePath);
  // So does a scratch folder that is a link.
  auto b3 = brain("c3");
  fs::create_directory_symlink(b / "scratch", b3 / "scratch");
  EXPECT_EQ(error_of(resolve_safe_path(b3, "scratch/s.txt")), kUnsafePath);
}

// The kind follows the last extension without regard to case, and an unknown or absent one gives
// text. So a.tar.gz is judged by gz alone, and .md counts as a name without an extension because
// its only dot comes first.
TEST(ArtifactKinds, Table) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"a.md", "markdown"}, {"a.MARKDOWN", "markdown"}, {"a.SVG", "image"},
               {"a.webp", "image"},  {"plain", "text"},          {".md", "text"},
               {"a.", "text"},       {"a.tar.gz", "text"},       {"a.jpeg", "image"},
               {"a.txt", "text"}};
  for (const auto& c : cases) EXPECT_EQ(artifact_kind(c.name), c.kind) << c.name;
}

// read_metadata takes the path of the artifact and reads the sidecar beside it. It reports no
// error: what it cannot use is left empty.
TEST_F(ArtifactFiles, Sidecars) {
  auto b = brain("c1");
  // An unknown key does no harm, and a null summary counts as absent while userFacing is still
  // read. A wrong type, a repeated key, broken JSON or a file over 64 KiB yields neither field.
  struct Case {
    std::string sidecar;
    std::optional<std::string> summary;
    std::optional<bool> user_facing;
  } cases[] = {
      {R"({"summary":"S","userFacing":false,"extra":1})", "S", false},
      {R"({"userFacing":false})", std::nullopt, false},
      {R"({"summary":3})", std::nullopt, std::nullopt},
      {R"({"userFacing":"no"})", std::nullopt, std::nullopt},
      {R"({"summary":"a","summary":"b"})", std::nullopt, std::nullopt},
      {R"({"summary":null,"userFacing":true})", std::nullopt, true},
      {"not json", std::nullopt, std::nullopt},
      {R"({"summary":")" + std::string(65'536, 'x') + R"("})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(b / "f.md", "x");
    write_file(b / "f.md.metadata.json", c.sidecar);
    auto meta = read_metadata(b / "f.md");
    // The sidecar is cut to 60 characters so that a failure of the oversized case does not print
    // all of it.
    EXPECT_EQ(meta.summary, c.summary) << c.sidecar.substr(0, 60);
    EXPECT_EQ(meta.userFacing, c.user_facing) << c.sidecar.substr(0, 60);
  }
  // Exactly 64 KiB is still read.
  std::string exact = R"({"summary":")";
  // The opening part has 12 characters and the closing quote and brace take 2, so 65'536 - 12 - 2
  // = 65'522 letters fill the file to the limit.
  exact += std::string(65'536 - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), 65'536u);
  write_file(b / "f.md.metadata.json", exact);
  EXPECT_TRUE(read_metadata(b / "f.md").summary);
}

class SessionArtifacts : public ArtifactFiles {
 protected:
  // Only c1 can be mapped. "two" belongs to two workspaces, "dup" has summaries under both cli()
  // and app(), and "bad.id" has a dot in its id.
  void SetUp() override {
    ArtifactFiles::SetUp();
    proj = project("app");
    const std::string other = project("other");
    write_summaries(cli(), {{.id = "c1", .workspace_uris = uris({proj})},
                            {.id = "two", .workspace_uris = uris({proj, other})},
                            {.id = "dup", .workspace_uris = uris({proj})},
                            {.id = "bad.id", .workspace_uris = uris({proj})}});
    write_summaries(app(), {{.id = "dup", .workspace_uris = uris({proj})}});
    app::Config config;
    config.projects.push_back({});
    config.projects.back().path = proj;
    // Merging takes in the summaries under app(), which gives dup its second home.
    config.settings.mergeAppSessions = true;
    state = std::make_unique<app::AppState>(config);
  }
  std::string proj;
  std::unique_ptr<app::AppState> state;
};

TEST_F(SessionArtifacts, MapAndListing) {
  auto map = session_map(*state);
  EXPECT_EQ(map.size(), 1u);
  ASSERT_TRUE(map.contains("c1"));
  EXPECT_EQ(map["c1"].project, proj);

  auto b = brain("c1");
  // a.txt and b.png share a time to test the tie, and the scratch file is newer than both to show
  // that its time does not lift it above them.
  touch(b / "old.md", "o", 1000);
  touch(b / "b.png", "b", 2000);
  touch(b / "a.txt", "a", 2000);
  fs::create_directories(b / "scratch");
  touch(b / "scratch" / "s.txt", "s", 5000);
  touch(b / ".hidden", "h", 9000);
  write_file(b / "old.md.metadata.json", R"({"summary":"Old plan","requestFeedback":true})");
  fs::create_directories(b / "other");
  write_file(b / "other" / "x.md", "x");

  auto rows = list_session_artifacts(*state, "c1");
  ASSERT_TRUE(rows);
  std::vector<std::string> rel;
  for (auto& r : *rows) rel.push_back(r.relPath);
  // Files at the top level come first, newest first and ties by name; scratch follows although
  // 5000 is the latest time listed. The hidden file, the sidecar and the file in another subfolder
  // are left out.
  EXPECT_EQ(rel, (std::vector<std::string>{"a.txt", "b.png", "old.md", "scratch/s.txt"}));
  EXPECT_EQ((*rows)[2].summary, "Old plan");
  EXPECT_TRUE((*rows)[2].requestFeedback);
  // The sidecar of old.md does not mention userFacing, so true is the default here; for a scratch
  // file it is false.
  EXPECT_TRUE((*rows)[2].userFacing);
  EXPECT_FALSE((*rows)[3].userFacing);
  EXPECT_TRUE((*rows)[3].isScratch);
  EXPECT_EQ((*rows)[0].updatedAt, 2'000'000u);

  // The sessions left out of the map and an unknown id give the same error. " c1" shows that the
  // id is not trimmed.
  for (std::string id : {"two", "dup", "bad.id", "nobody", " c1"})
    EXPECT_EQ(error_of(list_session_artifacts(*state, id)), kNotInRegistry) << id;

  // Reading: inside the folder, with either separator; another folder is refused.
  EXPECT_EQ(session_artifact_path(*state, "c1", (b / "old.md").string()), fs::canonical(b / "old.md"));
  EXPECT_EQ(session_artifact_path(*state, "c1", b.string() + "\\scratch\\s.txt"), fs::canonical(b / "scratch/s.txt"));
  auto other = brain("c9");
  write_file(other / "x.md", "x");
  // The file exists in the brain folder of another session, which has an error of its own. The
  // next path lies in the right folder but is itself a folder, so it fails the path rules instead.
  EXPECT_EQ(error_of(session_artifact_path(*state, "c1", (other / "x.md").string())), "文件与会话不匹配");
  EXPECT_EQ(error_of(session_artifact_path(*state, "c1", (b / "other").string())), kUnsafePath);
}

// An empty top level does not end the listing early; scratch is still read.
TEST_F(SessionArtifacts, OnlyScratch) {
  auto b = brain("c1");
  fs::create_directories(b / "scratch");
  write_file(b / "scratch" / "only.txt", "s");
  auto rows = list_session_artifacts(*state, "c1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->at(0).isScratch);
}

// A walk goes on only while gen equals REFRESH_GENERATION. The first walk holds the current value
// and finds five files; raising the counter makes gen out of date, so the second adds none.
TEST_F(SessionArtifacts, CancelledWalkKeepsWhatItFound) {
  auto b = brain("c1");
  for (int i = 0; i < 5; ++i) write_file(b / ("f" + std::to_string(i) + ".md"), "x");
  const uint64_t gen = ++REFRESH_GENERATION;
  std::vector<ArtifactFile> all;
  walk_tree(b, false, true, all, gen);
  EXPECT_EQ(all.size(), 5u);
  std::vector<ArtifactFile> none;
  ++REFRESH_GENERATION;
  walk_tree(b, false, true, none, gen);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kovra::artifacts
