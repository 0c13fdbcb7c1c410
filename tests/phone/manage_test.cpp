// The phone's file management on temporary project folders: each operation's
// own path and its refusals, text editing at its limits, and the watch.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "mobile/client_msg.hpp"
#include "mobile_services/manage.hpp"
#include "support/temp_dir.hpp"

namespace kovra::mobile {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::write_file;

// Deletes go to a trash of this binary's own, set before GLib first reads it.
struct PrivateTrash {
  stdfs::path data_home;
  // Runs while the binary's globals are set up. A throw here ends the program, so no test goes on
  // to delete files into the user's real trash.
  PrivateTrash() {
    std::string tmpl = (stdfs::temp_directory_path() / "kovra-phone-trash-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a string it may change;
    // data_home is taken after that.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    data_home = tmpl;
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kovra-test-bus", 1);
  }
  ~PrivateTrash() {
    // The overload with an error code does not throw: a failed cleanup must not raise an exception
    // out of a destructor.
    std::error_code ec;
    stdfs::remove_all(data_home, ec);
  }
};
// Nothing reads this object; its constructor and destructor do the work.
[[maybe_unused]] const PrivateTrash kTrash;

// Reads the bytes unchanged. A missing file gives an empty string, the same as an empty file.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PhoneManage : public ::testing::Test {
 protected:
  // "outside" is a sibling of the project and is not registered, so it serves as the target that
  // has to be refused. The base is canonical because replies are compared with these paths as
  // text.
  PhoneManage() {
    base = stdfs::canonical(tmp.path());
    proj = base / "proj";
    outside = base / "outside";
    stdfs::create_directories(proj / "src");
    stdfs::create_directories(outside);
    write_file(proj / "src" / "a.txt", "alpha");
    write_file(outside / "secret.txt", "secret");
    scope.projects = {{"proj", proj.string()}};
  }

  // Serves one request and answers the first reply (a worker's included).
  Msg call(const Msg& request) {
    // The request is turned into text and parsed again, so the parser is tested along with the
    // operation.
    auto msg = client_msg_from_json(dump(request));
    EXPECT_TRUE(msg) << dump(request);
    if (!msg) return {};
    ServiceRequest r{*msg, outbox, 0, nullptr, 0, nullptr, &watch};
    // True means that the request was one of file management, not that it succeeded: refused
    // operations return it too and carry their failure in the reply.
    EXPECT_TRUE(serve_manage(scope, r));
    // Some replies come from a worker thread, hence the polling. A watch that succeeds sends none,
    // so it must not go through here: the call would wait 20 seconds and then fail.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto [items, overflowed] = outbox->take_all();
      if (!items.empty()) {
        EXPECT_EQ(items.size(), 1u);
        return Msg::parse(items.front().payload);
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no reply to " << dump(request);
    return {};
  }

  // The path is the result's, not always the one asked for: the new name after a rename, the final
  // place after a copy or move, the target folder after an unzip.
  static Msg ok(std::string_view op, const stdfs::path& path) {
    return Msg{{"op", op}, {"path", path.string()}, {"type", "fsOk"}};
  }

  // Members are destroyed in reverse order, so the watch ends before the folder it may be watching
  // is deleted.
  test::TempDir tmp;
  stdfs::path base, proj, outside;
  FileScope scope;
  OutboxPtr outbox = std::make_shared<Outbox>();
  // Empty while nothing is watched. Requests get a pointer to it, so a watch set by one request is
  // still there for the next.
  std::optional<DirWatch> watch;
};

TEST_F(PhoneManage, EachOperationOnProjectFiles) {
  const auto p = [&](const char* rel) { return (proj / rel).string(); };
  // Neither "new" nor "deep" exists yet; creating a file makes the missing folders above it.
  EXPECT_EQ(call({{"type", "fsCreate"}, {"path", p("new/deep/x.txt")}, {"isDir", false}}),
            ok("create", proj / "new/deep/x.txt"));
  EXPECT_TRUE(stdfs::is_regular_file(proj / "new/deep/x.txt"));
  EXPECT_EQ(call({{"type", "fsCreate"}, {"path", p("made")}, {"isDir", true}}), ok("create", proj / "made"));
  EXPECT_TRUE(stdfs::is_directory(proj / "made"));

  EXPECT_EQ(call({{"type", "fsRename"}, {"path", p("new/deep/x.txt")}, {"newName", "y.txt"}}),
            ok("rename", proj / "new/deep/y.txt"));

  // A copy into its own folder takes the next free name.
  EXPECT_EQ(call({{"type", "fsCopy"}, {"src", p("src/a.txt")}, {"destDir", p("src")}}),
            ok("copy", proj / "src/a (2).txt"));
  // The number goes before the extension, and the original keeps its name.
  EXPECT_EQ(read_all(proj / "src/a (2).txt"), "alpha");
  EXPECT_EQ(call({{"type", "fsMove"}, {"src", p("src/a (2).txt")}, {"destDir", p("made")}}),
            ok("move", proj / "made/a (2).txt"));
  EXPECT_FALSE(stdfs::exists(proj / "src/a (2).txt"));

  EXPECT_EQ(call({{"type", "fsZip"}, {"paths", {p("src")}}, {"dest", p("src.zip")}}), ok("zip", proj / "src.zip"));
  EXPECT_EQ(call({{"type", "fsUnzip"}, {"path", p("src.zip")}, {"destDir", p("made")}}), ok("unzip", proj / "made"));
  // The archive keeps the folder's own name, so unpacking into "made" gives made/src/a.txt, not
  // made/a.txt.
  EXPECT_EQ(read_all(proj / "made/src/a.txt"), "alpha");

  // The folder still holds files: a delete takes the whole tree.
  EXPECT_EQ(call({{"type", "fsDelete"}, {"path", p("made")}}), ok("delete", proj / "made"));
  EXPECT_FALSE(stdfs::exists(proj / "made"));

  // The services' own failures reach the phone with their operation.
  const Msg taken = call({{"type", "fsCreate"}, {"path", p("src")}, {"isDir", true}});
  EXPECT_EQ(taken, (Msg{{"message", "同名文件或文件夹已存在"}, {"op", "create"}, {"type", "fsError"}}));
  // A new name with a slash would move the file to another folder, so it is refused as a name.
  EXPECT_EQ(call({{"type", "fsRename"}, {"path", p("src/a.txt")}, {"newName", "a/b"}})["message"], "名称不合法");
  EXPECT_EQ(call({{"type", "fsCopy"}, {"src", p("none")}, {"destDir", p("src")}})["message"], "源不存在: " + p("none"));
}

TEST_F(PhoneManage, BetweenTwoProjects) {
  const stdfs::path other = base / "other";
  stdfs::create_directories(other);
  // The scope is handed over with each request, so a project added now counts from the next call
  // on.
  scope.projects.push_back({"other", other.string()});
  // Source and target are each checked against all projects and need not share one. The calls
  // below go back the other way with a move and then zip across.
  EXPECT_EQ(call({{"type", "fsCopy"}, {"src", (proj / "src").string()}, {"destDir", other.string()}}),
            ok("copy", other / "src"));
  EXPECT_EQ(read_all(other / "src/a.txt"), "alpha");
  EXPECT_EQ(call({{"type", "fsMove"}, {"src", (other / "src/a.txt").string()}, {"destDir", proj.string()}}),
            ok("move", proj / "a.txt"));
  EXPECT_EQ(call({{"type", "fsZip"}, {"paths", {(proj / "a.txt").string()}}, {"dest", (other / "a.zip").string()}}),
            ok("zip", other / "a.zip"));
  // The same source as before, now aimed at an unregistered folder: the refusal is due to the
  // target alone.
  EXPECT_EQ(call({{"type", "fsCopy"}, {"src", (proj / "a.txt").string()}, {"destDir", outside.string()}})["type"],
            "fsError");
}

TEST_F(PhoneManage, APathOutsideEveryProjectIsRefusedForEveryOperation) {
  // By its text a path through this link lies inside the project; it is seen to lead outside when
  // the link is resolved.
  stdfs::create_directory_symlink(outside, proj / "out-link");
  write_file(base / "proj-sibling.txt", "x");
  const std::string secret = (outside / "secret.txt").string();
  const std::string in = (proj / "src/a.txt").string();
  const std::string dir = (proj / "src").string();
  struct Case {
    std::string name, op;
    Msg request;
  };
  const std::vector<std::string> bad = {
      secret,                                   // absolute, elsewhere
      (proj / "../outside/secret.txt").string(),  // climbing out
      (proj / "out-link/secret.txt").string(),  // through a link
      "outside/secret.txt",                     // relative
  };
  for (const auto& path : bad) {
    // Operations that take a target folder get the parent of the bad path, which lies outside the
    // project too, or is relative.
    const std::string out_dir = stdfs::path(path).parent_path().string();
    // Where an operation takes two paths, one is good and the other bad, in both directions, so
    // checking a single side would not pass. "zip from" mixes a good source with a bad one: one
    // bad entry refuses the whole request. With 4 bad paths and 13 cases, 52 requests are made.
    const std::vector<Case> cases = {
        {"create", "create", {{"type", "fsCreate"}, {"path", path + ".new"}, {"isDir", false}}},
        {"rename", "rename", {{"type", "fsRename"}, {"path", path}, {"newName", "taken.txt"}}},
        {"delete", "delete", {{"type", "fsDelete"}, {"path", path}}},
        {"copy out", "copy", {{"type", "fsCopy"}, {"src", in}, {"destDir", out_dir}}},
        {"copy in", "copy", {{"type", "fsCopy"}, {"src", path}, {"destDir", dir}}},
        {"move out", "move", {{"type", "fsMove"}, {"src", in}, {"destDir", out_dir}}},
        {"move in", "move", {{"type", "fsMove"}, {"src", path}, {"destDir", dir}}},
        {"zip from", "zip", {{"type", "fsZip"}, {"paths", {in, path}}, {"dest", dir + "/x.zip"}}},
        {"zip to", "zip", {{"type", "fsZip"}, {"paths", {in}}, {"dest", path + ".zip"}}},
        {"unzip to", "unzip", {{"type", "fsUnzip"}, {"path", in}, {"destDir", out_dir}}},
        {"read", "readText", {{"type", "fsReadText"}, {"path", path}}},
        {"write", "write", {{"type", "fsWriteText"}, {"path", path}, {"content", "owned"}, {"expectedMtimeMs", 0}}},
        {"watch", "watch", {{"type", "fsWatch"}, {"path", out_dir}}},
    };
    for (const auto& c : cases) {
      const Msg reply = call(c.request);
      EXPECT_EQ(reply["type"], "fsError") << c.name << " " << path << ": " << dump(reply);
      EXPECT_EQ(reply["op"], c.op) << c.name;
    }
  }
  // The refused watches left nothing running.
  EXPECT_FALSE(watch.has_value());
  EXPECT_EQ(read_all(outside / "secret.txt"), "secret");
  // One entry each is what the fixture put there. A file created by a refused request, such as
  // secret.txt.new outside or x.zip in src, would raise the count.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), {}), 1);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(proj / "src"), {}), 1);
  EXPECT_EQ(read_all(proj / "src/a.txt"), "alpha");
}

TEST_F(PhoneManage, ReadingForEditingAtItsLimits) {
  const auto read = [&](const stdfs::path& p) { return call({{"type", "fsReadText"}, {"path", p.string()}}); };
  // 2 × 1024 × 1024 bytes, the largest size still opened for editing; one byte more is refused.
  const std::string mib2(2'097'152, 'a');
  write_file(proj / "max.txt", mib2);
  write_file(proj / "over.txt", mib2 + "a");
  std::string nul_early(9000, 'b'), nul_late(9000, 'b');
  // Index 8191 is the last of the first 8192 bytes, and 8192 the first one after them. A NUL
  // inside that stretch marks the file as binary; one beyond it goes unnoticed, and the text is
  // returned with the NUL in it.
  nul_early[8191] = '\0';
  nul_late[8192] = '\0';
  write_file(proj / "early.bin", nul_early);
  write_file(proj / "late.txt", nul_late);
  // 0xE9 is a whole letter in Latin-1, but in UTF-8 it opens a sequence of three bytes, and here
  // the file ends after it.
  write_file(proj / "latin1.txt", "caf\xE9");
  ::mkfifo((proj / "pipe").c_str(), 0600);

  const Msg max = read(proj / "max.txt");
  EXPECT_EQ(max["type"], "fsText");
  EXPECT_EQ(max["content"].get<std::string>().size(), mib2.size());
  EXPECT_EQ(max["path"], (proj / "max.txt").string());
  EXPECT_GT(max["mtimeMs"].get<uint64_t>(), 0u);
  EXPECT_EQ(read(proj / "over.txt"), (Msg{{"message", kTextTooLarge}, {"op", "readText"}, {"type", "fsError"}}));
  EXPECT_EQ(read(proj / "early.bin")["message"], kBinaryText);
  EXPECT_EQ(read(proj / "late.txt")["content"], nul_late);
  // Saved back, replacement characters would destroy the original bytes.
  EXPECT_EQ(read(proj / "latin1.txt")["message"], kNotUtf8Text);
  // A plain open of a pipe waits for a writer, and none comes here. An answer at all shows that
  // the request does not hang on it.
  EXPECT_EQ(read(proj / "pipe")["type"], "fsError");
  EXPECT_EQ(read(proj / "src")["type"], "fsError");
}

TEST_F(PhoneManage, SavingChecksTheTimeItWasRead) {
  const stdfs::path file = proj / "src/a.txt";
  const auto write = [&](const std::string& content, uint64_t expected, const stdfs::path& p) {
    return call({{"type", "fsWriteText"}, {"path", p.string()}, {"content", content}, {"expectedMtimeMs", expected}});
  };
  // The time returned with the text is what the phone sends back on saving, to prove which state
  // it edited.
  const uint64_t read_at = call({{"type", "fsReadText"}, {"path", file.string()}})["mtimeMs"];
  // Someone else changes the file meanwhile.
  write_file(file, "changed on the desktop");
  // Both writes may fall within one step of the file system's clock. Moving the time 5 seconds
  // ahead makes the change certain to show.
  stdfs::last_write_time(file, stdfs::last_write_time(file) + 5s);

  // A conflict is its own reply type, without op or message, and the file on disk is left alone.
  EXPECT_EQ(write("from the phone", read_at, file), (Msg{{"path", file.string()}, {"type", "fsConflict"}}));
  EXPECT_EQ(read_all(file), "changed on the desktop");

  // An expected time of 0 skips the comparison and overwrites, though the file has changed since
  // it was read.
  const Msg saved = write("from the phone", 0, file);
  EXPECT_EQ(saved["type"], "fsSaved");
  EXPECT_EQ(read_all(file), "from the phone");
  // The reply to a save carries the file's new time, so the phone can save again without reading
  // first.
  EXPECT_EQ(write("again", saved["mtimeMs"], file)["type"], "fsSaved");
  EXPECT_EQ(read_all(file), "again");

  // A file that is not there is created, whatever time the phone names.
  EXPECT_EQ(write("fresh", 12345, proj / "fresh.txt")["type"], "fsSaved");
  EXPECT_EQ(read_all(proj / "fresh.txt"), "fresh");
  EXPECT_EQ(write("x", 0, proj / "src")["op"], "write");
}

TEST_F(PhoneManage, TheWatchCountsChangesOfTheFolderItselfOnly) {
  stdfs::create_directories(proj / "src/sub/deeper");
  // A file cannot be watched. This refusal is answered, so call() can be used for it.
  EXPECT_EQ(call({{"type", "fsWatch"}, {"path", (proj / "src/a.txt").string()}})["op"], "watch");
  EXPECT_FALSE(watch.has_value());

  // Served by hand, because call() waits for a reply and a successful watch gives none.
  auto msg = client_msg_from_json(dump(Msg{{"type", "fsWatch"}, {"path", (proj / "src").string()}}));
  ASSERT_TRUE(msg);
  ASSERT_TRUE(serve_manage(scope, ServiceRequest{*msg, outbox, 0, nullptr, 0, nullptr, &watch}));
  EXPECT_TRUE(outbox->take_all().first.empty());  // no reply on success
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(watch->path, (proj / "src").string());

  // Events reach the counter some time after the write that caused them. The count is taken as
  // final once it has stood still for 300 ms, so that late events do not spill into the next
  // comparison.
  const auto settled = [&] {
    uint64_t seen = watch->events->load();
    for (;;) {
      std::this_thread::sleep_for(300ms);
      const uint64_t now = watch->events->load();
      if (now == seen) return now;
      seen = now;
    }
  };
  const uint64_t before = settled();
  write_file(proj / "src/sub/deeper/x.txt", "deep");
  write_file(proj / "src/sub/y.txt", "one level down");
  // Waiting for quiet again gives events from the two deeper writes time to arrive; an equal count
  // then means there were none.
  EXPECT_EQ(settled(), before);

  write_file(proj / "src/b.txt", "direct");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (watch->events->load() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // One write can raise several events, such as the creation and then the change of content. The
  // test therefore asks for more than before, not for exactly one more.
  EXPECT_GT(watch->events->load(), before);
}

}  // namespace
}  // namespace kovra::mobile
