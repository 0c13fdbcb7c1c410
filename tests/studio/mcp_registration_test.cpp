// The kovra-image entry of the global MCP configuration following the switch,
// written only when it differs, and the status the settings panel shows.
#include "imagen_studio/mcp_registration.hpp"

#include "core/json_document.hpp"
#include "platform/dynlib.hpp"
#include "studio/studio_env.hpp"

namespace kovra::test {
namespace {

using imagen::sync_mcp_registration;
using json::Json;

class McpRegistration : public StudioFixture {
 protected:
  fs::path file() const { return home_dir / ".gemini" / "config" / "mcp_config.json"; }
  void write(const std::string& text) { write_file(file(), text); }
  std::string exe() const { return platform::executable_path()->string(); }
  // The entry as a one-line file, which a rewrite would turn into the indented form.
  std::string one_line(const std::string& entry) const {
    return R"({"mcpServers":{"other":{"command":"x"},"kovra-image":)" + entry + "}}";
  }
  std::string entry(const std::string& command, const std::string& extra = "",
                    const std::string& timeout = "600") const {
    return R"({"command":")" + command + R"(","args":["--mcp-image"],"timeoutSeconds":)" + timeout + extra + "}";
  }
};

TEST_F(McpRegistration, TheEntryIsWrittenOnlyWhenItDiffers) {
  struct Case {
    std::string name, stored;
    bool rewritten;
  } cases[] = {
      {"equal", entry(exe()), false},
      {"moved executable", entry("/old/place/kovra"), true},
      {"disabled flag", entry(exe(), R"(,"disabled":true)"), true},
      {"timeout as a fraction", entry(exe(), "", "600.0"), true},
  };
  for (const auto& c : cases) {
    write(one_line(c.stored));
    ASSERT_TRUE(sync_mcp_registration(true)) << c.name;
    const std::string after = read_file(file());
    EXPECT_EQ(after != one_line(c.stored), c.rewritten) << c.name;
    auto doc = json_document::parse(after);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ((*doc)["mcpServers"]["kovra-image"], json_document::parse(entry(exe())).value()) << c.name;
    EXPECT_EQ((*doc)["mcpServers"]["other"]["command"], "x") << "other servers are kept: " << c.name;
  }
}

TEST_F(McpRegistration, SwitchingOffRemovesTheEntryAndCreatesNothing) {
  ASSERT_TRUE(sync_mcp_registration(false));
  EXPECT_FALSE(fs::exists(file())) << "no file is created to remove nothing";

  write(one_line(entry(exe(), R"(,"disabled":true)")));
  EXPECT_EQ(ok("imagen_mcp_status")["registered"], true) << "a disabled entry still counts";
  ASSERT_TRUE(sync_mcp_registration(false));
  auto doc = json_document::parse(read_file(file()));
  ASSERT_TRUE(doc);
  EXPECT_FALSE((*doc)["mcpServers"].contains("kovra-image"));
  EXPECT_TRUE((*doc)["mcpServers"].contains("other"));
  const std::string after = read_file(file());
  ASSERT_TRUE(sync_mcp_registration(false));
  EXPECT_EQ(read_file(file()), after);
}

TEST_F(McpRegistration, StatusReportsTheServiceOutcome) {
  write("not json at all");
  Json s = ok("imagen_mcp_status");
  EXPECT_EQ(
      json::dump_compact(s),
      R"({"enabled":true,"registered":false,"port":45915,"serverOk":false,"boundPort":0,"serverError":"服务未启动"})");

  auto& services = app.manage(std::make_unique<imagen::StudioServices>());
  std::optional<imagen::ServiceOutcome> outcome = std::string("绑定端口 45915 失败: Address already in use");
  services.service_outcome = [&] { return outcome; };
  s = ok("imagen_mcp_status");
  EXPECT_EQ(s["serverOk"], false);
  EXPECT_EQ(s["boundPort"], 0);
  EXPECT_EQ(s["port"], 45915);
  EXPECT_EQ(s["serverError"], "绑定端口 45915 失败: Address already in use");

  outcome = uint16_t{45916};
  state->with_config([](app::Config& c) {
    c.settings.imagen.mcpEnabled = false;
    return 0;
  });
  write(one_line(entry(exe())));
  s = ok("imagen_mcp_status");
  EXPECT_EQ(json::dump_compact(s),
            R"({"enabled":false,"registered":true,"port":45915,"serverOk":true,"boundPort":45916,"serverError":""})");
}

}  // namespace
}  // namespace kovra::test
