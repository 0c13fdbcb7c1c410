// The phone's request frames: every one of the 53 kinds decodes from its
// smallest valid object, and the decoding rules refuse what they must.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "mobile/client_msg.hpp"
#include "support/dense_json.hpp"

namespace kovra::mobile {
namespace {

struct KindCase {
  MsgKind kind;
  std::string frame;  // the smallest frame of the kind
};

const std::vector<KindCase> kEveryKind = {
    {MsgKind::Hello, R"({"type":"hello","token":"t"})"},
    {MsgKind::List, R"({"type":"list"})"},
    {MsgKind::ListSessions, R"({"type":"listSessions","projectPath":"/p"})"},
    {MsgKind::ListModels, R"({"type":"listModels"})"},
    {MsgKind::ListQuota, R"({"type":"listQuota"})"},
    {MsgKind::ListDir, R"({"type":"listDir","path":"/"})"},
    {MsgKind::ListRoots, R"({"type":"listRoots"})"},
    {MsgKind::SearchFiles, R"({"type":"searchFiles","root":"/","query":"q"})"},
    {MsgKind::AddProject, R"({"type":"addProject","path":"/p"})"},
    {MsgKind::FsCreate, R"({"type":"fsCreate","path":"/p","isDir":true})"},
    {MsgKind::FsRename, R"({"type":"fsRename","path":"/p","newName":"n"})"},
    {MsgKind::FsDelete, R"({"type":"fsDelete","path":"/p"})"},
    {MsgKind::FsCopy, R"({"type":"fsCopy","src":"/a","destDir":"/b"})"},
    {MsgKind::FsMove, R"({"type":"fsMove","src":"/a","destDir":"/b"})"},
    {MsgKind::FsZip, R"({"type":"fsZip","paths":[],"dest":"/a.zip"})"},
    {MsgKind::FsUnzip, R"({"type":"fsUnzip","path":"/a.zip","destDir":"/b"})"},
    {MsgKind::FsReadText, R"({"type":"fsReadText","path":"/a"})"},
    {MsgKind::FsWriteText, R"({"type":"fsWriteText","path":"/a","content":""})"},
    {MsgKind::FsWatch, R"({"type":"fsWatch","path":"/a"})"},
    {MsgKind::FsUnwatch, R"({"type":"fsUnwatch"})"},
    {MsgKind::History, R"({"type":"history","projectPath":"/p","sessionId":"s"})"},
    {MsgKind::OptimizePrompt, R"({"type":"optimizePrompt","raw":"r"})"},
    {MsgKind::ReadFile, R"({"type":"readFile","path":"/a"})"},
    {MsgKind::FsDownload, R"({"type":"fsDownload","path":"/a"})"},
    {MsgKind::Attach, R"({"type":"attach","tabId":"t"})"},
    {MsgKind::Detach, R"({"type":"detach","tabId":"t"})"},
    {MsgKind::Serialize, R"({"type":"serialize","tabId":"t"})"},
    {MsgKind::Input, R"({"type":"input","tabId":"t","data":"eA=="})"},
    {MsgKind::Image, R"({"type":"image","tabId":"t","data":""})"},
    {MsgKind::Resize, R"({"type":"resize","tabId":"t","cols":80,"rows":24})"},
    {MsgKind::New, R"({"type":"new","projectPath":"/p"})"},
    {MsgKind::Resume, R"({"type":"resume","projectPath":"/p","sessionId":"s"})"},
    {MsgKind::Close, R"({"type":"close","tabId":"t"})"},
    {MsgKind::Answer, R"({"type":"answer","tabId":"t","choice":"1"})"},
    {MsgKind::QueueAdd, R"({"type":"queueAdd","tabId":"t","text":"x"})"},
    {MsgKind::QueueRemove, R"({"type":"queueRemove","tabId":"t","index":0})"},
    {MsgKind::QueueClear, R"({"type":"queueClear","tabId":"t"})"},
    {MsgKind::QueueSendNow, R"({"type":"queueSendNow","tabId":"t"})"},
    {MsgKind::GitDiff, R"({"type":"gitDiff"})"},
    {MsgKind::TunnelList, R"({"type":"tunnelList"})"},
    {MsgKind::TunnelAdd, R"({"type":"tunnelAdd","subdomain":"a","localPort":5173})"},
    {MsgKind::TunnelUpdate, R"({"type":"tunnelUpdate","id":"i","subdomain":"a","localPort":1})"},
    {MsgKind::TunnelRemove, R"({"type":"tunnelRemove","id":"i"})"},
    {MsgKind::TunnelToggle, R"({"type":"tunnelToggle","id":"i","enabled":false})"},
    {MsgKind::TunnelSetMaster, R"({"type":"tunnelSetMaster","enabled":true})"},
    {MsgKind::RemoteList, R"({"type":"remoteList"})"},
    {MsgKind::RemoteStart, R"({"type":"remoteStart","hwnd":42})"},
    {MsgKind::RemoteStop, R"({"type":"remoteStop"})"},
    {MsgKind::RemoteNeedKey, R"({"type":"remoteNeedKey"})"},
    {MsgKind::RemoteInput, R"({"type":"remoteInput","kind":"tap"})"},
    {MsgKind::RemoteKey, R"({"type":"remoteKey","kind":"key"})"},
    {MsgKind::RemoteAck, R"({"type":"remoteAck"})"},
    {MsgKind::Ping, R"({"type":"ping"})"},
};

TEST(Envelope, EveryKindDecodesFromItsSmallestFrame) {
  ASSERT_EQ(kEveryKind.size(), kKindCount);
  std::set<MsgKind> seen;
  for (const auto& c : kEveryKind) {
    auto m = client_msg_from_json(c.frame);
    ASSERT_TRUE(m) << c.frame << ": " << m.error();
    EXPECT_EQ(m->kind, c.kind) << c.frame;
    seen.insert(m->kind);
  }
  EXPECT_EQ(seen.size(), kKindCount);
}

// A value of the right JSON type for a required field.
nlohmann::json sample(FieldType t) {
  switch (t) {
    case FieldType::Bool:
      return true;
    case FieldType::TextList:
      return nlohmann::json::array();
    case FieldType::U16:
    case FieldType::U64:
      return 1;
    default:
      return "x";
  }
}

bool is_required(FieldType t) {
  return t == FieldType::Text || t == FieldType::Bool || t == FieldType::TextList || t == FieldType::U16 ||
         t == FieldType::U64;
}

TEST(Envelope, EveryRequiredFieldIsNeeded) {
  for (const auto& shape : kind_shapes()) {
    nlohmann::json full = {{"type", shape.tag}};
    for (const auto& f : shape.fields)
      if (is_required(f.type)) full[std::string(f.name)] = sample(f.type);
    ASSERT_TRUE(client_msg_from_json(full.dump())) << full.dump();
    for (const auto& f : shape.fields) {
      if (!is_required(f.type)) continue;
      nlohmann::json without = full;
      without.erase(std::string(f.name));
      EXPECT_FALSE(client_msg_from_json(without.dump())) << without.dump();
      nlohmann::json wrong = full;
      wrong[std::string(f.name)] = nullptr;  // null stands for nothing required
      EXPECT_FALSE(client_msg_from_json(wrong.dump())) << wrong.dump();
    }
  }
}

struct Refusal {
  std::string name;
  std::string frame;
};

const std::vector<Refusal> kRefused = {
    {"empty frame", ""},
    {"white space only", " \n\t"},
    {"top-level string", R"("ping")"},
    {"top-level number", "5"},
    {"top-level null", "null"},
    {"no type", R"({"token":"t"})"},
    {"Type with a capital is an ordinary member", R"({"Type":"ping"})"},
    {"type a number", R"({"type":5})"},
    {"type null", R"({"type":null})"},
    {"variant name", R"({"type":"Ping"})"},
    {"variant name of two words", R"({"type":"ListQuota"})"},
    {"tag in other case", R"({"type":"PING"})"},
    {"unknown tag", R"({"type":"registered"})"},
    {"two types, same value", R"({"type":"ping","type":"ping"})"},
    {"text after the object", R"({"type":"ping"}x)"},
    {"two objects", R"({"type":"ping"}{"type":"ping"})"},
    {"path missing", R"({"type":"listDir"})"},
    {"path null", R"({"type":"listDir","path":null})"},
    {"path a number", R"({"type":"listDir","path":5})"},
    {"path twice", R"({"type":"listDir","path":"/a","path":"/a"})"},
    {"tabId twice, same value", R"({"type":"attach","tabId":"t","tabId":"t"})"},
    {"mtime past u64", R"({"type":"fsWriteText","path":"/a","content":"","expectedMtimeMs":18446744073709551616})"},
    {"mtime with fraction", R"({"type":"fsWriteText","path":"/a","content":"","expectedMtimeMs":1.5})"},
    {"mtime with exponent", R"({"type":"fsWriteText","path":"/a","content":"","expectedMtimeMs":1e3})"},
    {"mtime negative", R"({"type":"fsWriteText","path":"/a","content":"","expectedMtimeMs":-1})"},
    {"mtime null", R"({"type":"fsWriteText","path":"/a","content":"","expectedMtimeMs":null})"},
    {"mtime as a string", R"({"type":"fsWriteText","path":"/a","content":"","expectedMtimeMs":"5"})"},
    {"isDir 1", R"({"type":"fsCreate","path":"/a","isDir":1})"},
    {"isDir as a string", R"({"type":"fsCreate","path":"/a","isDir":"true"})"},
    {"hello kind a number", R"({"type":"hello","token":"t","kind":5})"},
    {"history reqId null", R"({"type":"history","projectPath":"/p","sessionId":"s","reqId":null})"},
    {"optimize without raw", R"({"type":"optimizePrompt","reqId":"r"})"},
    {"paths holding a number", R"({"type":"fsZip","paths":["/a",1],"dest":"/z"})"},
    {"cols 80.0", R"({"type":"resize","tabId":"t","cols":80.0,"rows":24})"},
    {"cols -1", R"({"type":"resize","tabId":"t","cols":-1,"rows":24})"},
    {"cols 70000", R"({"type":"resize","tabId":"t","cols":70000,"rows":24})"},
    {"cols as a string", R"({"type":"resize","tabId":"t","cols":"80","rows":24})"},
    {"new with model null", R"({"type":"new","projectPath":"/p","model":null})"},
    {"answer without choice", R"({"type":"answer","tabId":"t"})"},
    {"sendAt negative", R"({"type":"queueAdd","tabId":"t","text":"x","sendAt":-5})"},
    {"localPort 65536", R"({"type":"tunnelAdd","subdomain":"a","localPort":65536})"},
    {"localPort as a string", R"({"type":"tunnelAdd","subdomain":"a","localPort":"80"})"},
    {"pts with three numbers", R"({"type":"remoteInput","kind":"tap","pts":[[1,2,3]]})"},
    {"pts null", R"({"type":"remoteInput","kind":"tap","pts":null})"},
    {"fw with fraction", R"({"type":"remoteInput","kind":"tap","fw":390.5})"},
    {"mods 256", R"({"type":"remoteKey","kind":"key","mods":256})"},
    {"enabled 1", R"({"type":"tunnelSetMaster","enabled":1})"},
    {"enabled missing", R"({"type":"tunnelSetMaster"})"},
    {"hwnd with exponent", R"({"type":"remoteStart","hwnd":1e3})"},
    {"empty array", "[]"},
    {"array tag alone, field missing", R"(["listDir"])"},
    {"array ping with an element", R"(["ping",1])"},
    {"array too long", R"(["listDir","/a","/b"])"},
    {"array tag not a string", R"([5])"},
};

TEST(Envelope, RefusedFrames) {
  for (const auto& c : kRefused) EXPECT_FALSE(client_msg_from_json(c.frame)) << c.name << ": " << c.frame;
}

TEST(Envelope, NestingDeeperThan127LevelsIsRefused) {
  auto nested = [](int levels) {
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"type":"ping","x":)" + inner + "}";
  };
  EXPECT_TRUE(client_msg_from_json(nested(127)));
  EXPECT_EQ(client_msg_from_json(nested(128)).error(), "recursion limit exceeded");
}

// A frame is read no further than 4,096 values, however short its texts; the
// lengths of texts are the socket's to bound.
TEST(Envelope, ValuesPastTheBoundAreRefused) {
  const auto drag = [](int points) {
    nlohmann::json pts = nlohmann::json::array();
    for (int i = 0; i < points; ++i) pts.push_back({i, -i});
    return nlohmann::json{{"type", "remoteInput"},
                          {"kind", "dragMove"},
                          {"x", 1},
                          {"y", 2},
                          {"fw", 390},
                          {"fh", 844},
                          {"mods", 0},
                          {"pts", pts}}
        .dump();
  };
  // An object of five values around an array of `zeros`.
  const auto ping_with = [](std::size_t zeros) { return test::dense_json(R"({"type":"ping","x":)", "0", zeros, "}"); };
  struct Case {
    const char* name;
    std::string frame;
    std::string refusal;  // empty: decodes
  } cases[] = {
      {"a drag of a thousand points", drag(1000), ""},
      {"an image of 16 MiB", R"({"type":"image","tabId":"t","data":")" + std::string(16 << 20, 'A') + R"("})", ""},
      {"4,096 values", ping_with(4091), ""},
      {"4,097 values", ping_with(4092), "more than 4096 values"},
  };
  for (const auto& c : cases) {
    auto m = client_msg_from_json(c.frame);
    if (c.refusal.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.refusal) << c.name;
    }
  }
}

TEST(Envelope, FieldsTakeTheirValuesAndTheirDefaults) {
  auto ping = client_msg_from_json(R"({"x":[1,{"y":null}],"type":"ping","z":"w"})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, MsgKind::Ping);

  auto dir = client_msg_from_json(R"({"path":"/a","depth":3,"type":"listDir"})");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->text("path"), "/a");

  auto write = client_msg_from_json(R"({"type":"fsWriteText","path":"/a","content":"c"})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->number("expectedMtimeMs"), 0u);
  auto max = client_msg_from_json(
      R"({"type":"fsWriteText","path":"/a","content":"c","expectedMtimeMs":18446744073709551615})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->number("expectedMtimeMs"), 18446744073709551615ull);

  for (const char* frame : {R"({"type":"hello","token":"t","kind":null})", R"({"type":"hello","token":"t"})"}) {
    auto hello = client_msg_from_json(frame);
    ASSERT_TRUE(hello) << frame;
    EXPECT_FALSE(hello->opt_text("kind")) << frame;
  }
  auto video = client_msg_from_json(R"({"type":"hello","token":"t","kind":"video","link":"L"})");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->opt_text("kind"), "video");
  EXPECT_EQ(video->opt_text("link"), "L");

  auto opt = client_msg_from_json(R"({"type":"optimizePrompt","raw":"r"})");
  ASSERT_TRUE(opt);
  for (const char* f : {"reqId", "context", "feedback", "previous", "model"}) EXPECT_EQ(opt->text(f), "") << f;

  auto zip = client_msg_from_json(R"({"type":"fsZip","paths":["/a","/b"],"dest":"/z"})");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->texts("paths"), (std::vector<std::string>{"/a", "/b"}));

  auto resize = client_msg_from_json(R"({"type":"resize","tabId":"t","cols":80,"rows":24})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->number("cols"), 80u);
  EXPECT_EQ(resize->number("rows"), 24u);

  auto fresh = client_msg_from_json(R"({"type":"new","projectPath":"/p"})");
  ASSERT_TRUE(fresh);
  for (const char* f : {"model", "effort", "mode", "permissionMode", "extraArgs"}) EXPECT_EQ(fresh->text(f), "") << f;

  for (const char* frame : {R"({"type":"queueAdd","tabId":"t","text":"x"})",
                            R"({"type":"queueAdd","tabId":"t","text":"x","sendAt":null})"}) {
    auto q = client_msg_from_json(frame);
    ASSERT_TRUE(q) << frame;
    EXPECT_FALSE(q->opt_number("sendAt")) << frame;
  }
  auto timed = client_msg_from_json(R"({"type":"queueAdd","tabId":"t","text":"x","sendAt":1700000000000})");
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->opt_number("sendAt"), 1700000000000ull);

  auto diff = client_msg_from_json(R"({"type":"gitDiff"})");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->text("tabId"), "");

  auto input =
      client_msg_from_json(R"({"type":"remoteInput","kind":"dragMove","x":10.6,"hwnd":9,"pts":[[1,2],[3.5,-4]]})");
  ASSERT_TRUE(input);
  EXPECT_DOUBLE_EQ(input->real("x"), 10.6);
  EXPECT_EQ(input->points("pts"), (std::vector<Point>{{1, 2}, {3.5, -4}}));
  auto no_pts = client_msg_from_json(R"({"type":"remoteInput","kind":"tap","pts":[]})");
  ASSERT_TRUE(no_pts);
  EXPECT_TRUE(no_pts->points("pts").empty());

  auto ack = client_msg_from_json(R"({"type":"remoteAck"})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->number("fps"), 0u);
  EXPECT_EQ(ack->number("seq"), 0u);

  auto image = client_msg_from_json(R"({"type":"image","tabId":"t","data":"AA=="})");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->text("name"), "");
  EXPECT_TRUE(client_msg_from_json("{\"type\":\"ping\"} \n\t"));
}

TEST(Envelope, ThePositionalForm) {
  auto dir = client_msg_from_json(R"(["listDir","/a"])");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->kind, MsgKind::ListDir);
  EXPECT_EQ(dir->text("path"), "/a");

  auto queue = client_msg_from_json(R"(["queueAdd","t","x"])");
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->text("text"), "x");
  EXPECT_FALSE(queue->opt_number("sendAt"));

  auto ping = client_msg_from_json(R"(["ping"])");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, MsgKind::Ping);

  EXPECT_FALSE(client_msg_from_json(R"(["resize","t",80])"));  // rows missing
  EXPECT_FALSE(client_msg_from_json(R"(["resize","t","80",24])"));
}

}  // namespace
}  // namespace kovra::mobile
