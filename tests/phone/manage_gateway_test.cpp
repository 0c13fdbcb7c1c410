// File management through the gateway: the switch, a create/write/zip and
// download round trip of the scripted phone, and the folder watch of a
// session with its quiet period.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.hpp"
#include "fsx/zip.hpp"
#include "mobile/gateway_fixture.hpp"
#include "mobile_services/dispatch.hpp"
#include "platform/ws_client.hpp"

namespace kovra::test {

namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Compared word for word with the gateway's reply, so a change of the wording there has to be made
// here too.
constexpr std::string_view kSwitchedOff = "移动端文件管理未开启，请在电脑端「设置 → 移动端」中打开";

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PhoneManageGateway : public GatewayTest {
 protected:
  PhoneManageGateway() {
    // Replies name full paths and are compared as text, so the project path is made canonical in
    // case the temporary folder lies behind a link.
    proj = stdfs::canonical(dir.path()) / "proj";
    stdfs::create_directories(proj / "src");
    write_file(proj / "main.txt", "hello from the project");
    // The project list is a callback that reads proj when it is called, not a copy made here. It
    // and the serve function are set before a test calls start_gateway.
    m.projects = [this] { return std::vector<mobile::ProjectRef>{{"proj", proj.string()}}; };
    m.services.serve = mobile::make_serve(m, {});
  }
  // The gateway's threads read the members below: they end first.
  ~PhoneManageGateway() override { stop_and_wait(); }


  // A phone driven step by step from the test: connected and past its hello.
  std::unique_ptr<platform::WsClient> connect() {
    auto client = platform::WsClient::connect(*platform::parse_ws_url(url()), {});
    EXPECT_TRUE(client) << (client ? "" : client.error());
    if (!client) return nullptr;
    send(**client, hello(token()));
    // The hello is answered by these three messages in this order. They are taken here, so the
    // next message a test reads belongs to its own request.
    for (const char* type : {"ok", "sessions", "queues"}) EXPECT_EQ(next(**client)["type"], type);
    return std::move(*client);
  }
  static void send(platform::WsClient& c, const json& request) {
    c.queue(false, request.dump());
    EXPECT_TRUE(c.flush());
  }
  // The next text message; null when none came within `limit`.
  static json next(platform::WsClient& c, std::chrono::milliseconds limit = 20s) {
    auto r = c.read(limit);
    // A timeout and a read of any other kind both come out as null, so null does not tell a quiet
    // connection from a closed one.
    if (r.kind != platform::WsRead::Kind::Text) return nullptr;
    return json::parse(r.data);
  }
  // Every message of `limit`.
  static std::vector<json> all_within(platform::WsClient& c, std::chrono::milliseconds limit) {
    std::vector<json> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    // Each read gets just the time that is left, so the messages do not stretch the total. A null
    // is skipped instead of ending the loop, and the full period is waited out, because a test
    // that counts messages must also notice a late one.
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto msg = next(c, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!msg.is_null()) out.push_back(std::move(msg));
    }
    return out;
  }
  // A ping answered: every request sent before it has been handled.
  static void settle(platform::WsClient& c) {
    // A watch that succeeds sends no reply, so the pong is the sign that it is in place before
    // files are written. Messages that arrive ahead of the pong are thrown away, so nothing a test
    // wants to count may be pending here.
    send(c, {{"type", "ping"}});
    for (json msg = next(c); !msg.is_null(); msg = next(c))
      if (msg["type"] == "pong") return;
    ADD_FAILURE() << "no pong";
  }
  static size_t changes(const std::vector<json>& messages, const stdfs::path& folder) {
    size_t n = 0;
    for (const auto& msg : messages) {
      if (msg["type"] != "fsChanged") continue;
      // The message names the watched folder, not the file that changed, and has no further
      // fields. A report from another folder's watch therefore fails here as well as in the count.
      EXPECT_EQ(msg, (json{{"path", folder.string()}, {"type", "fsChanged"}}));
      ++n;
    }
    return n;
  }

  // The projects callback reads this from the gateway's threads. A derived member is destroyed
  // before the base class destructor runs, so stopping the gateway there would be too late.
  stdfs::path proj;
};

TEST_F(PhoneManageGateway, SwitchedOffEveryManagementRequestIsRefusedButBrowsingWorks) {
  start_gateway();
  const std::string p = proj.string(), f = (proj / "main.txt").string();
  // The paths lie inside the registered project, so the switch is what refuses them. The op in the
  // reply does not always follow the type: fsWriteText answers as "write", fsReadText as
  // "readText".
  const std::vector<std::pair<json, std::string>> gated = {
      {{{"type", "fsCreate"}, {"path", p + "/n"}, {"isDir", true}}, "create"},
      {{{"type", "fsRename"}, {"path", f}, {"newName", "m.txt"}}, "rename"},
      {{{"type", "fsDelete"}, {"path", f}}, "delete"},
      {{{"type", "fsCopy"}, {"src", f}, {"destDir", p + "/src"}}, "copy"},
      {{{"type", "fsMove"}, {"src", f}, {"destDir", p + "/src"}}, "move"},
      {{{"type", "fsZip"}, {"paths", {f}}, {"dest", p + "/z.zip"}}, "zip"},
      {{{"type", "fsUnzip"}, {"path", f}, {"destDir", p}}, "unzip"},
      {{{"type", "fsReadText"}, {"path", f}}, "readText"},
      {{{"type", "fsWriteText"}, {"path", f}, {"content", "x"}}, "write"},
      {{{"type", "fsWatch"}, {"path", p}}, "watch"},
  };
  auto phone = connect();
  ASSERT_TRUE(phone);
  for (const auto& [request, op] : gated) {
    send(*phone, request);
    EXPECT_EQ(next(*phone), (json{{"message", kSwitchedOff}, {"op", op}, {"type", "fsError"}})) << request.dump();
  }
  send(*phone, {{"type", "fsUnwatch"}});  // never refused, never answered
  // Had the fsUnwatch before it been answered, that reply would be read here in place of the
  // dirList.
  send(*phone, {{"type", "listDir"}, {"path", p}});
  EXPECT_EQ(next(*phone)["type"], "dirList");
  send(*phone, {{"type", "readFile"}, {"path", f}});
  EXPECT_EQ(next(*phone)["type"], "fileContent");
  send(*phone, {{"type", "fsDownload"}, {"path", f}, {"reqId", "d"}});
  // The file has 22 bytes and comes in a single chunk between start and end.
  for (const char* type : {"dlStart", "dlChunk", "dlEnd"}) EXPECT_EQ(next(*phone)["type"], type);
  // The refused delete, move and write left the file as it was, and the refused create made no
  // folder.
  EXPECT_EQ(read_all(proj / "main.txt"), "hello from the project");
  EXPECT_FALSE(stdfs::exists(proj / "n"));

  // Switched on at the desktop: the next request of the same phone is served.
  fs_enabled = true;
  // The same request on the same connection now succeeds: the switch is looked at per request, not
  // fixed when the phone connects.
  send(*phone, gated[0].first);
  EXPECT_EQ(next(*phone), (json{{"op", "create"}, {"path", p + "/n"}, {"type", "fsOk"}}));
}

TEST_F(PhoneManageGateway, TheScriptedPhoneCreatesWritesZipsAndDownloads) {
  fs_enabled = true;
  start_gateway();
  const std::string docs = (proj / "docs").string();
  const std::string zip = (proj / "docs.zip").string();
  // The steps run in order, and each wait keeps a request from overtaking the one it depends on.
  // The count of 3 covers the replies to the hello. The n of a typed step is a running total: the
  // zip waits for n = 2 because the create already brought the first fsOk.
  auto out = run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(token())}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", {{"type", "fsCreate"}, {"path", docs}, {"isDir", true}}}},
      {{"typed", "p"}, {"type", "fsOk"}, {"n", 1}},
      {{"send", "p"},
       {"text", {{"type", "fsWriteText"}, {"path", docs + "/note.md"}, {"content", "# 笔记\n"}, {"expectedMtimeMs", 0}}}},
      {{"typed", "p"}, {"type", "fsSaved"}, {"n", 1}},
      {{"send", "p"}, {"text", {{"type", "fsZip"}, {"paths", {docs}}, {"dest", zip}}}},
      {{"typed", "p"}, {"type", "fsOk"}, {"n", 2}},
      {{"send", "p"}, {"text", {{"type", "fsDownload"}, {"path", zip}, {"reqId", "z"}}}},
      {{"typed", "p"}, {"type", "dlEnd"}, {"n", 1}},
      {{"send", "p"}, {"text", {{"type", "fsZip"}, {"paths", {docs}}, {"dest", dir.path().string() + "/out.zip"}}}},
      {{"typed", "p"}, {"type", "fsError"}, {"n", 1}},
  }));
  std::vector<json> oks;
  std::string bytes;
  for (const auto& msg : out["received"]["p"]) {
    if (msg["type"] == "fsOk") oks.push_back(msg);
    // Each chunk is decoded by itself and appended in the order received, which rebuilds the file.
    if (msg["type"] == "dlChunk") bytes += *base64::decode(msg["data"].get<std::string>());
    if (msg["type"] == "fsError") {
      EXPECT_EQ(msg["op"], "zip");
    }
  }
  // Has to stop the test on failure, since the next line indexes the second entry.
  ASSERT_EQ(oks.size(), 2u);
  EXPECT_EQ(oks[1], (json{{"op", "zip"}, {"path", zip}, {"type", "fsOk"}}));
  // The last request of the script aimed at the folder above the project. With the switch on it is
  // still refused, and no archive is left behind.
  EXPECT_FALSE(stdfs::exists(dir.path() / "out.zip"));

  // What the phone received unpacks to what it wrote.
  const stdfs::path back = dir.path() / "back";
  stdfs::create_directories(back);
  write_file(back / "got.zip", bytes);
  ASSERT_TRUE(fsx::unzip_into(fsx::Root::any(), (back / "got.zip").string(), back.string()));
  // The note comes out under docs/, so the archive holds the zipped folder itself and not just its
  // contents.
  EXPECT_EQ(read_all(back / "docs" / "note.md"), "# 笔记\n");
}

TEST_F(PhoneManageGateway, AWatchReportsABurstOnceAndEndsWhenReplacedOrDropped) {
  fs_enabled = true;
  start_gateway();
  auto phone = connect();
  ASSERT_TRUE(phone);
  send(*phone, {{"type", "fsWatch"}, {"path", proj.string()}});
  settle(*phone);
  // Ten files written back to back must be told as one change. The 2.5 seconds of listening have
  // to outlast the quiet period, or the report would be missed.
  for (int i = 0; i < 10; ++i) write_file(proj / fmt::format("burst-{}.txt", i), "x");
  write_file(proj / "src" / "deeper.txt", "not reported");
  EXPECT_EQ(changes(all_within(*phone, 2500ms), proj), 1u);

  // A second watch replaces the first.
  send(*phone, {{"type", "fsWatch"}, {"path", (proj / "src").string()}});
  settle(*phone);
  write_file(proj / "main.txt", "changed");
  // main.txt lies in the first folder, which is no longer watched. The write to src that follows
  // shows that the second watch is alive, so the silence here is not that of a dead one.
  EXPECT_EQ(changes(all_within(*phone, 1500ms), proj / "src"), 0u);
  write_file(proj / "src" / "new.txt", "x");
  EXPECT_EQ(changes(all_within(*phone, 2500ms), proj / "src"), 1u);

  // Dropped by fsUnwatch.
  send(*phone, {{"type", "fsUnwatch"}});
  settle(*phone);
  write_file(proj / "src" / "after-unwatch.txt", "x");
  EXPECT_EQ(changes(all_within(*phone, 1500ms), proj / "src"), 0u);

  // A watch refused by the switch still ends the one before.
  send(*phone, {{"type", "fsWatch"}, {"path", proj.string()}});
  settle(*phone);
  fs_enabled = false;
  send(*phone, {{"type", "fsWatch"}, {"path", proj.string()}});
  // A refusal is answered, so reading the reply is enough to know the request was handled; no
  // settle is needed.
  EXPECT_EQ(next(*phone)["op"], "watch");
  write_file(proj / "after-refusal.txt", "x");
  EXPECT_EQ(changes(all_within(*phone, 1500ms), proj), 0u);
}

}  // namespace
}  // namespace kovra::test
