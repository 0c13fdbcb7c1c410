// The phone's file services on temporary folders: listing, roots, search,
// previews and downloads, and the refusal of everything outside a project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "mobile_services/browse.hpp"
#include "mobile_services/download.hpp"
#include "mobile_services/read.hpp"
#include "mobile_services/search.hpp"
#include "support/temp_dir.hpp"

namespace kovra::mobile {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

class PhoneFiles : public ::testing::Test {
 protected:
  PhoneFiles() {
    base = stdfs::canonical(tmp.path());
    home = base / "home";
    proj = home / "proj";
    elsewhere = base / "elsewhere";
    stdfs::create_directories(proj);
    stdfs::create_directories(home / "notes");
    stdfs::create_directories(elsewhere / "inner");
    write_file(home / "note.txt", "home file");
    write_file(elsewhere / "secret.txt", "secret");
    scope.projects = {{"proj", proj.string()}};
    scope.home = home;
  }

  std::vector<Msg> download(const std::string& path, const std::string& req_id = "r1") {
    auto outbox = std::make_shared<Outbox>();
    download_worker(scope, path, req_id, outbox);
    std::vector<Msg> out;
    for (auto& m : outbox->take_all().first) out.push_back(Msg::parse(m.payload));
    return out;
  }

  static std::vector<std::string> names(const std::vector<app::DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  test::TempDir tmp;
  stdfs::path base, home, proj, elsewhere;
  FileScope scope;
};

TEST_F(PhoneFiles, ListsFoldersFirstWithHiddenFilesAndLinksAsFiles) {
  write_file(proj / "b.txt", "bb");
  write_file(proj / ".hidden", "");
  write_file(proj / "a.txt", "a");
  stdfs::create_directory(proj / "A");
  stdfs::create_directory_symlink(proj / "A", proj / "link");
  auto entries = list_dir(scope, proj.string());
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"A", ".hidden", "a.txt", "b.txt", "link"}));
  EXPECT_TRUE((*entries)[0].isDir);
  EXPECT_FALSE((*entries)[4].isDir);
  EXPECT_EQ((*entries)[3].size, 2u);
  EXPECT_EQ((*entries)[3].path, (proj / "b.txt").string());

  // Letters beyond ASCII compare by their lower case too.
  write_file(proj / "A" / "\u00C4b", "");
  write_file(proj / "A" / "\u00E4a", "");
  auto accented = list_dir(scope, (proj / "A").string());
  ASSERT_TRUE(accented);
  EXPECT_EQ(names(*accented), (std::vector<std::string>{"\u00E4a", "\u00C4b"}));

  stdfs::create_directory(proj / "E");
  auto reply = list_dir_reply(scope, proj.string() + "/E");
  EXPECT_EQ(reply, (Msg{{"entries", Msg::array()}, {"path", proj.string() + "/E"}, {"type", "dirList"}}));
  auto of_file = list_dir_reply(scope, (proj / "a.txt").string());
  EXPECT_EQ(of_file["type"], "dirError");
  EXPECT_EQ(of_file["path"], (proj / "a.txt").string());
  EXPECT_TRUE(of_file["message"].get<std::string>().starts_with("读取目录失败: "));
}

TEST_F(PhoneFiles, BelowHomeOutsideProjectsOnlyFoldersAreListed) {
  auto entries = list_dir(scope, home.string());
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"notes", "proj"}));
  EXPECT_EQ(read_file_reply(scope, (home / "note.txt").string())["type"], "fileError");
}

TEST_F(PhoneFiles, WorktreesOfAProjectAreReachable) {
  const stdfs::path worktree = home / ".kovra-worktrees" / "proj" / "feature";
  write_file(worktree / "wt.txt", "in the worktree");
  auto reply = read_file_reply(scope, (worktree / "wt.txt").string());
  EXPECT_EQ(reply["type"], "fileContent");
  EXPECT_EQ(reply["content"], "in the worktree");
  auto listed = list_dir(scope, worktree.string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"wt.txt"}));
  write_file(home / ".kovra-worktrees" / "other" / "x.txt", "another project's");
  EXPECT_EQ(read_file_reply(scope, (home / ".kovra-worktrees" / "other" / "x.txt").string())["type"], "fileError");
}

TEST_F(PhoneFiles, RootsAreProjectsThenHomeOnce) {
  auto roots = fs::list_roots(scope);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].path, proj.string());
  EXPECT_EQ(roots[1].name, "主目录");
  EXPECT_EQ(roots[1].path, home.string());
  EXPECT_TRUE(roots[1].isDir);
  scope.home = proj;
  EXPECT_EQ(fs::list_roots(scope).size(), 1u);
}

TEST_F(PhoneFiles, EveryOperationRefusesPathsOutsideProjects) {
  stdfs::create_symlink(elsewhere / "secret.txt", proj / "escape.txt");
  stdfs::create_directory_symlink(elsewhere, proj / "escape_dir");
  const std::vector<std::string> files = {
      (elsewhere / "secret.txt").string(),
      proj.string() + "/../../elsewhere/secret.txt",
      (proj / "escape.txt").string(),
      (proj / "escape_dir" / "secret.txt").string(),
      "secret.txt",
      (home / "note.txt").string(),
  };
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    auto read = read_file_reply(scope, path);
    EXPECT_EQ(read["type"], "fileError");
    EXPECT_FALSE(read.contains("content"));
    auto dl = download(path);
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0]["type"], "dlError");
    EXPECT_TRUE(dl[0]["message"].get<std::string>().starts_with("打开失败："));
  }
  const std::vector<std::string> folders = {
      elsewhere.string(), proj.string() + "/../../elsewhere", (proj / "escape_dir").string(), "elsewhere",
      base.string(),
  };
  for (const auto& path : folders) {
    SCOPED_TRACE(path);
    EXPECT_EQ(list_dir_reply(scope, path)["type"], "dirError");
    auto outbox = std::make_shared<Outbox>();
    search_files_worker(outbox, scope, path, "secret");
    auto items = outbox->take_all().first;
    ASSERT_EQ(items.size(), 1u);
    auto reply = Msg::parse(items[0].payload);
    EXPECT_EQ(reply["entries"], Msg::array());
    EXPECT_TRUE(reply.contains("error"));
  }
}

TEST_F(PhoneFiles, SearchTrimsLowerCasesSkipsBuildFoldersAndSorts) {
  write_file(proj / "readme.md", "");
  write_file(proj / "README.txt", "");
  stdfs::create_directory(proj / "ReadMe-old");
  stdfs::create_directories(proj / "Node_Modules" / "readme-pkg");
  write_file(proj / "Node_Modules" / "readme.md", "");
  write_file(proj / "other.txt", "");
  auto found = search_walk(proj.string(), " ReadMe ");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(names(*found), (std::vector<std::string>{"ReadMe-old", "readme.md", "README.txt"}));
  EXPECT_EQ((*found)[1].size, 0u);

  write_file(proj / "build", "");
  stdfs::create_directories(proj / "src" / "build");
  write_file(proj / "src" / "build" / "build.log", "");
  auto builds = search_walk(proj.string(), "build");
  ASSERT_TRUE(builds);
  EXPECT_EQ(names(*builds), (std::vector<std::string>{"build"}));
  EXPECT_FALSE((*builds)[0].isDir);

  auto blank = search_walk((base / "missing").string(), "   ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto of_file = search_walk((proj / "other.txt").string(), "x");
  ASSERT_FALSE(of_file);
  EXPECT_EQ(of_file.error(), "目录不存在: " + (proj / "other.txt").string());
}

TEST_F(PhoneFiles, SearchStopsAtOneHundredMatchesAndElevenLevels) {
  for (int i = 0; i < 150; ++i) write_file(proj / ("hit" + std::to_string(i)), "");
  auto many = search_walk(proj.string(), "hit");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 100u);

  stdfs::path deep = proj / "deep";
  stdfs::path level = deep;
  for (int i = 0; i < 13; ++i) {
    write_file(level / "probe.txt", "");
    level /= "d";
  }
  auto probes = search_walk(deep.string(), "probe");
  ASSERT_TRUE(probes);
  EXPECT_EQ(probes->size(), 11u);
}

TEST_F(PhoneFiles, PreviewKindsAtTheirLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind;
  };
  std::string binary(200, 'x');
  binary[100] = '\0';
  const std::vector<Case> cases = {
      {"exact.txt", std::string(2'097'152, 'a'), "text"},
      {"over.txt", std::string(2'097'153, 'a'), "toolarge"},
      {"NOTES.MD", "# hi", "markdown"},
      {"zero.bin", binary, "binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(proj / c.name, c.bytes);
    auto reply = read_file_reply(scope, (proj / c.name).string());
    EXPECT_EQ(reply["type"], "fileContent");
    EXPECT_EQ(reply["kind"], c.kind);
    EXPECT_EQ(reply["size"], c.bytes.size());
    EXPECT_EQ(reply["path"], (proj / c.name).string());
    if (c.kind == "text") {
      EXPECT_EQ(reply["content"], c.bytes);
    }
    if (c.kind == "toolarge" || c.kind == "binary") {
      EXPECT_EQ(reply["content"], "");
    }
  }
  auto missing = read_file_reply(scope, (proj / "nope.txt").string());
  EXPECT_EQ(missing["type"], "fileError");
  EXPECT_EQ(missing["path"], (proj / "nope.txt").string());
}

TEST_F(PhoneFiles, DownloadsInChunksOfOneRead) {
  std::string bytes(2'500'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  write_file(proj / "big.bin", bytes);
  auto msgs = download((proj / "big.bin").string());
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0],
            (Msg{{"path", (proj / "big.bin").string()}, {"reqId", "r1"}, {"size", 2'500'000}, {"type", "dlStart"}}));
  std::string joined;
  std::vector<std::size_t> sizes;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(msgs[i]["type"], "dlChunk");
    auto data = base64::decode(msgs[i]["data"].get<std::string>());
    ASSERT_TRUE(data);
    sizes.push_back(data->size());
    joined += *data;
  }
  EXPECT_EQ(msgs[1]["data"].get<std::string>().size(), 1'398'104u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1'048'576, 1'048'576, 402'848}));
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(msgs[4], (Msg{{"path", (proj / "big.bin").string()}, {"reqId", "r1"}, {"type", "dlEnd"}}));

  write_file(proj / "empty", "");
  auto empty = download((proj / "empty").string(), "");
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0]["size"], 0);
  EXPECT_EQ(empty[0]["reqId"], "");
  EXPECT_EQ(empty[1]["type"], "dlEnd");
}

TEST_F(PhoneFiles, DownloadRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((proj / "pipe").c_str(), 0600), 0);
  for (const auto& path : {(proj / "pipe").string(), proj.string(), (proj / "missing").string()}) {
    SCOPED_TRACE(path);
    auto msgs = download(path);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["type"], "dlError");
  }
}

TEST_F(PhoneFiles, DownloadWaitsWhileTheOutboxIsFull) {
  std::string bytes(24 * kDownloadChunk, 'z');
  write_file(proj / "huge.bin", bytes);
  auto outbox = std::make_shared<Outbox>();
  std::thread worker([&] { download_worker(scope, (proj / "huge.bin").string(), "r", outbox); });
  auto over = [&] { return outbox->queued_bytes().value_or(0) > kDownloadBacklog; };
  for (int i = 0; i < 2000 && !over(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(over());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The worker held back: nothing was dropped and the end has not come.
  auto [first, overflowed] = outbox->take_all();
  EXPECT_FALSE(overflowed);
  EXPECT_NE(Msg::parse(first.back().payload)["type"], "dlEnd");
  std::string joined;
  bool ended = false;
  auto collect = [&](std::deque<WsMessage>& items) {
    for (auto& m : items) {
      auto msg = Msg::parse(m.payload);
      if (msg["type"] == "dlChunk") joined += *base64::decode(msg["data"].get<std::string>());
      if (msg["type"] == "dlEnd") ended = true;
    }
  };
  collect(first);
  for (int i = 0; i < 6000 && !ended; ++i) {
    auto [items, dropped] = outbox->take_all();
    EXPECT_FALSE(dropped);
    collect(items);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(joined.size(), bytes.size());
}

// Takes what the session would write: a batch taken with the overflow flag
// is dropped (the phone is resynchronised instead).
std::vector<Msg> written(Outbox& outbox) {
  auto [items, overflowed] = outbox.take_all();
  std::vector<Msg> out;
  if (!overflowed)
    for (auto& m : items) out.push_back(Msg::parse(m.payload));
  return out;
}

TEST_F(PhoneFiles, ADownloadCutByAnOverflowEndsInAnErrorAndALaterOneArrivesWhole) {
  write_file(proj / "huge.bin", std::string(24 * kDownloadChunk, 'z'));
  auto outbox = std::make_shared<Outbox>();
  std::thread worker([&] { download_worker(scope, (proj / "huge.bin").string(), "cut", outbox); });
  auto over = [&] { return outbox->queued_bytes().value_or(0) > kDownloadBacklog; };
  for (int i = 0; i < 2000 && !over(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(over());
  // Another reply overflows the outbox: the chunks queued so far are dropped.
  outbox->push_text(std::string(Outbox::kMaxBytes - 1024, ' '));
  std::vector<Msg> after;
  for (int i = 0; i < 6000; ++i) {
    for (auto& m : written(*outbox)) after.push_back(std::move(m));
    if (!after.empty() && (after.back()["type"] == "dlError" || after.back()["type"] == "dlEnd")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["type"], "dlError");
  EXPECT_EQ(after.back()["reqId"], "cut");
  EXPECT_TRUE(after.back()["message"].get<std::string>().starts_with("读取失败："));
  for (const auto& m : after) EXPECT_NE(m["type"], "dlChunk");

  // Started while the overflow waits to be taken, a download is queued after it.
  write_file(proj / "small.txt", "small file");
  outbox->push_text(std::string(Outbox::kMaxBytes, ' '));
  outbox->push_text(std::string(1024, ' '));
  std::thread later([&] { download_worker(scope, (proj / "small.txt").string(), "whole", outbox); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<Msg> got;
  for (int i = 0; i < 2000; ++i) {
    for (auto& m : written(*outbox)) got.push_back(std::move(m));
    if (!got.empty() && got.back()["type"] == "dlEnd") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  later.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["type"], "dlStart");
  EXPECT_EQ(*base64::decode(got[1]["data"].get<std::string>()), "small file");
  EXPECT_EQ(got[2]["type"], "dlEnd");
}

TEST_F(PhoneFiles, ALargeImagePreviewWaitsForRoomInTheOutbox) {
  write_file(proj / "big.png", std::string(20 * 1024 * 1024, 'p'));
  auto outbox = std::make_shared<Outbox>();
  const std::string queued(10 * 1024 * 1024, ' ');  // a download's chunks, say
  outbox->push_text(queued);
  std::thread worker([&] { read_file_worker(outbox, scope, (proj / "big.png").string()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [before, dropped] = outbox->take_all();
  EXPECT_FALSE(dropped);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0].payload, queued);
  std::vector<WsMessage> after(before.begin() + 1, before.end());
  for (int i = 0; i < 4000 && after.empty(); ++i) {
    auto [items, overflowed] = outbox->take_all();
    EXPECT_FALSE(overflowed);
    after.insert(after.end(), items.begin(), items.end());
    if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  ASSERT_EQ(after.size(), 1u);
  auto reply = Msg::parse(after[0].payload);
  EXPECT_EQ(reply["type"], "fileContent");
  EXPECT_EQ(reply["kind"], "image");
  EXPECT_EQ(reply["size"], 20 * 1024 * 1024);
}

}  // namespace
}  // namespace kovra::mobile
