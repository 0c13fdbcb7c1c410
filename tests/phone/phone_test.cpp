// The scripted phone browses, reads and downloads project files through the
// gateway, and is refused a file outside every project.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "mobile/gateway_fixture.hpp"
#include "mobile_services/serve.hpp"

namespace kovra::test {

namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class PhoneGateway : public GatewayTest {
 protected:
  PhoneGateway() {
    proj = stdfs::canonical(dir.path()) / "proj";
    outside = stdfs::canonical(dir.path()) / "outside.txt";
    stdfs::create_directories(proj / "src");
    write_file(proj / "main.txt", "hello from the project");
    write_file(outside, "not for the phone");
    m.projects = [this] { return std::vector<mobile::ProjectRef>{{"proj", proj.string()}}; };
    m.services.serve = [this](const mobile::ServiceRequest& r) { return mobile::serve(m, r); };
  }
  // The gateway's threads read the members below: they end first.
  ~PhoneGateway() override { stop_and_wait(); }

  stdfs::path proj, outside;
};

TEST_F(PhoneGateway, ListsReadsAndDownloadsProjectFilesOnly) {
  start_gateway();
  const std::string t = token();
  const std::string file = (proj / "main.txt").string();
  auto out = run_phone(json::array({
      {{"open", "p"}, {"url", url()}},
      {{"send", "p"}, {"text", hello(t)}},
      {{"count", "p"}, {"n", 3}},
      {{"send", "p"}, {"text", {{"type", "listDir"}, {"path", proj.string()}}}},
      {{"typed", "p"}, {"type", "dirList"}, {"n", 1}},
      {{"send", "p"}, {"text", {{"type", "readFile"}, {"path", file}}}},
      {{"typed", "p"}, {"type", "fileContent"}, {"n", 1}},
      {{"send", "p"}, {"text", {{"type", "fsDownload"}, {"path", file}, {"reqId", "d1"}}}},
      {{"typed", "p"}, {"type", "dlEnd"}, {"n", 1}},
      {{"send", "p"}, {"text", {{"type", "readFile"}, {"path", outside.string()}}}},
      {{"typed", "p"}, {"type", "fileError"}, {"n", 1}},
      {{"send", "p"}, {"text", {{"type", "fsDownload"}, {"path", outside.string()}, {"reqId", "d2"}}}},
      {{"typed", "p"}, {"type", "dlError"}, {"n", 1}},
  }));
  json listing, content, error, dl_error;
  std::string downloaded;
  bool started = false;
  for (const auto& msg : out["received"]["p"]) {
    if (msg["type"] == "dirList") listing = msg;
    if (msg["type"] == "fileContent") content = msg;
    if (msg["type"] == "fileError") error = msg;
    if (msg["type"] == "dlError") dl_error = msg;
    if (msg["type"] == "dlStart" && msg["reqId"] == "d1") started = true;
    if (msg["type"] == "dlChunk" && msg["reqId"] == "d1") downloaded += *base64::decode(msg["data"].get<std::string>());
    EXPECT_FALSE(msg["type"] == "dlStart" && msg["reqId"] == "d2") << msg.dump();
  }
  ASSERT_EQ(listing["entries"].size(), 2u) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["name"], "src");
  EXPECT_EQ(listing["entries"][1]["name"], "main.txt");
  EXPECT_EQ(content["kind"], "text");
  EXPECT_EQ(content["content"], "hello from the project");
  EXPECT_TRUE(started);
  EXPECT_EQ(downloaded, "hello from the project");
  EXPECT_EQ(error["path"], outside.string());
  EXPECT_EQ(dl_error["reqId"], "d2");
}

}  // namespace
}  // namespace kovra::test
