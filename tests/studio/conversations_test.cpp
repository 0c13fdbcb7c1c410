// The conversations file: a round trip in its fixed form, lenient listing of
// bad files that leaves them in place, and a save that keeps what it could
// not read.
#include "imagen_studio/conversations.hpp"

#include "studio/studio_env.hpp"

namespace kovra::test {
namespace {

using json::Json;

std::vector<fs::path> kept_aside(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("conversations.json.bad-", 0) == 0) out.push_back(e.path());
  return out;
}

class Conversations : public StudioFixture {
 protected:
  fs::path file() { return imagen::conversations_file(); }
};

TEST_F(Conversations, ARoundTripKeepsEveryFieldInItsOrder) {
  EXPECT_EQ(ok("imagen_conversations_list"), Json::array());
  EXPECT_FALSE(fs::exists(file().parent_path()));

  const Json list = Json::parse(R"([
    {"id":"c1","title":"猫","updatedAt":1700000000123,"extra":"gone","messages":[
      {"id":"m1","role":"user","prompt":"一只猫","stylePresetId":"sp_film",
       "refImages":[{"id":"ref_1","name":"a.png","path":"/x/a.png","url":"","mime":"image/png","width":10,"height":20}],
       "params":{"model":"gpt-image-2","size":"1:1","n":4294967295,"styleName":"电影胶片"},"taskId":"","createdAt":18446744073709551615},
      {"id":"m2","role":"assistant","taskId":"t1"}],
     "ownerId":""},
    {},
    {"id":"c1","title":"dup","ownerId":null}
  ])");
  EXPECT_TRUE(ok("imagen_conversations_save", {{"conversations", list}}).is_null());

  const std::string text = read_file(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"title\": \"猫\""), std::string::npos) << "non-ASCII stays plain";
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\n  {\n    \"id\": \"c1\""), std::string::npos);

  const Json back = ok("imagen_conversations_list");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(json::dump_compact(back[0]),
            R"({"id":"c1","title":"猫","updatedAt":1700000000123,"messages":[)"
            R"({"id":"m1","role":"user","prompt":"一只猫","stylePresetId":"sp_film","refImages":[)"
            R"({"id":"ref_1","name":"a.png","path":"/x/a.png","url":"","mime":"image/png","width":10,"height":20}],)"
            R"("params":{"model":"gpt-image-2","size":"1:1","n":4294967295,"styleName":"电影胶片"},"taskId":"",)"
            R"("createdAt":18446744073709551615},)"
            R"({"id":"m2","role":"assistant","prompt":"","stylePresetId":"","refImages":[],)"
            R"("params":{"model":"","size":"","n":0,"styleName":""},"taskId":"t1","createdAt":0}],"ownerId":""})");
  EXPECT_EQ(json::dump_compact(back[1]), R"({"id":"","title":"","updatedAt":0,"messages":[]})");
  EXPECT_EQ(back[2]["title"], "dup");
  EXPECT_FALSE(back[2].contains("ownerId"));

  ok("imagen_conversations_save", {{"conversations", Json::array()}});
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_EQ(ok("imagen_conversations_list"), Json::array());
}

TEST_F(Conversations, BadFilesListAsEmptyAndStayUntouched) {
  const std::string bad[] = {
      "",
      "  \n ",
      "\xEF\xBB\xBF[]",
      "{}",
      "[] x",
      "[{\"title\":\"\xFF\"}]",
      R"([{"title":null}])",
      R"([{"messages":[{"createdAt":-1}]}])",
      R"([{"messages":[{"createdAt":1.5}]}])",
      R"([{"messages":[{"params":{"n":4294967296}}]}])",
      R"([{"id":"a","id":"b"}])",
  };
  for (const auto& text : bad) {
    write_file(file(), text);
    EXPECT_EQ(ok("imagen_conversations_list"), Json::array()) << text;
    EXPECT_EQ(read_file(file()), text);
  }
}

TEST_F(Conversations, ASaveKeepsAnUnreadableFileAsideAndARefusedOneWritesNothing) {
  write_file(file(), R"([{"id":"old","title":null}])");
  ok("imagen_conversations_save", {{"conversations", Json::parse(R"([{"id":"new"}])")}});
  const auto aside = kept_aside(file());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), R"([{"id":"old","title":null}])");
  EXPECT_EQ(ok("imagen_conversations_list")[0]["id"], "new");

  // A readable file is simply replaced; a refused argument leaves it as it is.
  ok("imagen_conversations_save", {{"conversations", Json::parse(R"([{"id":"newer"}])")}});
  EXPECT_EQ(kept_aside(file()).size(), 1u);
  const std::string before = read_file(file());
  const std::string refused =
      error("imagen_conversations_save", {{"conversations", Json::parse(R"([{"updatedAt":"1"}])")}});
  EXPECT_NE(refused.find("conversations"), std::string::npos);
  EXPECT_FALSE(error("imagen_conversations_save").empty());
  EXPECT_EQ(read_file(file()), before);
}

}  // namespace
}  // namespace kovra::test
